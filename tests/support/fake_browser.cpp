/*
 * Implements each operation of the fake browser the same way: record the call, then co_return the
 * next scripted answer from the matching member of answers, passing it the same name that was
 * recorded. record appends to calls_ under mutex_ and runs the hook from set_on_call only after
 * releasing the lock. Operations that take a dispatch callback run it before answering.
 * upload_assign keeps the body it read in a separate slot under its own mutex. report_unscripted
 * turns a missing answer into a non-fatal test failure naming the operation.
 */
#include "support/fake_browser.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::test {

using browser::BrowserTask;
using browser::CallContext;
using domain::TabRef;

namespace detail {
void report_unscripted(std::string_view operation) {
  // ADD_FAILURE marks the test failed without ending it.
  ADD_FAILURE() << "FakeBrowser: no scripted answer for " << operation;
}
}  // namespace detail

FakeBrowser::FakeBrowser() = default;
FakeBrowser::~FakeBrowser() = default;
FakeBrowser::Answers::Answers() = default;
FakeBrowser::Answers::~Answers() = default;

void FakeBrowser::set_on_call(std::function<void(const FakeCall&)> hook) {
  const std::lock_guard lock(mutex_);
  // The hook is replaced under the lock that record copies it under, so each call sees either the
  // old hook or the new one whole.
  on_call_ = std::move(hook);
}

std::vector<FakeCall> FakeBrowser::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeBrowser::operations() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(calls_.size());
  // Names come in the order the calls were recorded, with duplicates kept.
  for (const auto& call : calls_) names.push_back(call.operation);
  return names;
}

void FakeBrowser::clear_calls() {
  const std::lock_guard lock(mutex_);
  // Only the log is cleared; the hook and any scripted answers stay as they were.
  calls_.clear();
}

void FakeBrowser::record(std::string_view operation, const CallContext& ctx, std::optional<TabRef> tab,
                         std::optional<std::uint32_t> generation) {
  // The call keeps the context's cancellation beside the operation, tab and generation, so tests
  // can inspect what each call was made with.
  FakeCall call{std::string(operation), tab, generation, ctx.cancellation};
  std::function<void(const FakeCall&)> hook;
  {
    const std::lock_guard lock(mutex_);
    calls_.push_back(call);
    // The hook is copied so it can run outside the lock: a hook that calls calls() or set_on_call
    // would otherwise block on this same non-recursive mutex.
    hook = on_call_;
  }
  if (hook) hook(call);
}

asio::awaitable<void> FakeBrowser::abort_raw_cdp_scope(const CallContext& ctx) {
  // Only recorded; this operation takes no scripted answer.
  record("abort_raw_cdp_scope", ctx);
  co_return;
}

BrowserTask<browser::SettingsResponse> FakeBrowser::settings(const CallContext& ctx,
                                                             browser::SettingsRequest) {
  record("settings", ctx);
  // The request is ignored, so a test can assert only that settings was called, not with what.
  co_return answers.settings.next("settings");
}

BrowserTask<browser::TypedSettingsResponse> FakeBrowser::typed_settings(const CallContext& ctx,
                                                                        browser::TypedSettingsRequest) {
  record("typed_settings", ctx);
  co_return answers.typed_settings.next("typed_settings");
}

BrowserTask<void> FakeBrowser::history_delete_url(const CallContext& ctx, browser::DeleteByUrl) {
  record("history_delete_url", ctx);
  co_return answers.history_delete_url.next("history_delete_url");
}

BrowserTask<std::vector<browser::HistoryEntry>> FakeBrowser::history_search(const CallContext& ctx,
                                                                            browser::HistorySearchRequest) {
  record("history_search", ctx);
  co_return answers.history_search.next("history_search");
}

BrowserTask<browser::HistoryRangePreview> FakeBrowser::history_preview_delete_range(
    const CallContext& ctx, browser::HistoryRangePreviewRequest) {
  record("history_preview_delete_range", ctx);
  co_return answers.history_preview_delete_range.next("history_preview_delete_range");
}

BrowserTask<void> FakeBrowser::history_delete_range(const CallContext& ctx, browser::PreviewToken) {
  record("history_delete_range", ctx);
  co_return answers.history_delete_range.next("history_delete_range");
}

