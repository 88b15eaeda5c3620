#pragma once

// The pieces of a crawl's page record that need no browser: the extraction
// script the page runs, the byte cut of long texts, and the record's parts
// as the scripts and the capture gave them. The engine runs the scripts and
// assembles the record (engine.hpp); the crawl loop's own scripts (login,
// success check) and its sitemap reading are here too.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json.hpp"

namespace tovrin_mcp::crawl::engine {

// A page's record (keys in byte order at every level) and the URLs it
// offers to the frontier, unredacted and in discovery order.
struct PageItem {
  nlohmann::json record;
  std::vector<std::string> offers;
};

// What the page's scripts and its capture gave, before the record is put
// together. Values the Part of a step leaves null stay null.
struct PageParts {
  nlohmann::json extraction = nlohmann::json::object();  // the links script's object
  nlohmann::json html = nullptr;
  nlohmann::json text = nullptr;
  nlohmann::json data = nullptr;
  nlohmann::json screenshot = nullptr;
  std::uint64_t elapsed_ms = 0;
  std::string captured_at;
};

// The extraction script: one expression whose value is a JSON text of the
// page's url, title, links, getForms, forms, scripts, generator, robots,
// canonical and lang. `restrict_css` (inserted as a JSON string) limits the
// links to the elements it matches; `follow_get_forms` adds the targets of
// GET forms.
[[nodiscard]] std::string links_script(std::optional<std::string_view> restrict_css, bool follow_get_forms);

// What a loaded HTML page's record reads from it, in one script: the
// extraction script's JSON text as "e", and when asked for, the rendered
// HTML as "h" and the visible text as "t", each cut to that many UTF-16
// units. A failure of the extraction is the script's failure; one of the
// HTML or the text only leaves that member out.
[[nodiscard]] std::string record_script(std::optional<std::string_view> restrict_css, bool follow_get_forms,
                                        std::optional<std::uint64_t> html_units,
                                        std::optional<std::uint64_t> text_units);

// `text` cut to at most `max` bytes at a UTF-8 character start; whole when
// `max` is 0 or the text fits. Nothing marks the cut.
[[nodiscard]] std::string truncate(std::string_view text, std::uint64_t max);

// Whether a response with this first "content-type" value (none when it has
// no such header) is read as a page: no header, or one holding "html" or
// "xml" (case-sensitive).
[[nodiscard]] bool is_html(const std::optional<std::string_view>& content_type);

// UTF-16 units a page script may return for html or text: `max_bytes` when
// it is not 0 and at most a third of `body_limit`, else that third.
[[nodiscard]] std::uint64_t slice_units(std::uint64_t max_bytes, std::uint64_t body_limit);

// ---- The crawl loop's own scripts and documents --------------------------------

// Fills each field (selector to value, in key order) and fires "input" and
// "change" on it: "ok", or "missing login field {selector}".
[[nodiscard]] std::string login_fill_script(const nlohmann::json& fields);
// Clicks `submit`, or submits the form of `first_field`: "ok", "missing
// submit button" or "login field is not in a form".
[[nodiscard]] std::string login_submit_script(const std::optional<std::string>& submit, std::string_view first_field);
// True when the login worked: `success_selector` matches, or without it the
// first field is gone.
[[nodiscard]] std::string login_check_script(const std::optional<std::string>& success_selector,
                                             std::string_view first_field);
// The extract script wrapped as an async function called at once.
[[nodiscard]] std::string extract_script(std::string_view script);

// A sitemap document: whether it is an index ("<sitemapindex" in it) and
// the text of every <loc> in order, "&amp;" read as "&".
struct Sitemap {
  bool index = false;
  std::vector<std::string> locs;
};
[[nodiscard]] Sitemap read_sitemap(std::string_view text);

// The crawl's finish reason from its workers' reasons in tab order: the
// first one given, else "finished".
[[nodiscard]] std::string finish_reason(std::span<const std::optional<std::string>> reasons);

}  // namespace tovrin_mcp::crawl::engine
