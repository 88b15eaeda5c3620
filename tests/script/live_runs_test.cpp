/*
 * LiveRuns starts each script run on its own thread. spawn takes the run's RunState and a body,
 * and live counts the threads still running. cancel_and_join asks every live run's state to
 * cancel, waits up to the given bound and reports whether every thread was joined. A join that
 * times out still leaves each state marked Cancelled, and a later call can finish the join.
 */
#include "script/live_runs.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "run_support.hpp"
#include "support/wait.hpp"

namespace tovrin_mcp::script {
namespace {

using namespace std::chrono_literals;

// A thread name buffer holds 16 bytes including its terminator, so the system name is the first 15
// characters of kRunThreadName; the stack size is checked only as a lower bound.
TEST(LiveRunsTest, ARunThreadIsNamedAndHasItsOwnLargeStack) {
  auto runs = LiveRuns::create();
  std::promise<std::pair<std::string, std::size_t>> seen;
  ASSERT_TRUE(runs->spawn(RunState::create(), [&seen] {
    std::array<char, 16> name{};
    pthread_getname_np(pthread_self(), name.data(), name.size());
    pthread_attr_t attributes;
    std::size_t stack = 0;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    seen.set_value({std::string(name.data()), stack});
  }));
  const auto [name, stack] = seen.get_future().get();
  EXPECT_EQ(name, kRunThreadSystemName);
  EXPECT_EQ(name, kRunThreadName.substr(0, 15));
  EXPECT_GE(stack, kRunThreadStackBytes);
  EXPECT_TRUE(runs->cancel_and_join(test::kHangBound));
  EXPECT_EQ(runs->live(), 0u);
}

// When serving ends: every live run is cancelled, and its thread joined once
// it has ended; a thread that does not end in time is reported.
TEST(LiveRunsTest, CancelAndJoinCancelsEveryLiveRun) {
  auto runs = LiveRuns::create();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::array<std::shared_ptr<RunState>, 2> states{RunState::create(), RunState::create()};
  std::atomic<int> cancelled_seen{0};
  for (const auto& state : states) {
    ASSERT_TRUE(runs->spawn(state, [state, released, &cancelled_seen] {
      while (!state->cancel_requested()) std::this_thread::yield();
      ++cancelled_seen;
      released.wait();
    }));
  }
  // Waiting until both threads are live makes the 10 ms join meet two running threads.
  ASSERT_TRUE(tovrin_mcp::test::eventually([&] { return runs->live() == 2; }, test::kHangBound));
  // The threads cannot end before they are released.
  EXPECT_FALSE(runs->cancel_and_join(10ms));
  for (const auto& state : states) EXPECT_EQ(state->stop_reason(), StopReason::Cancelled);
  release.set_value();
  EXPECT_TRUE(runs->cancel_and_join(test::kHangBound));
  EXPECT_EQ(cancelled_seen, 2);
  EXPECT_EQ(runs->live(), 0u);
}

}  // namespace
}  // namespace tovrin_mcp::script
