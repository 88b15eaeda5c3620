/*
 * A test double for the browser port: each override takes its result from a matching FakeAnswers
 * queue in `answers`, and the call is also noted in a shared log for later checks. FakeAnswers<T>
 * holds the scripted results of one operation behind its own lock. FakeBrowser keeps the call log
 * under `mutex_` and the last upload under `upload_mutex_`, so a test can read either while calls
 * run on other threads. A test scripts answers first, runs the code, then reads calls(),
 * operations() or last_upload().
 */
#pragma once

// A scripted BrowserPort for tests. Each operation answers from its own queue
// of scripted results, in order, and every call is logged. An operation that
// is called with nothing scripted fails the running test and answers
// BrowserError::Unsupported.
//
//   auto fake = std::make_shared<FakeBrowser>();
//   fake->answers.evaluate.push(std::unexpected(BrowserError::DocumentChanged));
//   fake->answers.evaluate.push(EvaluateSuccess{...});
//   ... run the code under test ...
//   EXPECT_EQ(fake->operations(), (std::vector<std::string>{"evaluate", "query_tabs", "evaluate"}));
//
// Thread-safe: calls may come from several threads.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/port.hpp"
#include "support/upload_body.hpp"

namespace tovrin_mcp::test {

// What one call received, as far as tests usually check it.
struct FakeCall {
  // The name that operations() reports for this call, such as "evaluate" or "query_tabs" in the
  // example above, matching the override and its Answers field.
  std::string operation;
  // Empty unless the call was recorded with a tab, because record() defaults this argument to
  // std::nullopt.
  std::optional<domain::TabRef> tab;
  // Like `tab`, filled only when record() was given a generation, and std::nullopt otherwise.
  std::optional<std::uint32_t> generation;
  // The cancellation of the caller's context (null when it had none).
  std::shared_ptr<browser::BrowserCancellation> cancellation;
};

namespace detail {
// Called by FakeAnswers::next while it still holds that queue's mutex, so anything it does must
// not touch the same FakeAnswers again or it would deadlock.
void report_unscripted(std::string_view operation);
}  // namespace detail

// A first-in, first-out store of scripted results for one operation. Each instance has its own
// mutex, so queues of different operations never wait on each other, while pushes and reads on one
// queue stay ordered.
template <typename T>
class FakeAnswers {
 public:
  // Appends at the back, so answers come out in the order they were pushed, even when pushes and
  // calls run on different threads.
  void push(browser::BrowserResult<T> answer) {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(answer));
  }
  // A snapshot of the count under the lock; after the code under test has run, zero shows that
  // every scripted answer was used.
  [[nodiscard]] std::size_t pending() const {
    const std::lock_guard lock(mutex_);
    return queue_.size();
  }
  // Takes the front answer. For example, push(A) then push(B) gives A on the first next(), B on
  // the second, and on the third it reports the operation as unscripted and returns
  // BrowserError::Unsupported while leaving the queue empty.
  [[nodiscard]] browser::BrowserResult<T> next(std::string_view operation) {
    const std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      detail::report_unscripted(operation);
      return std::unexpected(browser::BrowserError::Unsupported);
    }
    // Moved out before pop_front so the result is not copied; the moved-from element is then
    // dropped.
    auto answer = std::move(queue_.front());
    queue_.pop_front();
    return answer;
  }

 private:
  // Mutable so that pending(), a const member, can still lock it.
  mutable std::mutex mutex_;
  std::deque<browser::BrowserResult<T>> queue_;
};

// Implements every port override declared below; a test script reaches it only through the public
// `answers` member and the log accessors.
class FakeBrowser : public browser::BrowserPort {
 public:
  // Built and destroyed in fake_browser.cpp: with one queue per operation
  // they are large, too large to compile again in every test.
  FakeBrowser();
  // Declared here and defined out of line together with the constructor, so the many FakeAnswers
  // members are built and destroyed in one place.
  ~FakeBrowser() override;

  // One queue per operation, named after the override it feeds. Operations with the same result
  // type still get separate queues, so scripting one never feeds another.
  struct Answers {
    Answers();
    ~Answers();

