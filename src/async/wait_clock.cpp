/*
 * Provides the real WaitClock: the steady clock for the time, and a steady_timer on the caller's
 * executor for sleep. The wait's error, including operation_aborted from cancellation, lands in a
 * discarded code, so the sleep returns without throwing.
 */
#include "async/wait_clock.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tovrin_mcp::async {

namespace {

class SteadyWaitClock final : public WaitClock {
 public:
  [[nodiscard]] Clock::time_point now() const override { return Clock::now(); }

  [[nodiscard]] asio::awaitable<void> sleep(Clock::duration duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
};

}  // namespace

const std::shared_ptr<WaitClock>& WaitClock::steady() {
  // Built once, on the first call; every caller then shares the same object.
  static const std::shared_ptr<WaitClock> clock = std::make_shared<SteadyWaitClock>();
  return clock;
}

}  // namespace tovrin_mcp::async
