/*
 * Hands out ToolContext's session lock and publication gate in two ways: a wait that gives up once
 * the call's cancellation fires, and a wait that cannot be cancelled. Both try the mutex
 * synchronously first, so a free lock costs no suspension.
 */
#include "boundary/tool_context.hpp"

#include "browser/submitter.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>

namespace tovrin_mcp::boundary {
namespace {

using async::AsyncMutex;

// A free lock is returned at once; otherwise an empty cancellation slot is bound to the wait. This
// detaches it from the awaiting coroutine's cancellation, so it ends only when the lock is
// granted.
asio::awaitable<AsyncMutex::Guard> lock_uncancellable(AsyncMutex& mutex) {
  if (auto guard = mutex.try_lock()) co_return std::move(*guard);
  co_return co_await mutex.async_lock(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace

asio::awaitable<LockResult<AsyncMutex::Guard>> lock_unless_cancelled(AsyncMutex& mutex,
                                                                     const browser::CallContext& ctx) {
  const auto cancellation = ctx.cancellation;
  // An already cancelled call returns before touching the mutex, so it never joins the queue.
  if (cancellation && cancellation->is_cancelled()) {
    co_return std::unexpected(broker::from_browser(browser::cancelled_before_browser_request(cancellation)));
  }
  if (auto guard = mutex.try_lock()) co_return std::move(*guard);
  if (!cancellation) {
    // With no cancellation attached, the plain queued wait is used, and any error code it ends
    // with is reported as Cancelled.
    auto [ec, guard] = co_await mutex.async_lock(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(broker::BrokerError::Cancelled);
    co_return std::move(guard);
  }
  auto locking = browser::lock_unless_cancelled(mutex, cancellation);
  auto guard = co_await std::move(locking);
  // An empty guard means the cancellation won the race. It is reported exactly like the up-front
  // check, as ending before a browser request.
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
  // A free lock is taken here, without a coroutine of its own.
  if (auto guard = session_lock_.try_lock()) co_return SessionGuard(std::move(*guard), compatibility_);
  auto guard = co_await lock_uncancellable(session_lock_);
  co_return SessionGuard(std::move(guard), compatibility_);
}

asio::awaitable<LockResult<AsyncMutex::Guard>> ToolContext::publication_gate(
    const browser::CallContext& ctx) {
  return lock_unless_cancelled(publication_gate_, ctx);
}

}  // namespace tovrin_mcp::boundary
