/*
 * Checks that a DeadlineWatch runs its callback once its deadline has passed, and never runs it if
 * the watch is destroyed first.
 */
#include "script/deadline_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "run_support.hpp"

namespace tovrin_mcp::script {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineWatchTest, CallsOnceItsDeadlineHasPassed) {
  std::promise<void> called;
  auto fired = called.get_future();
  // The deadline is already a millisecond past, so the call should come at once; kHangBound only
  // caps the wait so a failure cannot hang the test.
  const DeadlineWatch watch(Clock::now() - 1ms, [&called] { called.set_value(); });
  EXPECT_EQ(fired.wait_for(test::kHangBound), std::future_status::ready);
}

TEST(DeadlineWatchTest, AWatchGoneBeforeItsDeadlineNeverCalls) {
  std::atomic<bool> called{false};
  {
    const DeadlineWatch watch(Clock::now() + 1h, [&called] { called = true; });
  }
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tovrin_mcp::script
