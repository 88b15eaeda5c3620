// The host side of script timers: the wait's clamp, the table's entries by
// id and wait, the two timer host functions on a loop driven by the test,
// and timers in whole runs. Every engine is freed at the end of its test,
// which in this build checks that no engine value was leaked, also with
// waits still pending at teardown.

#include "script/timers.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "run_support.hpp"
#include "support/wait.hpp"

namespace tovrin_mcp::script {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Engine;
using test::ok;
using test::Runs;

struct TimerDelayCase {
  double delay_ms;
  std::chrono::nanoseconds wait;
};

TEST(TimerDelayTest, DelaysAreClampedAndKeepTheirFractions) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const std::vector<TimerDelayCase> cases = {
      {-5, 0ns},          {kNaN, 0ns},          {kInfinity, 0ns},   {-kInfinity, 0ns},
      {0, 0ns},           {0.25, 250000ns},     {10, 10ms},         {1.5, 1500us},
      {121000, 121000ms}, {121000.5, 121000ms}, {200000, 121000ms}, {500000, 121000ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timer_delay(c.delay_ms), c.wait) << c.delay_ms;
  }
}

// A wait whose entry was replaced by a later wait under the same id must
// not take (and so fire through) the later wait's entry.
TEST(TimerTableTest, AWaitTakesOnlyItsOwnEntry) {
  TimerTable table;
  table.entries[5] = std::make_unique<TimerEntry>(1);
  table.entries[5] = std::make_unique<TimerEntry>(2);  // the second wait under id 5
  EXPECT_EQ(table.take(5, 1), nullptr);
  ASSERT_EQ(table.entries.count(5), 1u);
  EXPECT_EQ(table.entries.at(5)->token(), 2u);
  EXPECT_EQ(table.take(6, 2), nullptr);
  const auto taken = table.take(5, 2);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->token(), 2u);
  EXPECT_TRUE(table.entries.empty());
}

// The two timer host functions on an engine of the test thread, with a loop
// the test drives.
class TimerHostTest : public ::testing::Test {
 protected:
  TimerHostTest() {
    state_->attach_loop([] {}, [this](std::function<void()> task) { asio::post(loop_, std::move(task)); });
    calls_ =
        HostCalls::create(engine_.ctx(), loop_.get_executor(), [this] { engine_.runtime().drain_jobs(); });
    const auto installed = install_timer_hosts(engine_.ctx(), calls_, state_);
    EXPECT_TRUE(installed) << installed.error();
    EXPECT_TRUE(
        engine_.eval("globalThis.out = {}; globalThis.w = __tovrinMcpTimerWait;"
                     "globalThis.cancel = __tovrinMcpTimerCancel;"));
  }

  ~TimerHostTest() override {
    // Waits still pending are cancelled with their calls and end on the loop.
    calls_.reset();
    loop_.restart();
    loop_.run();
    state_->detach_loop();
  }

  // Runs `code`, then the loop until `out` holds `keys` keys.
  json run(const std::string& code, std::size_t keys) {
    const auto ran = engine_.eval(code);
    EXPECT_TRUE(ran) << ran.error();
    return pump(keys);
  }

  json pump(std::size_t keys) {
    const auto deadline = Clock::now() + test::kHangBound;
    if (loop_.stopped()) loop_.restart();
    for (;;) {
      const auto out = engine_.json("return out");
      if (!out || out->size() >= keys) return out.value_or(json());
      calls_->launch();
      if (loop_.run_one_until(deadline) == 0) {
        ADD_FAILURE() << "the loop ran dry or hung with out = " << out->dump();
        return *out;
      }
    }
  }

  asio::io_context loop_;
  std::shared_ptr<RunState> state_ = RunState::create();
  Engine engine_;
  std::shared_ptr<HostCalls> calls_;
};

TEST_F(TimerHostTest, AWaitFiresAfterItsDelayEvenWhenTheDelayIsNotFinite) {
  EXPECT_EQ(run("[['zero', 0], ['nan', NaN], ['negative', -1], ['infinite', Infinity], ['fraction', 0.5],"
                "    ['two', 2]].forEach(([key, delay], index) => {"
                "  w(index + 1, delay).then((fired) => { out[key] = fired; });"
                "});",
                6),
            json({{"fraction", true},
                  {"infinite", true},
                  {"nan", true},
                  {"negative", true},
                  {"two", true},
                  {"zero", true}}));
}

// The first of two waits under one id answers false, the second fires, also
// when the first one's delay (0) has already passed when the second replaces it.
TEST_F(TimerHostTest, ASecondWaitUnderTheSameIdReplacesTheFirst) {
  for (const std::string first_delay : {"100000", "0"}) {
    EXPECT_TRUE(engine_.eval("globalThis.out = {}"));
    EXPECT_EQ(run("w(1, " + first_delay +
                      ").then((fired) => { out.first = fired; });"
                      "w(1, 0).then((fired) => { out.second = fired; });",
                  2),
              json({{"first", false}, {"second", true}}))
        << first_delay;
  }
}

TEST_F(TimerHostTest, ACancelledWaitAnswersFalseAndCancellingTwiceOrUnknownIdsDoesNothing) {
  EXPECT_EQ(run("w(3, 100000).then((fired) => { out.cancelled = fired; });"
                "out.results = [cancel(3), cancel(3), cancel(4)];"
                "w(5, 0).then((fired) => { out.later = fired; });",
                3),
            json({{"cancelled", false}, {"later", true}, {"results", {nullptr, nullptr, nullptr}}}));
}

