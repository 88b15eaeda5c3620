#pragma once

// BrowserPort: the 46 asynchronous browser operations through which the rest
// of the system reaches the browser. IpcBrowser implements it over the
// private protocol; the broker holds it as std::shared_ptr<BrowserPort>.
//
// Every operation is a coroutine on the caller's executor and takes the
// caller's CallContext first, by reference: the caller keeps the context alive
// until the operation completes (co_await it directly). Every other argument
// is taken by value so that it lives in the coroutine frame. Each operation
// yields its result or a BrowserError; the fixed facts of each (protocol
// operation, class, deadline, loss flag, malformed-answer rule, development
// mark) are in operations.hpp.

#include "browser/cancellation.hpp"
#include "browser/error.hpp"
#include "browser/records/bookmarks.hpp"
#include "browser/records/captures.hpp"
#include "browser/records/cdp.hpp"
#include "browser/records/evaluate.hpp"
#include "browser/records/extensions.hpp"
#include "browser/records/families.hpp"
#include "browser/records/grants.hpp"
#include "browser/records/history.hpp"
#include "browser/records/pages.hpp"
#include "browser/records/settings.hpp"
#include "browser/records/tab_groups.hpp"
#include "browser/records/tabs.hpp"
#include "browser/records/upload.hpp"
#include "browser/wire/act.hpp"
#include "domain/ids.hpp"

#include <asio/awaitable.hpp>

#include "ipc/v7/actor/descriptor_body_source.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tovrin_mcp::browser {

template <typename T>
using BrowserResult = std::expected<T, BrowserError>;

template <typename T>
using BrowserTask = asio::awaitable<BrowserResult<T>>;

class BrowserPort {
 public:
  virtual ~BrowserPort() = default;

