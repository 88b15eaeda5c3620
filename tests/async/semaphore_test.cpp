/*
 * Tests Semaphore: try_acquire returns a permit at once or nothing, acquire waits for one, and a
 * Permit gives its slot back when released, reassigned or destroyed. spawn_waiters queues three
 * coroutine waiters whose keep callback decides how long each permit is held. The tests show that
 * released permits go to queued waiters in arrival order before any later try_acquire. set_permits
 * lowers the count by retiring free permits and then returned ones, and raises it by first
 * cancelling what is still owed. Other tests check that cancelled or orphaned waits lose no
 * permit, and that holders never outnumber permits across threads.
 */
#include "async/semaphore.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "async/signal.hpp"

namespace tovrin_mcp::async {
namespace {

using namespace asio::experimental::awaitable_operators;

// Three waiters, 0 to 2 in arrival order: each adds its number to `order`
// once it has a permit, then hands the permit to `keep`.
void spawn_waiters(asio::io_context& context, Semaphore& semaphore, std::vector<int>& order,
                   std::function<void(int, Semaphore::Permit)> keep) {
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        context,
        [&semaphore, &order, keep, i]() -> asio::awaitable<void> {
          // The coroutine suspends here until a permit is handed to it.
          Semaphore::Permit permit = co_await semaphore.acquire();
          order.push_back(i);
          // The permit moves into keep, so the callback decides whether it is returned at once or
          // held.
          keep(i, std::move(permit));
        },
        asio::detached);
  }
}

TEST(SemaphoreTest, HandsOutItsPermitsAndTakesThemBack) {
  Semaphore semaphore(2);
  // try_acquire returns something testable as a bool whose permit is reached through -> and *.
  auto first = semaphore.try_acquire();
  auto second = semaphore.try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(semaphore.try_acquire());
  EXPECT_EQ(semaphore.available(), 0u);
  first->release();
  EXPECT_EQ(semaphore.available(), 1u);
  Semaphore::Permit moved = std::move(*second);
  moved = Semaphore::Permit();  // moving over a permit gives it back
  EXPECT_EQ(semaphore.available(), 2u);
}

TEST(SemaphoreTest, WaitersGetReleasedPermitsInArrivalOrderAheadOfTryAcquire) {
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();
  asio::io_context context;
  std::vector<int> order;
  std::vector<Semaphore::Permit> kept;
  spawn_waiters(context, semaphore, order, [&](int i, Semaphore::Permit permit) {
    if (i == 0) kept.push_back(std::move(permit));  // holds on: the others wait
  });
  // Polling starts all three waiters; with the only permit held, each of them queues.
  context.poll();
  EXPECT_TRUE(order.empty());
  held->release();
  // The permit went to the first waiter, not to a newcomer.
  EXPECT_FALSE(semaphore.try_acquire());
  context.poll();
  EXPECT_EQ(order, (std::vector<int>{0}));
  // Clearing kept returns waiter 0's permit to waiter 1, whose keep drops it so it passes on to
  // waiter 2, all within the next poll.
  kept.clear();
  context.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(semaphore.available(), 1u);
}

// Worked through: 4 permits with 3 held leaves 1 free; set_permits(1) retires that free one and
// leaves 2 owed, so the first two permits given back are retired and only the third becomes
// available.
TEST(SemaphoreTest, FewerPermitsRetireFreeOnesFirstAndTheRestAsTheyComeBack) {
  Semaphore semaphore(4);
  auto first = semaphore.try_acquire();
  auto second = semaphore.try_acquire();
  auto third = semaphore.try_acquire();
  ASSERT_TRUE(first && second && third);
  semaphore.set_permits(1);  // one free permit goes now, two when given back
  EXPECT_EQ(semaphore.available(), 0u);
  first->release();
  second->release();
  EXPECT_EQ(semaphore.available(), 0u);
  EXPECT_FALSE(semaphore.try_acquire());
  third->release();
  EXPECT_EQ(semaphore.available(), 1u);
  auto only = semaphore.try_acquire();
  ASSERT_TRUE(only);
  EXPECT_FALSE(semaphore.try_acquire());
}

// Worked through: 2 held and set_permits(1) owes one; raising to 3 adds two, one of which cancels
// the debt while the other goes to waiter 0.
TEST(SemaphoreTest, MorePermitsCancelWhatIsOwedThenWakeWaitersInOrder) {
  Semaphore semaphore(2);
  auto first = semaphore.try_acquire();
  auto second = semaphore.try_acquire();
  semaphore.set_permits(1);  // one owed: the next permit given back is retired
  asio::io_context context;
  std::vector<int> order;
  std::vector<Semaphore::Permit> kept;
  spawn_waiters(context, semaphore, order, [&](int, Semaphore::Permit permit) { kept.push_back(std::move(permit)); });
  context.poll();
  semaphore.set_permits(3);  // cancels the one owed and wakes the first waiter
  context.poll();
  EXPECT_EQ(order, (std::vector<int>{0}));
  first->release();  // no longer retired: to the next waiter
  context.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  kept.clear();
  second->release();
  context.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  kept.clear();
  // Once every permit is back, available matches the new count of 3.
  EXPECT_EQ(semaphore.available(), 3u);
}

TEST(SemaphoreTest, ACancelledWaitLeavesTheQueueAndLosesNoPermit) {
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();
  Signal stop;
  asio::io_context context;
  auto race = [&]() -> asio::awaitable<std::size_t> {
    // The stop signal is set while acquire still waits, so the wait wins and the losing acquire is
    // withdrawn from the queue.
    auto winner = co_await (semaphore.acquire() || stop.wait());
    co_return winner.index();
  };
  auto result = asio::co_spawn(context, race(), asio::use_future);
  context.poll();
  stop.set();
  context.run();
  EXPECT_EQ(result.get(), 1u);
  held->release();
  // The released permit returns to the semaphore instead of a cancelled waiter, so none is lost.
  EXPECT_EQ(semaphore.available(), 1u);
}

// Two hundred tasks, each on its own strand, run on four threads against 3 permits; inside counts
// current holders.
TEST(SemaphoreTest, NeverMoreHoldersThanPermitsAcrossThreads) {
  constexpr int kTasks = 200;
  constexpr std::size_t kPermits = 3;
  Semaphore semaphore(kPermits);
  asio::io_context context(4);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        asio::make_strand(context),
        [&]() -> asio::awaitable<void> {
          auto permit = co_await semaphore.acquire();
          const int now = ++inside;
          // The compare-exchange loop raises most to the highest value of inside seen, retrying
          // when another thread updated it first.
          for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          // Yielding while the permit is held lets other threads enter at the same time, which is
          // what the test tries to provoke.
          co_await asio::post(asio::use_awaitable);
          --inside;
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_LE(most.load(), static_cast<int>(kPermits));
  EXPECT_EQ(semaphore.available(), kPermits);
}

TEST(SemaphoreTest, DestroyingTheSemaphoreEndsItsWaits) {
  auto semaphore = std::make_unique<Semaphore>(1);
  auto held = semaphore->try_acquire();
  asio::io_context context;
  auto waiting = asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { (void)co_await semaphore->acquire(); }, asio::use_future);
  context.poll();
  semaphore.reset();
  context.run();
  // Destroying the semaphore ends the pending acquire with an error, which get rethrows as
  // std::system_error.
  EXPECT_THROW(waiting.get(), std::system_error);
  held->release();  // after its semaphore: harmless
}

}  // namespace
}  // namespace tovrin_mcp::async