// Closing the hosts, here from another thread, wakes every pending wait with
// false; waits started afterwards answer false at once.
TEST_F(TimerHostTest, ClosedHostsWakeEveryWaitAsNotFired) {
  ASSERT_TRUE(
      engine_.eval("w(6, 100000).then((fired) => { out.a = fired; });"
                   "w(7, 120000).then((fired) => { out.b = fired; });"));
  calls_->launch();
  std::thread([state = state_] { state->close_hosts(); }).join();
  EXPECT_EQ(pump(2), json({{"a", false}, {"b", false}}));
  EXPECT_EQ(run("w(8, 0).then((fired) => { out.after = fired; }); cancel(8);", 3),
            json({{"a", false}, {"after", false}, {"b", false}}));
}

TEST_F(TimerHostTest, AThousandPendingWaitsRefuseTheNextUntilOneGoes) {
  EXPECT_EQ(run("for (let id = 1; id <= 1000; id++) w(id, 100000);"
                "w(1001, 0).then(() => { out.refused = 'fired'; },"
                "    (error) => { out.refused = [error instanceof RangeError, error.message]; });"
                "cancel(17);"
                "w(1002, 0).then((fired) => { out.room = fired; });",
                2),
            json({{"refused", {true, std::string(kTooManyTimers)}}, {"room", true}}));
}

TEST_F(TimerHostTest, ArgumentsOfTheWrongTypeAreRefusedAtOnce) {
  EXPECT_EQ(engine_.json("return [() => w('1', 0), () => w(-1, 0), () => w(1.5, 0), () => w(4294967296, 0),"
                         "    () => w(1), () => w(1, '0'), () => cancel(), () => cancel('1')].map((call) => {"
                         "  try { call(); return 'no error'; } catch (e) { return e instanceof TypeError; }"
                         "})"),
            json({true, true, true, true, true, true, true, true}));
}

// ---- Timers in whole runs -----------------------------------------------------

TEST(TimersInRunsTest, TimersFireInTheirRunAndThrowingCallbacksAreLogged) {
  Runs runs;
  auto job = Runs::job(
      "const ticks = await new Promise((resolve) => {"
      "  let count = 0;"
      "  const id = setInterval(() => { count++; if (count === 3) { clearInterval(id); resolve(count); } }, "
      "0);"
      "});"
      "const args = await new Promise((resolve) => setTimeout((a, b) => resolve([a, b]), 1, 'a', 'b'));"
      "setTimeout(() => { throw new TypeError('x'); }, 0);"
      "setTimeout(async () => { throw new RangeError('later'); }, 1);"
      "await new Promise((resolve) => setTimeout(resolve, 2));"
      "return [ticks, args];");
  auto state = job.state;
  EXPECT_EQ(runs.run(std::move(job)), ok({3, {"a", "b"}}));
  EXPECT_EQ(state->logs(), (std::vector<std::string>{"Uncaught TypeError: x", "Uncaught RangeError: later"}));
}

// Timeouts of no delay fire in the order they were set.
TEST(TimersInRunsTest, TimeoutsOfNoDelayFireInOrder) {
  Runs runs;
  EXPECT_EQ(runs.run(Runs::job("const order = [];"
                               "await new Promise((resolve) => {"
                               "  for (let i = 1; i <= 20; i++) setTimeout(() => order.push(i), i % 2 ? 0 : -1);"
                               "  setTimeout(resolve);"
                               "});"
                               "return order;")),
            ok(json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20})));
}

// The script's result closes the hosts: what still waits then never fires,
// and the run answers without waiting for it.
struct EndCase {
  std::string code;
  std::vector<std::string> logs;
};

TEST(TimersInRunsTest, TimersPendingWhenTheScriptEndsNeverFire) {
  const std::vector<EndCase> cases = {
      {"setTimeout(() => console.log('late'), 0); setInterval(() => console.log('tick'), 0); return 1", {}},
      {"await new Promise((resolve) => setTimeout(resolve, 0));"
       "setTimeout(() => console.log('late'), 0); setTimeout(() => console.log('later'), 100000); return 1",
       {}},
      // The interval's next wait has begun when the body returns.
      {"await new Promise((resolve) => {"
       "  let count = 0;"
       "  setInterval(() => { console.log('tick'); if (++count === 2) resolve(); }, 0);"
       "});"
       "return 1",
       {"tick", "tick"}},
  };
  Runs runs;
  for (const auto& c : cases) {
    auto job = Runs::job(c.code, 100s);
    auto state = job.state;
    EXPECT_EQ(runs.run(std::move(job)), ok(1)) << c.code;
    EXPECT_EQ(state->logs(), c.logs) << c.code;
  }
}

// A timer cleared in the same turn it was set gives its place back at once.
TEST(TimersInRunsTest, TheThousandAndFirstTimerIsRefusedAndAClearMakesRoom) {
  Runs runs;
  EXPECT_EQ(runs.run(Runs::job(
                "for (let i = 0; i < 1000; i++) setTimeout(() => {}, 100000);"
                "let refused = '';"
                "try { setInterval(() => {}, 1); } catch (e) { refused = `${e.name}: ${e.message}`; }"
                "clearTimeout(1);"
                "const fired = await new Promise((resolve) => setTimeout(() => resolve('fired'), 0));"
                "return [refused, fired];")),
            ok({"RangeError: browser.run allows at most 1000 pending timers", "fired"}));
}

TEST(TimersInRunsTest, AStopEndsARunWhoseIntervalKeepsRunning) {
  Runs runs;
  auto job = Runs::job("setInterval(() => console.log('tick'), 1); await new Promise(() => {})", 100s);
  auto state = job.state;
  auto started = runs.start(std::move(job));
  ASSERT_TRUE(tovrin_mcp::test::eventually([&] { return state->logs().size() >= 2; }, test::kHangBound));
  state->cancel();
  EXPECT_EQ(started.get(), std::unexpected(std::string(kCancelledText)));
}

}  // namespace
}  // namespace tovrin_mcp::script
