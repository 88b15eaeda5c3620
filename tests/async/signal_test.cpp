/*
 * Tests Signal, an event that can be set once: set reports whether this call was the one that set
 * it, and wait completes for every waiter once the signal is set. The tests check a wait that
 * starts after set, fifty waiters woken across four threads, a wait that loses a race and is
 * withdrawn, and a wait that wins a race against a long timer.
 */
#include "async/signal.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

namespace tovrin_mcp::async {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(SignalTest, SetOnlyOnceAndWaitAfterSetCompletesAtOnce) {
  Signal signal;
  EXPECT_FALSE(signal.is_set());
  EXPECT_TRUE(signal.set());
  // A second set returns false and changes nothing.
  EXPECT_FALSE(signal.set());
  EXPECT_TRUE(signal.is_set());
  asio::io_context context;
  // The signal is already set, so this wait completes as soon as the context runs it.
  auto done = asio::co_spawn(context, signal.wait(), asio::use_future);
  context.run();
  EXPECT_NO_THROW(done.get());
}

TEST(SignalTest, WakesEveryWaiterOnEveryThread) {
  // Held by shared_ptr so each coroutine keeps its own reference while it waits.
  auto signal = std::make_shared<Signal>();
  asio::io_context context(4);
  std::atomic<int> woken{0};
  constexpr int kWaiters = 50;
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(
        context,
        [&, signal]() -> asio::awaitable<void> {
          co_await signal->wait();
          EXPECT_TRUE(signal->is_set());
          ++woken;
        },
        asio::detached);
  }
  // Every wait has started and nothing woke it; the pending waits keep the
  // io_context from running out of work.
  context.poll();
  EXPECT_EQ(woken.load(), 0);
  // The pending waits count as work, so poll left the context running instead of stopping it.
  EXPECT_FALSE(context.stopped());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run(); });
  // set is called from the main thread while four other threads run the context and resume the
  // waiters.
  EXPECT_TRUE(signal->set());
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(SignalTest, ALosingWaitInARaceIsWithdrawn) {
  // The wait loses to the timer; it must not keep the io_context busy
  // afterwards, nor fire later.
  Signal signal;
  asio::io_context context;
  auto race = [&]() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    auto winner = co_await (signal.wait() || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(winner.index());
  };
  auto result = asio::co_spawn(context, race(), asio::use_future);
  context.run();  // returns only when nothing is left waiting
  EXPECT_EQ(result.get(), 1);
  // set still returns true, so the withdrawn wait left the signal untouched.
  EXPECT_TRUE(signal.set());
}

TEST(SignalTest, CancellationWinsARaceAgainstWork) {
  auto signal = std::make_shared<Signal>();
  asio::io_context context;
  auto race = [signal]() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    // The 1h timer loses to the signal, which is set after 5ms; the || operator cancels the timer,
    // so run returns without waiting the full hour.
    auto winner = co_await (signal->wait() || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(winner.index());
  };
  auto result = asio::co_spawn(context, race(), asio::use_future);
  asio::steady_timer later(context, 5ms);
  later.async_wait([signal](std::error_code) { signal->set(); });
  context.run();
  // Index 0 is the signal's wait, the winner.
  EXPECT_EQ(result.get(), 0);
}

}  // namespace
}  // namespace tovrin_mcp::async
