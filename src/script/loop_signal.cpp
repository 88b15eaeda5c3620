/*
 * Wakes the coroutines waiting on a single-threaded loop. Each waiter registers its own timer;
 * notify marks it woken and cancels the timer, so the wait ends early.
 */
#include "script/loop_signal.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace tovrin_mcp::script {

void LoopSignal::notify() {
  for (Waiter* waiter : waiters_) {
    waiter->woken = true;
    // Cancelling completes the wait with an abort error that is ignored; woken, set first, tells
    // wait_until a notify ended it.
    waiter->timer->cancel();
  }
}

asio::awaitable<bool> LoopSignal::wait_until(Deadline deadline) {
  asio::steady_timer timer(executor_, deadline);
  Waiter waiter{&timer, false};
  const Registration registration(waiters_, &waiter);
  [[maybe_unused]] auto [error] =
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return waiter.woken;
}

asio::awaitable<void> LoopSignal::wait() {
  co_await wait_until(Deadline::max());
}

}  // namespace tovrin_mcp::script