    FakeAnswers<browser::SettingsResponse> settings;
    FakeAnswers<browser::TypedSettingsResponse> typed_settings;
    // A void queue: a test pushes either a success or std::unexpected with a BrowserError, and
    // there is no value to script.
    FakeAnswers<void> history_delete_url;
    FakeAnswers<std::vector<browser::HistoryEntry>> history_search;
    FakeAnswers<browser::HistoryRangePreview> history_preview_delete_range;
    FakeAnswers<void> history_delete_range;
    FakeAnswers<void> history_delete_range_with_dispatch;
    FakeAnswers<browser::ExtensionsSuccess> extensions_list;
    // Kept apart from developer_mode_set although both answer bool, so a get and a set in one test
    // each consume only their own answers.
    FakeAnswers<bool> developer_mode_get;
    FakeAnswers<bool> developer_mode_set;
    FakeAnswers<void> extension_state_mutation;
    FakeAnswers<browser::InstallResult> install_packed;
    FakeAnswers<browser::InstallResult> load_unpacked;
    FakeAnswers<std::vector<browser::ProfileRecord>> profiles_list;
    // The dispatch variant of history_delete_url has its own queue; scripting history_delete_url
    // does not answer it.
    FakeAnswers<void> history_delete_url_with_dispatch;
    FakeAnswers<browser::BookmarksOutcome> bookmarks;
    FakeAnswers<browser::BookmarksOutcome> bookmarks_with_dispatch;
    FakeAnswers<browser::FamilyResponse> browser_family_with_dispatch;
    FakeAnswers<browser::CdpSuccess> raw_cdp;
    FakeAnswers<browser::DevelopmentScreenshotSuccess> development_screenshot;
    FakeAnswers<browser::TabGroupsSuccess> development_tab_groups;
    FakeAnswers<browser::WindowsSuccess> development_windows;
    // Same result type as history_search but a separate queue, so a test must script whichever of
    // the two the code calls.
    FakeAnswers<std::vector<browser::HistoryEntry>> history_query;
    FakeAnswers<browser::EvaluateSuccess> evaluate;
    // Answers whether upload_assign is available; scripting false lets a test drive the path where
    // no upload is tried.
    FakeAnswers<bool> supports_upload_assign;
    FakeAnswers<browser::UploadAssignment> upload_assign;
    FakeAnswers<std::vector<browser::TabRecord>> query_tabs;
    // Separate from the create_tab queue further down, although both create a tab.
    FakeAnswers<browser::TabCreateSuccess> create_tab_with_options;
    FakeAnswers<void> close_tab;
    FakeAnswers<browser::NavigationSuccess> commit_navigation;
    FakeAnswers<browser::WaitOutcome> wait_for_condition;
    FakeAnswers<browser::AxSnapshotSuccess> snapshot_ax;
    FakeAnswers<browser::ContentReadSuccess> read_content;
    // Answers the plain create_tab call, which takes only a context, with a bare TabRef.
    FakeAnswers<domain::TabRef> create_tab;
    FakeAnswers<void> navigate_tab;
    FakeAnswers<browser::PageRead> read_page;
    FakeAnswers<browser::GrantStatus> request_grant;
    FakeAnswers<browser::GrantStatus> grant_status;
    FakeAnswers<std::vector<browser::ActiveGrantRecord>> list_active_grants;
    FakeAnswers<void> release_grant;
    FakeAnswers<std::vector<domain::TabRef>> list_tabs;
    FakeAnswers<browser::ActOutcome> act;
    FakeAnswers<browser::ScreenshotCapture> screenshot_capture;
    FakeAnswers<browser::PdfCapture> pdf_capture;
    FakeAnswers<browser::DownloadCapture> download_capture;
  };

  // Public so tests push into the queues directly; each FakeAnswers locks itself, so a test may
  // push while calls are in flight.
  Answers answers;

  // Runs inside every call, after it is logged and before it answers; lets a
  // test change shared state while a browser request is in flight.
  void set_on_call(std::function<void(const FakeCall&)> hook);

  // Returns the log by value, so the test holds a copy that later calls cannot change.
  [[nodiscard]] std::vector<FakeCall> calls() const;
  // The operation names of calls(), in order.
  [[nodiscard]] std::vector<std::string> operations() const;
  // Empties the call log, so calls made while a test sets up can be left out of what it checks
  // afterwards.
  void clear_calls();

  // What the last upload_assign received: its request and every byte of its
  // body, read before it answers.
  struct ReceivedUpload {
    // The request as upload_assign was given it.
    browser::UploadRequest request;
    // The whole body, drained before upload_assign answers, so a test can check the bytes after
    // the call returns.
    std::vector<std::uint8_t> body;
  };
  // std::nullopt until upload_assign has run; after that it holds only the most recent upload.
  [[nodiscard]] std::optional<ReceivedUpload> last_upload() const;

