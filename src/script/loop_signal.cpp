#include "script/loop_signal.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace tovrin_mcp::script {

void LoopSignal::notify() {
  for (Waiter* waiter : waiters_) waiter->timer->cancel();
}

asio::awaitable<void> LoopSignal::wait() {
  // A timer that never expires on its own: only notify() ends the wait.
  asio::steady_timer timer(executor_, Deadline::max());
  Waiter waiter{&timer};
  const Registration registration(waiters_, &waiter);
  [[maybe_unused]] auto [error] =
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace tovrin_mcp::script
