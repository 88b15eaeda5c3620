#include "broker/broker.hpp"

#include "browser/wire/families.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/use_awaitable.hpp>

#include <stdexcept>
#include <variant>

namespace tovrin_mcp::broker {

using browser::CallContext;
using detail::lift;
using domain::TabRef;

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
  co_return co_await mutex_.async_lock(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

asio::awaitable<AgentSession> Broker::create_agent_session(Client client) {
  const AgentSession session{client, domain::AgentId::create(), domain::SessionId::create(),
                             domain::GroupId::create()};
  auto guard = co_await lock_state();
  state_.sessions.insert_or_assign(session.session_id, session);
  co_return session;
}

asio::awaitable<DevelopmentContext> Broker::create_unrestricted_development_context() {
  if (policy_ != AuthorizationPolicy::UnrestrictedDevelopment) {
    throw std::logic_error("the development context needs an unrestricted broker");
  }
  const auto client = domain::EnrolledClientId::create();
  auto session = co_await create_agent_session(client);
  co_return DevelopmentContext{client, session};
}

BrokerTask<void> Broker::ensure_tab(Client client, AgentSession session, TabRef tab) {
  // A free lock is taken here, without a coroutine of its own.
  auto guard = mutex_.try_lock();
  if (!guard) guard = co_await lock_state();
  if (policy_ == AuthorizationPolicy::UnrestrictedDevelopment) {
    co_return ensure_registered_agent_session(state_, session);
  }
  co_return ensure_agent_tab_ownership(state_, client, session, tab);
}

BrokerTask<void> Broker::authorize_session_tabless(Client client, AgentSession session) {
  auto guard = mutex_.try_lock();  // as in ensure_tab
  if (!guard) guard = co_await lock_state();
  if (policy_ == AuthorizationPolicy::UnrestrictedDevelopment) {
    co_return ensure_registered_agent_session(state_, session);
  }
  co_return ensure_agent_session(state_, client, session);
}

// ---- Operations on one tab -------------------------------------------------

BrokerTask<browser::ActOutcome> Broker::act_agent_page(const CallContext& ctx, Client client,
                                                       AgentSession session, TabRef tab,
                                                       std::uint32_t generation,
                                                       browser::SnapshotId snapshot_id,
                                                       browser::Act request) {
  auto allowed = co_await ensure_tab(client, session, tab);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->act(ctx, tab, generation, snapshot_id, std::move(request));
  co_return lift(std::move(result));
}

BrokerTask<browser::WaitOutcome> Broker::wait_agent_page(
    const CallContext& ctx, Client client, AgentSession session, TabRef tab, std::uint32_t generation,
    browser::WaitCondition condition, std::uint32_t timeout_ms, std::uint32_t duration_ms, std::string text) {
  auto allowed = co_await ensure_tab(client, session, tab);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->wait_for_condition(ctx, tab, generation, condition, timeout_ms, duration_ms,
                                                   std::move(text));
  co_return lift(std::move(result));
}

BrokerTask<browser::ContentReadSuccess> Broker::read_agent_content(const CallContext& ctx, Client client,
                                                                   AgentSession session, TabRef tab,
                                                                   std::uint32_t generation,
                                                                   std::uint8_t kind, std::uint8_t options,
                                                                   std::string selector) {
  auto allowed = co_await ensure_tab(client, session, tab);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->read_content(ctx, tab, generation, kind, options, std::move(selector));
  co_return lift(std::move(result));
}

BrokerTask<browser::EvaluateSuccess> Broker::evaluate_agent_page(const CallContext& ctx, Client client,
                                                                 AgentSession session, TabRef tab,
                                                                 std::uint32_t generation, std::string script,
                                                                 std::uint32_t timeout_ms) {
  auto allowed = co_await ensure_tab(client, session, tab);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->evaluate(ctx, tab, generation, std::move(script), timeout_ms);
  co_return lift(std::move(result));
}

BrokerTask<browser::AxSnapshotSuccess> Broker::snapshot_agent_page(const CallContext& ctx, Client client,
                                                                   AgentSession session, TabRef tab,
                                                                   std::uint32_t generation,
                                                                   std::uint8_t mode, std::uint8_t depth) {
  auto allowed = co_await ensure_tab(client, session, tab);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->snapshot_ax(ctx, tab, generation, mode, depth);
  co_return lift(std::move(result));
}

BrokerTask<browser::NavigationSuccess> Broker::commit_agent_navigation(const CallContext& ctx, Client client,
                                                                       AgentSession session, TabRef tab,
                                                                       std::uint32_t generation,
                                                                       std::uint8_t kind, std::uint8_t level,
                                                                       std::string url) {
  auto allowed = co_await ensure_tab(client, session, tab);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->commit_navigation(ctx, tab, generation, kind, level, std::move(url));
  co_return lift(std::move(result));
}

BrokerTask<browser::DevelopmentScreenshotSuccess> Broker::development_screenshot_agent_page(
    const CallContext& ctx, Client client, AgentSession session,
    browser::DevelopmentScreenshotRequest request) {
  auto allowed = co_await ensure_tab(client, session, request.tab);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->development_screenshot(ctx, std::move(request));
  co_return lift(std::move(result));
}

BrokerTask<browser::PdfCapture> Broker::pdf_agent_page(const CallContext& ctx, Client client,
                                                       AgentSession session, TabRef tab,
                                                       std::uint32_t generation, bool landscape,
                                                       bool print_background, bool prefer_css_page_size) {
  auto allowed = co_await ensure_tab(client, session, tab);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result =
      co_await port_->pdf_capture(ctx, tab, generation, landscape, print_background, prefer_css_page_size);
  co_return lift(std::move(result));
}

BrokerTask<browser::DownloadCapture> Broker::download_agent_file(const CallContext& ctx, Client client,
                                                                 AgentSession session, TabRef tab,
                                                                 std::uint32_t generation,
                                                                 browser::SnapshotId snapshot_id,
                                                                 std::uint32_t reference) {
  auto allowed = co_await ensure_tab(client, session, tab);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->download_capture(ctx, tab, generation, snapshot_id, reference);
  co_return lift(std::move(result));
}

BrokerTask<void> Broker::close_agent_tab(const CallContext& ctx, Client client, AgentSession session,
                                         TabRef tab) {
  auto allowed = co_await ensure_tab(client, session, tab);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto closed = co_await port_->close_tab(ctx, tab);
  if (!closed) co_return std::unexpected(from_browser(closed.error()));
  auto guard = co_await lock_state();
  state_.leases.erase(tab);
  co_return BrokerResult<void>{};
}

BrokerTask<browser::CdpSuccess> Broker::raw_cdp(const CallContext& ctx, Client client, AgentSession session,
                                                browser::CdpRequest request) {
  if (const auto* page = std::get_if<browser::cdp_target::Page>(&request.target)) {
    auto allowed = co_await ensure_tab(client, session, page->tab);
    if (!allowed) co_return std::unexpected(allowed.error());
  } else {
    auto allowed = co_await authorize_session_tabless(client, session);
    if (!allowed) co_return std::unexpected(allowed.error());
  }
  auto result = co_await port_->raw_cdp(ctx, std::move(request));
  co_return lift(std::move(result));
}

// ---- Operations that name no tab -------------------------------------------

BrokerTask<std::vector<browser::TabRecord>> Broker::query_agent_tabs(const CallContext& ctx, Client client,
                                                                     AgentSession session,
                                                                     std::uint8_t scope) {
  auto allowed = co_await authorize_session_tabless(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto listed = co_await port_->query_tabs(ctx, scope);
  if (!listed) co_return std::unexpected(from_browser(listed.error()));
  if (policy_ == AuthorizationPolicy::UnrestrictedDevelopment) co_return std::move(*listed);

  auto guard = co_await lock_state();
  std::vector<browser::TabRecord> kept;
  for (auto& record : *listed) {
    const auto lease = state_.leases.find(record.tab);
    if (lease != state_.leases.end() && lease->second.kind == kLeaseAgentOwned &&
        lease->second.owner == session) {
      kept.push_back(std::move(record));
    }
  }
  co_return kept;
}

BrokerTask<browser::TabCreateSuccess> Broker::create_agent_tab_with_options(
    const CallContext& ctx, Client client, AgentSession session, std::string url, std::uint8_t background) {
  auto allowed = co_await authorize_session_tabless(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto created = co_await port_->create_tab_with_options(ctx, std::move(url), background);
  if (!created) co_return std::unexpected(from_browser(created.error()));
  auto guard = co_await lock_state();
  state_.leases.insert_or_assign(created->tab, TabLease{kLeaseAgentOwned, session});
  co_return std::move(*created);
}

BrokerTask<browser::TabGroupsSuccess> Broker::development_tab_groups(const CallContext& ctx, Client client,
                                                                     AgentSession session,
                                                                     browser::TabGroupRequest request) {
  {
    auto guard = co_await lock_state();
    if (policy_ == AuthorizationPolicy::UnrestrictedDevelopment) {
      auto allowed = ensure_registered_agent_session(state_, session);
      if (!allowed) co_return std::unexpected(allowed.error());
    } else {
      auto allowed = ensure_agent_session(state_, client, session);
      if (!allowed) co_return std::unexpected(allowed.error());
      for (const auto& tab : request.pages) {
        auto owned = ensure_agent_tab_ownership(state_, client, session, tab);
        if (!owned) co_return std::unexpected(owned.error());
      }
    }
  }
  auto result = co_await port_->development_tab_groups(ctx, std::move(request));
  co_return lift(std::move(result));
}

BrokerTask<browser::WindowsSuccess> Broker::development_windows(const CallContext& ctx, Client client,
                                                                AgentSession session,
                                                                browser::WindowsRequestKind kind,
                                                                std::int64_t window_id) {
  auto allowed = co_await authorize_session_tabless(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->development_windows(ctx, kind, window_id);
  co_return lift(std::move(result));
}

BrokerTask<std::vector<browser::HistoryEntry>> Broker::development_history(const CallContext& ctx,
                                                                           Client client,
                                                                           AgentSession session,
                                                                           std::uint16_t max_results) {
  auto allowed = co_await authorize_session_tabless(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->history_query(ctx, max_results);
  co_return lift(std::move(result));
}

BrokerTask<bool> Broker::supports_upload_assign(const CallContext& ctx, Client client, AgentSession session) {
  auto allowed = co_await authorize_session_tabless(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->supports_upload_assign(ctx);
  co_return lift(std::move(result));
}

BrokerTask<void> Broker::authorize_data_operation(Client client, AgentSession session) {
  auto allowed = co_await authorize_session_tabless(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  if (policy_ != AuthorizationPolicy::UnrestrictedDevelopment) co_return std::unexpected(BrokerError::TabRefused);
  co_return BrokerResult<void>{};
}

BrokerTask<browser::SettingsResponse> Broker::settings(const CallContext& ctx, Client client,
                                                       AgentSession session,
                                                       browser::SettingsRequest request) {
  auto allowed = co_await authorize_data_operation(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->settings(ctx, std::move(request));
  co_return lift(std::move(result));
}

BrokerTask<browser::TypedSettingsResponse> Broker::typed_settings(const CallContext& ctx, Client client,
                                                                  AgentSession session,
                                                                  browser::TypedSettingsRequest request) {
  auto allowed = co_await authorize_data_operation(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->typed_settings(ctx, std::move(request));
  co_return lift(std::move(result));
}

BrokerTask<std::vector<browser::HistoryEntry>> Broker::history_search(const CallContext& ctx, Client client,
                                                                      AgentSession session,
                                                                      browser::HistorySearchRequest request) {
  auto allowed = co_await authorize_data_operation(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->history_search(ctx, std::move(request));
  co_return lift(std::move(result));
}

BrokerTask<browser::HistoryRangePreview> Broker::history_preview_delete_range(
    const CallContext& ctx, Client client, AgentSession session,
    browser::HistoryRangePreviewRequest request) {
  auto allowed = co_await authorize_data_operation(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->history_preview_delete_range(ctx, std::move(request));
  co_return lift(std::move(result));
}

BrokerTask<void> Broker::history_delete_url_with_dispatch(const CallContext& ctx, Client client,
                                                          AgentSession session, browser::DeleteByUrl request,
                                                          browser::DispatchCallback dispatch) {
  auto allowed = co_await authorize_data_operation(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result =
      co_await port_->history_delete_url_with_dispatch(ctx, std::move(request), std::move(dispatch));
  co_return lift(std::move(result));
}

BrokerTask<void> Broker::history_delete_range_with_dispatch(const CallContext& ctx, Client client,
                                                            AgentSession session, browser::PreviewToken token,
                                                            browser::DispatchCallback dispatch) {
  auto allowed = co_await authorize_data_operation(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->history_delete_range_with_dispatch(ctx, token, std::move(dispatch));
  co_return lift(std::move(result));
}

BrokerTask<browser::BookmarksOutcome> Broker::bookmarks_with_dispatch(const CallContext& ctx, Client client,
                                                                      AgentSession session,
                                                                      browser::BookmarksRequest request,
                                                                      browser::DispatchCallback dispatch) {
  auto allowed = co_await authorize_data_operation(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->bookmarks_with_dispatch(ctx, std::move(request), std::move(dispatch));
  co_return lift(std::move(result));
}

BrokerTask<browser::FamilyResponse> Broker::browser_family_with_dispatch(
    const CallContext& ctx, Client client, AgentSession session, std::uint8_t family_id, bool mutating,
    std::uint8_t operation, nlohmann::json arguments, browser::DispatchCallback dispatch) {
  auto allowed = co_await authorize_session_tabless(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  // The settings families are open to the unrestricted policy only.
  if (policy_ != AuthorizationPolicy::UnrestrictedDevelopment) co_return std::unexpected(BrokerError::TabRefused);
  // A payload the wire cannot carry never reaches the browser client.
  if (!browser::families::encode_request(family_id, mutating, operation, arguments)) {
    co_return std::unexpected(BrokerError::Operation);
  }
  auto result = co_await port_->browser_family_with_dispatch(ctx, family_id, mutating, operation,
                                                             std::move(arguments), std::move(dispatch));
  co_return lift(std::move(result));
}

BrokerTask<std::vector<browser::ProfileRecord>> Broker::profiles_list(const CallContext& ctx, Client client,
                                                                      AgentSession session) {
  auto allowed = co_await authorize_data_operation(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->profiles_list(ctx);
  co_return lift(std::move(result));
}

BrokerTask<browser::ExtensionsSuccess> Broker::extensions_list(const CallContext& ctx, Client client,
                                                               AgentSession session) {
  auto allowed = co_await authorize_data_operation(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->extensions_list(ctx);
  co_return lift(std::move(result));
}

BrokerTask<bool> Broker::developer_mode_get(const CallContext& ctx, Client client, AgentSession session) {
  auto allowed = co_await authorize_data_operation(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->developer_mode_get(ctx);
  co_return lift(std::move(result));
}

BrokerTask<bool> Broker::developer_mode_set(const CallContext& ctx, Client client, AgentSession session,
                                            bool enabled) {
  auto allowed = co_await authorize_data_operation(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->developer_mode_set(ctx, enabled);
  co_return lift(std::move(result));
}

BrokerTask<void> Broker::extension_state_mutation(const CallContext& ctx, Client client, AgentSession session,
                                                  browser::ExtensionStateRequest request) {
  auto allowed = co_await authorize_data_operation(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->extension_state_mutation(ctx, std::move(request));
  co_return lift(std::move(result));
}

BrokerTask<browser::InstallResult> Broker::install_packed(const CallContext& ctx, Client client,
                                                          AgentSession session,
                                                          browser::InstallPackedRequest request) {
  auto allowed = co_await authorize_data_operation(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->install_packed(ctx, std::move(request));
  co_return lift(std::move(result));
}

BrokerTask<browser::InstallResult> Broker::load_unpacked(const CallContext& ctx, Client client,
                                                         AgentSession session,
                                                         browser::LoadUnpackedRequest request) {
  auto allowed = co_await authorize_data_operation(client, session);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto result = co_await port_->load_unpacked(ctx, std::move(request));
  co_return lift(std::move(result));
}

asio::awaitable<void> Broker::abort_raw_cdp_scope(const CallContext& ctx) {
  co_await port_->abort_raw_cdp_scope(ctx);
}

}  // namespace tovrin_mcp::broker