BrowserTask<void> FakeBrowser::history_delete_range_with_dispatch(const CallContext& ctx,
                                                                  browser::PreviewToken,
                                                                  browser::DispatchCallback dispatch) {
  record("history_delete_range_with_dispatch", ctx);
  // The callback runs before the scripted answer is taken, so it has run whatever that answer is.
  if (dispatch) dispatch();
  co_return answers.history_delete_range_with_dispatch.next("history_delete_range_with_dispatch");
}

BrowserTask<browser::ExtensionsSuccess> FakeBrowser::extensions_list(const CallContext& ctx) {
  record("extensions_list", ctx);
  co_return answers.extensions_list.next("extensions_list");
}

BrowserTask<bool> FakeBrowser::developer_mode_get(const CallContext& ctx) {
  record("developer_mode_get", ctx);
  co_return answers.developer_mode_get.next("developer_mode_get");
}

BrowserTask<bool> FakeBrowser::developer_mode_set(const CallContext& ctx, bool) {
  record("developer_mode_set", ctx);
  co_return answers.developer_mode_set.next("developer_mode_set");
}

BrowserTask<void> FakeBrowser::extension_state_mutation(const CallContext& ctx,
                                                        browser::ExtensionStateRequest) {
  record("extension_state_mutation", ctx);
  co_return answers.extension_state_mutation.next("extension_state_mutation");
}

BrowserTask<browser::InstallResult> FakeBrowser::install_packed(const CallContext& ctx,
                                                                browser::InstallPackedRequest) {
  record("install_packed", ctx);
  co_return answers.install_packed.next("install_packed");
}

BrowserTask<browser::InstallResult> FakeBrowser::load_unpacked(const CallContext& ctx,
                                                               browser::LoadUnpackedRequest) {
  record("load_unpacked", ctx);
  co_return answers.load_unpacked.next("load_unpacked");
}

BrowserTask<std::vector<browser::ProfileRecord>> FakeBrowser::profiles_list(const CallContext& ctx) {
  record("profiles_list", ctx);
  co_return answers.profiles_list.next("profiles_list");
}

BrowserTask<void> FakeBrowser::history_delete_url_with_dispatch(const CallContext& ctx, browser::DeleteByUrl,
                                                                browser::DispatchCallback dispatch) {
  record("history_delete_url_with_dispatch", ctx);
  // Same order as the range variant: callback first, then the answer.
  if (dispatch) dispatch();
  co_return answers.history_delete_url_with_dispatch.next("history_delete_url_with_dispatch");
}

BrowserTask<browser::BookmarksOutcome> FakeBrowser::bookmarks(const CallContext& ctx,
                                                              browser::BookmarksRequest) {
  record("bookmarks", ctx);
  co_return answers.bookmarks.next("bookmarks");
}

BrowserTask<browser::BookmarksOutcome> FakeBrowser::bookmarks_with_dispatch(
    const CallContext& ctx, browser::BookmarksRequest, browser::DispatchCallback dispatch) {
  record("bookmarks_with_dispatch", ctx);
  if (dispatch) dispatch();
  co_return answers.bookmarks_with_dispatch.next("bookmarks_with_dispatch");
}

BrowserTask<browser::FamilyResponse> FakeBrowser::browser_family_with_dispatch(
    const CallContext& ctx, std::uint8_t, bool mutating, std::uint8_t, nlohmann::json,
    browser::DispatchCallback dispatch) {
  record("browser_family_with_dispatch", ctx);
  // As the browser client: a read never runs the callback.
  if (mutating && dispatch) dispatch();
  co_return answers.browser_family_with_dispatch.next("browser_family_with_dispatch");
}

BrowserTask<browser::CdpSuccess> FakeBrowser::raw_cdp(const CallContext& ctx, browser::CdpRequest request) {
  std::optional<TabRef> tab;
  // Only a page target carries a tab to record; any other target logs none.
  if (const auto* page = std::get_if<browser::cdp_target::Page>(&request.target)) tab = page->tab;
  record("raw_cdp", ctx, tab);
  co_return answers.raw_cdp.next("raw_cdp");
}

BrowserTask<browser::DevelopmentScreenshotSuccess> FakeBrowser::development_screenshot(
    const CallContext& ctx, browser::DevelopmentScreenshotRequest request) {
  // Tab and generation come from the request, so calls() can tie a screenshot to a page.
  record("development_screenshot", ctx, request.tab, request.generation);
  co_return answers.development_screenshot.next("development_screenshot");
}

