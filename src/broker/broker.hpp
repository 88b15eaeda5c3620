#pragma once

// The broker: every agent operation on the browser passes through it. It keeps
// the registered agent sessions and the tabs they opened, checks each request
// against them and only then forwards it to one BrowserPort operation.
//
// Operations are coroutines on the caller's executor. Like BrowserPort, each
// takes the caller's CallContext first, by reference (the caller keeps it
// alive until the operation completes), and every other argument by value.
// The broker lock is held for one check or one table update at a time, never
// across a browser request, so a check and the request it guards are not
// atomic: a tab may close in between, and the browser's failure is returned.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/async_mutex.hpp"
#include "broker/error.hpp"
#include "broker/state.hpp"
#include "browser/port.hpp"
#include "domain/ids.hpp"

namespace tovrin_mcp::broker {

template <typename T>
using BrokerResult = std::expected<T, BrokerError>;

template <typename T>
using BrokerTask = asio::awaitable<BrokerResult<T>>;

// The request body of an upload: the staged files, streamed by the connection.
using UploadBody = ipc::v7::actor::DescriptorBodySource;

// The identity start-up registers for the one MCP connection.
struct DevelopmentContext {
  domain::EnrolledClientId client_id;
  AgentSession session;
};

class Broker {
 public:
  using Client = domain::EnrolledClientId;
  using CallContext = browser::CallContext;

  Broker(std::shared_ptr<browser::BrowserPort> port, AuthorizationPolicy policy);
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // A shared broker with no sessions and no leases.
  [[nodiscard]] static std::shared_ptr<Broker> with_authorization_policy(
      std::shared_ptr<browser::BrowserPort> port, AuthorizationPolicy policy);

  [[nodiscard]] AuthorizationPolicy policy() const { return policy_; }

  // Draws the agent, session and group ids and registers the session,
  // replacing any entry under the same session id.
  [[nodiscard]] asio::awaitable<AgentSession> create_agent_session(Client client);

  // A new enrolled client with one registered session. Only for a broker made
  // with UnrestrictedDevelopment; anything else is a programming error and
  // throws std::logic_error.
  [[nodiscard]] asio::awaitable<DevelopmentContext> create_unrestricted_development_context();

  // The authorization steps. Each takes the broker lock for one check.
  // Unrestricted: the session is registered. Restricted: it belongs to
  // `client` and holds an agent-owned lease on `tab`.
  [[nodiscard]] BrokerTask<void> ensure_tab(Client client, AgentSession session, domain::TabRef tab);
  // Unrestricted: the session is registered. Restricted: it also belongs to `client`.
  [[nodiscard]] BrokerTask<void> authorize_session_tabless(Client client, AgentSession session);

  // ---- Operations on one tab: ensure_tab, then the browser operation. ----

  [[nodiscard]] BrokerTask<browser::ActOutcome> act_agent_page(const CallContext& ctx, Client client,
                                                               AgentSession session, domain::TabRef tab,
                                                               std::uint32_t generation,
                                                               browser::SnapshotId snapshot_id,
                                                               browser::Act request);
  [[nodiscard]] BrokerTask<browser::WaitOutcome> wait_agent_page(const CallContext& ctx, Client client,
                                                                 AgentSession session, domain::TabRef tab,
                                                                 std::uint32_t generation,
                                                                 browser::WaitCondition condition,
                                                                 std::uint32_t timeout_ms,
                                                                 std::uint32_t duration_ms, std::string text);
  [[nodiscard]] BrokerTask<browser::ContentReadSuccess> read_agent_content(
      const CallContext& ctx, Client client, AgentSession session, domain::TabRef tab,
      std::uint32_t generation, std::uint8_t kind, std::uint8_t options, std::string selector);
  [[nodiscard]] BrokerTask<browser::EvaluateSuccess> evaluate_agent_page(
      const CallContext& ctx, Client client, AgentSession session, domain::TabRef tab,
      std::uint32_t generation, std::string script, std::uint32_t timeout_ms);
  [[nodiscard]] BrokerTask<browser::AxSnapshotSuccess> snapshot_agent_page(
      const CallContext& ctx, Client client, AgentSession session, domain::TabRef tab,
      std::uint32_t generation, std::uint8_t mode, std::uint8_t depth);
  [[nodiscard]] BrokerTask<browser::NavigationSuccess> commit_agent_navigation(
      const CallContext& ctx, Client client, AgentSession session, domain::TabRef tab,
      std::uint32_t generation, std::uint8_t kind, std::uint8_t level, std::string url);
  // The tab is the request's.
  [[nodiscard]] BrokerTask<browser::DevelopmentScreenshotSuccess> development_screenshot_agent_page(
      const CallContext& ctx, Client client, AgentSession session,
      browser::DevelopmentScreenshotRequest request);
  [[nodiscard]] BrokerTask<browser::PdfCapture> pdf_agent_page(const CallContext& ctx, Client client,
                                                               AgentSession session, domain::TabRef tab,
                                                               std::uint32_t generation, bool landscape,
                                                               bool print_background,
                                                               bool prefer_css_page_size);
  [[nodiscard]] BrokerTask<browser::DownloadCapture> download_agent_file(
      const CallContext& ctx, Client client, AgentSession session, domain::TabRef tab,
      std::uint32_t generation, browser::SnapshotId snapshot_id, std::uint32_t reference);

