#pragma once

// The raw-CDP family of BrowserPort.

#include "browser/port/result.hpp"
#include "browser/records/cdp.hpp"

#include <asio/awaitable.hpp>

namespace tovrin_mcp::browser {

class CdpPort {
 public:
  virtual ~CdpPort() = default;

  // A CDP protocol error is a result, not an error.
  virtual BrowserTask<CdpSuccess> raw_cdp(const CallContext& ctx, CdpRequest request) = 0;
  // Closes the cached connection, which ends every raw-CDP scope on it.
  // Sends nothing and cannot fail.
  virtual asio::awaitable<void> abort_raw_cdp_scope(const CallContext& ctx) = 0;
};

}  // namespace tovrin_mcp::browser
