// Page reading and navigation: navigation commits (0x210), waits (0x211),
// accessibility snapshots (0x300) and content reads (0x400).

#include "model/ops.hpp"

#include <algorithm>
#include <limits>

namespace tovrin_mcp::dev_peer::model::ops {

namespace {

constexpr std::size_t kSelectorLimit = 4096;
constexpr std::size_t kHeaderLimit = 16384;
constexpr std::size_t kContentLimit = 16777216;
constexpr std::uint32_t kMaxConsoleItems = 10000;
constexpr std::uint32_t kMaxWaitMs = 30000;

// The tab and generation that begin every page request.
struct PageHead {
  TabId tab;
  std::uint32_t generation = 0;
};

PageHead read_head(Reader& in) {
  PageHead head;
  head.tab = read_tab(in);
  head.generation = in.u32();
  return head;
}

// The tab a page request names, or the failure to answer with: an unknown
// tab is closed, another generation means the document changed.
}  // namespace

Reply commit_navigation(State& state, const Request& request) {
  Reader in(request.metadata);
  const PageHead head = read_head(in);
  const std::uint8_t kind = in.u8();
  const std::uint8_t level = in.u8();
  const bool reserved_zero = in.zeros(2);
  const std::string url = in.text(in.u32());
  if (!reserved_zero || !in.done() || !request.body.empty() || kind < 1 || kind > 4 || level < 1 ||
      level > 3 || (kind == 1) == url.empty() || url.size() > kUrlLimit) {
    return bad_request();
  }
  auto tab = tab_at(state, head.tab, head.generation);
  if (!tab) return std::move(tab.error());
  Tab& t = **tab;
  if (t.generation == std::numeric_limits<std::uint32_t>::max()) return fail(kDocumentChanged);
  switch (kind) {
    case 1: {
      const auto target = valid_utf8(url) ? normalize_url(url) : std::nullopt;
      if (!target || target->size() > kUrlLimit) return fail(kInvalidUrl);
      navigate(state, t, *target);
      break;
    }
    case 2:
    case 3: {
      auto& from = kind == 2 ? t.back : t.forward;
      auto& to = kind == 2 ? t.forward : t.back;
      if (from.empty()) return fail(kNavigationUnavailable);
      to.push_back(t.url);
      const std::string target = from.back();
      from.pop_back();
      show(state, t, target);
      ++t.generation;
      break;
    }
    default:
      show(state, t, t.url);
      ++t.generation;
      break;
  }
  const std::string shown = clip(t.url, kUrlLimit);
  const std::string title = clip(t.page.title, kTitleLimit);
  Writer out;
  // The model's pages are complete at once, so every navigation reaches the last level.
  out.u32(t.generation).u8(3).u8(0).zeros(2).u32(shown.size()).u32(title.size()).text(shown).text(title);
  return answer(out.take());
}

Reply wait_for_condition(State& state, const Request& request) {
  Reader in(request.metadata);
  const PageHead head = read_head(in);
  const std::uint8_t condition = in.u8();
  const bool reserved_zero = in.zeros(3);
  const std::uint32_t timeout = in.u32();
  const std::uint32_t duration = in.u32();
  const std::string needle = in.text(in.u32());
  const bool valid = reserved_zero && in.done() && request.body.empty() && timeout >= 1 &&
                     timeout <= kMaxWaitMs &&
                     ((condition == 1 && duration <= kMaxWaitMs && needle.empty()) ||
                      ((condition == 2 || condition == 3) && duration == 0 && !needle.empty() &&
                       needle.size() <= kSelectorLimit));
  if (!valid) return bad_request();
  auto tab = tab_at(state, head.tab, head.generation);
  if (!tab) return std::move(tab.error());
  const Tab& t = **tab;

  bool satisfied = true;
  std::uint32_t elapsed = 0;
  if (condition == 1) {
    elapsed = std::min(duration, timeout);
  } else {
    const std::uint32_t now = elapsed_ms(t);
    const auto seen = first_seen(t.page, condition, needle);
    if (seen && *seen <= now) {
      elapsed = 0;
    } else if (seen && *seen - now <= timeout) {
      elapsed = *seen - now;
    } else {
      satisfied = false;
      elapsed = timeout;
    }
  }
  Writer out;
  out.u8(satisfied ? 1 : 0).u8(condition).zeros(2).u32(elapsed).u32(t.generation);
  return answer(out.take()).after(std::chrono::milliseconds(elapsed));
}

Reply snapshot_ax(State& state, const Request& request) {
  Reader in(request.metadata);
  const PageHead head = read_head(in);
  const std::uint8_t mode = in.u8();
  const std::uint8_t depth = in.u8();
  if (!in.zeros(2) || !in.done() || !request.body.empty() || (mode != 1 && mode != 2) || depth > 100) {
    return bad_request();
  }
  auto tab = tab_at(state, head.tab, head.generation);
  if (!tab) return std::move(tab.error());
  const Tab& t = **tab;
  Rendered rendered = render_snapshot(t.page, mode, depth, elapsed_ms(t));
  const std::size_t ref_count = rendered.refs.size();
  const Snapshot& snapshot = remember_snapshot(state, t.id, t.generation, std::move(rendered.refs));
  const std::string url = clip(t.url, kUrlLimit);
  const std::string title = clip(t.page.title, kTitleLimit);
  Writer out;
  out.bytes(snapshot.id).u32(t.generation).u8(mode).u8(depth).u8(rendered.truncated ? 1 : 0).u8(0);
  out.u32(ref_count).u32(url.size()).u32(title.size()).u64(rendered.total_length).text(url).text(title);
  return answer(out.take(), Bytes(rendered.text.begin(), rendered.text.end()));
}

Reply read_content(State& state, const Request& request) {
  Reader in(request.metadata);
  const PageHead head = read_head(in);
  const std::uint8_t kind = in.u8();
  const std::uint8_t options = in.u8();
  const bool reserved_zero = in.zeros(2);
  const std::string selector = in.text(in.u32());
  const std::uint8_t allowed = kind == 1 ? 0x0F : (kind == 2 || kind == 3) ? 0x01 : 0x00;
  if (!reserved_zero || !in.done() || !request.body.empty() || kind < 1 || kind > 4 ||
      (options & ~allowed) != 0 || ((options & 1) != 0) == selector.empty() ||
      selector.size() > kSelectorLimit) {
    return bad_request();
  }
  auto tab = tab_at(state, head.tab, head.generation);
  if (!tab) return std::move(tab.error());
  const Tab& t = **tab;
  Content content = render_content(t.page, kind, selector, elapsed_ms(t));
  const std::uint64_t total = content.text.size();
  const std::string body = clip(content.text, kContentLimit);
  const std::string header = clip(t.page.title, kHeaderLimit);
  Writer out;
  out.u8(kind).u8(body.size() < total ? 1 : 0).zeros(2).u32(t.generation).u64(total);
  out.u32(kind == 4 ? std::min(content.items, kMaxConsoleItems) : 0xFFFFFFFFu);
  out.u32(header.size()).text(header);
  return answer(out.take(), Bytes(body.begin(), body.end()));
}

}  // namespace tovrin_mcp::dev_peer::model::ops
