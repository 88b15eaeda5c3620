/*
 * Sends a raw CDP request through run_encoded with a decoder given the same request, and reports
 * the open request limit announced by the last connection.
 */
#include "browser/ipc_browser.hpp"

#include "browser/ipc_browser/run.hpp"
#include "browser/wire/cdp.hpp"

#include <utility>

// The operations of IpcBrowser for raw CDP.

namespace tovrin_mcp::browser {

using namespace ipc_browser_detail;

BrowserTask<CdpSuccess> IpcBrowser::raw_cdp(const CallContext& ctx, CdpRequest request) {
  constexpr PortOperation slot = PortOperation::RawCdp;
  auto encoded = cdp::encode_request(request);
  auto decode = [&request](OperationResponse& r) { return cdp::decode_success(r.metadata, r.body, request); };
  auto running = run_encoded<CdpSuccess>(ctx, slot, std::move(encoded), std::move(decode));
  co_return co_await std::move(running);
}

std::optional<std::size_t> IpcBrowser::open_request_limit() const {
  // The limit is read on its own, with no other state tied to it; 0 means no connection has
  // announced one yet and gives nullopt, while an announced 16 returns 16.
  const std::uint16_t limit = open_request_limit_.load(std::memory_order_relaxed);
  if (limit == 0) return std::nullopt;
  return limit;
}

}  // namespace tovrin_mcp::browser
