#pragma once

// IpcBrowser: the browser client. It keeps at most one protocol connection to
// the browser, made by the first operation that needs it and made again after
// it closes, and offers every BrowserPort operation over it: encode the
// request, check the browser's catalog, submit under the caller's
// cancellation, decode the answer strictly.
//
// The start-up builds one client on the multi-threaded runtime and connects
// once before serving through the same lookup the operations use:
//
//   auto browser = IpcBrowser::with_runtime(std::move(config), io.get_executor(), blocking_pool);
//   auto connected = co_await browser->get_peer_and_catalog(context);
//
// The runtime and the blocking pool must outlive the client and every
// operation running on it; callers keep the client (a shared handle) alive
// until their operations complete. A connect that its caller gave up on
// stops at its next step and drops whatever it made by then.

#include "async/async_mutex.hpp"
#include "async/lazy_thread_pool.hpp"
#include "browser/connect/config.hpp"
#include "browser/error.hpp"
#include "browser/port.hpp"
#include "browser/submitter.hpp"
#include "browser/wire/operations.hpp"
#include "browser/wire/tranche.hpp"
#include "ipc/v7/actor/handles.hpp"
#include "ipc/v7/actor/records.hpp"
#include "ipc/v7/catalog.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tovrin_mcp::browser {

using OperationCatalog = std::vector<ipc::v7::OperationCatalogEntry>;

// The connection an operation runs on: its handle, the generation that names
// it in IpcBrowser::evict, and the catalog the browser announced on it (null
// from IpcBrowser::get_peer).
struct BrowserConnection {
  ipc::v7::actor::PeerHandle peer;
  std::uint64_t generation = 0;
  std::shared_ptr<const OperationCatalog> catalog;

  // Whether the catalog lists `operation` at `min_version` or higher with exactly `operation_class`.
  [[nodiscard]] bool supports(std::uint16_t operation, std::uint16_t min_version,
                              std::uint32_t operation_class) const;
  // The same lookup for the codecs that choose by what the browser offers.
  [[nodiscard]] CatalogCheck catalog_check() const;
};

// A successful submission: the browser's answer and the connection it came over.
struct SubmittedResponse {
  ipc::v7::actor::OperationResponse response;
  ipc::v7::actor::PeerHandle peer;
  std::uint64_t generation = 0;
};

class IpcBrowser final : public BrowserPort {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Takes over the configuration; connects nothing yet. Connect tasks run on
  // `runtime` (and their sockets and connection tasks with them); blocking
  // steps of the connect run on `blocking`.
  [[nodiscard]] static std::shared_ptr<IpcBrowser> with_runtime(IpcBrowserConfig config,
                                                                asio::any_io_executor runtime,
                                                                asio::thread_pool& blocking);
  // The same with a pool whose threads start with the first connect.
  [[nodiscard]] static std::shared_ptr<IpcBrowser> with_runtime(IpcBrowserConfig config,
                                                                asio::any_io_executor runtime,
                                                                async::LazyThreadPool& blocking);

  IpcBrowser(Private, IpcBrowserConfig config, asio::any_io_executor runtime, asio::thread_pool& blocking);
  IpcBrowser(Private, IpcBrowserConfig config, asio::any_io_executor runtime, async::LazyThreadPool& blocking);
  IpcBrowser(const IpcBrowser&) = delete;
  IpcBrowser& operator=(const IpcBrowser&) = delete;
  ~IpcBrowser() override;

  [[nodiscard]] const IpcBrowserConfig& config() const { return *config_; }

  // ---- Connection cache ----------------------------------------------------

