#pragma once

// The pieces of a crawl's page record that need no browser: the extraction
// script the page runs, the byte cut of long texts, and the record's parts
// as the scripts and the capture gave them, and the loaded main document
// they are made from. The fetcher runs the scripts (item.hpp) and the
// pipeline assembles the record (pipeline.hpp); the crawl loop's own
// scripts (login, success check) and its sitemap reading are here too.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/json.hpp"

namespace tovrin_mcp::crawl::engine {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` in any ASCII case.
[[nodiscard]] std::optional<std::string_view> header(const Headers& headers, std::string_view name);

// The member `key` of a JSON object; null when there is none or `object` is
// no object.
[[nodiscard]] const nlohmann::json& record_field(const nlohmann::json& object, std::string_view key);

// The main document of a loaded page.
struct Fetched {
  std::string url;  // of the response, after redirects
  Headers headers;  // as interception recorded them
  std::vector<nlohmann::json> blocked;  // requests refused during the last attempt
  std::optional<std::string> body;
  std::optional<std::string> body_error;  // why the body is missing
  std::uint64_t size = 0;  // the body's length, else the size interception recorded
  std::uint16_t status = 0;
};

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
// extraction script's JSON text as "e", the address its document was loaded
// from as "d" (when the page tells), and when asked for, the rendered HTML
// as "h" and the visible text as "t", each cut to that many UTF-16 units. A
// failure of the extraction is the script's failure; one of the HTML or the
// text only leaves that member out.
[[nodiscard]] std::string record_script(std::optional<std::string_view> restrict_css, bool follow_get_forms,
                                        std::optional<std::uint64_t> html_units,
                                        std::optional<std::uint64_t> text_units);

// Whether a page script read the document loaded from `loaded` (its
// navigation's address, as the page tells it) when the crawl took the
// document of `fetched`: the two addresses alike but for their fragments.
[[nodiscard]] bool same_document(std::string_view loaded, std::string_view fetched);

// Why a page's record was not taken: the page went on to another document
// before it was read, and a record would mix the two.
inline constexpr std::string_view kNavigatedAway = "the page went on to another document before it was read";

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
