#pragma once

// How a recording reaches the browser: raw CDP commands in a scope of its
// own, the release of such a scope, and the page registry's tab for a page
// id. The service provides it over the visual tooling's raw CDP road; each
// recording gets its own, with a call context of its own, since a recording
// outlives the run that started it.

#include <cstdint>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "browser/records/cdp.hpp"
#include "domain/ids.hpp"
#include "domain/json.hpp"

namespace tovrin_mcp::har {

// The most events one drain of a scope's buffer asks for. The browser client
// refuses an answer of more than 65,536 JSON values, and one network event
// holds up to about 70 of them on plain pages (headers, cookies, initiators)
// and far more with script stack traces, so a drain of 1,000 could lose its
// batch; whoever drains a busy page drains again at once all the same.
inline constexpr std::uint32_t kDrainMaxEvents = 100;

class CdpAccess {
 public:
  CdpAccess() = default;
  CdpAccess(const CdpAccess&) = delete;
  CdpAccess& operator=(const CdpAccess&) = delete;
  virtual ~CdpAccess() = default;

  // One command in `scope`: its result, or the failure text: "CDP error:
  // {message}" for a protocol error, "development browser unavailable..."
  // when the browser connection is gone, the tool layer's texts otherwise.
  [[nodiscard]] virtual asio::awaitable<std::expected<nlohmann::json, std::string>> raw(
      domain::Bytes16 scope, browser::CdpTarget target, std::string method, nlohmann::json params) = 0;

  // Asks the browser to release `scope` with its sessions and event buffer;
  // every outcome is dropped.
  [[nodiscard]] virtual asio::awaitable<void> close_scope(domain::Bytes16 scope) = 0;

  // The tab a page id is bound to, or "page id is stale or unknown; call
  // tabs list and use a current page id".
  [[nodiscard]] virtual asio::awaitable<std::expected<domain::TabRef, std::string>> resolve_page(
      std::uint32_t page) = 0;
};

}  // namespace tovrin_mcp::har
