/*
 * Stands between tool calls and the BrowserPort. Each operation first authorizes the client and
 * agent session against the shared state_ under mutex_, then forwards to the port and turns a
 * browser error into a BrokerError. Authorization comes in three strengths: ensure_tab for a named
 * tab, authorize_session_tabless for session-only work, and authorize_data_operation, which
 * additionally requires the unrestricted development policy. The state lock is not held across a
 * browser request. Operations that record a browser result (creating or closing a tab, filtering a
 * listing) take it again, uncancellably, after the browser answers.
 */
#include "broker/broker.hpp"

#include "browser/wire/families.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/use_awaitable.hpp>

#include <stdexcept>
#include <variant>

namespace tovrin_mcp::broker {

using browser::BrowserPort;
using browser::CallContext;
using domain::TabRef;

namespace {

// A browser result as a broker result: the error keeps its number.
template <typename T>
[[nodiscard]] BrokerResult<T> lift(browser::BrowserResult<T>&& result) {
  // A failed browser result keeps its error through from_browser. On success a void result becomes
  // an empty BrokerResult and any other value is moved out, so `result` is spent afterwards.
  if (!result) return std::unexpected(from_browser(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

Broker::Broker(std::shared_ptr<browser::BrowserPort> port, AuthorizationPolicy policy)
    : port_(std::move(port)), policy_(policy) {}

std::shared_ptr<Broker> Broker::with_authorization_policy(std::shared_ptr<browser::BrowserPort> port,
                                                          AuthorizationPolicy policy) {
  return std::make_shared<Broker>(std::move(port), policy);
}

asio::awaitable<async::AsyncMutex::Guard> Broker::lock_state() {
  // Not cancellable: the lock is held only for moments, and an update that
  // follows a browser success (a lease of a tab just opened) must not be lost
  // to a cancellation of the caller. A free lock is taken at once.
  if (auto guard = mutex_.try_lock()) co_return std::move(*guard);
  // An empty cancellation slot is bound, so the wait ignores the awaiting coroutine's
  // cancellation; a caller cancelled while queued still gets the lock.
  co_return co_await mutex_.async_lock(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

asio::awaitable<AgentSession> Broker::create_agent_session(Client client) {
  // The ids are made before the lock is taken, so only the map update runs under it;
  // insert_or_assign would replace an entry already stored under the same session id.
  const AgentSession session{client, domain::AgentId::create(), domain::SessionId::create(),
                             domain::GroupId::create()};
  auto guard = co_await lock_state();
  state_.sessions.insert_or_assign(session.session_id, session);
  co_return session;
}

asio::awaitable<DevelopmentContext> Broker::create_unrestricted_development_context() {
  // Any other policy throws std::logic_error, which leaves the coroutine and reaches whoever
  // awaits it; no client or session is made.
  if (policy_ != AuthorizationPolicy::UnrestrictedDevelopment) {
    throw std::logic_error("the development context needs an unrestricted broker");
  }
  // Every call makes a new enrolled client id and registers one new agent session for it.
  const auto client = domain::EnrolledClientId::create();
  auto session = co_await create_agent_session(client);
  co_return DevelopmentContext{client, session};
}

BrokerTask<void> Broker::ensure_tab(Client client, AgentSession session, TabRef tab) {
  // A free lock is taken here, without a coroutine of its own.
  auto guard = mutex_.try_lock();
  // The guard lives until the coroutine returns, so the check below runs under the state lock, and
  // an uncontended check never suspends.
  if (!guard) guard = co_await lock_state();
  // The unrestricted policy only needs the session to be registered; the client and the tab are
  // not checked.
  if (policy_ == AuthorizationPolicy::UnrestrictedDevelopment) {
    co_return ensure_registered_agent_session(state_, session);
  }
  // Otherwise ensure_agent_tab_ownership decides from the state whether this client and session
  // may use the tab.
  co_return ensure_agent_tab_ownership(state_, client, session, tab);
}

BrokerTask<void> Broker::authorize_session_tabless(Client client, AgentSession session) {
  auto guard = mutex_.try_lock();  // as in ensure_tab
  if (!guard) guard = co_await lock_state();
  if (policy_ == AuthorizationPolicy::UnrestrictedDevelopment) {
    co_return ensure_registered_agent_session(state_, session);
  }
  // The restricted policy checks the session against its client; no tab is involved.
  co_return ensure_agent_session(state_, client, session);
}

BrokerTask<void> Broker::authorize_data_operation(Client client, AgentSession session) {
  // Data operations name no tab, so they build on the tabless check rather than ensure_tab.
  auto allowed = co_await authorize_session_tabless(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  // The session check comes first, so an unknown session reports its own error. A known session is
  // then refused with TabRefused under every policy except the unrestricted one.
  if (policy_ != AuthorizationPolicy::UnrestrictedDevelopment)
    co_return std::unexpected(BrokerError::TabRefused);
  co_return BrokerResult<void>{};
}

template <typename Family, typename T, typename... Params>
BrokerTask<T> Broker::forward(BrokerTask<void> authorization,
                              browser::BrowserTask<T> (Family::*operation)(const CallContext&, Params...),
                              const CallContext& ctx, std::type_identity_t<Params>... args) {
  // Authorization is awaited before the browser operation is called, so a refusal returns its
  // error and the browser receives no request.
  auto allowed = co_await std::move(authorization);
  if (!allowed) co_return std::unexpected(allowed.error());
  // The port is used through its Family base, so `operation` can be a member of whichever family
  // type the caller names.
  Family& family = *port_;
  // The by-value arguments are moved into the call and are spent in this frame afterwards.
  auto calling = (family.*operation)(ctx, std::move(args)...);
  auto result = co_await std::move(calling);
  co_return lift(std::move(result));
}

// ---- Operations on one tab -------------------------------------------------

BrokerTask<browser::ActOutcome> Broker::act_agent_page(const CallContext& ctx, Client client,
                                                       AgentSession session, TabRef tab,
                                                       std::uint32_t generation,
                                                       browser::SnapshotId snapshot_id,
                                                       browser::Act request) {
  // Each one-tab operation authorizes the named tab with ensure_tab, then forwards the tab, its
  // generation and the remaining arguments unchanged.
  return forward(ensure_tab(client, session, tab), &BrowserPort::act, ctx, tab, generation, snapshot_id,
                 std::move(request));
}

BrokerTask<browser::WaitOutcome> Broker::wait_agent_page(
    const CallContext& ctx, Client client, AgentSession session, TabRef tab, std::uint32_t generation,
    browser::WaitCondition condition, std::uint32_t timeout_ms, std::uint32_t duration_ms, std::string text) {
  return forward(ensure_tab(client, session, tab), &BrowserPort::wait_for_condition, ctx, tab, generation,
                 condition, timeout_ms, duration_ms, std::move(text));
}

BrokerTask<browser::ContentReadSuccess> Broker::read_agent_content(const CallContext& ctx, Client client,
                                                                   AgentSession session, TabRef tab,
                                                                   std::uint32_t generation,
                                                                   std::uint8_t kind, std::uint8_t options,
                                                                   std::string selector) {
  return forward(ensure_tab(client, session, tab), &BrowserPort::read_content, ctx, tab, generation, kind,
                 options, std::move(selector));
}

BrokerTask<browser::EvaluateSuccess> Broker::evaluate_agent_page(const CallContext& ctx, Client client,
                                                                 AgentSession session, TabRef tab,
                                                                 std::uint32_t generation, std::string script,
                                                                 std::uint32_t timeout_ms) {
  return forward(ensure_tab(client, session, tab), &BrowserPort::evaluate, ctx, tab, generation,
                 std::move(script), timeout_ms);
}

BrokerTask<browser::AxSnapshotSuccess> Broker::snapshot_agent_page(const CallContext& ctx, Client client,
                                                                   AgentSession session, TabRef tab,
                                                                   std::uint32_t generation,
                                                                   std::uint8_t mode, std::uint8_t depth) {
  return forward(ensure_tab(client, session, tab), &BrowserPort::snapshot_ax, ctx, tab, generation, mode,
                 depth);
}

BrokerTask<browser::NavigationSuccess> Broker::commit_agent_navigation(const CallContext& ctx, Client client,
                                                                       AgentSession session, TabRef tab,
                                                                       std::uint32_t generation,
                                                                       std::uint8_t kind, std::uint8_t level,
                                                                       std::string url) {
  // Navigation kind, level and url reach the browser unread; the broker only checks who may use
  // the tab.
  return forward(ensure_tab(client, session, tab), &BrowserPort::commit_navigation, ctx, tab, generation,
                 kind, level, std::move(url));
}

// The request's tab is read before the request moves into the forwarding
// frame: the two arguments are initialized in no fixed order.
BrokerTask<browser::DevelopmentScreenshotSuccess> Broker::development_screenshot_agent_page(
    const CallContext& ctx, Client client, AgentSession session,
    browser::DevelopmentScreenshotRequest request) {
  const TabRef tab = request.tab;
  return forward(ensure_tab(client, session, tab), &BrowserPort::development_screenshot, ctx,
                 std::move(request));
}

BrokerTask<browser::PdfCapture> Broker::pdf_agent_page(const CallContext& ctx, Client client,
                                                       AgentSession session, TabRef tab,
                                                       std::uint32_t generation, bool landscape,
                                                       bool print_background, bool prefer_css_page_size) {
  return forward(ensure_tab(client, session, tab), &BrowserPort::pdf_capture, ctx, tab, generation, landscape,
                 print_background, prefer_css_page_size);
}

BrokerTask<browser::DownloadCapture> Broker::download_agent_file(const CallContext& ctx, Client client,
                                                                 AgentSession session, TabRef tab,
                                                                 std::uint32_t generation,
                                                                 browser::SnapshotId snapshot_id,
                                                                 std::uint32_t reference) {
  // The snapshot id and reference number that pick the download are passed on unchecked here.
  return forward(ensure_tab(client, session, tab), &BrowserPort::download_capture, ctx, tab, generation,
                 snapshot_id, reference);
}

BrokerTask<browser::UploadAssignment> Broker::upload_agent_files(const CallContext& ctx, Client client,
                                                                 AgentSession session,
                                                                 browser::UploadRequest request,
                                                                 UploadBody body) {
  const TabRef tab = request.tab;  // as in development_screenshot_agent_page
  return forward(ensure_tab(client, session, tab), &BrowserPort::upload_assign, ctx, std::move(request),
                 std::move(body));
}

BrokerTask<void> Broker::close_agent_tab(const CallContext& ctx, Client client, AgentSession session,
                                         TabRef tab) {
  // Unlike forward, closing has work after the browser answers. The lease is dropped only once the
  // browser reports the tab closed, so a failed close leaves the lease in place.
  auto allowed = co_await ensure_tab(client, session, tab);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto closed = co_await port_->close_tab(ctx, tab);
  if (!closed) co_return std::unexpected(from_browser(closed.error()));
  // The state lock is taken only now, after the request, and cannot be cancelled, so a tab the
  // browser closed is not left leased because the caller was cancelled.
  auto guard = co_await lock_state();
  state_.leases.erase(tab);
  co_return BrokerResult<void>{};
}

BrokerTask<browser::CdpSuccess> Broker::raw_cdp(const CallContext& ctx, Client client, AgentSession session,
                                                browser::CdpRequest request) {
  // A request aimed at a page target is authorized for that page's tab; any other target only
  // needs a valid session.
  const auto* page = std::get_if<browser::cdp_target::Page>(&request.target);
  auto authorization =
      page != nullptr ? ensure_tab(client, session, page->tab) : authorize_session_tabless(client, session);
  return forward(std::move(authorization), &BrowserPort::raw_cdp, ctx, std::move(request));
}

// ---- Operations that name no tab -------------------------------------------

BrokerTask<std::vector<browser::TabRecord>> Broker::query_agent_tabs(const CallContext& ctx, Client client,
                                                                     AgentSession session,
                                                                     std::uint8_t scope) {
  auto allowed = co_await authorize_session_tabless(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  // The browser lists tabs with no lock held, and the scope byte passes through unread.
  auto listed = co_await port_->query_tabs(ctx, scope);
  // A failed listing returns before the lock is taken, with its error carried over by
  // from_browser.
  if (!listed) co_return std::unexpected(from_browser(listed.error()));
  // Under the unrestricted policy the browser's list comes back whole.
  if (policy_ == AuthorizationPolicy::UnrestrictedDevelopment) co_return std::move(*listed);

  // Otherwise only tabs leased as agent-owned to this session are kept. If the browser lists five
  // tabs and two carry such a lease, two records return; tabs with no lease or another owner are
  // dropped.
  auto guard = co_await lock_state();
  std::vector<browser::TabRecord> kept;
  for (auto& record : *listed) {
    const auto lease = state_.leases.find(record.tab);
    if (lease != state_.leases.end() && lease->second.kind == kLeaseAgentOwned &&
        lease->second.owner == session) {
      kept.push_back(std::move(record));
    }
  }
  // Records are moved into `kept` in the browser's order.
  co_return kept;
}

BrokerTask<browser::TabCreateSuccess> Broker::create_agent_tab_with_options(
    const CallContext& ctx, Client client, AgentSession session, std::string url, std::uint8_t background) {
  auto allowed = co_await authorize_session_tabless(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  // The tab is opened first; only a successful creation is recorded.
  auto created = co_await port_->create_tab_with_options(ctx, std::move(url), background);
  if (!created) co_return std::unexpected(from_browser(created.error()));
  auto guard = co_await lock_state();
  // The new tab is leased to this session as agent-owned, replacing any lease already stored for
  // the same tab ref. The uncancellable lock means the lease survives a cancellation of the
  // caller.
  state_.leases.insert_or_assign(created->tab, TabLease{kLeaseAgentOwned, session});
  co_return std::move(*created);
}

BrokerTask<browser::TabGroupsSuccess> Broker::development_tab_groups(const CallContext& ctx, Client client,
                                                                     AgentSession session,
                                                                     browser::TabGroupRequest request) {
  {
    // The whole authorization runs in one hold of the state lock, and the enclosing braces release
    // it before the browser request below.
    auto guard = co_await lock_state();
    if (policy_ == AuthorizationPolicy::UnrestrictedDevelopment) {
      // The unrestricted policy checks only the session; the listed pages are not looked at.
      auto allowed = ensure_registered_agent_session(state_, session);
      if (!allowed) co_return std::unexpected(allowed.error());
    } else {
      auto allowed = ensure_agent_session(state_, client, session);
      if (!allowed) co_return std::unexpected(allowed.error());
      // Every page in the request must pass the ownership check, and the first that fails ends the
      // call with its error before anything is sent. An empty page list checks nothing beyond the
      // session.
      for (const auto& tab : request.pages) {
        auto owned = ensure_agent_tab_ownership(state_, client, session, tab);
        if (!owned) co_return std::unexpected(owned.error());
      }
    }
  }
  // The request is moved only after authorization has read its pages.
  auto result = co_await port_->development_tab_groups(ctx, std::move(request));
  co_return lift(std::move(result));
}

BrokerTask<browser::WindowsSuccess> Broker::development_windows(const CallContext& ctx, Client client,
                                                                AgentSession session,
                                                                browser::WindowsRequestKind kind,
                                                                std::int64_t window_id) {
  // Windows, history and the upload-support probe need only the session, not a tab.
  return forward(authorize_session_tabless(client, session), &BrowserPort::development_windows, ctx, kind,
                 window_id);
}

BrokerTask<std::vector<browser::HistoryEntry>> Broker::development_history(const CallContext& ctx,
                                                                           Client client,
                                                                           AgentSession session,
                                                                           std::uint16_t max_results) {
  return forward(authorize_session_tabless(client, session), &BrowserPort::history_query, ctx, max_results);
}

BrokerTask<bool> Broker::supports_upload_assign(const CallContext& ctx, Client client, AgentSession session) {
  // The probe's answer comes from the port; only the session is authorized first.
  return forward(authorize_session_tabless(client, session), &BrowserPort::supports_upload_assign, ctx);
}

BrokerTask<browser::SettingsResponse> Broker::settings(const CallContext& ctx, Client client,
                                                       AgentSession session,
                                                       browser::SettingsRequest request) {
  // Settings, history search and deletion, bookmarks, profiles, extensions and developer mode all
  // go through authorize_data_operation. Outside the unrestricted policy they therefore end in
  // TabRefused before any browser request.
  return forward(authorize_data_operation(client, session), &BrowserPort::settings, ctx, std::move(request));
}

BrokerTask<browser::TypedSettingsResponse> Broker::typed_settings(const CallContext& ctx, Client client,
                                                                  AgentSession session,
                                                                  browser::TypedSettingsRequest request) {
  return forward(authorize_data_operation(client, session), &BrowserPort::typed_settings, ctx,
                 std::move(request));
}

BrokerTask<std::vector<browser::HistoryEntry>> Broker::history_search(const CallContext& ctx, Client client,
                                                                      AgentSession session,
                                                                      browser::HistorySearchRequest request) {
  return forward(authorize_data_operation(client, session), &BrowserPort::history_search, ctx,
                 std::move(request));
}

BrokerTask<browser::HistoryRangePreview> Broker::history_preview_delete_range(
    const CallContext& ctx, Client client, AgentSession session,
    browser::HistoryRangePreviewRequest request) {
  return forward(authorize_data_operation(client, session), &BrowserPort::history_preview_delete_range, ctx,
                 std::move(request));
}

BrokerTask<void> Broker::history_delete_url_with_dispatch(const CallContext& ctx, Client client,
                                                          AgentSession session, browser::DeleteByUrl request,
                                                          browser::DispatchCallback dispatch) {
  // The broker never calls the dispatch callback itself; it is handed to the port along with the
  // request.
  return forward(authorize_data_operation(client, session), &BrowserPort::history_delete_url_with_dispatch,
                 ctx, std::move(request), std::move(dispatch));
}

BrokerTask<void> Broker::history_delete_range_with_dispatch(const CallContext& ctx, Client client,
                                                            AgentSession session, browser::PreviewToken token,
                                                            browser::DispatchCallback dispatch) {
  return forward(authorize_data_operation(client, session), &BrowserPort::history_delete_range_with_dispatch,
                 ctx, token, std::move(dispatch));
}

BrokerTask<browser::BookmarksOutcome> Broker::bookmarks_with_dispatch(const CallContext& ctx, Client client,
                                                                      AgentSession session,
                                                                      browser::BookmarksRequest request,
                                                                      browser::DispatchCallback dispatch) {
  return forward(authorize_data_operation(client, session), &BrowserPort::bookmarks_with_dispatch, ctx,
                 std::move(request), std::move(dispatch));
}

BrokerTask<browser::FamilyResponse> Broker::browser_family_with_dispatch(
    const CallContext& ctx, Client client, AgentSession session, std::uint8_t family_id, bool mutating,
    std::uint8_t operation, nlohmann::json arguments, browser::DispatchCallback dispatch) {
  // The same two checks as authorize_data_operation run inline here, followed by a payload check
  // before the request.
  auto allowed = co_await authorize_session_tabless(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  // The settings families are open to the unrestricted policy only.
  if (policy_ != AuthorizationPolicy::UnrestrictedDevelopment)
    co_return std::unexpected(BrokerError::TabRefused);
  // A payload the wire cannot carry never reaches the browser client.
  if (!browser::families::encode_request(family_id, mutating, operation, arguments)) {
    // The encoded result is only tested and then dropped, so the port still receives the unencoded
    // arguments; a payload that fails to encode maps to BrokerError::Operation.
    co_return std::unexpected(BrokerError::Operation);
  }
  auto result = co_await port_->browser_family_with_dispatch(ctx, family_id, mutating, operation,
                                                             std::move(arguments), std::move(dispatch));
  co_return lift(std::move(result));
}

BrokerTask<std::vector<browser::ProfileRecord>> Broker::profiles_list(const CallContext& ctx, Client client,
                                                                      AgentSession session) {
  return forward(authorize_data_operation(client, session), &BrowserPort::profiles_list, ctx);
}

BrokerTask<browser::ExtensionsSuccess> Broker::extensions_list(const CallContext& ctx, Client client,
                                                               AgentSession session) {
  return forward(authorize_data_operation(client, session), &BrowserPort::extensions_list, ctx);
}

// Reading developer mode counts as a data operation too, so it is refused outside the unrestricted
// policy.
BrokerTask<bool> Broker::developer_mode_get(const CallContext& ctx, Client client, AgentSession session) {
  return forward(authorize_data_operation(client, session), &BrowserPort::developer_mode_get, ctx);
}

BrokerTask<bool> Broker::developer_mode_set(const CallContext& ctx, Client client, AgentSession session,
                                            bool enabled) {
  return forward(authorize_data_operation(client, session), &BrowserPort::developer_mode_set, ctx, enabled);
}

BrokerTask<void> Broker::extension_state_mutation(const CallContext& ctx, Client client, AgentSession session,
                                                  browser::ExtensionStateRequest request) {
  return forward(authorize_data_operation(client, session), &BrowserPort::extension_state_mutation, ctx,
                 std::move(request));
}

BrokerTask<browser::InstallResult> Broker::install_packed(const CallContext& ctx, Client client,
                                                          AgentSession session,
                                                          browser::InstallPackedRequest request) {
  // Installing a packed extension or loading an unpacked one needs the same data-operation
  // authorization as the reads above.
  return forward(authorize_data_operation(client, session), &BrowserPort::install_packed, ctx,
                 std::move(request));
}

BrokerTask<browser::InstallResult> Broker::load_unpacked(const CallContext& ctx, Client client,
                                                         AgentSession session,
                                                         browser::LoadUnpackedRequest request) {
  return forward(authorize_data_operation(client, session), &BrowserPort::load_unpacked, ctx,
                 std::move(request));
}

// Aborting a raw CDP scope is passed straight to the port, with no authorization and no state
// lock.
asio::awaitable<void> Broker::abort_raw_cdp_scope(const CallContext& ctx) {
  co_await port_->abort_raw_cdp_scope(ctx);
}

// The limit is the port's, an empty optional included; the broker adds none of its own.
std::optional<std::size_t> Broker::open_request_limit() const { return port_->open_request_limit(); }

}  // namespace tovrin_mcp::broker
