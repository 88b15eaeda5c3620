/*
 * History search and deletion on the browser port. Deleting a range takes two calls.
 * history_preview_delete_range returns the matching entries with a PreviewToken and expires_in_ms,
 * and history_delete_range then takes that token rather than the time range itself.
 */
#pragma once

// The history family of BrowserPort.

#include "browser/port/result.hpp"
#include "browser/records/common.hpp"
#include "browser/records/history.hpp"

#include <cstdint>
#include <vector>

namespace tovrin_mcp::browser {

class HistoryPort {
 public:
  virtual ~HistoryPort() = default;

  virtual BrowserTask<std::vector<HistoryEntry>> history_search(const CallContext& ctx,
                                                                HistorySearchRequest request) = 0;
  virtual BrowserTask<HistoryRangePreview> history_preview_delete_range(
      const CallContext& ctx, HistoryRangePreviewRequest request) = 0;
  virtual BrowserTask<void> history_delete_url(const CallContext& ctx, DeleteByUrl request) = 0;
  // Does the same deletion as history_delete_url, but hands over a one-shot callback for the
  // implementation to run before it submits.
  virtual BrowserTask<void> history_delete_url_with_dispatch(const CallContext& ctx, DeleteByUrl request,
                                                             DispatchCallback dispatch) = 0;
  virtual BrowserTask<void> history_delete_range(const CallContext& ctx, PreviewToken token) = 0;
  // This is the token-based range delete with the same one-shot dispatch callback.
  virtual BrowserTask<void> history_delete_range_with_dispatch(const CallContext& ctx, PreviewToken token,
                                                               DispatchCallback dispatch) = 0;
  // Development configurations only.
  virtual BrowserTask<std::vector<HistoryEntry>> history_query(const CallContext& ctx,
                                                               std::uint16_t max_results) = 0;
};

}  // namespace tovrin_mcp::browser