  // The cached connection while it is open, else a new one made now under the
  // cache's lock (so concurrent callers wait for one connect and share it).
  // The caller's cancellation wins over waiting for the lock and over the
  // connect, which is then abandoned; a failed connect leaves the cache as it
  // was.
  [[nodiscard]] BrowserTask<BrowserConnection> get_peer_and_catalog(const CallContext& ctx);
  // The same without the catalog.
  [[nodiscard]] BrowserTask<BrowserConnection> get_peer(const CallContext& ctx);
  // Closes and forgets the cached connection if it still has `generation`;
  // a newer connection is left alone.
  asio::awaitable<void> evict(std::uint64_t generation);
  // The lookup's failure when the cancellation won before any request was
  // sent: Cancelled, recorded on a set cancellation.
  [[nodiscard]] static BrowserError cancelled_before_browser_request(
      const std::shared_ptr<BrowserCancellation>& cancellation);

  // ---- Submission ----------------------------------------------------------

  // The shared path of most operations: connection, catalog check (Unsupported
  // and nothing sent when the catalog lacks the operation at the version with
  // the class), the dispatch callback for a mutation (once, before anything
  // is sent; dropped unrun otherwise), cancellable submission and the shared
  // outcome table. A too-large response evicts the connection.
  [[nodiscard]] BrowserTask<SubmittedResponse> submit_prepared(const CallContext& ctx,
                                                               PreparedRequest request,
                                                               DispatchCallback dispatch);

  // ---- BrowserPort ---------------------------------------------------------

