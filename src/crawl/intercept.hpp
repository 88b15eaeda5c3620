#pragma once

// Request interception: every request of a crawl tab pauses before it is
// sent, every document response before its body is delivered. Each pause
// gets exactly one answer: go on, or refused under the crawl's rules; a
// page's own request holds its host back by the host's politeness delay
// (the scheduler's). Takes no lock of its own: the fetcher's, the
// scheduler's and each tab's, one at a time.

#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "crawl/fetcher.hpp"
#include "crawl/page.hpp"
#include "crawl/tab.hpp"
#include "domain/json.hpp"

namespace tovrin_mcp::crawl {

namespace engine {

// Whether the body is sent encoded (a Content-Encoding other than identity):
// its Content-Length then counts encoded bytes, not what the body decodes to.
[[nodiscard]] bool encoded(const Headers& headers);

// Whether the URL's path, lower-cased, ends with "/favicon.ico" or
// "/apple-touch-icon.png"; false for a text that is no URL.
[[nodiscard]] bool is_favicon(std::string_view url);

}  // namespace engine

// Answers one paused request of the tab ("Fetch.requestPaused" params):
// lets it go on or refuses it, and records a main-document response.
[[nodiscard]] asio::awaitable<void> paused(Fetcher& fetcher, std::shared_ptr<Tab> tab, nlohmann::json params);

}  // namespace tovrin_mcp::crawl
