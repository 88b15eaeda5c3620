// Tab operations: the older create, navigate and read forms (1, 2, 3), the
// plain tab list (0x200), the tab query (0x201), tab creation with options
// (0x202) and closing (0x203).

#include "model/ops.hpp"
#include "model/page_wire.hpp"

namespace tovrin_mcp::dev_peer::model::ops {

namespace {

// The URL a request names, as the tab will show it; nothing when it does not parse.
std::optional<std::string> requested_url(std::string_view url) {
  // An empty URL is not refused: it opens a blank page, and only a non-empty URL is checked and
  // normalized.
  if (url.empty()) return std::string("about:blank");
  // A URL longer than kUrlLimit bytes, or one that is not well-formed UTF-8, yields nothing, and
  // callers report that as InvalidUrl rather than as a bad request.
  if (url.size() > kUrlLimit || !valid_utf8(url)) return std::nullopt;
  return normalize_url(url);
}

}  // namespace

Reply create_tab(State& state, const Request& request) {
  // The older create form takes no arguments, so any metadata or body byte makes the request bad.
  if (!request.metadata.empty() || !request.body.empty()) return bad_request();
  // The tab opens in the active window with the last flag set; create_tab_with_options clears that
  // flag for a background request.
  const Tab& tab = open_tab(state, "about:blank", state.active_window, true);
  return page_wire::tab_answer(tab.id);
}

Reply navigate_tab(State& state, const Request& request) {
  const auto parsed = page_wire::parse_navigate_tab(request);
  if (!parsed) return bad_request();
  Tab* tab = find_tab(state, parsed->tab);
  // The tab is looked up before the URL is checked, so a closed tab reports TargetClosed even when
  // the URL is also invalid.
  if (tab == nullptr) return fail(failure::TargetClosed);
  const auto target = requested_url(parsed->url);
  if (!target) return fail(failure::InvalidUrl);
  navigate(state, *tab, *target);
  return answer({});
}

Reply read_page(State& state, const Request& request) {
  const auto id = page_wire::parse_tab_only(request);
  if (!id) return bad_request();
  Tab* tab = find_tab(state, *id);
  if (tab == nullptr) return fail(failure::TargetClosed);
  return page_wire::read_page_answer(tab->url, tab->page.title,
                                     render_content(tab->page, 2, "", elapsed_ms(*tab)).text);
}

Reply list_tabs(State& state, const Request& request) {
  if (!request.metadata.empty() || !request.body.empty()) return bad_request();
  std::vector<TabId> tabs;
  // state.tabs is a map keyed by TabId, so ids come out ordered by token bytes and then by number,
  // not in window strip order.
  for (const auto& [id, tab] : state.tabs) tabs.push_back(id);
  return page_wire::tab_list_answer(tabs);
}

Reply query_tabs(State& state, const Request& request) {
  const auto scope = page_wire::parse_tabs_query(request);
  if (!scope) return bad_request();
  std::vector<page_wire::TabRecord> listed;
  // Scope 1 lists every tab, and any other scope lists at most the foreground tab.
  listed.reserve(*scope == 1 ? state.tabs.size() : 1);
  const auto record = [](const Tab& tab) {
    return page_wire::TabRecord{tab.id, tab.generation, tab.ownership, tab.state, tab.url, tab.page.title};
  };
  if (*scope == 1) {
    for (const auto& [id, tab] : state.tabs) listed.push_back(record(tab));
  } else if (const auto foreground = foreground_tab(state)) {
    if (const Tab* tab = find_tab(state, *foreground)) listed.push_back(record(*tab));
  }
  return page_wire::tabs_query_answer(*scope, listed);
}

Reply create_tab_with_options(State& state, const Request& request) {
  const auto parsed = page_wire::parse_create_tab(request);
  if (!parsed) return bad_request();
  const auto target = requested_url(parsed->url);
  if (!target) return fail(failure::InvalidUrl);
  const Tab& tab = open_tab(state, *target, state.active_window, !parsed->background);
  return page_wire::create_tab_answer(tab.id, tab.url, tab.page.title);
}

Reply close_tab(State& state, const Request& request) {
  const auto id = page_wire::parse_tab_only(request);
  if (!id) return bad_request();
  // An unknown id is answered with TargetClosed here and never reaches remove_tab.
  if (find_tab(state, *id) == nullptr) return fail(failure::TargetClosed);
  remove_tab(state, *id);
  return answer({});
}

}  // namespace tovrin_mcp::dev_peer::model::ops