  // TabsPort
  browser::BrowserTask<std::vector<browser::TabRecord>> query_tabs(const browser::CallContext& ctx,
                                                                   std::uint8_t scope) override;
  // `background` is passed on as a raw byte, not as a bool.
  browser::BrowserTask<browser::TabCreateSuccess> create_tab_with_options(const browser::CallContext& ctx,
                                                                          std::string url,
                                                                          std::uint8_t background) override;
  // Gets its answer from answers.close_tab, a void queue, so only success or an error can be
  // scripted.
  browser::BrowserTask<void> close_tab(const browser::CallContext& ctx, domain::TabRef tab) override;
  browser::BrowserTask<domain::TabRef> create_tab(const browser::CallContext& ctx) override;
  browser::BrowserTask<std::vector<domain::TabRef>> list_tabs(const browser::CallContext& ctx) override;
  browser::BrowserTask<browser::TabGroupsSuccess> development_tab_groups(
      const browser::CallContext& ctx, browser::TabGroupRequest request) override;
  browser::BrowserTask<browser::WindowsSuccess> development_windows(const browser::CallContext& ctx,
                                                                    browser::WindowsRequestKind kind,
                                                                    std::int64_t window_id) override;

  // PagesPort
  browser::BrowserTask<browser::NavigationSuccess> commit_navigation(const browser::CallContext& ctx,
                                                                     domain::TabRef tab,
                                                                     std::uint32_t generation,
                                                                     std::uint8_t kind, std::uint8_t level,
                                                                     std::string url) override;
  browser::BrowserTask<browser::WaitOutcome> wait_for_condition(const browser::CallContext& ctx,
                                                                domain::TabRef tab, std::uint32_t generation,
                                                                browser::WaitCondition condition,
                                                                std::uint32_t timeout_ms,
                                                                std::uint32_t duration_ms,
                                                                std::string text) override;
  browser::BrowserTask<browser::AxSnapshotSuccess> snapshot_ax(const browser::CallContext& ctx,
                                                               domain::TabRef tab, std::uint32_t generation,
                                                               std::uint8_t mode,
                                                               std::uint8_t depth) override;
  browser::BrowserTask<browser::ContentReadSuccess> read_content(const browser::CallContext& ctx,
                                                                 domain::TabRef tab, std::uint32_t generation,
                                                                 std::uint8_t kind, std::uint8_t options,
                                                                 std::string selector) override;
  browser::BrowserTask<void> navigate_tab(const browser::CallContext& ctx, domain::TabRef tab,
                                          std::string url) override;
  browser::BrowserTask<browser::PageRead> read_page(const browser::CallContext& ctx,
                                                    domain::TabRef tab) override;

  // InteractionPort
  browser::BrowserTask<browser::ActOutcome> act(const browser::CallContext& ctx, domain::TabRef tab,
                                                std::uint32_t generation, browser::SnapshotId snapshot_id,
                                                browser::Act request) override;
  browser::BrowserTask<browser::EvaluateSuccess> evaluate(const browser::CallContext& ctx, domain::TabRef tab,
                                                          std::uint32_t generation, std::string script,
                                                          std::uint32_t timeout_ms) override;

  // CapturesPort
  browser::BrowserTask<browser::ScreenshotCapture> screenshot_capture(const browser::CallContext& ctx,
                                                                      domain::TabRef tab,
                                                                      std::uint32_t generation,
                                                                      std::uint32_t max_width,
                                                                      std::uint32_t max_height) override;
  browser::BrowserTask<browser::PdfCapture> pdf_capture(const browser::CallContext& ctx, domain::TabRef tab,
                                                        std::uint32_t generation, bool landscape,
                                                        bool print_background,
                                                        bool prefer_css_page_size) override;
  browser::BrowserTask<browser::DownloadCapture> download_capture(const browser::CallContext& ctx,
                                                                  domain::TabRef tab,
                                                                  std::uint32_t generation,
                                                                  browser::SnapshotId snapshot_id,
                                                                  std::uint32_t reference) override;
  browser::BrowserTask<browser::DevelopmentScreenshotSuccess> development_screenshot(
      const browser::CallContext& ctx, browser::DevelopmentScreenshotRequest request) override;

  // CdpPort
  browser::BrowserTask<browser::CdpSuccess> raw_cdp(const browser::CallContext& ctx,
                                                    browser::CdpRequest request) override;
  // Returns a plain asio::awaitable<void>, not a BrowserTask, and no field of Answers is named
  // after it, so tests cannot script a result for it.
  asio::awaitable<void> abort_raw_cdp_scope(const browser::CallContext& ctx) override;

  // UploadPort
  browser::BrowserTask<bool> supports_upload_assign(const browser::CallContext& ctx) override;
  // Takes the body by value. The ReceivedUpload comment says the body is read in full before
  // answering, which is why last_upload() holds bytes and not the body object.
  browser::BrowserTask<browser::UploadAssignment> upload_assign(const browser::CallContext& ctx,
                                                                browser::UploadRequest request,
                                                                UploadBody body) override;

