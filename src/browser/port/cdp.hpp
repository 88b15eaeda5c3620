#pragma once

// The raw-CDP family of BrowserPort.

#include "browser/port/result.hpp"
#include "browser/records/cdp.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <optional>

namespace tovrin_mcp::browser {

class CdpPort {
 public:
  virtual ~CdpPort() = default;

  // A CDP protocol error is a result, not an error.
  virtual BrowserTask<CdpSuccess> raw_cdp(const CallContext& ctx, CdpRequest request) = 0;
  // Closes the cached connection, which ends every raw-CDP scope on it.
  // Sends nothing and cannot fail.
  virtual asio::awaitable<void> abort_raw_cdp_scope(const CallContext& ctx) = 0;
  // The most requests the browser lets one connection keep open at once, as
  // the last connection made announced it; nothing before any connection, or
  // from a port that has no such limit.
  [[nodiscard]] virtual std::optional<std::size_t> open_request_limit() const { return std::nullopt; }
};

}  // namespace tovrin_mcp::browser
