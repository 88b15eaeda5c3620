#pragma once

// How a background job (a crawl, a HAR recording) reaches the browser: raw
// CDP commands in a scope of its own, the release of such a scope, the tab a
// page id stands for, and page captures. The service provides it over the
// visual tooling's raw CDP road (tool/background_road.hpp), with a call
// context of its own that no run's cancellation reaches, since a job
// outlives the run that started it; tests script it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "browser/records/cdp.hpp"
#include "domain/ids.hpp"
#include "domain/json.hpp"

namespace tovrin_mcp::background {

// A command's result, or its failure as one text: "CDP error: {message}" for
// a protocol error about the command, "development browser unavailable..."
// when the browser connection is gone, the tool layer's texts otherwise.
using CdpOutcome = std::expected<nlohmann::json, std::string>;

class CdpRoad {
 public:
  CdpRoad() = default;
  CdpRoad(const CdpRoad&) = delete;
  CdpRoad& operator=(const CdpRoad&) = delete;
  virtual ~CdpRoad() = default;

  // One command in `scope`, to `target`. Commands of one scope share the
  // sessions attached in it and one event buffer.
  [[nodiscard]] virtual asio::awaitable<CdpOutcome> raw(domain::Bytes16 scope, browser::CdpTarget target,
                                                        std::string method, nlohmann::json params) = 0;

  // Asks the browser to release `scope` with its sessions and event buffer;
  // every outcome is dropped.
  [[nodiscard]] virtual asio::awaitable<void> close_scope(domain::Bytes16 scope) = 0;

  // The tab a page id is bound to, or "page id is stale or unknown; call
  // tabs list and use a current page id".
  [[nodiscard]] virtual asio::awaitable<std::expected<domain::TabRef, std::string>> resolve_page(
      std::uint32_t page) = 0;

  // The most commands the browser connection keeps open at once, from what
  // the browser announced when it was connected; nothing before that.
  // Work that holds many commands open (a crawl's navigations) stays below
  // it, so that the commands its own commands wait for still get through.
  [[nodiscard]] virtual std::optional<std::size_t> open_request_limit() const { return std::nullopt; }

  // A PNG of the page in `session`: its visual viewport, or with
  // `full_page` the whole page, as `layout_metrics` (the page's
  // "Page.getLayoutMetrics" result) gives them. The bytes, or the failure
  // text.
  [[nodiscard]] virtual asio::awaitable<std::expected<std::string, std::string>> capture(
      domain::Bytes16 scope, domain::Bytes16 session, nlohmann::json layout_metrics, bool full_page) = 0;
};

}  // namespace tovrin_mcp::background