  // GrantsPort
  browser::BrowserTask<browser::GrantStatus> request_grant(const browser::CallContext& ctx,
                                                           browser::GrantRequest request) override;
  browser::BrowserTask<browser::GrantStatus> grant_status(const browser::CallContext& ctx,
                                                          browser::GrantId grant_id) override;
  browser::BrowserTask<std::vector<browser::ActiveGrantRecord>> list_active_grants(
      const browser::CallContext& ctx) override;
  browser::BrowserTask<void> release_grant(const browser::CallContext& ctx,
                                           browser::GrantId grant_id) override;

  // HistoryPort
  browser::BrowserTask<std::vector<browser::HistoryEntry>> history_search(
      const browser::CallContext& ctx, browser::HistorySearchRequest request) override;
  browser::BrowserTask<browser::HistoryRangePreview> history_preview_delete_range(
      const browser::CallContext& ctx, browser::HistoryRangePreviewRequest request) override;
  browser::BrowserTask<void> history_delete_url(const browser::CallContext& ctx,
                                                browser::DeleteByUrl request) override;
  // The dispatch variants take a DispatchCallback as well as the request, but their results still
  // come only from their own queues.
  browser::BrowserTask<void> history_delete_url_with_dispatch(const browser::CallContext& ctx,
                                                              browser::DeleteByUrl request,
                                                              browser::DispatchCallback dispatch) override;
  browser::BrowserTask<void> history_delete_range(const browser::CallContext& ctx,
                                                  browser::PreviewToken token) override;
  browser::BrowserTask<void> history_delete_range_with_dispatch(const browser::CallContext& ctx,
                                                                browser::PreviewToken token,
                                                                browser::DispatchCallback dispatch) override;
  browser::BrowserTask<std::vector<browser::HistoryEntry>> history_query(const browser::CallContext& ctx,
                                                                         std::uint16_t max_results) override;

  // BookmarksPort
  browser::BrowserTask<browser::BookmarksOutcome> bookmarks(const browser::CallContext& ctx,
                                                            browser::BookmarksRequest request) override;
  browser::BrowserTask<browser::BookmarksOutcome> bookmarks_with_dispatch(
      const browser::CallContext& ctx, browser::BookmarksRequest request,
      browser::DispatchCallback dispatch) override;

  // SettingsPort
  browser::BrowserTask<browser::SettingsResponse> settings(const browser::CallContext& ctx,
                                                           browser::SettingsRequest request) override;
  browser::BrowserTask<browser::TypedSettingsResponse> typed_settings(
      const browser::CallContext& ctx, browser::TypedSettingsRequest request) override;
  // The arguments travel as one nlohmann::json value, while the answer is scripted in
  // answers.browser_family_with_dispatch.
  browser::BrowserTask<browser::FamilyResponse> browser_family_with_dispatch(
      const browser::CallContext& ctx, std::uint8_t family_id, bool mutating, std::uint8_t operation,
      nlohmann::json arguments, browser::DispatchCallback dispatch) override;

  // ExtensionsPort
  browser::BrowserTask<browser::ExtensionsSuccess> extensions_list(const browser::CallContext& ctx) override;
  browser::BrowserTask<bool> developer_mode_get(const browser::CallContext& ctx) override;
  browser::BrowserTask<bool> developer_mode_set(const browser::CallContext& ctx, bool enabled) override;
  browser::BrowserTask<void> extension_state_mutation(const browser::CallContext& ctx,
                                                      browser::ExtensionStateRequest request) override;
  browser::BrowserTask<browser::InstallResult> install_packed(const browser::CallContext& ctx,
                                                              browser::InstallPackedRequest request) override;
  browser::BrowserTask<browser::InstallResult> load_unpacked(const browser::CallContext& ctx,
                                                             browser::LoadUnpackedRequest request) override;
  browser::BrowserTask<std::vector<browser::ProfileRecord>> profiles_list(
      const browser::CallContext& ctx) override;

 private:
  // Tab and generation default to std::nullopt for operations that have neither, so those FakeCall
  // fields stay empty.
  void record(std::string_view operation, const browser::CallContext& ctx,
              std::optional<domain::TabRef> tab = std::nullopt,
              std::optional<std::uint32_t> generation = std::nullopt);

  // Mutable so that const accessors such as calls() and operations() can lock the call log.
  mutable std::mutex mutex_;
  std::vector<FakeCall> calls_;
  // Empty until set_on_call stores a hook.
  std::function<void(const FakeCall&)> on_call_;
  // A second lock, kept apart from mutex_, so reading last_upload() never waits on the call log.
  mutable std::mutex upload_mutex_;
  // Replaced by each upload_assign, so only the most recent upload is kept.
  std::optional<ReceivedUpload> last_upload_;
};

}  // namespace tovrin_mcp::test
