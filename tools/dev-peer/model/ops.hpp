#pragma once

// The operation handlers of the model and the helpers they share. Every
// handler decodes its request as the browser would (strictly, refusing what
// it cannot account for), changes the state and encodes its answer.

#include "dev_peer.hpp"
#include "domain/operation_codes.hpp"
#include "model/state.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin_mcp::dev_peer::model::ops {

// The error codes the model answers with (status 1): the protocol's.
namespace failure = domain::op::failure;

[[nodiscard]] Reply fail(std::uint32_t code);
[[nodiscard]] inline Reply bad_request() {
  return fail(failure::BadRequest);
}
// A terminal answer, or a streamed one when there is a body.
[[nodiscard]] Reply answer(Bytes metadata, Bytes body = {});
// `text` with ASCII letters in lower case.
[[nodiscard]] std::string lower(std::string_view text);

// ---- Shared helpers ---------------------------------------------------------

// Text limits of the tab and page answers.
inline constexpr std::size_t kUrlLimit = 16384;
inline constexpr std::size_t kTitleLimit = 4096;

// At most `limit` bytes of `text`, cut at a character boundary.
[[nodiscard]] std::string clip(std::string_view text, std::size_t limit);

[[nodiscard]] TabId read_tab(Reader& reader);
void write_tab(Writer& writer, const TabId& tab);
[[nodiscard]] Tab* find_tab(State& state, const TabId& tab);
// The tab a page request names, still at `generation`; otherwise the failure
// to answer with (the tab closed, or its document changed).
[[nodiscard]] std::expected<Tab*, Reply> tab_at(State& state, const TabId& tab, std::uint32_t generation);
[[nodiscard]] std::int64_t wall_ms();
[[nodiscard]] std::uint32_t elapsed_ms(const Tab& tab);

// The URL as the browser would store it (WHATWG serialization), or nothing
// when it does not parse.
[[nodiscard]] std::optional<std::string> normalize_url(std::string_view url);
[[nodiscard]] Page page_for_url(const State& state, std::string_view url);
// Shows `url` in the tab: a fresh copy of its page, a visit in the history.
void show(State& state, Tab& tab, const std::string& url);
// Navigation to a new document: the generation moves on, back and forward
// lists follow unless `history_move` says the move is one of theirs.
void navigate(State& state, Tab& tab, const std::string& url);
[[nodiscard]] Tab& open_tab(State& state, const std::string& url, std::int64_t window, bool activate);
// Removes the tab from its window and group; a window left empty closes.
void remove_tab(State& state, const TabId& tab);
[[nodiscard]] std::optional<TabId> foreground_tab(const State& state);
[[nodiscard]] Window* find_window(State& state, std::int64_t id);
[[nodiscard]] Group* group_of(State& state, const TabId& tab);

// ---- Page rendering (page_render.cpp) -----------------------------------------

struct Rendered {
  std::string text;
  std::vector<std::vector<std::size_t>> refs;
  std::uint64_t total_length = 0;
  bool truncated = false;
};
[[nodiscard]] Rendered render_snapshot(const Page& page, std::uint8_t mode, std::uint8_t depth,
                                       std::uint32_t elapsed);
[[nodiscard]] Element* element_at(Page& page, const std::vector<std::size_t>& path);
[[nodiscard]] bool is_interactive(const Element& element);
// Content of kind 1 markdown, 2 text, 3 links, 4 console, of the whole page
// or of the element `selector` names (empty when none does).
struct Content {
  std::string text;
  std::uint32_t items = 0;
};
[[nodiscard]] Content render_content(const Page& page, std::uint8_t kind, const std::string& selector,
                                     std::uint32_t elapsed);
// When the text (condition 2) or selector (condition 3) first shows on the
// page, in milliseconds after it loaded; nothing when never.
[[nodiscard]] std::optional<std::uint32_t> first_seen(const Page& page, std::uint8_t condition,
                                                      const std::string& needle);
