#pragma once

// A loaded page read for its record: the extraction, rendered HTML and text
// from one script in an isolated world of the page, the configured extract
// script, the screenshot file; the pipeline puts the record together. Takes
// no lock of its own.

#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "crawl/fetcher.hpp"
#include "crawl/frontier.hpp"
#include "crawl/page.hpp"
#include "crawl/tab.hpp"

namespace tovrin_mcp::crawl {

// The page record of a loaded entry and the URLs to offer next, or the
// extraction's failure text. `start` is when the worker took the entry.
[[nodiscard]] asio::awaitable<std::expected<engine::PageItem, std::string>> page_item(
    Fetcher& fetcher, std::shared_ptr<Tab> tab, const Entry& entry, const engine::Fetched& fetched, Instant start);

}  // namespace tovrin_mcp::crawl
