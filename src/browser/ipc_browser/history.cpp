/*
 * Reads and deletes history over IPC. Each method encodes its request with a history wire codec,
 * wraps a decoder in a lambda and lets run_encoded submit it; a failed encode ends the call with
 * the slot's refused_request error before anything is sent. Deleting a range takes two calls: the
 * preview returns a PreviewToken, and the delete sends only that token. The plain delete methods
 * forward to their _with_dispatch forms with a no-op callback.
 */
#include "browser/ipc_browser.hpp"

#include "browser/ipc_browser/run.hpp"
#include "browser/wire/history.hpp"

#include <utility>

// The operations of IpcBrowser for history: recent entries, search and deletion.

namespace tovrin_mcp::browser {

using namespace ipc_browser_detail;

BrowserTask<void> IpcBrowser::history_delete_url(const CallContext& ctx, DeleteByUrl request) {
  // The no-op lambda stands in for the dispatch step, so deletion by URL is carried out only in
  // history_delete_url_with_dispatch.
  DispatchCallback none = [] {};
  auto running = history_delete_url_with_dispatch(ctx, std::move(request), std::move(none));
  co_return co_await std::move(running);
}

BrowserTask<void> IpcBrowser::history_delete_url_with_dispatch(const CallContext& ctx, DeleteByUrl request,
                                                               DispatchCallback dispatch) {
  constexpr PortOperation slot = PortOperation::HistoryDeleteUrlWithDispatch;
  auto encoded = history_control::encode_request(request);
  auto decode = [](OperationResponse& r) { return history_control::decode_success(r.metadata, r.body); };
  auto running = run_encoded<void>(ctx, slot, std::move(encoded), std::move(dispatch), std::move(decode));
  co_return co_await std::move(running);
}

// Search and history_query decode with the same history::decode_success, so both return the same
// HistoryEntry list form.
BrowserTask<std::vector<HistoryEntry>> IpcBrowser::history_search(const CallContext& ctx,
                                                                  HistorySearchRequest request) {
  constexpr PortOperation slot = PortOperation::HistorySearch;
  auto encoded = history_search::encode_request(request);
  auto decode = [](OperationResponse& r) { return history::decode_success(r.metadata, r.body); };
  auto running = run_encoded<std::vector<HistoryEntry>>(ctx, slot, std::move(encoded), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<HistoryRangePreview> IpcBrowser::history_preview_delete_range(
    const CallContext& ctx, HistoryRangePreviewRequest request) {
  constexpr PortOperation slot = PortOperation::HistoryPreviewDeleteRange;
  // Range preview and range delete are gated by development_refused(); URL deletion, search and
  // query are not.
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto metadata = history_range::encode_preview_delete_range_request(request);
  // The decoder is handed the original request, held by reference in this coroutine's frame, which
  // outlives the awaited run below.
  auto decode = [&request](OperationResponse& r) {
    return history_range::decode_preview_delete_range_success(r.metadata, r.body, request);
  };
  auto running = run_encoded<HistoryRangePreview>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<void> IpcBrowser::history_delete_range(const CallContext& ctx, PreviewToken token) {
  DispatchCallback none = [] {};
  auto running = history_delete_range_with_dispatch(ctx, token, std::move(none));
  co_return co_await std::move(running);
}

BrowserTask<void> IpcBrowser::history_delete_range_with_dispatch(const CallContext& ctx, PreviewToken token,
                                                                 DispatchCallback dispatch) {
  constexpr PortOperation slot = PortOperation::HistoryDeleteRangeWithDispatch;
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto metadata = history_range::encode_delete_range_request(token);
  // The token is captured by value and given to the decoder along with the answer.
  auto decode = [token](OperationResponse& r) {
    return history_range::decode_delete_range_success(r.metadata, r.body, token);
  };
  auto running = run_encoded<void>(ctx, slot, std::move(metadata), std::move(dispatch), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<std::vector<HistoryEntry>> IpcBrowser::history_query(const CallContext& ctx,
                                                                 std::uint16_t max_results) {
  constexpr PortOperation slot = PortOperation::HistoryQuery;
  auto metadata = history::encode_query_request(max_results);
  auto decode = [](OperationResponse& r) { return history::decode_success(r.metadata, r.body); };
  auto running = run_encoded<std::vector<HistoryEntry>>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

}  // namespace tovrin_mcp::browser
