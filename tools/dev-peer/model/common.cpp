// Helpers the operation handlers share: answers, tab references, the life
// of tabs and windows, and the byte helpers of wire.hpp.

#include "model/ops.hpp"

#include <ada.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>

namespace tovrin_mcp::dev_peer::model {

// Shared helpers for the operation handlers: random ids, failure and success replies, tab id
// encoding, and the life of tabs and windows in State. random_id redraws until some byte is
// nonzero. A tab's generation counts its navigations, and tab_at and snapshot checks compare
// against it, so navigate, which bumps it, makes older references fail. open_tab and remove_tab
// keep state.tabs, windows, groups, snapshots and CDP sessions in step, and remove_tab moves the
// active tab and window on to surviving entries.
Id16 random_id() {
  Id16 id{};
  do {
    randombytes_buf(id.data(), id.size());
  } while (all_zero(id));
  return id;
}

namespace ops {

Reply fail(std::uint32_t code) {
  return Reply::failure(1, code);
}

Reply answer(Bytes metadata, Bytes body) {
  // An empty body gives a terminal reply with only the metadata; otherwise the body is streamed
  // after it.
  if (body.empty()) return Reply::terminal(std::move(metadata));
  return Reply::streamed_body(std::move(metadata), std::move(body));
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

TabId read_tab(Reader& reader) {
  TabId tab;
  // Wire order is the 16-byte token then the 64-bit number, matching write_tab.
  tab.token = reader.id16();
  tab.number = reader.u64();
  return tab;
}

void write_tab(Writer& writer, const TabId& tab) {
  writer.bytes(tab.token).u64(tab.number);
}

Tab* find_tab(State& state, const TabId& tab) {
  const auto it = state.tabs.find(tab);
  return it == state.tabs.end() ? nullptr : &it->second;
}

std::expected<Tab*, Reply> tab_at(State& state, const TabId& tab, std::uint32_t generation) {
  Tab* found = find_tab(state, tab);
  // A vanished tab is TargetClosed. A tab now at generation 4 when the caller saw 3 is
  // DocumentChanged.
  if (found == nullptr) return std::unexpected(fail(failure::TargetClosed));
  if (found->generation != generation) return std::unexpected(fail(failure::DocumentChanged));
  return found;
}

std::string clip(std::string_view text, std::size_t limit) {
  return std::string(text.substr(0, domain::utf8_floor(text, limit)));
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint32_t elapsed_ms(const Tab& tab) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tab.loaded).count();
  // The clamp turns a backwards clock step into 0 and caps the count at INT32_MAX, about 24.8
  // days.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, INT32_MAX));
}

std::optional<std::string> normalize_url(std::string_view url) {
  const auto parsed = ada::parse<ada::url_aggregator>(url);
  if (!parsed) return std::nullopt;
  return std::string(parsed->get_href());
}

Page page_for_url(const State& state, std::string_view url) {
  // Fixture pages match by exact string; about:blank gives an empty default page.
  if (const auto it = state.pages.find(std::string(url)); it != state.pages.end()) return it->second;
  Page page;
  if (url == "about:blank") return page;
  // A page the fixture does not describe: its URL as title and heading.
  page.title = std::string(url);
  Element heading;
  heading.role = "heading";
  heading.name = std::string(url);
  heading.level = 1;
  page.elements.push_back(std::move(heading));
  return page;
}

void show(State& state, Tab& tab, const std::string& url) {
  // Loads without touching history or generation; it clears any pending dialog and restarts the
  // load clock that elapsed_ms reads.
  tab.url = url;
  tab.page = page_for_url(state, url);
  tab.loaded = Clock::now();
  tab.dialog.reset();
  record_visit(state, url, tab.page.title);
}

void navigate(State& state, Tab& tab, const std::string& url) {
  tab.back.push_back(tab.url);
  tab.forward.clear();
  show(state, tab, url);
  // The generation is bumped after the page changes, so snapshots and requests from before the
  // navigation fail their generation checks.
  ++tab.generation;
}

Window* find_window(State& state, std::int64_t id) {
  const auto it =
      std::find_if(state.windows.begin(), state.windows.end(), [&](const Window& w) { return w.id == id; });
  return it == state.windows.end() ? nullptr : &*it;
}

Tab& open_tab(State& state, const std::string& url, std::int64_t window_id, bool activate) {
  Tab tab;
  tab.id.token = random_id();
  tab.id.number = state.next_tab_number++;
  tab.generation = 1;
  tab.ownership = 1;
  Window* window = find_window(state, window_id);
  // An unknown window id opens a new window with the next id above all existing ones, 1 when there
  // are none, and makes it the active window.
  if (window == nullptr) {
    std::int64_t next = 1;
    for (const auto& w : state.windows) next = std::max(next, w.id + 1);
    state.windows.push_back(Window{next, true, {}, std::nullopt});
    window = &state.windows.back();
    state.active_window = next;
  }
  window->tabs.push_back(tab.id);
  // The tab becomes the window's active tab when asked, or when the window has none yet.
  if (activate || !window->active_tab) window->active_tab = tab.id;
  const TabId id = tab.id;
  auto [it, inserted] = state.tabs.emplace(id, std::move(tab));
  show(state, it->second, url);
  return it->second;
}

void remove_tab(State& state, const TabId& id) {
  state.tabs.erase(id);
  for (auto& group : state.groups) std::erase(group.tabs, id);
  std::erase_if(state.groups, [](const Group& g) { return g.tabs.empty(); });
  for (auto& window : state.windows) {
    const auto it = std::find(window.tabs.begin(), window.tabs.end(), id);
    if (it == window.tabs.end()) continue;
    const auto index = static_cast<std::size_t>(it - window.tabs.begin());
    window.tabs.erase(it);
    if (window.active_tab == id) {
      window.active_tab.reset();
      // The active tab moves to the one now at its index, or to the last: removing active B from
      // [A, B, C] activates C, removing active C activates B.
      if (!window.tabs.empty()) window.active_tab = window.tabs[std::min(index, window.tabs.size() - 1)];
    }
  }
  // Windows left empty disappear. If the active one went, the first remaining window becomes
  // active, or 0 when none remain.
  std::erase_if(state.windows, [](const Window& w) { return w.tabs.empty(); });
  if (find_window(state, state.active_window) == nullptr) {
    state.active_window = state.windows.empty() ? 0 : state.windows.front().id;
  }
  // Snapshots and CDP sessions of the tab are dropped, so none still resolves to it.
  std::erase_if(state.snapshots, [&](const Snapshot& s) { return s.tab == id; });
  for (auto& [scope_id, scope] : state.cdp_scopes) {
    std::erase_if(scope.sessions, [&](const auto& entry) { return entry.second == id; });
  }
}

std::optional<TabId> foreground_tab(const State& state) {
  for (const auto& window : state.windows) {
    // Gives nullopt when the active window has no active tab, or no window has the active id.
    if (window.id == state.active_window) return window.active_tab;
  }
  return std::nullopt;
}

Group* group_of(State& state, const TabId& tab) {
  for (auto& group : state.groups) {
    if (std::find(group.tabs.begin(), group.tabs.end(), tab) != group.tabs.end()) return &group;
  }
  return nullptr;
}

const Snapshot* find_snapshot(const State& state, const Id16& id) {
  for (const auto& snapshot : state.snapshots) {
    if (snapshot.id == id) return &snapshot;
  }
  return nullptr;
}

const Snapshot& remember_snapshot(State& state, const TabId& tab, std::uint32_t generation,
                                  std::vector<std::vector<std::size_t>> refs) {
  // Enough for a few snapshots of every tab; older ones go stale.
  constexpr std::size_t kKept = 64;
  // The oldest is evicted first, and the returned reference is to the newly added snapshot.
  if (state.snapshots.size() == kKept) state.snapshots.pop_front();
  state.snapshots.push_back(Snapshot{random_id(), tab, generation, std::move(refs)});
  return state.snapshots.back();
}

}  // namespace ops
}  // namespace tovrin_mcp::dev_peer::model
