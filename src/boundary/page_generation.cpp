/*
 * Keeps the session registry's per-page document generation in step with the browser.
 * page_generation answers from the registry when it can and otherwise calls
 * recover_page_generation, which asks the broker for the tab list through refresh_page_generation
 * and marks the generation unknown when that fails. canonical_evaluate runs on that target and
 * refreshes once when the browser reports a changed document. Each registry step takes the session
 * anew through tools.compatibility and lets it go before the next broker call, which is why
 * refresh checks that the page still resolves to the tab before storing.
 */
#include "boundary/page_generation.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tovrin_mcp::boundary {

using broker::BrokerError;
using broker::BrokerTask;

BrokerError fold_authorization_denied(BrokerError error) {
  return error == BrokerError::AuthorizationDenied ? BrokerError::UnknownPage : error;
}

BrokerTask<bool> refresh_page_generation(broker::Broker& broker, ToolContext& tools,
                                         const browser::CallContext& ctx, PageId page, domain::TabRef tab) {
  auto listed =
      co_await broker.query_agent_tabs(ctx, tools.client_id(), tools.session(), browser::kTabScopeAll);
  if (!listed) co_return std::unexpected(listed.error());
  // Only the first record for the tab is used; its generation is what gets stored.
  const auto record = std::find_if(listed->begin(), listed->end(),
                                   [&tab](const browser::TabRecord& r) { return r.tab == tab; });
  if (record == listed->end()) co_return false;

  auto session = co_await tools.compatibility();
  // The session was not held during the query, so the page may have been removed or rebound
  // meanwhile; storing then would attach another tab's generation to it.
  if (session->registry().resolve(page) != tab) co_return false;
  session->registry().update_generation(page, record->generation);
  co_return true;
}

asio::awaitable<void> mark_page_generation_unknown(ToolContext& tools, PageId page) {
  auto session = co_await tools.compatibility();
  session->registry().mark_generation_unknown(page);
}

BrokerTask<std::uint32_t> recover_page_generation(broker::Broker& broker, ToolContext& tools,
                                                  const browser::CallContext& ctx, PageId page,
                                                  domain::TabRef tab) {
  auto refreshed = co_await refresh_page_generation(broker, tools, ctx, page, tab);
  if (!refreshed) {
    co_await mark_page_generation_unknown(tools, page);
    co_return std::unexpected(fold_authorization_denied(refreshed.error()));
  }
  if (!*refreshed) {
    co_await mark_page_generation_unknown(tools, page);
    co_return std::unexpected(BrokerError::UnknownPage);
  }
  auto session = co_await tools.compatibility();
  // Read back from the registry rather than taken from the record, since another task may have
  // changed or forgotten it after the refresh; a forgotten one reads as UnknownPage.
  const auto generation = session->registry().generation(page);
  if (!generation) co_return std::unexpected(BrokerError::UnknownPage);
  co_return *generation;
}

BrokerTask<PageTarget> page_generation(broker::Broker& broker, ToolContext& tools,
                                       const browser::CallContext& ctx, PageId page) {
  domain::TabRef tab;
  {
    // The block ends the session before recovery makes its broker call; a known generation returns
    // without asking the browser.
    auto session = co_await tools.compatibility(ctx);
    if (!session) co_return std::unexpected(session.error());
    const auto resolved = (*session)->registry().resolve(page);
    if (!resolved) co_return std::unexpected(BrokerError::UnknownPage);
    tab = *resolved;
    if (const auto generation = (*session)->registry().generation(page)) {
      co_return PageTarget{tab, *generation};
    }
  }
  auto recovered = co_await recover_page_generation(broker, tools, ctx, page, tab);
  if (!recovered) co_return std::unexpected(recovered.error());
  co_return PageTarget{tab, *recovered};
}

BrokerTask<browser::EvaluateSuccess> canonical_evaluate(broker::Broker& broker, ToolContext& tools,
                                                        const browser::CallContext& ctx, PageId page,
                                                        std::string code, std::uint32_t timeout_ms) {
  auto targeting = page_generation(broker, tools, ctx, page);
  auto target = co_await std::move(targeting);
  if (!target) co_return std::unexpected(target.error());
  const domain::TabRef tab = target->tab;
  // Optional because the re-read after a refresh may find the generation forgotten.
  std::optional<std::uint32_t> generation = target->generation;

  auto result = co_await broker.evaluate_agent_page(ctx, tools.client_id(), tools.session(), tab, *generation,
                                                    code, timeout_ms);
  if (!result) {
    const BrokerError first = result.error();
    if (first == BrokerError::TransportOutcomeUnknown) {
      // The script may or may not have run; nothing known of the page holds.
      co_await mark_page_generation_unknown(tools, page);
      co_return std::unexpected(first);
    }
    // Any other failure is returned folded and leaves the stored generation as it was.
    if (first != BrokerError::DocumentChanged) co_return std::unexpected(fold_authorization_denied(first));

    auto refreshed = co_await refresh_page_generation(broker, tools, ctx, page, tab);
    // Here a failed refresh passes the broker's error through as is, and a tab no longer listed or
    // rebound reports DocumentChanged; neither path marks the generation unknown.
    if (!refreshed) co_return std::unexpected(refreshed.error());
    if (!*refreshed) co_return std::unexpected(BrokerError::DocumentChanged);
    {
      auto session = co_await tools.compatibility(ctx);
      if (!session) co_return std::unexpected(session.error());
      generation = (*session)->registry().generation(page);
    }
    if (!generation) co_return std::unexpected(BrokerError::UnknownPage);
    // The retry uses the refreshed generation; code is moved since no further attempt follows.
    result = co_await broker.evaluate_agent_page(ctx, tools.client_id(), tools.session(), tab, *generation,
                                                 std::move(code), timeout_ms);
    if (!result) {
      // A retry cut off in transport leaves the page as unknown as the first
      // attempt would have.
      if (result.error() == BrokerError::TransportOutcomeUnknown)
        co_await mark_page_generation_unknown(tools, page);
      co_return std::unexpected(fold_authorization_denied(result.error()));
    }
  }

  auto session = co_await tools.compatibility();
  // The generation the browser reports for the run is stored; update_generation moves the epoch on
  // only when it differs from the stored one.
  session->registry().update_generation(page, result->generation);
  co_return std::move(*result);
}

BrokerTask<browser::CdpSuccess> raw_cdp(broker::Broker& broker, ToolContext& tools,
                                        const browser::CallContext& ctx, browser::CdpRequest request) {
  co_return co_await broker.raw_cdp(ctx, tools.client_id(), tools.session(), std::move(request));
}

BrokerTask<browser::FamilyResponse> browser_family_with_dispatch(broker::Broker& broker, ToolContext& tools,
                                                                 const browser::CallContext& ctx,
                                                                 std::uint8_t family_id, bool mutating,
                                                                 std::uint8_t operation, nlohmann::json payload,
                                                                 browser::DispatchCallback dispatch) {
  co_return co_await broker.browser_family_with_dispatch(ctx, tools.client_id(), tools.session(), family_id,
                                                         mutating, operation, std::move(payload),
                                                         std::move(dispatch));
}

}  // namespace tovrin_mcp::boundary