  // 0: closes the cached connection, which ends every raw-CDP scope on it.
  // Sends nothing and cannot fail.
  virtual asio::awaitable<void> abort_raw_cdp_scope(const CallContext& ctx) = 0;
  // 1, 2
  virtual BrowserTask<SettingsResponse> settings(const CallContext& ctx, SettingsRequest request) = 0;
  virtual BrowserTask<TypedSettingsResponse> typed_settings(const CallContext& ctx,
                                                            TypedSettingsRequest request) = 0;
  // 3 to 7
  virtual BrowserTask<void> history_delete_url(const CallContext& ctx, DeleteByUrl request) = 0;
  virtual BrowserTask<std::vector<HistoryEntry>> history_search(const CallContext& ctx,
                                                                HistorySearchRequest request) = 0;
  virtual BrowserTask<HistoryRangePreview> history_preview_delete_range(
      const CallContext& ctx, HistoryRangePreviewRequest request) = 0;
  virtual BrowserTask<void> history_delete_range(const CallContext& ctx, PreviewToken token) = 0;
  virtual BrowserTask<void> history_delete_range_with_dispatch(const CallContext& ctx, PreviewToken token,
                                                               DispatchCallback dispatch) = 0;
  // 8 to 14
  virtual BrowserTask<ExtensionsSuccess> extensions_list(const CallContext& ctx) = 0;
  virtual BrowserTask<bool> developer_mode_get(const CallContext& ctx) = 0;
  virtual BrowserTask<bool> developer_mode_set(const CallContext& ctx, bool enabled) = 0;
  virtual BrowserTask<void> extension_state_mutation(const CallContext& ctx,
                                                     ExtensionStateRequest request) = 0;
  virtual BrowserTask<InstallResult> install_packed(const CallContext& ctx, InstallPackedRequest request) = 0;
  virtual BrowserTask<InstallResult> load_unpacked(const CallContext& ctx, LoadUnpackedRequest request) = 0;
  virtual BrowserTask<std::vector<ProfileRecord>> profiles_list(const CallContext& ctx) = 0;
  // 15
  virtual BrowserTask<void> history_delete_url_with_dispatch(const CallContext& ctx, DeleteByUrl request,
                                                             DispatchCallback dispatch) = 0;
  // 16, 17: a browser refusal (BookmarkRefusal) is a result, not an error.
  virtual BrowserTask<BookmarksOutcome> bookmarks(const CallContext& ctx, BookmarksRequest request) = 0;
  virtual BrowserTask<BookmarksOutcome> bookmarks_with_dispatch(const CallContext& ctx,
                                                                BookmarksRequest request,
                                                                DispatchCallback dispatch) = 0;
  // 18: a family error is a result, not an error.
  virtual BrowserTask<FamilyResponse> browser_family_with_dispatch(const CallContext& ctx,
                                                                   std::uint8_t family_id, bool mutating,
                                                                   std::uint8_t operation,
                                                                   nlohmann::json arguments,
                                                                   DispatchCallback dispatch) = 0;
  // 19: a CDP protocol error is a result, not an error.
  virtual BrowserTask<CdpSuccess> raw_cdp(const CallContext& ctx, CdpRequest request) = 0;
  // 20 to 23
  virtual BrowserTask<DevelopmentScreenshotSuccess> development_screenshot(
      const CallContext& ctx, DevelopmentScreenshotRequest request) = 0;
  virtual BrowserTask<TabGroupsSuccess> development_tab_groups(const CallContext& ctx,
                                                               TabGroupRequest request) = 0;
  virtual BrowserTask<WindowsSuccess> development_windows(const CallContext& ctx, WindowsRequestKind kind,
                                                          std::int64_t window_id) = 0;
  virtual BrowserTask<std::vector<HistoryEntry>> history_query(const CallContext& ctx,
                                                               std::uint16_t max_results) = 0;
  // 24
  virtual BrowserTask<EvaluateSuccess> evaluate(const CallContext& ctx, domain::TabRef tab,
                                                std::uint32_t generation, std::string script,
                                                std::uint32_t timeout_ms) = 0;
  // 25: whether the browser's catalog offers uploads; connects when needed, sends nothing.
  virtual BrowserTask<bool> supports_upload_assign(const CallContext& ctx) = 0;
  // 26: the body source owns the staged files' descriptors; they are closed
  // on every path.
  virtual BrowserTask<UploadAssignment> upload_assign(const CallContext& ctx, UploadRequest request,
                                                      ipc::v7::actor::DescriptorBodySource body) = 0;
  // 27 to 29
  virtual BrowserTask<std::vector<TabRecord>> query_tabs(const CallContext& ctx, std::uint8_t scope) = 0;
  virtual BrowserTask<TabCreateSuccess> create_tab_with_options(const CallContext& ctx, std::string url,
                                                                std::uint8_t background) = 0;
  virtual BrowserTask<void> close_tab(const CallContext& ctx, domain::TabRef tab) = 0;
  // 30 to 33
  virtual BrowserTask<NavigationSuccess> commit_navigation(const CallContext& ctx, domain::TabRef tab,
                                                           std::uint32_t generation, std::uint8_t kind,
                                                           std::uint8_t level, std::string url) = 0;
  virtual BrowserTask<WaitOutcome> wait_for_condition(const CallContext& ctx, domain::TabRef tab,
                                                      std::uint32_t generation, WaitCondition condition,
                                                      std::uint32_t timeout_ms, std::uint32_t duration_ms,
                                                      std::string text) = 0;
  virtual BrowserTask<AxSnapshotSuccess> snapshot_ax(const CallContext& ctx, domain::TabRef tab,
                                                     std::uint32_t generation, std::uint8_t mode,
                                                     std::uint8_t depth) = 0;
  virtual BrowserTask<ContentReadSuccess> read_content(const CallContext& ctx, domain::TabRef tab,
                                                       std::uint32_t generation, std::uint8_t kind,
                                                       std::uint8_t options, std::string selector) = 0;
  // 34 to 36: the older, directly submitted forms.
  virtual BrowserTask<domain::TabRef> create_tab(const CallContext& ctx) = 0;
  virtual BrowserTask<void> navigate_tab(const CallContext& ctx, domain::TabRef tab, std::string url) = 0;
  virtual BrowserTask<PageRead> read_page(const CallContext& ctx, domain::TabRef tab) = 0;
  // 37 to 40
  virtual BrowserTask<GrantStatus> request_grant(const CallContext& ctx, GrantRequest request) = 0;
  virtual BrowserTask<GrantStatus> grant_status(const CallContext& ctx, GrantId grant_id) = 0;
  virtual BrowserTask<std::vector<ActiveGrantRecord>> list_active_grants(const CallContext& ctx) = 0;
  virtual BrowserTask<void> release_grant(const CallContext& ctx, GrantId grant_id) = 0;
  // 41
  virtual BrowserTask<std::vector<domain::TabRef>> list_tabs(const CallContext& ctx) = 0;
  // 42: `snapshot_id` is all zero when the act names no element.
  virtual BrowserTask<ActOutcome> act(const CallContext& ctx, domain::TabRef tab, std::uint32_t generation,
                                      SnapshotId snapshot_id, Act request) = 0;
  // 43 to 45
  virtual BrowserTask<ScreenshotCapture> screenshot_capture(const CallContext& ctx, domain::TabRef tab,
                                                            std::uint32_t generation, std::uint32_t max_width,
                                                            std::uint32_t max_height) = 0;
  virtual BrowserTask<PdfCapture> pdf_capture(const CallContext& ctx, domain::TabRef tab,
                                              std::uint32_t generation, bool landscape, bool print_background,
                                              bool prefer_css_page_size) = 0;
  virtual BrowserTask<DownloadCapture> download_capture(const CallContext& ctx, domain::TabRef tab,
                                                        std::uint32_t generation, SnapshotId snapshot_id,
                                                        std::uint32_t reference) = 0;
};

}  // namespace tovrin_mcp::browser
