#include "boundary/tool_context.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <variant>

namespace tovrin_mcp::boundary {
namespace {

using domain::AsyncMutex;

// The lock against the cancellation. Runs on a strand of its own: the two
// branches of `||` must not complete on two threads at once. A lock that is
// handed over after the cancellation won is released with the losing branch.
asio::awaitable<std::optional<AsyncMutex::Guard>> race_lock(AsyncMutex& mutex,
                                                            std::shared_ptr<browser::BrowserCancellation> c) {
  using namespace asio::experimental::awaitable_operators;
  auto winner = co_await (mutex.async_lock(asio::use_awaitable) || c->cancelled(asio::use_awaitable));
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return std::nullopt;
}

asio::awaitable<AsyncMutex::Guard> lock_uncancellable(AsyncMutex& mutex) {
  co_return co_await mutex.async_lock(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace

asio::awaitable<LockResult<AsyncMutex::Guard>> lock_unless_cancelled(AsyncMutex& mutex,
                                                                     const browser::CallContext& ctx) {
  const auto cancellation = ctx.cancellation;
  if (cancellation && cancellation->is_cancelled()) {
    co_return std::unexpected(broker::from_browser(browser::cancelled_before_browser_request(cancellation)));
  }
  if (auto guard = mutex.try_lock()) co_return std::move(*guard);
  if (!cancellation) {
    auto [ec, guard] = co_await mutex.async_lock(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(broker::BrokerError::Cancelled);
    co_return std::move(guard);
  }
  const auto executor = co_await asio::this_coro::executor;
  auto guard = co_await asio::co_spawn(asio::make_strand(executor), race_lock(mutex, cancellation),
                                       asio::use_awaitable);
  if (!guard) {
    co_return std::unexpected(broker::from_browser(browser::cancelled_before_browser_request(cancellation)));
  }
  co_return std::move(*guard);
}

ToolContext::ToolContext(domain::EnrolledClientId client_id, broker::AgentSession session)
    : client_id_(client_id), session_(session) {}

asio::awaitable<LockResult<SessionGuard>> ToolContext::compatibility(const browser::CallContext& ctx) {
  auto guard = co_await lock_unless_cancelled(session_lock_, ctx);
  if (!guard) co_return std::unexpected(guard.error());
  co_return SessionGuard(std::move(*guard), compatibility_);
}

asio::awaitable<SessionGuard> ToolContext::compatibility() {
  auto guard = co_await lock_uncancellable(session_lock_);
  co_return SessionGuard(std::move(guard), compatibility_);
}

asio::awaitable<LockResult<AsyncMutex::Guard>> ToolContext::publication_gate(
    const browser::CallContext& ctx) {
  co_return co_await lock_unless_cancelled(publication_gate_, ctx);
}

}  // namespace tovrin_mcp::boundary
