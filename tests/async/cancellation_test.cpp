#include "async/cancellation.hpp"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace tovrin_mcp::async {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Counts how often a wait completed, and how.
struct WaitLog {
  std::atomic<int> woken{0};
  std::atomic<int> aborted{0};
  std::atomic<int> other{0};
};

asio::awaitable<void> wait_once(std::shared_ptr<Cancellation> c, WaitLog& log) {
  std::error_code ec;
  co_await c->cancelled(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    ++log.woken;
  } else if (ec == asio::error::operation_aborted) {
    ++log.aborted;
  } else {
    ++log.other;
  }
}

TEST(Cancellation, CancelTwiceWakesEachWaiterOnce) {
  asio::io_context io;
  const auto c = Cancellation::create();
  WaitLog log;
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, wait_once(c, log), asio::detached);
  io.poll();
  EXPECT_EQ(log.woken, 0);

  c->cancel();
  c->cancel();
  io.run();
  EXPECT_EQ(log.woken, 3);
  EXPECT_EQ(log.aborted, 0);
  EXPECT_TRUE(c->is_cancelled());
}

TEST(Cancellation, WaitAfterCancelCompletesThroughTheExecutor) {
  asio::io_context io;
  const auto c = Cancellation::create();
  c->cancel();
  bool done = false;
  c->cancelled(asio::bind_executor(io, [&done](std::error_code ec) {
    EXPECT_FALSE(ec);
    done = true;
  }));
  // Never run inline by the initiating call.
  EXPECT_FALSE(done);
  WaitLog log;
  asio::co_spawn(io, wait_once(c, log), asio::detached);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(log.woken, 1);
}

TEST(Cancellation, LosingARaceAbortsTheWaitAndReleasesIt) {
  asio::io_context io;
  const auto c = Cancellation::create();
  int outcome = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        auto result = co_await (timer.async_wait(asio::use_awaitable) || c->cancelled());
        outcome = static_cast<int>(result.index());
      },
      asio::detached);
  // run() returns only once nothing is pending: the aborted wait keeps no work.
  io.run();
  EXPECT_EQ(outcome, 0);
  // A later cancel finds no waiter to run.
  c->cancel();
  EXPECT_EQ(io.poll(), 0u);
}

TEST(Cancellation, WinningARaceStopsTheOtherSide) {
  asio::io_context io;
  const auto c = Cancellation::create();
  int outcome = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        auto result = co_await (timer.async_wait(asio::use_awaitable) || c->cancelled());
        outcome = static_cast<int>(result.index());
      },
      asio::detached);
  io.poll();
  c->cancel();
  io.run();
  EXPECT_EQ(outcome, 1);
}

TEST(Cancellation, ShutdownReleasesAWaitThatIsNeverWoken) {
  const auto c = Cancellation::create();
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [c, held = std::move(alive)]() -> asio::awaitable<void> {
          co_await c->cancelled();
          ADD_FAILURE() << "the wait must not complete";
        },
        asio::detached);
    io.poll();
    EXPECT_FALSE(watch.expired());
  }
  // The coroutine frame, and what it held, went with the context.
  EXPECT_TRUE(watch.expired());
  c->cancel();
}

