#include "async/async_mutex.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

namespace tovrin_mcp::async {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Guard = AsyncMutex::Guard;

// Runs an io_context on several threads until the test lets it go.
class ThreadPool {
 public:
  explicit ThreadPool(int threads) : work_(asio::make_work_guard(context_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  // Stops at once; a test that failed may have left waiters behind.
  ~ThreadPool() {
    context_.stop();
    join();
  }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  asio::io_context& context() { return context_; }
  // Lets run() return once the queued work is done, and waits for it.
  void join() {
    work_.reset();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Records one completion of async_lock.
struct Outcome {
  bool done = false;
  std::error_code ec;
  Guard guard;
};

auto record(asio::io_context& ctx, Outcome& out) {
  return asio::bind_executor(ctx, [&out](std::error_code ec, Guard guard) {
    out.done = true;
    out.ec = ec;
    out.guard = std::move(guard);
  });
}

TEST(AsyncMutex, TryLockAndGuardOwnership) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->owns_lock());
  EXPECT_FALSE(mutex.try_lock());

  // Moving hands over ownership without releasing.
  Guard moved(std::move(*first));
  EXPECT_FALSE(first->owns_lock());
  first.reset();
  EXPECT_FALSE(mutex.try_lock());

  Guard assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(mutex.try_lock());
  EXPECT_TRUE(assigned.owns_lock());

  assigned.unlock();
  EXPECT_FALSE(assigned.owns_lock());
  assigned.unlock();  // a second unlock is a no-op

  auto again = mutex.try_lock();
  ASSERT_TRUE(again);
  // Assigning over an owning guard releases what it held.
  *again = Guard();
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, CompletionIsPostedEvenWhenFree) {
  asio::io_context ctx;
  AsyncMutex mutex;
  Outcome out;
  mutex.async_lock(record(ctx, out));
  EXPECT_FALSE(out.done);  // never completed inside the initiating call
  // The lock is already taken on the waiter's behalf.
  EXPECT_FALSE(mutex.try_lock());
  ctx.run();
  ASSERT_TRUE(out.done);
  EXPECT_FALSE(out.ec);
  EXPECT_TRUE(out.guard.owns_lock());
}

TEST(AsyncMutex, UnlockNeverResumesTheNextWaiterInline) {
  asio::io_context ctx;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  Outcome out;
  mutex.async_lock(record(ctx, out));
  holder.reset();
  EXPECT_FALSE(out.done);
  // Handed over already: nobody can slip in before the waiter runs.
  EXPECT_FALSE(mutex.try_lock());
  ctx.run();
  ASSERT_TRUE(out.done);
  EXPECT_TRUE(out.guard.owns_lock());
}

TEST(AsyncMutex, GrantsInArrivalOrderAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  constexpr int kTotal = kThreads * kPerThread;

  ThreadPool pool(4);
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);

  std::mutex arrival_mutex;
  std::vector<int> arrivals;
  std::vector<int> grants;  // written only by the lock holder
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::promise<void> all_granted;

  auto enqueue = [&](int id) {
    // The external lock fixes the arrival order the test expects, while the
    // calls still come from several threads.
    const std::lock_guard lock(arrival_mutex);
    arrivals.push_back(id);
    mutex.async_lock(asio::bind_executor(pool.context(), [&, id](std::error_code ec, Guard guard) {
      ASSERT_FALSE(ec);
      if (inside.fetch_add(1) != 0) overlap = true;
      grants.push_back(id);
      const bool last = grants.size() == static_cast<std::size_t>(kTotal);
      inside.fetch_sub(1);
      // Drop the guard from another handler, likely on another thread.
      asio::post(pool.context(), [g = std::move(guard)]() mutable { g.unlock(); });
      if (last) all_granted.set_value();
    }));
  };

  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) enqueue(t * kPerThread + i);
    });
  }
  for (auto& p : producers) p.join();
  holder.reset();

  ASSERT_EQ(all_granted.get_future().wait_for(60s), std::future_status::ready);
  pool.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(grants, arrivals);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, CancelledWaitersLeaveTheQueueAndTheNextOnesGetTheLock) {
  for (const auto type : {asio::cancellation_type::terminal, asio::cancellation_type::partial,
                          asio::cancellation_type::total}) {
    asio::io_context ctx;
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    std::vector<Outcome> outs(5);
    std::vector<asio::cancellation_signal> signals(5);
    for (std::size_t i = 0; i < outs.size(); ++i) {
      mutex.async_lock(asio::bind_cancellation_slot(signals[i].slot(), record(ctx, outs[i])));
    }
    // The head of the queue and one in the middle give up.
    signals[0].emit(type);
    signals[2].emit(type);
    // poll: the waiters still queued keep the context busy.
    ctx.poll();
    for (const std::size_t i : {0u, 2u}) {
      ASSERT_TRUE(outs[i].done);
      EXPECT_EQ(outs[i].ec, asio::error::operation_aborted);
      EXPECT_FALSE(outs[i].guard.owns_lock());
    }
    EXPECT_FALSE(outs[1].done);

    // The lock then passes along the remaining waiters in order.
    std::vector<std::size_t> order;
    holder.reset();
    for (const std::size_t i : {1u, 3u, 4u}) {
      ctx.restart();
      ctx.poll();
      for (std::size_t j = 0; j < outs.size(); ++j) {
        if (outs[j].done && outs[j].guard.owns_lock()) order.push_back(j);
      }
      ASSERT_TRUE(outs[i].done);
      EXPECT_FALSE(outs[i].ec);
      outs[i].guard.unlock();
    }
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 3, 4}));
    // A late cancellation of a finished wait changes nothing.
    signals[4].emit(type);
    EXPECT_TRUE(mutex.try_lock());
  }
}