BrowserTask<browser::TabGroupsSuccess> FakeBrowser::development_tab_groups(const CallContext& ctx,
                                                                           browser::TabGroupRequest) {
  record("development_tab_groups", ctx);
  co_return answers.development_tab_groups.next("development_tab_groups");
}

BrowserTask<browser::WindowsSuccess> FakeBrowser::development_windows(const CallContext& ctx,
                                                                      browser::WindowsRequestKind,
                                                                      std::int64_t) {
  // The kind and the number are dropped; only the operation name is logged.
  record("development_windows", ctx);
  co_return answers.development_windows.next("development_windows");
}

BrowserTask<std::vector<browser::HistoryEntry>> FakeBrowser::history_query(const CallContext& ctx,
                                                                           std::uint16_t) {
  record("history_query", ctx);
  co_return answers.history_query.next("history_query");
}

BrowserTask<browser::EvaluateSuccess> FakeBrowser::evaluate(const CallContext& ctx, TabRef tab,
                                                            std::uint32_t generation, std::string,
                                                            std::uint32_t) {
  // The script text and the last number are not recorded; the tab and generation are.
  record("evaluate", ctx, tab, generation);
  co_return answers.evaluate.next("evaluate");
}

std::optional<FakeBrowser::ReceivedUpload> FakeBrowser::last_upload() const {
  const std::lock_guard lock(upload_mutex_);
  // Returns a copy of the last body received, empty until upload_assign has run once.
  return last_upload_;
}

BrowserTask<bool> FakeBrowser::supports_upload_assign(const CallContext& ctx) {
  record("supports_upload_assign", ctx);
  co_return answers.supports_upload_assign.next("supports_upload_assign");
}

BrowserTask<browser::UploadAssignment> FakeBrowser::upload_assign(const CallContext& ctx,
                                                                  browser::UploadRequest request,
                                                                  UploadBody body) {
  record("upload_assign", ctx, request.tab, request.generation);
  ReceivedUpload received{request, {}};
  for (;;) {
    // The body is read in chunks of at most 65536 bytes until a read fails or comes back empty; a
    // failed read ends the loop with the bytes read so far.
    auto chunk = body.read_chunk(65536);
    if (!chunk || chunk->empty()) break;
    received.body.insert(received.body.end(), chunk->begin(), chunk->end());
  }
  {
    const std::lock_guard lock(upload_mutex_);
    // Each upload replaces the last, so only the most recent body can be checked.
    last_upload_ = std::move(received);
  }
  // The body is read and stored before the answer is taken, so it is kept even when the scripted
  // answer is a failure.
  co_return answers.upload_assign.next("upload_assign");
}

BrowserTask<std::vector<browser::TabRecord>> FakeBrowser::query_tabs(const CallContext& ctx, std::uint8_t) {
  record("query_tabs", ctx);
  co_return answers.query_tabs.next("query_tabs");
}

BrowserTask<browser::TabCreateSuccess> FakeBrowser::create_tab_with_options(const CallContext& ctx,
                                                                            std::string, std::uint8_t) {
  // The URL and the option byte are ignored.
  record("create_tab_with_options", ctx);
  co_return answers.create_tab_with_options.next("create_tab_with_options");
}

BrowserTask<void> FakeBrowser::close_tab(const CallContext& ctx, TabRef tab) {
  // Closing logs the tab but no generation, unlike the page operations that take one.
  record("close_tab", ctx, tab);
  co_return answers.close_tab.next("close_tab");
}

BrowserTask<browser::NavigationSuccess> FakeBrowser::commit_navigation(const CallContext& ctx, TabRef tab,
                                                                       std::uint32_t generation, std::uint8_t,
                                                                       std::uint8_t, std::string) {
  // Tab and generation are recorded; the two option bytes and the URL are dropped.
  record("commit_navigation", ctx, tab, generation);
  co_return answers.commit_navigation.next("commit_navigation");
}

BrowserTask<browser::WaitOutcome> FakeBrowser::wait_for_condition(const CallContext& ctx, TabRef tab,
                                                                  std::uint32_t generation,
                                                                  browser::WaitCondition, std::uint32_t,
                                                                  std::uint32_t, std::string) {
  record("wait_for_condition", ctx, tab, generation);
  co_return answers.wait_for_condition.next("wait_for_condition");
}