[[nodiscard]] const Snapshot* find_snapshot(const State& state, const Id16& id);
const Snapshot& remember_snapshot(State& state, const TabId& tab, std::uint32_t generation,
                                  std::vector<std::vector<std::size_t>> refs);

// ---- Operations -------------------------------------------------------------

// Tabs (tabs.cpp): 0x001, 0x002, 0x003, 0x200 to 0x203.
Reply create_tab(State& state, const Request& request);
Reply navigate_tab(State& state, const Request& request);
Reply read_page(State& state, const Request& request);
Reply list_tabs(State& state, const Request& request);
Reply query_tabs(State& state, const Request& request);
Reply create_tab_with_options(State& state, const Request& request);
Reply close_tab(State& state, const Request& request);

// Page reading and navigation (page_ops.cpp): 0x210, 0x211, 0x300, 0x400.
Reply commit_navigation(State& state, const Request& request);
Reply wait_for_condition(State& state, const Request& request);
Reply snapshot_ax(State& state, const Request& request);
Reply read_content(State& state, const Request& request);

// Act (act.cpp): 0x500 version 2.
Reply act(State& state, const Request& request);

// Captures (captures.cpp): 0x223, 0x600, 0x610, 0x620, 0x630.
Reply development_screenshot(State& state, const Request& request);
Reply screenshot_capture(State& state, const Request& request);
Reply pdf_capture(State& state, const Request& request);
Reply download_capture(State& state, const Request& request);
Reply upload_assign(State& state, const Request& request);
[[nodiscard]] Bytes encode_png(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 3> colour);

// Evaluate and raw CDP (evaluate.cpp, cdp.cpp): 0x700, 0x710.
Reply evaluate(State& state, const Request& request);
Reply raw_cdp(State& state, const Request& request);
[[nodiscard]] EvalResult evaluate_script(const State& state, const Tab& tab, std::string_view script);

// Tab groups and windows (groups_windows.cpp): 0x221, 0x222.
Reply windows(State& state, const Request& request);
Reply tab_groups(State& state, const Request& request);

// History (history.cpp): 0x220, 0x810 to 0x813.
Reply history_query(State& state, const Request& request);
Reply history_delete_url(State& state, const Request& request);
Reply history_search(State& state, const Request& request);
Reply history_preview_range(State& state, const Request& request);
Reply history_delete_range(State& state, const Request& request);
void record_visit(State& state, const std::string& url, const std::string& title);

// Bookmarks (bookmarks.cpp): 0x840 to 0x846.
Reply bookmarks(State& state, const Request& request);

// Settings (settings.cpp): 0x800 schemas 1 to 4.
Reply settings(State& state, const Request& request);

// Settings families (families.cpp): domain::op::kFamilyFirst to kFamilyLast.
Reply family(State& state, const Request& request);
// The SDK name ("family.operation") of a family's operation, by its number.
[[nodiscard]] std::optional<std::string> family_operation_name(std::uint8_t family, std::uint8_t operation);
// Whether the model says what a family operation does (else it answers
// with the family's document as the reply shape holds it).
[[nodiscard]] bool family_row_exists(std::string_view name);
// Whether `name` is "family.operation" of a family operation.
[[nodiscard]] bool family_operation_known(std::string_view name);

// Extensions and profiles (extensions.cpp): 0x820 to 0x825, 0x830.
Reply extensions_list(State& state, const Request& request);
Reply developer_mode(State& state, const Request& request);
Reply extension_state(State& state, const Request& request);
Reply extension_install(State& state, const Request& request);
Reply profiles_list(State& state, const Request& request);

// Grants (grants.cpp): 0x100 to 0x103.
Reply request_grant(State& state, const Request& request);
Reply grant_status(State& state, const Request& request);
Reply list_active_grants(State& state, const Request& request);
Reply release_grant(State& state, const Request& request);

}  // namespace tovrin_mcp::dev_peer::model::ops
