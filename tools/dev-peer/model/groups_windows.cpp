// Windows (0x221: list, create, close) and tab groups (0x222: list, create,
// update, ungroup, close). The tab-group payloads carry their 32-bit fields
// little-endian.

#include "model/ops.hpp"

#include <algorithm>
#include <set>

namespace tovrin_mcp::dev_peer::model::ops {

namespace {

// Limits for one tab-group request: pages and title bytes. kMaxRecords also caps the groups and
// windows listed in an answer.
constexpr std::uint32_t kMaxPages = 1024;
constexpr std::uint32_t kMaxTitle = 1024;
constexpr std::size_t kMaxRecords = 128;

// Any kind byte above kClose is a bad request.
enum GroupKind : std::uint8_t { kList = 0, kCreate = 1, kUpdate = 2, kUngroup = 3, kClose = 4 };
// Presence bits mark which optional fields carry meaning. The upper four bits must be zero.
enum Presence : std::uint8_t { kHasId = 1, kHasTitle = 2, kHasColor = 4, kHasCollapsed = 8 };

// The group id goes out as two u64 halves, followed by colour, collapsed flag and 2 zero bytes.
// Then come the little-endian title length and tab count, the title text and each tab.
void write_group(Writer& out, const Group& group) {
  out.u64(group.high).u64(group.low).u8(group.color).u8(group.collapsed ? 1 : 0).zeros(2);
  out.u32le(group.title.size()).u32le(group.tabs.size()).text(group.title);
  for (const auto& tab : group.tabs) write_tab(out, tab);
}

Group* find_group(State& state, std::uint64_t high, std::uint64_t low) {
  const auto it = std::find_if(state.groups.begin(), state.groups.end(),
                               [&](const Group& g) { return g.high == high && g.low == low; });
  return it == state.groups.end() ? nullptr : &*it;
}

// Removes the tab from every group. Groups left empty stay in place, so callers erase them
// afterwards.
void ungroup(State& state, const TabId& tab) {
  for (auto& group : state.groups) std::erase(group.tabs, tab);
}

// The head holds the kind, 3 zero bytes, and the group and tab counts little-endian. The body
// holds the groups first, then the affected tabs.
Reply groups_answer(std::uint8_t kind, const std::vector<const Group*>& groups,
                    const std::vector<TabId>& affected) {
  Writer body;
  for (const Group* group : groups) write_group(body, *group);
  for (const auto& tab : affected) write_tab(body, tab);
  Writer out;
  out.u8(kind).zeros(3).u32le(groups.size()).u32le(affected.size());
  return answer(out.take(), body.take());
}

// Bit 0 of the flags marks the active window and bit 1 a visible one; an active, visible window
// gives 3. The byte after the flags is always 1.
void write_window(Writer& out, const State& state, const Window& window) {
  const std::uint8_t flags =
      static_cast<std::uint8_t>((window.id == state.active_window ? 1 : 0) | (window.visible ? 2 : 0));
  out.i64(window.id).u8(flags).u8(1).zeros(2).u32(window.tabs.size());
  for (const auto& tab : window.tabs) write_tab(out, tab);
}

}  // namespace

// Checks run in this order: the header, then the body and field agreement, then rules per kind.
// Only after that are page existence (TargetClosed) and group id existence (Refused) checked.
Reply tab_groups(State& state, const Request& request) {
  Reader in(request.metadata);
  const std::uint8_t kind = in.u8();
  const std::uint8_t presence = in.u8();
  const std::uint8_t colour = in.u8();
  const std::uint8_t collapsed = in.u8();
  const std::uint32_t page_count = in.u32le();
  const std::uint32_t title_length = in.u32le();
  const bool reserved_zero = in.zeros(4);
  const std::uint64_t high = in.u64();
  const std::uint64_t low = in.u64();
  if (!reserved_zero || !in.done() || kind > kClose || (presence & 0xF0) != 0 || page_count > kMaxPages ||
      title_length > kMaxTitle || collapsed > 1) {
    return bad_request();
  }
  Reader body(request.body);
  const std::string title = body.text(title_length);
  std::vector<TabId> pages;
  for (std::uint32_t i = 0; i < page_count; ++i) pages.push_back(read_tab(body));
  const bool has_id = (presence & kHasId) != 0;
  const bool has_title = (presence & kHasTitle) != 0;
  const bool has_colour = (presence & kHasColor) != 0;
  const bool has_collapsed = (presence & kHasCollapsed) != 0;
  // An id counts as present exactly when it is non-zero. A title that is not flagged must be
  // empty. A flagged colour must be 0 to 8, and an unflagged one must be 0xFF. An unflagged
  // collapsed byte must be 0. For example, presence 4 with colour 0xFF fails.
  const bool fields_fit = (has_id == (high != 0 || low != 0)) && (has_title || title_length == 0) &&
                          (has_colour ? colour <= 8 : colour == 0xFF) && (has_collapsed || collapsed == 0);
  const bool distinct = std::set<TabId>(pages.begin(), pages.end()).size() == pages.size();
  bool admitted = false;
  // List takes nothing. Create needs pages and a title, may name an existing group, and cannot set
  // collapsed. Update needs an id plus at least one field. Ungroup takes only pages. Close takes
  // only an id.
  switch (kind) {
    case kList:
      admitted = pages.empty() && presence == 0;
      break;
    case kCreate:
      admitted = !pages.empty() && has_title && !has_collapsed;
      break;
    case kUpdate:
      admitted = pages.empty() && has_id && (has_title || has_colour || has_collapsed);
      break;
    case kUngroup:
      admitted = !pages.empty() && presence == 0;
      break;
    default:
      admitted = pages.empty() && presence == kHasId;
      break;
  }
  if (!body.done() || !fields_fit || !distinct || !admitted || !valid_utf8(title)) return bad_request();
  for (const auto& page : pages) {
    if (find_tab(state, page) == nullptr) return fail(failure::TargetClosed);
  }
  Group* target = has_id ? find_group(state, high, low) : nullptr;
  if (has_id && target == nullptr) return fail(failure::Refused);

  switch (kind) {
    case kList: {
      std::vector<const Group*> listed;
      for (const auto& group : state.groups) {
        // At most 128 groups are listed.
        if (listed.size() < kMaxRecords) listed.push_back(&group);
      }
      return groups_answer(kind, listed, {});
    }
    case kCreate: {
      // The pages first leave every group, the target included, so no tab ends up in two groups.
      for (const auto& page : pages) ungroup(state, page);
      if (target == nullptr) {
        Group group;
        // Draws again until the id is not all zero, because a zero id means "no id" in requests.
        while (group.high == 0 && group.low == 0) {
          const Id16 id = random_id();
          Reader r(id);
          group.high = r.u64();
          group.low = r.u64();
        }
        group.color = has_colour ? colour : 0;
        state.groups.push_back(std::move(group));
        target = &state.groups.back();
      } else if (has_colour) {
        target->color = colour;
      }
      target->title = title;
      target->tabs.insert(target->tabs.end(), pages.begin(), pages.end());
      // The id is kept because erase_if drops groups emptied by the move. The group is then looked
      // up again rather than read through target.
      const std::uint64_t kept_high = target->high;
      const std::uint64_t kept_low = target->low;
      std::erase_if(state.groups, [](const Group& g) { return g.tabs.empty(); });
      return groups_answer(kind, {find_group(state, kept_high, kept_low)}, {});
    }
    case kUpdate:
      // Only flagged fields change; a collapsed byte of 1 means true.
      if (has_title) target->title = title;
      if (has_colour) target->color = colour;
      if (has_collapsed) target->collapsed = collapsed == 1;
      return groups_answer(kind, {target}, {});
    case kUngroup:
      for (const auto& page : pages) ungroup(state, page);
      std::erase_if(state.groups, [](const Group& g) { return g.tabs.empty(); });
      return groups_answer(kind, {}, pages);
    default: {
      // The tab list is copied first because remove_tab changes state. The answer lists the tabs
      // that were closed.
      const std::vector<TabId> closed = target->tabs;
      for (const auto& tab : closed) remove_tab(state, tab);
      return groups_answer(kind, {}, closed);
    }
  }
}

// The metadata holds a kind (1 list, 2 create, 3 close), 7 zero bytes and a window id. The id must
// be at least 1 for close and 0 otherwise.
Reply windows(State& state, const Request& request) {
  Reader in(request.metadata);
  const std::uint8_t kind = in.u8();
  const bool reserved_zero = in.zeros(7);
  const std::int64_t window_id = in.i64();
  if (!reserved_zero || !in.done() || !request.body.empty() || kind < 1 || kind > 3 ||
      (kind == 3 ? window_id < 1 : window_id != 0)) {
    return bad_request();
  }
  Writer body;
  std::size_t count = 0;
  if (kind == 1) {
    for (const auto& window : state.windows) {
      if (count == kMaxRecords) break;
      write_window(body, state, window);
      ++count;
    }
  } else if (kind == 2) {
    // The new id is one above the largest existing id, or 1 if there is none; windows 1 and 4 give
    // 5. The window is visible, becomes active and gets an about:blank tab.
    std::int64_t next = 1;
    for (const auto& w : state.windows) next = std::max(next, w.id + 1);
    state.windows.push_back(Window{next, true, {}, std::nullopt});
    state.active_window = next;
    [[maybe_unused]] const Tab& tab = open_tab(state, "about:blank", next, true);
    // Looked up by id after open_tab, so the answer includes the new tab.
    write_window(body, state, *find_window(state, next));
    count = 1;
  } else {
    const Window* window = find_window(state, window_id);
    if (window == nullptr) return fail(failure::Refused);
    // The answer shows the window as it was, with the tabs it held.
    write_window(body, state, *window);
    count = 1;
    // Copied before removal because remove_tab changes the window's tab list.
    const std::vector<TabId> tabs = window->tabs;
    for (const auto& tab : tabs) remove_tab(state, tab);
  }
  Writer out;
  out.u8(kind).zeros(3).u32(count);
  return answer(out.take(), body.take());
}

}  // namespace tovrin_mcp::dev_peer::model::ops