BrowserTask<browser::AxSnapshotSuccess> FakeBrowser::snapshot_ax(const CallContext& ctx, TabRef tab,
                                                                 std::uint32_t generation, std::uint8_t,
                                                                 std::uint8_t) {
  // Both option bytes of the snapshot are ignored.
  record("snapshot_ax", ctx, tab, generation);
  co_return answers.snapshot_ax.next("snapshot_ax");
}

BrowserTask<browser::ContentReadSuccess> FakeBrowser::read_content(const CallContext& ctx, TabRef tab,
                                                                   std::uint32_t generation, std::uint8_t,
                                                                   std::uint8_t, std::string) {
  record("read_content", ctx, tab, generation);
  co_return answers.read_content.next("read_content");
}

BrowserTask<TabRef> FakeBrowser::create_tab(const CallContext& ctx) {
  // create_tab takes no arguments, so only the name and context are recorded.
  record("create_tab", ctx);
  co_return answers.create_tab.next("create_tab");
}

BrowserTask<void> FakeBrowser::navigate_tab(const CallContext& ctx, TabRef tab, std::string) {
  record("navigate_tab", ctx, tab);
  co_return answers.navigate_tab.next("navigate_tab");
}

BrowserTask<browser::PageRead> FakeBrowser::read_page(const CallContext& ctx, TabRef tab) {
  record("read_page", ctx, tab);
  co_return answers.read_page.next("read_page");
}

BrowserTask<browser::GrantStatus> FakeBrowser::request_grant(const CallContext& ctx, browser::GrantRequest) {
  // The grant request itself is not logged, so calls() shows only that one was made.
  record("request_grant", ctx);
  co_return answers.request_grant.next("request_grant");
}

BrowserTask<browser::GrantStatus> FakeBrowser::grant_status(const CallContext& ctx, browser::GrantId) {
  record("grant_status", ctx);
  co_return answers.grant_status.next("grant_status");
}

BrowserTask<std::vector<browser::ActiveGrantRecord>> FakeBrowser::list_active_grants(const CallContext& ctx) {
  record("list_active_grants", ctx);
  co_return answers.list_active_grants.next("list_active_grants");
}

BrowserTask<void> FakeBrowser::release_grant(const CallContext& ctx, browser::GrantId) {
  record("release_grant", ctx);
  co_return answers.release_grant.next("release_grant");
}

BrowserTask<std::vector<TabRef>> FakeBrowser::list_tabs(const CallContext& ctx) {
  record("list_tabs", ctx);
  // The listed tabs come only from the script, not from tabs returned by create_tab.
  co_return answers.list_tabs.next("list_tabs");
}

BrowserTask<browser::ActOutcome> FakeBrowser::act(const CallContext& ctx, TabRef tab,
                                                  std::uint32_t generation, browser::SnapshotId,
                                                  browser::Act) {
  // The snapshot id and the action are dropped; tests see only the tab and generation.
  record("act", ctx, tab, generation);
  co_return answers.act.next("act");
}

BrowserTask<browser::ScreenshotCapture> FakeBrowser::screenshot_capture(const CallContext& ctx, TabRef tab,
                                                                        std::uint32_t generation,
                                                                        std::uint32_t, std::uint32_t) {
  record("screenshot_capture", ctx, tab, generation);
  // The two numeric arguments are ignored; a test scripts the capture it wants returned.
  co_return answers.screenshot_capture.next("screenshot_capture");
}

BrowserTask<browser::PdfCapture> FakeBrowser::pdf_capture(const CallContext& ctx, TabRef tab,
                                                          std::uint32_t generation, bool, bool, bool) {
  record("pdf_capture", ctx, tab, generation);
  co_return answers.pdf_capture.next("pdf_capture");
}

BrowserTask<browser::DownloadCapture> FakeBrowser::download_capture(const CallContext& ctx, TabRef tab,
                                                                    std::uint32_t generation,
                                                                    browser::SnapshotId, std::uint32_t) {
  // As with act, the snapshot id is not recorded.
  record("download_capture", ctx, tab, generation);
  co_return answers.download_capture.next("download_capture");
}

}  // namespace tovrin_mcp::test
