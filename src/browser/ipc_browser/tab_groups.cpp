/*
 * Runs tab group and window operations, each encoded by its wire module and submitted through
 * run_encoded with a decoder that is also given the request kind. Neither method calls
 * development_refused().
 */
#include "browser/ipc_browser.hpp"

#include "browser/ipc_browser/run.hpp"
#include "browser/wire/tab_groups.hpp"

#include <utility>

// The operations of IpcBrowser for tab groups and windows.

namespace tovrin_mcp::browser {

using namespace ipc_browser_detail;

BrowserTask<TabGroupsSuccess> IpcBrowser::development_tab_groups(const CallContext& ctx,
                                                                 TabGroupRequest request) {
  constexpr PortOperation slot = PortOperation::DevelopmentTabGroups;
  auto prepared = tab_groups::prepare_request(request);
  // kind is copied out so the decoder holds its own value rather than a reference into request.
  const TabGroupRequestKind kind = request.kind;
  auto decode = [kind](OperationResponse& r) { return tab_groups::decode_success(r.metadata, r.body, kind); };
  auto running = run_encoded<TabGroupsSuccess>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<WindowsSuccess> IpcBrowser::development_windows(const CallContext& ctx, WindowsRequestKind kind,
                                                            std::int64_t window_id) {
  constexpr PortOperation slot = PortOperation::DevelopmentWindows;
  // window_id goes only into the encoded request; the decoder receives just kind.
  auto prepared = windows::prepare_request(kind, window_id);
  auto decode = [kind](OperationResponse& r) { return windows::decode_success(r.metadata, r.body, kind); };
  auto running = run_encoded<WindowsSuccess>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

}  // namespace tovrin_mcp::browser
