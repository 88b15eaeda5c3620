#pragma once

// The crawler's way to the browser: raw CDP commands under a scope of its
// own, the release of such a scope, and page captures. The service
// implements it over the visual tooling's raw CDP road (which this library
// may not include); tests script it.

#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "domain/ids.hpp"
#include "domain/json.hpp"

namespace tovrin_mcp::crawl {

// A command's result, or its failure as one text: "CDP error: {message}"
// for a protocol error about the command, the tool layer's texts for other
// failures ("development browser unavailable..." once the connection is
// gone).
using CdpOutcome = std::expected<nlohmann::json, std::string>;

class CrawlBrowser {
 public:
  CrawlBrowser() = default;
  CrawlBrowser(const CrawlBrowser&) = delete;
  CrawlBrowser& operator=(const CrawlBrowser&) = delete;
  virtual ~CrawlBrowser() = default;

  // One raw CDP command in `scope`: to the browser itself without a
  // session, else in that flat session. Commands of one scope share the
  // sessions attached in it and one event buffer.
  [[nodiscard]] virtual asio::awaitable<CdpOutcome> command(domain::Bytes16 scope,
                                                            std::optional<domain::Bytes16> session,
                                                            std::string method, nlohmann::json params) = 0;

  // Asks the browser to release `scope`, its sessions and its event buffer;
  // every outcome is dropped.
  [[nodiscard]] virtual asio::awaitable<void> close_scope(domain::Bytes16 scope) = 0;

  // A PNG of the page in `session`: its visual viewport, or with
  // `full_page` the whole page, as `layout_metrics` (the page's
  // "Page.getLayoutMetrics" result) gives them. The bytes, or the failure
  // text.
  [[nodiscard]] virtual asio::awaitable<std::expected<std::string, std::string>> capture(
      domain::Bytes16 scope, domain::Bytes16 session, nlohmann::json layout_metrics, bool full_page) = 0;
};

}  // namespace tovrin_mcp::crawl
