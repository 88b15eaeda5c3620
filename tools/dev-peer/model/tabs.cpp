// Tab operations: the older create, navigate and read forms (1, 2, 3), the
// plain tab list (0x200), the tab query (0x201), tab creation with options
// (0x202) and closing (0x203).

#include "model/ops.hpp"

namespace tovrin_mcp::dev_peer::model::ops {

namespace {

constexpr std::size_t kPageTextLimit = 40960;
constexpr std::size_t kMaxRecords = 256;

// The URL a request names, as the tab will show it; nothing when it does not parse.
std::optional<std::string> requested_url(std::string_view url) {
  if (url.empty()) return std::string("about:blank");
  if (url.size() > kUrlLimit || !valid_utf8(url)) return std::nullopt;
  return normalize_url(url);
}

}  // namespace

Reply create_tab(State& state, const Request& request) {
  if (!request.metadata.empty() || !request.body.empty()) return bad_request();
  const Tab& tab = open_tab(state, "about:blank", state.active_window, true);
  Writer out;
  write_tab(out, tab.id);
  return answer(out.take());
}

Reply navigate_tab(State& state, const Request& request) {
  Reader in(request.metadata);
  const TabId id = read_tab(in);
  const std::string url = in.text(in.u32());
  if (!in.done() || !request.body.empty()) return bad_request();
  Tab* tab = find_tab(state, id);
  if (tab == nullptr) return fail(kTargetClosed);
  const auto target = requested_url(url);
  if (!target) return fail(kInvalidUrl);
  navigate(state, *tab, *target);
  return answer({});
}

Reply read_page(State& state, const Request& request) {
  Reader in(request.metadata);
  const TabId id = read_tab(in);
  if (!in.done() || !request.body.empty()) return bad_request();
  Tab* tab = find_tab(state, id);
  if (tab == nullptr) return fail(kTargetClosed);
  const std::string url = clip(tab->url, kUrlLimit);
  const std::string title = clip(tab->page.title, kTitleLimit);
  const std::string text = clip(render_content(tab->page, 2, "", elapsed_ms(*tab)).text, kPageTextLimit);
  Writer out;
  out.u8(0).zeros(3).u32(url.size()).u32(title.size()).text(url).text(title);
  return answer(out.take(), Bytes(text.begin(), text.end()));
}

Reply list_tabs(State& state, const Request& request) {
  if (!request.metadata.empty() || !request.body.empty()) return bad_request();
  Writer body;
  std::size_t count = 0;
  for (const auto& [id, tab] : state.tabs) {
    if (count++ == kMaxRecords) break;
    write_tab(body, id);
  }
  Writer out;
  out.u16(std::min(count, kMaxRecords)).u16(24).zeros(4);
  return answer(out.take(), body.take());
}

Reply query_tabs(State& state, const Request& request) {
  Reader in(request.metadata);
  const std::uint8_t scope = in.u8();
  if (!in.zeros(3) || !in.done() || !request.body.empty() || (scope != 1 && scope != 2)) return bad_request();
  std::vector<const Tab*> listed;
  if (scope == 1) {
    for (const auto& [id, tab] : state.tabs) {
      if (listed.size() < kMaxRecords) listed.push_back(&tab);
    }
  } else if (const auto foreground = foreground_tab(state)) {
    if (const Tab* tab = find_tab(state, *foreground)) listed.push_back(tab);
  }
  Writer body;
  for (const Tab* tab : listed) {
    const std::string url = clip(tab->url, kUrlLimit);
    const std::string title = clip(tab->page.title, kTitleLimit);
    body.u32(44 + url.size() + title.size());
    write_tab(body, tab->id);
    body.u32(tab->generation).u8(tab->ownership).u8(tab->state & 7).zeros(2);
    body.u32(url.size()).u32(title.size()).text(url).text(title);
  }
  Writer out;
  out.u16(listed.size()).u16(1).u8(scope).zeros(3);
  return answer(out.take(), body.take());
}

Reply create_tab_with_options(State& state, const Request& request) {
  Reader in(request.metadata);
  const std::uint8_t background = in.u8();
  const bool reserved_zero = in.zeros(3);
  const std::string url = in.text(in.u32());
  if (!reserved_zero || !in.done() || !request.body.empty()) return bad_request();
  const auto target = requested_url(url);
  if (!target) return fail(kInvalidUrl);
  const Tab& tab = open_tab(state, *target, state.active_window, background == 0);
  const std::string shown = clip(tab.url, kUrlLimit);
  const std::string title = clip(tab.page.title, kTitleLimit);
  Writer out;
  write_tab(out, tab.id);
  out.u32(tab.generation).u8(0).zeros(3).u32(shown.size()).u32(title.size()).text(shown).text(title);
  return answer(out.take());
}

Reply close_tab(State& state, const Request& request) {
  Reader in(request.metadata);
  const TabId id = read_tab(in);
  if (!in.done() || !request.body.empty()) return bad_request();
  if (find_tab(state, id) == nullptr) return fail(kTargetClosed);
  remove_tab(state, id);
  return answer({});
}

}  // namespace tovrin_mcp::dev_peer::model::ops