  // The tab is the request's. The body is dropped (closing its files) when
  // the session check refuses.
  [[nodiscard]] BrokerTask<browser::UploadAssignment> upload_agent_files(const CallContext& ctx,
                                                                         Client client, AgentSession session,
                                                                         browser::UploadRequest request,
                                                                         UploadBody body);

  // Closes the tab; on success its lease goes. A failed close keeps the lease.
  [[nodiscard]] BrokerTask<void> close_agent_tab(const CallContext& ctx, Client client, AgentSession session,
                                                 domain::TabRef tab);

  // A page target is checked with ensure_tab on its tab, every other target
  // with authorize_session_tabless. A CDP protocol error is a success.
  [[nodiscard]] BrokerTask<browser::CdpSuccess> raw_cdp(const CallContext& ctx, Client client,
                                                        AgentSession session, browser::CdpRequest request);

  // ---- Operations that name no tab: authorize_session_tabless first. ----

  // Restricted: only the tabs the session opened, in the browser's order.
  [[nodiscard]] BrokerTask<std::vector<browser::TabRecord>> query_agent_tabs(const CallContext& ctx,
                                                                             Client client,
                                                                             AgentSession session,
                                                                             std::uint8_t scope);
  // Records the new tab as owned by the session, under both policies.
  [[nodiscard]] BrokerTask<browser::TabCreateSuccess> create_agent_tab_with_options(
      const CallContext& ctx, Client client, AgentSession session, std::string url, std::uint8_t background);
  // Restricted: every tab of the request must be owned by the session too.
  [[nodiscard]] BrokerTask<browser::TabGroupsSuccess> development_tab_groups(
      const CallContext& ctx, Client client, AgentSession session, browser::TabGroupRequest request);
  [[nodiscard]] BrokerTask<browser::WindowsSuccess> development_windows(const CallContext& ctx, Client client,
                                                                        AgentSession session,
                                                                        browser::WindowsRequestKind kind,
                                                                        std::int64_t window_id);
  [[nodiscard]] BrokerTask<std::vector<browser::HistoryEntry>> development_history(const CallContext& ctx,
                                                                                   Client client,
                                                                                   AgentSession session,
                                                                                   std::uint16_t max_results);
  [[nodiscard]] BrokerTask<bool> supports_upload_assign(const CallContext& ctx, Client client,
                                                        AgentSession session);
  [[nodiscard]] BrokerTask<browser::SettingsResponse> settings(const CallContext& ctx, Client client,
                                                               AgentSession session,
                                                               browser::SettingsRequest request);
  [[nodiscard]] BrokerTask<browser::TypedSettingsResponse> typed_settings(
      const CallContext& ctx, Client client, AgentSession session, browser::TypedSettingsRequest request);
  [[nodiscard]] BrokerTask<std::vector<browser::HistoryEntry>> history_search(
      const CallContext& ctx, Client client, AgentSession session, browser::HistorySearchRequest request);
  [[nodiscard]] BrokerTask<browser::HistoryRangePreview> history_preview_delete_range(
      const CallContext& ctx, Client client, AgentSession session,
      browser::HistoryRangePreviewRequest request);
  // The dispatch callbacks are handed to the browser operation untouched.
  [[nodiscard]] BrokerTask<void> history_delete_url_with_dispatch(const CallContext& ctx, Client client,
                                                                  AgentSession session,
                                                                  browser::DeleteByUrl request,
                                                                  browser::DispatchCallback dispatch);
  [[nodiscard]] BrokerTask<void> history_delete_range_with_dispatch(const CallContext& ctx, Client client,
                                                                    AgentSession session,
                                                                    browser::PreviewToken token,
                                                                    browser::DispatchCallback dispatch);
  [[nodiscard]] BrokerTask<browser::BookmarksOutcome> bookmarks_with_dispatch(
      const CallContext& ctx, Client client, AgentSession session, browser::BookmarksRequest request,
      browser::DispatchCallback dispatch);
  // Unrestricted policy only (otherwise TabRefused); a payload that
  // families::encode_request refuses is Operation, before any browser call.
  [[nodiscard]] BrokerTask<browser::FamilyResponse> browser_family_with_dispatch(
      const CallContext& ctx, Client client, AgentSession session, std::uint8_t family_id, bool mutating,
      std::uint8_t operation, nlohmann::json arguments, browser::DispatchCallback dispatch);
  [[nodiscard]] BrokerTask<std::vector<browser::ProfileRecord>> profiles_list(const CallContext& ctx,
                                                                              Client client,
                                                                              AgentSession session);
  [[nodiscard]] BrokerTask<browser::ExtensionsSuccess> extensions_list(const CallContext& ctx, Client client,
                                                                       AgentSession session);
  [[nodiscard]] BrokerTask<bool> developer_mode_get(const CallContext& ctx, Client client,
                                                    AgentSession session);
  [[nodiscard]] BrokerTask<bool> developer_mode_set(const CallContext& ctx, Client client,
                                                    AgentSession session, bool enabled);
  [[nodiscard]] BrokerTask<void> extension_state_mutation(const CallContext& ctx, Client client,
                                                          AgentSession session,
                                                          browser::ExtensionStateRequest request);
  [[nodiscard]] BrokerTask<browser::InstallResult> install_packed(const CallContext& ctx, Client client,
                                                                  AgentSession session,
                                                                  browser::InstallPackedRequest request);
  [[nodiscard]] BrokerTask<browser::InstallResult> load_unpacked(const CallContext& ctx, Client client,
                                                                 AgentSession session,
                                                                 browser::LoadUnpackedRequest request);

