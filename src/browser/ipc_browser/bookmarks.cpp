/*
 * Handles bookmarks: the plain form delegates to the dispatching form with a no-op callback, and
 * the dispatching form prepares the request and hands it, the callback and a decoder to
 * run_encoded.
 */
#include "browser/ipc_browser.hpp"

#include "browser/ipc_browser/run.hpp"
#include "browser/wire/bookmarks.hpp"

#include <utility>

// The operations of IpcBrowser for bookmarks.

namespace tovrin_mcp::browser {

using namespace ipc_browser_detail;

BrowserTask<BookmarksOutcome> IpcBrowser::bookmarks(const CallContext& ctx, BookmarksRequest request) {
  // An empty callback, so the plain call takes the same path, development_refused check included,
  // as the dispatching one.
  DispatchCallback none = [] {};
  auto running = bookmarks_with_dispatch(ctx, std::move(request), std::move(none));
  co_return co_await std::move(running);
}

BrowserTask<BookmarksOutcome> IpcBrowser::bookmarks_with_dispatch(const CallContext& ctx,
                                                                  BookmarksRequest request,
                                                                  DispatchCallback dispatch) {
  constexpr PortOperation slot = PortOperation::BookmarksWithDispatch;
  // When development_refused() reports true, Unsupported is returned before anything is prepared
  // or any connection is looked up.
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto prepared = bookmarks::prepare_request(request);
  auto decode = [&request](OperationResponse& r) {
    return bookmarks::decode_success(r.metadata, r.body, request);
  };
  auto running =
      run_encoded<BookmarksOutcome>(ctx, slot, std::move(prepared), std::move(dispatch), std::move(decode));
  co_return co_await std::move(running);
}

}  // namespace tovrin_mcp::browser