  asio::awaitable<void> abort_raw_cdp_scope(const CallContext& ctx) override;
  BrowserTask<SettingsResponse> settings(const CallContext& ctx, SettingsRequest request) override;
  BrowserTask<TypedSettingsResponse> typed_settings(const CallContext& ctx,
                                                    TypedSettingsRequest request) override;
  BrowserTask<void> history_delete_url(const CallContext& ctx, DeleteByUrl request) override;
  BrowserTask<std::vector<HistoryEntry>> history_search(const CallContext& ctx,
                                                        HistorySearchRequest request) override;
  BrowserTask<HistoryRangePreview> history_preview_delete_range(const CallContext& ctx,
                                                                HistoryRangePreviewRequest request) override;
  BrowserTask<void> history_delete_range(const CallContext& ctx, PreviewToken token) override;
  BrowserTask<void> history_delete_range_with_dispatch(const CallContext& ctx, PreviewToken token,
                                                       DispatchCallback dispatch) override;
  BrowserTask<ExtensionsSuccess> extensions_list(const CallContext& ctx) override;
  BrowserTask<bool> developer_mode_get(const CallContext& ctx) override;
  BrowserTask<bool> developer_mode_set(const CallContext& ctx, bool enabled) override;
  BrowserTask<void> extension_state_mutation(const CallContext& ctx, ExtensionStateRequest request) override;
  BrowserTask<InstallResult> install_packed(const CallContext& ctx, InstallPackedRequest request) override;
  BrowserTask<InstallResult> load_unpacked(const CallContext& ctx, LoadUnpackedRequest request) override;
  BrowserTask<std::vector<ProfileRecord>> profiles_list(const CallContext& ctx) override;
  BrowserTask<void> history_delete_url_with_dispatch(const CallContext& ctx, DeleteByUrl request,
                                                     DispatchCallback dispatch) override;
  BrowserTask<BookmarksOutcome> bookmarks(const CallContext& ctx, BookmarksRequest request) override;
  BrowserTask<BookmarksOutcome> bookmarks_with_dispatch(const CallContext& ctx, BookmarksRequest request,
                                                        DispatchCallback dispatch) override;
  BrowserTask<FamilyResponse> browser_family_with_dispatch(const CallContext& ctx, std::uint8_t family_id,
                                                           bool mutating, std::uint8_t operation,
                                                           nlohmann::json arguments,
                                                           DispatchCallback dispatch) override;
  BrowserTask<CdpSuccess> raw_cdp(const CallContext& ctx, CdpRequest request) override;
  [[nodiscard]] std::optional<std::size_t> open_request_limit() const override;
  BrowserTask<DevelopmentScreenshotSuccess> development_screenshot(
      const CallContext& ctx, DevelopmentScreenshotRequest request) override;
  BrowserTask<TabGroupsSuccess> development_tab_groups(const CallContext& ctx,
                                                       TabGroupRequest request) override;
  BrowserTask<WindowsSuccess> development_windows(const CallContext& ctx, WindowsRequestKind kind,
                                                  std::int64_t window_id) override;
  BrowserTask<std::vector<HistoryEntry>> history_query(const CallContext& ctx,
                                                       std::uint16_t max_results) override;
  BrowserTask<EvaluateSuccess> evaluate(const CallContext& ctx, domain::TabRef tab, std::uint32_t generation,
                                        std::string script, std::uint32_t timeout_ms) override;
  BrowserTask<bool> supports_upload_assign(const CallContext& ctx) override;
  BrowserTask<UploadAssignment> upload_assign(const CallContext& ctx, UploadRequest request,
                                              ipc::v7::actor::DescriptorBodySource body) override;
  BrowserTask<std::vector<TabRecord>> query_tabs(const CallContext& ctx, std::uint8_t scope) override;
  BrowserTask<TabCreateSuccess> create_tab_with_options(const CallContext& ctx, std::string url,
                                                        std::uint8_t background) override;
  BrowserTask<void> close_tab(const CallContext& ctx, domain::TabRef tab) override;
  BrowserTask<NavigationSuccess> commit_navigation(const CallContext& ctx, domain::TabRef tab,
                                                   std::uint32_t generation, std::uint8_t kind,
                                                   std::uint8_t level, std::string url) override;
  BrowserTask<WaitOutcome> wait_for_condition(const CallContext& ctx, domain::TabRef tab,
                                              std::uint32_t generation, WaitCondition condition,
                                              std::uint32_t timeout_ms, std::uint32_t duration_ms,
                                              std::string text) override;
  BrowserTask<AxSnapshotSuccess> snapshot_ax(const CallContext& ctx, domain::TabRef tab,
                                             std::uint32_t generation, std::uint8_t mode,
                                             std::uint8_t depth) override;
  BrowserTask<ContentReadSuccess> read_content(const CallContext& ctx, domain::TabRef tab,
                                               std::uint32_t generation, std::uint8_t kind,
                                               std::uint8_t options, std::string selector) override;
  BrowserTask<domain::TabRef> create_tab(const CallContext& ctx) override;
  BrowserTask<void> navigate_tab(const CallContext& ctx, domain::TabRef tab, std::string url) override;
  BrowserTask<PageRead> read_page(const CallContext& ctx, domain::TabRef tab) override;
  BrowserTask<GrantStatus> request_grant(const CallContext& ctx, GrantRequest request) override;
  BrowserTask<GrantStatus> grant_status(const CallContext& ctx, GrantId grant_id) override;
  BrowserTask<std::vector<ActiveGrantRecord>> list_active_grants(const CallContext& ctx) override;
  BrowserTask<void> release_grant(const CallContext& ctx, GrantId grant_id) override;
  BrowserTask<std::vector<domain::TabRef>> list_tabs(const CallContext& ctx) override;
  BrowserTask<ActOutcome> act(const CallContext& ctx, domain::TabRef tab, std::uint32_t generation,
                              SnapshotId snapshot_id, Act request) override;
  BrowserTask<ScreenshotCapture> screenshot_capture(const CallContext& ctx, domain::TabRef tab,
                                                    std::uint32_t generation, std::uint32_t max_width,
                                                    std::uint32_t max_height) override;
  BrowserTask<PdfCapture> pdf_capture(const CallContext& ctx, domain::TabRef tab, std::uint32_t generation,
                                      bool landscape, bool print_background,
                                      bool prefer_css_page_size) override;
  BrowserTask<DownloadCapture> download_capture(const CallContext& ctx, domain::TabRef tab,
                                                std::uint32_t generation, SnapshotId snapshot_id,
                                                std::uint32_t reference) override;

 private:
  struct CachedConnection {
    std::uint64_t generation = 0;
    ipc::v7::actor::PeerHandle peer;
    std::shared_ptr<const OperationCatalog> catalog;
  };