  // Ends every raw-CDP scope by closing the browser connection. Needs no
  // session and cannot fail.
  [[nodiscard]] asio::awaitable<void> abort_raw_cdp_scope(const CallContext& ctx);

  // The browser connection's limit on open requests (BrowserPort), for
  // background work that keeps many raw-CDP commands open.
  [[nodiscard]] std::optional<std::size_t> open_request_limit() const;

 private:
  // The scripts' data operations: the session's tabless check, then the
  // unrestricted development policy (TabRefused under any other).
  [[nodiscard]] BrokerTask<void> authorize_data_operation(Client client, AgentSession session);

  // The shape most operations share: their authorization step, then the
  // browser operation with `args`, its failure under the same number. Only
  // instantiated in broker.cpp. The authorization is a coroutine not yet
  // started, so it runs first and nothing reaches the browser when it
  // refuses.
  template <typename Family, typename T, typename... Params>
  [[nodiscard]] BrokerTask<T> forward(BrokerTask<void> authorization,
                                      browser::BrowserTask<T> (Family::*operation)(const CallContext&,
                                                                                   Params...),
                                      const CallContext& ctx, std::type_identity_t<Params>... args);

  // The broker lock.
  [[nodiscard]] asio::awaitable<async::AsyncMutex::Guard> lock_state();

  std::shared_ptr<browser::BrowserPort> port_;
  async::AsyncMutex mutex_;
  BrokerState state_;  // guarded by mutex_
  const AuthorizationPolicy policy_;
};

}  // namespace tovrin_mcp::broker