TEST(Cancellation, ConcurrentCancelsWakeEveryWaiterExactlyOnce) {
  constexpr int kContexts = 4;
  constexpr int kWaitersPerContext = 200;
  constexpr int kCancellers = 4;
  for (int round = 0; round < 20; ++round) {
    const auto c = Cancellation::create();
    WaitLog log;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (int i = 0; i < kContexts; ++i) contexts.push_back(std::make_unique<asio::io_context>());
    std::latch start(kContexts + kCancellers);
    std::vector<std::thread> threads;
    for (auto& io : contexts) {
      threads.emplace_back([&, ctx = io.get()] {
        // Waits begin while the cancellers run: some register before the
        // cancel, some after it.
        for (int i = 0; i < kWaitersPerContext; ++i) {
          asio::co_spawn(*ctx, wait_once(c, log), asio::detached);
          if (i == kWaitersPerContext / 2) start.arrive_and_wait();
        }
        ctx->run();
      });
    }
    for (int i = 0; i < kCancellers; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        c->cancel();
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(log.woken, kContexts * kWaitersPerContext) << "round " << round;
    ASSERT_EQ(log.aborted, 0);
    ASSERT_EQ(log.other, 0);
  }
}

TEST(Cancellation, RacesAbortedFromManyThreadsNeverLoseOrRepeatACompletion) {
  // Each waiter races a timer on a multi-threaded context while the
  // cancellation fires from another thread: every race ends exactly once.
  // Half the timers are already due, so those races end either way; the
  // other half never fire, so only the cancellation can end those. Like every
  // coroutine that uses `||` here, each runs on its own strand.
  constexpr int kRaces = 500;
  const auto c = Cancellation::create();
  asio::io_context io(4);
  std::atomic<int> finished{0};
  std::atomic<int> cancelled_side{0};
  std::atomic<int> wrong_side{0};
  for (int i = 0; i < kRaces; ++i) {
    const bool timer_due = i % 2 == 0;
    asio::co_spawn(
        asio::make_strand(io),
        [&, timer_due]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, timer_due ? 0ms : 1h);
          auto result = co_await (timer.async_wait(asio::use_awaitable) || c->cancelled());
          if (result.index() == 1) {
            ++cancelled_side;
          } else if (!timer_due) {
            ++wrong_side;
          }
          ++finished;
        },
        asio::detached);
  }
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) runners.emplace_back([&] { io.run(); });
  std::thread canceller([&] { c->cancel(); });
  canceller.join();
  for (auto& t : runners) t.join();
  EXPECT_EQ(finished, kRaces);
  EXPECT_EQ(wrong_side, 0);
  EXPECT_GE(cancelled_side, kRaces / 2);
  EXPECT_LE(cancelled_side, kRaces);
}

}  // namespace
}  // namespace tovrin_mcp::async

namespace tovrin_mcp::async {
namespace {

TEST(CancellationCallback, RunsOnceOnCancelAndNeverAfterItsRegistrationIsDropped) {
  const auto c = Cancellation::create();
  int kept = 0;
  int dropped = 0;
  auto keep = c->on_cancel([&kept] { ++kept; });
  {
    auto gone = c->on_cancel([&dropped] { ++dropped; });
  }
  auto reset = c->on_cancel([&dropped] { ++dropped; });
  reset.reset();
  EXPECT_EQ(kept, 0) << "ran before the cancel";

  c->cancel();
  c->cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  // Set already: the callback runs at once, and its registration is empty.
  int late = 0;
  auto after = c->on_cancel([&late] { ++late; });
  EXPECT_EQ(late, 1);
  keep.reset();  // after the cancel: nothing left to take back
}

TEST(CancellationCallback, ConcurrentCancelAndDropRunEachCallbackAtMostOnce) {
  // Registrations dropped on one thread while another cancels: each callback
  // runs once or not at all, and a dropped one that did not run never runs.
  for (int round = 0; round < 200; ++round) {
    const auto c = Cancellation::create();
    constexpr std::size_t kCallbacks = 16;
    std::array<std::atomic<int>, kCallbacks> runs{};
    std::vector<Cancellation::Registration> registrations;
    for (std::size_t i = 0; i < kCallbacks; ++i) registrations.push_back(c->on_cancel([&runs, i] { ++runs[i]; }));
    std::latch start(2);
    std::thread canceller([&] {
      start.arrive_and_wait();
      c->cancel();
    });
    start.arrive_and_wait();
    for (std::size_t i = 0; i < kCallbacks; i += 2) registrations[i].reset();
    canceller.join();
    for (std::size_t i = 0; i < kCallbacks; ++i) {
      ASSERT_LE(runs[i], 1) << "round " << round << ", callback " << i;
      if (i % 2 == 1) {
        ASSERT_EQ(runs[i], 1) << "round " << round << ", callback " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tovrin_mcp::async
