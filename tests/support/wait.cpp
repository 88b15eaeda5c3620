/*
 * Blocking waits for tests: start_on hands a coroutine to an io_context that other threads run and
 * returns a future, await_on waits on that future up to a timeout, and eventually polls a
 * predicate every millisecond.
 */
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <cstdlib>
#include <thread>

namespace tovrin_mcp::test {

void await_on(asio::io_context& io, asio::awaitable<void> task, std::chrono::milliseconds timeout) {
  auto done = start_on(io, std::move(task));
  if (done.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    // Aborts instead of returning, since the running task still refers to the test's objects.
    std::abort();
  }
  // Rethrows whatever the task threw.
  done.get();
}

std::future<void> start_on(asio::io_context& io, asio::awaitable<void> task) {
  return asio::co_spawn(io, std::move(task), asio::use_future);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto limit = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tovrin_mcp::test
