/*
 * Builds a crawled page's record from parts. For an HTML page, one isolated script returns the
 * extraction, rendered HTML and text at once. The source HTML, the extract data and a screenshot
 * are then added as the config asks, and page_record assembles the record. A failure of the main
 * script ends the page with an error, while a failing extract script or screenshot is kept inside
 * the record as an error object.
 */
#include "crawl/item.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "crawl/document_charset.hpp"
#include "crawl/load.hpp"
#include "crawl/pipeline.hpp"
#include "domain/compact_json.hpp"
#include "domain/encoding.hpp"
#include "domain/json_text.hpp"
#include "domain/sha256.hpp"
#include "domain/timestamp.hpp"
#include "domain/utf8.hpp"

namespace tovrin_mcp::crawl {

namespace {

using nlohmann::json;
using engine::record_field;

// The screenshot file's path, or the failing step's text.
asio::awaitable<std::expected<std::string, std::string>> take_screenshot(Fetcher& fetcher, std::shared_ptr<Tab> tab) {
  // Each failing step returns its own text instead of a path, so the record shows where the
  // capture stopped.
  const auto session = tab->session();
  if (!session) co_return std::unexpected(std::string("tab has no session"));
  auto metrics = co_await fetcher.session_command(*tab, "Page.getLayoutMetrics", json::object());
  if (!metrics) co_return std::unexpected(std::move(metrics.error()));
  const json& width = record_field(record_field(*metrics, "cssVisualViewport"), "clientWidth");
  // A viewport width that is missing, not a number or below 1 stops the capture before any image
  // is asked for.
  if (!(width.is_number() ? width.get<double>() >= 1 : false)) {
    co_return std::unexpected(std::string("the crawl window has no viewport"));
  }
  const bool full = fetcher.config().output.screenshot == ScreenshotMode::Full;
  auto png = co_await fetcher.browser().capture(fetcher.scope(), session->id, std::move(*metrics), full);
  if (!png) co_return std::unexpected(std::move(png.error()));
  // The PNG goes to the pipeline, whose result is the file's path or the error text.
  co_return fetcher.pipeline().write_screenshot(*png);
}

}  // namespace

asio::awaitable<std::expected<engine::PageItem, std::string>> page_item(Fetcher& fetcher, std::shared_ptr<Tab> tab,
                                                                       const Entry& entry,
                                                                       const engine::Fetched& fetched, Instant start) {
  const CrawlConfig& config = fetcher.config();
  const background::Redactor& redactor = fetcher.redactor();
  const OutputConfig& output = config.output;
  const auto content_type = engine::header(fetched.headers, "content-type");
  const bool html = engine::is_html(content_type);
  engine::PageParts parts;

  if (html) {
    // The extraction, the rendered HTML and the text come from one script
    // in one isolated world: the page is read once.
    const std::uint64_t limit = fetcher.body_limit.load();
    std::optional<std::uint64_t> html_units;
    std::optional<std::uint64_t> text_units;
    // Each slice bound comes from the output's byte maximum and the fetcher's current body limit;
    // a part not asked for stays unset, and its field is not read from the result.
    if (output.html == HtmlMode::Rendered) html_units = engine::slice_units(output.max_html_bytes, limit);
    if (output.text) text_units = engine::slice_units(output.max_text_bytes, limit);
    auto value = co_await isolated_eval(fetcher, tab, engine::record_script(config.discovery.restrict_css,
                                                                   config.discovery.follow_get_forms, html_units,
                                                                   text_units));
    if (!value) {
      // A document that replaced the page as it was read (one no request
      // went out for) takes the script's context with it.
      if (value.error().find("Cannot find context with specified id") != std::string::npos ||
          value.error().find("Execution context was destroyed") != std::string::npos) {
        // Both browser texts map to kNavigatedAway, so the caller sees one reason for a page
        // replaced while it was read.
        co_return std::unexpected(std::string(engine::kNavigatedAway));
      }
      co_return std::unexpected(std::move(value.error()));
    }
    // Another document already in the tab (a navigation that began as the
    // page loaded) would give the record fields of two documents.
    if (const json& loaded = record_field(*value, "d");
        loaded.is_string() && !engine::same_document(loaded.get_ref<const std::string&>(), fetched.url)) {
      co_return std::unexpected(std::string(engine::kNavigatedAway));
    }
    // Field e holds the extraction as JSON text; when it is not a string, parts.extraction is left
    // untouched.
    if (const json& extraction = record_field(*value, "e"); extraction.is_string()) {
      auto read = domain::parse_page_json(extraction.get_ref<const std::string&>());
      if (!read) co_return std::unexpected("page extraction returned invalid JSON: " + read.error());
      parts.extraction = std::move(*read);
    }
    if (html_units) {
      // A missing or non-string h is stored as null; only a string is redacted.
      parts.html = record_field(*value, "h").is_string() ? record_field(*value, "h") : json(nullptr);
      if (parts.html.is_string()) parts.html = redactor.html(parts.html.get_ref<const std::string&>());
    }
    if (text_units) {
      parts.text = record_field(*value, "t").is_string() ? record_field(*value, "t") : json(nullptr);
      if (parts.text.is_string()) {
        // Text is redacted before it is cut, so max_text_bytes bounds the redacted text.
        parts.text = engine::truncate(redactor.text(parts.text.get_ref<const std::string&>()), output.max_text_bytes);
      }
    }
  } else {
    // A page that is not HTML runs no script and gets empty link, form and script lists.
    parts.extraction = json::object(
        {{"links", json::array()}, {"getForms", json::array()}, {"forms", json::array()}, {"scripts", json::array()}});
  }

  // Source mode takes the HTML from the fetched body rather than the live page, decoded by
  // decode_document using the Content-Type, then redacted and cut to max_html_bytes. Without a
  // body, parts.html is left as it is.
  if (output.html == HtmlMode::Source && html && fetched.body) {
    parts.html = engine::truncate(
        redactor.html(decode_document(*fetched.body, content_type.value_or(std::string_view()))),
        output.max_html_bytes);
  }
  // A failure of the extract script does not fail the page: its redacted text is stored under
  // "error" in the data field.
  if (config.extract) {
    auto value = co_await isolated_eval(fetcher, tab, engine::extract_script(*config.extract));
    if (value) {
      redactor.json(*value);
      parts.data = std::move(*value);
    } else {
      parts.data = json::object({{"error", redactor.text(value.error())}});
    }
  }
  if (output.screenshot != ScreenshotMode::None) {
    auto path = co_await take_screenshot(fetcher, tab);
    parts.screenshot = path ? json(std::move(*path)) : json::object({{"error", std::move(path.error())}});
  }

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(fetcher.clock().now() - start);
  // Clamped at 0 so a negative count never wraps in the unsigned field.
  parts.elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  parts.captured_at = domain::utc_timestamp_now();
  // The time is taken after the scripts and screenshot, so elapsed_ms covers them too.
  co_return engine::page_record(fetcher.context(), entry, fetched, std::move(parts));
}

}  // namespace tovrin_mcp::crawl