  // How a submitted request's outcome becomes the operation's result.
  struct Completion {
    PortOperation slot = PortOperation::AbortRawCdpScope;
    FailureRules rules;
    bool mutation = false;  // judges a refused answer (malformed_answer_error)
    // After a failure (and, with the second, after any outcome), a connection
    // that reports a close reason is evicted.
    bool evict_closed_after_failure = false;
    bool evict_closed_after_success = false;
  };

  [[nodiscard]] bool development_refused() const;

  // The connection, once its catalog offers `operation` at `version` in
  // `operation_class`; Unsupported where it does not.
  [[nodiscard]] BrowserTask<BrowserConnection> get_supporting_connection(const CallContext& ctx,
                                                                         std::uint16_t operation,
                                                                         std::uint16_t version,
                                                                         std::uint32_t operation_class);

  // Submits on a connection already looked up (and checked); maps a failure
  // by `rules`, evicting where they say.
  [[nodiscard]] BrowserTask<SubmittedResponse> submit_on(const CallContext& ctx, BrowserConnection connection,
                                                         SubmitRequest request, FailureRules rules);

  // Decodes a successful answer; a refused answer evicts the connection where
  // the operation's table says so and fails with the table's error.
  template <typename T, typename Decode>
  BrowserTask<T> finish(Completion completion, SubmittedResponse submitted, Decode decode);
  // submit_on followed by finish.
  template <typename T, typename Decode>
  BrowserTask<T> complete(const CallContext& ctx, BrowserConnection connection, SubmitRequest request,
                          Completion completion, Decode decode);
  // submit_prepared followed by finish.
  template <typename T, typename Decode>
  BrowserTask<T> run_prepared(const CallContext& ctx, PortOperation slot, PreparedRequest request,
                              DispatchCallback dispatch, Decode decode);
  // run_prepared without a dispatch callback.
  template <typename T, typename Decode>
  BrowserTask<T> run_prepared(const CallContext& ctx, PortOperation slot, PreparedRequest request,
                              Decode decode);
  // An encoder's output (metadata, metadata and body, or a prepared request)
  // run as the request of `slot`; an encoder's refusal fails with the
  // operation's refused-request error before any connection is looked up.
  template <typename T, typename Encoded, typename Decode>
  BrowserTask<T> run_encoded(const CallContext& ctx, PortOperation slot, tranche::Decoded<Encoded> encoded,
                             DispatchCallback dispatch, Decode decode);
  template <typename T, typename Encoded, typename Decode>
  BrowserTask<T> run_encoded(const CallContext& ctx, PortOperation slot, tranche::Decoded<Encoded> encoded,
                             Decode decode);
  // The grant operations: `prepare` builds the request for the browser's
  // catalog, and `decode` reads the answer in the schema version chosen.
  template <typename T, typename Prepare, typename Decode>
  BrowserTask<T> run_grant(const CallContext& ctx, PortOperation slot, Prepare prepare, Decode decode);
  // Operations 1 to 3: no catalog check, the outcome table of `rules`.
  template <typename T, typename Decode>
  BrowserTask<T> run_direct(const CallContext& ctx, PortOperation slot, Bytes metadata, FailureRules rules,
                            Decode decode);

  asio::awaitable<void> evict_if_closed(ipc::v7::actor::PeerHandle peer, std::uint64_t generation);

  std::shared_ptr<const IpcBrowserConfig> config_;
  asio::any_io_executor runtime_;
  asio::thread_pool& blocking_pool();

  // One of the two is set.
  asio::thread_pool* blocking_ = nullptr;
  async::LazyThreadPool* lazy_blocking_ = nullptr;
  async::AsyncMutex connection_mutex_;
  std::optional<CachedConnection> connection_;  // guarded by connection_mutex_
  std::atomic<std::uint64_t> next_generation_{0};
  // What the last connection made announced; 0 before the first.
  std::atomic<std::uint16_t> open_request_limit_{0};
};

}  // namespace tovrin_mcp::browser