TEST(AsyncMutex, CancellationAfterHandOverKeepsTheLock) {
  asio::io_context ctx;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  asio::cancellation_signal signal;
  Outcome first;
  Outcome second;
  mutex.async_lock(asio::bind_cancellation_slot(signal.slot(), record(ctx, first)));
  mutex.async_lock(record(ctx, second));
  holder.reset();  // hands over to `first`; its completion is only posted
  signal.emit(asio::cancellation_type::terminal);
  ctx.run_one();
  ASSERT_TRUE(first.done);
  EXPECT_FALSE(first.ec);
  EXPECT_TRUE(first.guard.owns_lock());
  EXPECT_FALSE(second.done);
  // Dropping the unwanted guard passes the lock on; no wake-up is lost.
  first.guard = Guard();
  ctx.restart();
  ctx.run();
  ASSERT_TRUE(second.done);
  EXPECT_TRUE(second.guard.owns_lock());
}

TEST(AsyncMutex, RaceAgainstAnotherAwaitable) {
  ThreadPool pool(4);
  AsyncMutex mutex;
  auto holder = mutex.try_lock();

  std::promise<std::size_t> gave_up;
  std::promise<bool> patient;
  auto race = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto r = co_await (mutex.async_lock(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    gave_up.set_value(r.index());
  };
  asio::co_spawn(asio::make_strand(pool.context()), race(), asio::detached);
  auto index = gave_up.get_future();
  ASSERT_EQ(index.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(index.get(), 1u);

  auto wait = [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.async_lock(asio::use_awaitable);
    patient.set_value(guard.owns_lock());
  };
  asio::co_spawn(pool.context(), wait(), asio::detached);
  holder.reset();
  auto got = patient.get_future();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(got.get());

  // And when the lock is free, the lock side wins the race.
  std::promise<bool> won;
  auto free_race = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    auto r = co_await (mutex.async_lock(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    won.set_value(r.index() == 0 && std::get<0>(r).owns_lock());
  };
  asio::co_spawn(asio::make_strand(pool.context()), free_race(), asio::detached);
  auto won_future = won.get_future();
  ASSERT_EQ(won_future.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(won_future.get());
  pool.join();
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, GuardReleasedOnEveryPath) {
  AsyncMutex mutex;
  {
    // An exception out of the critical section.
    asio::io_context ctx;
    std::exception_ptr error;
    auto body = [&]() -> asio::awaitable<void> {
      auto guard = co_await mutex.async_lock(asio::use_awaitable);
      throw std::runtime_error("boom");
    };
    asio::co_spawn(ctx, body(), [&](std::exception_ptr e) { error = e; });
    ctx.run();
    EXPECT_TRUE(error);
    EXPECT_TRUE(mutex.try_lock());
  }
  {
    // A coroutine that is destroyed while it holds the lock.
    auto ctx = std::make_unique<asio::io_context>();
    auto body = [&]() -> asio::awaitable<void> {
      auto guard = co_await mutex.async_lock(asio::use_awaitable);
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      co_await timer.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(*ctx, body(), asio::detached);
    ctx->poll();  // until the coroutine holds the lock and waits on its timer
    EXPECT_FALSE(mutex.try_lock());
    ctx.reset();
    EXPECT_TRUE(mutex.try_lock());
  }
  {
    // A granted completion that is never run: its guard still lets go.
    auto ctx = std::make_unique<asio::io_context>();
    Outcome out;
    mutex.async_lock(record(*ctx, out));
    EXPECT_FALSE(mutex.try_lock());
    ctx.reset();
    EXPECT_FALSE(out.done);
    EXPECT_TRUE(mutex.try_lock());
  }
}

TEST(AsyncMutex, DestroyingTheMutexAbortsItsWaiters) {
  asio::io_context ctx;
  Outcome out;
  Guard holder;
  {
    AsyncMutex mutex;
    holder = std::move(*mutex.try_lock());
    mutex.async_lock(record(ctx, out));
  }
  ctx.run();
  ASSERT_TRUE(out.done);
  EXPECT_EQ(out.ec, asio::error::operation_aborted);
  EXPECT_FALSE(out.guard.owns_lock());
  holder.unlock();  // the holder outlives the mutex harmlessly
}

// Many coroutines on several threads lock, give up half-way through waits and
// try the lock. A lost wake-up leaves a waiter queued for ever, which shows as
// a coroutine that never finishes.
TEST(AsyncMutex, StressKeepsExclusionAndLosesNoWakeUp) {
  constexpr int kCoroutines = 16;
  constexpr int kRounds = 400;
  ThreadPool pool(4);
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> finished{0};
  std::atomic<long> critical{0};
  std::atomic<long> gave_up{0};
  std::promise<void> all_done;

  auto critical_section = [&]() -> asio::awaitable<void> {
    if (inside.fetch_add(1) != 0) overlap = true;
    critical.fetch_add(1);
    // Suspend while holding the lock so others pile up behind it.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    inside.fetch_sub(1);
  };

  auto worker = [&](unsigned seed) -> asio::awaitable<void> {
    std::minstd_rand rng(seed);
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kRounds; ++i) {
      switch (rng() % 3) {
        case 0: {
          auto guard = co_await mutex.async_lock(asio::use_awaitable);
          co_await critical_section();
          break;
        }
        case 1: {
          asio::steady_timer timer(ex, std::chrono::microseconds(rng() % 200));
          auto r = co_await (mutex.async_lock(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
          if (r.index() == 0) {
            co_await critical_section();
          } else {
            gave_up.fetch_add(1);
          }
          break;
        }
        default: {
          if (auto guard = mutex.try_lock()) co_await critical_section();
          break;
        }
      }
    }
    if (finished.fetch_add(1) + 1 == kCoroutines) all_done.set_value();
  };

  for (int c = 0; c < kCoroutines; ++c) {
    // Each coroutine on its own strand: the branches of `||` must not run
    // at the same time, while the coroutines themselves run in parallel.
    asio::co_spawn(asio::make_strand(pool.context()), worker(static_cast<unsigned>(c + 1)), asio::detached);
  }
  const auto status = all_done.get_future().wait_for(100s);
  ASSERT_EQ(status, std::future_status::ready) << "finished " << finished.load() << " of " << kCoroutines;
  pool.join();
  EXPECT_FALSE(overlap);
  EXPECT_GT(critical.load(), 0);
  EXPECT_TRUE(mutex.try_lock());
  std::printf("critical sections %ld, waits given up %ld\n", critical.load(), gave_up.load());
}

}  // namespace
}  // namespace tovrin_mcp::async
