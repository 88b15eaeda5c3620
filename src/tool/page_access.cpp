/*
 * Helpers shared by the page tools. look_up_page and page_epoch each take the session lock with
 * the call's context and read the registry within that single hold. commit_snapshot expects its
 * caller to already hold the lock. It publishes a snapshot only if tab, generation and epoch are
 * all unchanged. record_reported_generation does a compare-then-store of the generation.
 * pause_unless_cancelled races a timer against the call's cancellation.
 */
#include "tool/page_access.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tovrin_mcp::tool {

using broker::BrokerError;

asio::awaitable<std::expected<PageView, BrokerError>> look_up_page(boundary::ToolContext& tools,
                                                                   const browser::CallContext& ctx,
                                                                   boundary::PageId page, bool with_epoch) {
  auto session = co_await tools.compatibility(ctx);
  if (!session) co_return std::unexpected(session.error());
  const auto& registry = (*session)->registry();
  const auto tab = registry.resolve(page);
  const auto generation = registry.generation(page);
  // Tab and generation come from the same lock hold, so the view never pairs a tab with a
  // generation read at another moment.
  if (!tab || !generation) co_return std::unexpected(BrokerError::UnknownPage);
  // The epoch stays 0 unless it is asked for.
  PageView view{*tab, *generation, 0};
  if (with_epoch) {
    const auto epoch = registry.epoch(page);
    if (!epoch) co_return std::unexpected(BrokerError::UnknownPage);
    view.epoch = *epoch;
  }
  co_return view;
}

asio::awaitable<std::expected<std::uint64_t, BrokerError>> page_epoch(boundary::ToolContext& tools,
                                                                      const browser::CallContext& ctx,
                                                                      boundary::PageId page) {
  auto session = co_await tools.compatibility(ctx);
  if (!session) co_return std::unexpected(session.error());
  const auto epoch = (*session)->registry().epoch(page);
  if (!epoch) co_return std::unexpected(BrokerError::UnknownPage);
  co_return *epoch;
}

bool commit_snapshot(boundary::CompatibilitySession& session, boundary::PageId page, const PageView& sent,
                     const browser::AxSnapshotSuccess& snapshot) {
  auto& registry = session.registry();
  // The registry lookups are compared with the sent values, so a page that has since been removed
  // fails the check as well.
  const bool current = registry.resolve(page) == sent.tab && registry.generation(page) == sent.generation &&
                       registry.epoch(page) == sent.epoch;
  if (!current) {
    const auto& latest = registry.latest_snapshot();
    // Only a latest-snapshot record for this page and this tab is cleared. A record for any other
    // page stays.
    if (latest && latest->page == page && latest->tab == sent.tab) registry.clear_latest_snapshot();
    return false;
  }
  registry.update_generation(page, snapshot.generation);
  registry.set_latest_snapshot(boundary::LatestSnapshot{page, sent.tab, snapshot.generation,
                                                        snapshot.snapshot_id, snapshot.reference_count});
  return true;
}

asio::awaitable<void> record_reported_generation(boundary::ToolContext& tools, boundary::PageId page,
                                                 domain::TabRef tab, std::uint32_t sent,
                                                 std::uint32_t reported) {
  auto session = co_await tools.compatibility();
  auto& registry = session->registry();
  // For example, the page was sent at generation 5 and a navigation meanwhile stored 7. The
  // browser's report of 6 is then dropped.
  if (registry.resolve(page) == tab && registry.generation(page) == sent) {
    registry.update_generation(page, reported);
  }
}

asio::awaitable<bool> pause_unless_cancelled(const browser::CallContext& ctx,
                                             std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  if (!ctx.cancellation) {
    // as_tuple turns a timer error into a value rather than an exception. Without a cancellation
    // source the pause always completes with true.
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return true;
  }
  // A call that is already cancelled returns at once without starting the race.
  if (ctx.cancellation->is_cancelled()) co_return false;
  using namespace asio::experimental::awaitable_operators;
  auto slept = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto cancelled = ctx.cancellation->cancelled(asio::experimental::as_tuple(asio::use_awaitable));
  // The || operator waits for whichever finishes first and cancels the other. Index 0 is the
  // timer, so true means the full pause elapsed.
  const auto first = co_await (std::move(slept) || std::move(cancelled));
  co_return first.index() == 0;
}

}  // namespace tovrin_mcp::tool
