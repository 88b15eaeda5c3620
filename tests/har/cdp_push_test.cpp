/*
 * Tests for CdpPush, which checks subscribe options, starts a pump that calls a drain again and
 * again, and passes batches worth sending to a sink. FakeDrain answers from a queue and takes one
 * executor turn per call, writing begin and end entries into a shared log. FakeSink stores what it
 * is given and can refuse sends after a set count, so the log shows where each delivery falls
 * among the drains. Each test runs a scenario coroutine on the fixture's io_context, yields turns
 * so the pump can advance, and then unsubscribes. The fake clock records each pause step and does
 * not sleep.
 */
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "background/cdp_road.hpp"
#include "har/cdp_push.hpp"
#include "support/fake_clock.hpp"
#include "support/run_sync.hpp"

// Every test runs on one thread: the test's coroutine, the pumps and the
// fakes interleave in the io_context's order, the same on every run.
namespace tovrin_mcp::har {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Outcome = std::expected<Json, std::string>;
using Strings = std::vector<std::string>;

// Reports nothing: zero dropped, no events, zero remaining and no scope rebuild, so the push tests
// expect it never to reach the sink.
Json empty_batch() {
  return Json{{"dropped", 0}, {"events", Json::array()}, {"remaining", 0}, {"scopeRebuilt", false}};
}

// A drain that answers from a queue, then with empty batches; each call is
// logged with its name, and takes one turn of the executor, as a drain
// waiting for the browser does.
struct FakeDrain {
  std::string name;
  // Used front first; once it is empty, every further call answers with empty_batch().
  std::deque<Outcome> answers;
  // call() dereferences this without a check, so it must point at a live vector before the first
  // call.
  std::vector<std::string>* log = nullptr;
  // One entry per call, in call order, so tests can tell the first drain's options from later
  // ones.
  std::vector<std::pair<Json, std::chrono::milliseconds>> calls;

  asio::awaitable<Outcome> call(Json options, std::chrono::milliseconds poll) {
    log->push_back(name + " begin");
    calls.emplace_back(options, poll);
    // Suspends for one turn, so the pump, the test coroutine and other drains can run between this
    // call's begin and end entries.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    log->push_back(name + " end");
    // As the real drain: the prefixes must be texts.
    if (const auto methods = options.find("methods"); methods != options.end()) {
      for (const Json& m : *methods) {
        if (!m.is_string()) {
          co_return std::unexpected(std::string("methods must be non-empty event-name prefixes"));
        }
      }
    }
    if (answers.empty()) co_return empty_batch();
    Outcome next = std::move(answers.front());
    answers.pop_front();
    co_return next;
  }

  // The lambda captures `this`, so the FakeDrain must outlive any pump that holds it; each
  // scenario unsubscribes before its drain goes out of scope.
  Drain bind() {
    return [this](Json options, std::chrono::milliseconds poll) { return call(std::move(options), poll); };
  }
};

struct FakeSink {
  std::vector<Json> sent;
  std::optional<std::size_t> deliver_only;  // fail every send after this many
  std::vector<std::string>* log = nullptr;

  asio::awaitable<bool> send(Json params) {
    // Unlike FakeDrain, the log is optional here, because the stand-alone tests build a FakeSink
    // with no log.
    if (log != nullptr) log->push_back("sink");
    // With deliver_only = 1, the first send is stored and returns true; the second finds one
    // stored and returns false without storing.
    if (deliver_only && sent.size() >= *deliver_only) co_return false;
    sent.push_back(std::move(params));
    co_return true;
  }
  Sink bind() {
    return [this](Json params) { return send(std::move(params)); };
  }
};

class CdpPushTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> task) {
    return tovrin_mcp::test::run_sync(io_, std::move(task));
  }

  // Lets the pumps take `turns` turns of the executor.
  static asio::awaitable<void> yield(int turns) {
    // Each post gives every other ready handler on the io_context one chance to run before this
    // coroutine resumes.
    for (int i = 0; i < turns; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  asio::io_context io_;
  std::shared_ptr<tovrin_mcp::test::FakeClock> clock_ = std::make_shared<tovrin_mcp::test::FakeClock>();
  // io_ and clock_ are declared before push_, so both exist when push_ is built from them.
  CdpPush push_{io_.get_executor(), clock_};
  std::vector<std::string> log_;
  // Logs "sink" into the same log_ as the drains, so a delivery's place among drain begin and end
  // entries can be checked.
  FakeSink sink_{{}, std::nullopt, &log_};
};

// Methods are checked before pollMs: an empty methods array with pollMs 0 reports the methods
// error. pollMs that is missing or null gives 10ms, and any integer from 1 to 1000 is kept as is.
TEST_F(CdpPushTest, SubscribeOptionsAreCheckedInOrder) {
  struct Case {
    Json options;
    std::string error;                     // empty: accepted
    std::chrono::milliseconds poll{0};     // the accepted poll interval
  };
  const std::string methods_error =
      "subscribe needs methods: event-name prefixes such as ['Network.', 'Fetch.requestPaused']";
  const std::string poll_error = "pollMs must be an integer 1..1000";
  const Case cases[] = {
      {nullptr, methods_error},
      {Json::object(), methods_error},
      {Json{{"methods", Json::array()}}, methods_error},
      {Json{{"methods", "Network."}}, methods_error},
      {Json{{"methods", Json::array()}, {"pollMs", 0}}, methods_error},
      {Json{{"methods", {"Network."}}, {"pollMs", 0}}, poll_error},
      {Json{{"methods", {"Network."}}, {"pollMs", 1001}}, poll_error},
      {Json{{"methods", {"Network."}}, {"pollMs", -5}}, poll_error},
      {Json{{"methods", {"Network."}}, {"pollMs", 2.5}}, poll_error},
      {Json{{"methods", {"Network."}}, {"pollMs", "10"}}, poll_error},
      {Json{{"methods", {"Network."}}, {"pollMs", 18446744073709551615ULL}}, poll_error},
      {Json{{"methods", {"Network.", 5}}}, "methods must be non-empty event-name prefixes"},
      {Json{{"methods", {"Network."}}}, "", 10ms},
      {Json{{"methods", {"Network."}}, {"pollMs", nullptr}}, "", 10ms},
      {Json{{"methods", {"Network."}}, {"pollMs", 1}}, "", 1ms},
      {Json{{"methods", {"Network.", "Fetch.requestPaused"}}, {"pollMs", 1000}}, "", 1000ms},
  };
  push_.set_sink_if_absent(sink_.bind());
  for (const auto& c : cases) {
    // A fresh drain for each case, so calls counts only that case's drains.
    FakeDrain drain{"d", {}, &log_, {}};
    // Subscribes, lets the pump drain, unsubscribes: the answers of the three.
    auto scenario = [&]() -> asio::awaitable<std::pair<Outcome, Json>> {
      Json options = c.options;
      auto done = co_await push_.subscribe(std::move(options), drain.bind());
      const bool running = co_await push_.pumping();
      EXPECT_EQ(running, done.has_value()) << c.options;
      // Four turns are enough for the pump to start more than one drain, since each drain takes a
      // turn; the ASSERT_GT below depends on this.
      co_await yield(4);
      Json stopped = co_await push_.unsubscribe();
      co_return std::pair<Outcome, Json>{std::move(done), std::move(stopped)};
    };
    auto [done, stopped] = run(scenario());
    if (c.error.empty()) {
      ASSERT_TRUE(done.has_value()) << c.options << ": " << done.error();
      EXPECT_EQ(*done, (Json{{"methods", c.options["methods"]},
                             {"notification", "notifications/tovrin/cdpEvents"},
                             {"subscribed", true}}));
      ASSERT_GT(drain.calls.size(), 1U);
      // Only the first drain sends the methods, and it sends waitMs 0; every later drain leaves
      // methods out and sends waitMs 250.
      EXPECT_EQ(drain.calls[0].first, (Json{{"max", kDrainMaxEvents}, {"methods", c.options["methods"]}, {"waitMs", 0}}));
      for (std::size_t i = 1; i < drain.calls.size(); ++i) {
        EXPECT_EQ(drain.calls[i].first, (Json{{"max", kDrainMaxEvents}, {"waitMs", 250}})) << c.options;
      }
      for (const auto& [options, poll] : drain.calls) EXPECT_EQ(poll, c.poll) << c.options;
      EXPECT_EQ(stopped, (Json{{"stopped", c.options["methods"]}, {"subscribed", false}}));
    } else {
      ASSERT_FALSE(done.has_value()) << c.options;
      EXPECT_EQ(done.error(), c.error) << c.options;
      // Option errors come from subscribe itself, before any drain. The non-string prefix error
      // comes back from the first drain, so that case shows exactly one call.
      EXPECT_EQ(drain.calls.size(), c.error == poll_error || c.error == methods_error ? 0U : 1U) << c.options;
      // A failed subscribe leaves no pump, so unsubscribe has nothing to stop and reports null.
      EXPECT_EQ(stopped, (Json{{"stopped", nullptr}, {"subscribed", false}})) << c.options;
    }
  }
}

// The missing sink is reported while a runtime is present; with no runtime the runtime error is
// reported even though a sink is set, and the drain is never called.
TEST(CdpPushSetupTest, NoSinkThenNoRuntime) {
  std::vector<std::string> log;
  FakeDrain drain{"d", {}, &log, {}};
  const Json options{{"methods", {"Page."}}};
  asio::io_context io;
  CdpPush with_runtime(io.get_executor());
  auto no_sink = tovrin_mcp::test::run_sync(io, with_runtime.subscribe(options, drain.bind()));
  ASSERT_FALSE(no_sink.has_value());
  EXPECT_EQ(no_sink.error(), "no MCP client is connected to receive notifications");

  CdpPush without_runtime(std::nullopt);
  FakeSink sink;
  without_runtime.set_sink_if_absent(sink.bind());
  auto no_runtime = tovrin_mcp::test::run_sync(io, without_runtime.subscribe(options, drain.bind()));
  ASSERT_FALSE(no_runtime.has_value());
  EXPECT_EQ(no_runtime.error(), "CDP event push needs the helper's runtime");
  EXPECT_TRUE(drain.calls.empty());
}

TEST_F(CdpPushTest, ASecondSubscribeStopsTheFirstPumpBeforeItsOwnDrain) {
  push_.set_sink_if_absent(sink_.bind());
  FakeDrain first{"A", {}, &log_, {}};
  FakeDrain second{"B", {}, &log_, {}};
  auto scenario = [&]() -> asio::awaitable<Json> {
    Json a_options{{"methods", {"Network."}}};
    auto a = co_await push_.subscribe(std::move(a_options), first.bind());
    EXPECT_TRUE(a.has_value());
    co_await yield(10);  // the first pump drains meanwhile
    EXPECT_TRUE(co_await push_.pumping());
    Json b_options{{"methods", {"Page.", "Fetch."}}};
    auto b = co_await push_.subscribe(std::move(b_options), second.bind());
    EXPECT_TRUE(b.has_value());
    co_await yield(10);
    Json stopped = co_await push_.unsubscribe();
    Json again = co_await push_.unsubscribe();
    Json both = Json::array();
    both.push_back(std::move(stopped));
    both.push_back(std::move(again));
    co_return both;
  };
  const Json answers = run(scenario());
  EXPECT_EQ(answers[0], (Json{{"stopped", {"Page.", "Fetch."}}, {"subscribed", false}}));
  EXPECT_EQ(answers[1], (Json{{"stopped", nullptr}, {"subscribed", false}}));

  // The first pump was drained more than once, and its last drain had ended
  // before the second subscribe's first drain began; nothing of it came later.
  const auto first_b = std::find(log_.begin(), log_.end(), "B begin");
  ASSERT_NE(first_b, log_.end());
  EXPECT_GT(first.calls.size(), 1U);
  EXPECT_EQ(*(first_b - 1), "A end");
  EXPECT_EQ(std::find(first_b, log_.end(), "A begin"), log_.end());
  EXPECT_EQ(second.calls.at(0).first, (Json{{"max", kDrainMaxEvents}, {"methods", {"Page.", "Fetch."}}, {"waitMs", 0}}));
  // After unsubscribing, pumping() reports false.
  EXPECT_FALSE(run(push_.pumping()));
}

// Every sent batch loses "remaining" and keeps its other keys, such as "x". A batch is sent for
// dropped given as a positive whole number (2.0 counts), for a non-empty events array, or for
// scopeRebuilt true. A dropped value of 2.5, -1 or "3", non-array events, a non-boolean
// scopeRebuilt, or remaining alone does not get it sent.
TEST_F(CdpPushTest, BatchesWorthSendingGoOutWithoutRemaining) {
  struct Case {
    Json batch;
    std::optional<Json> sent;
  };
  const Case cases[] = {
      {empty_batch(), std::nullopt},
      {Json{{"dropped", 3}, {"events", Json::array()}, {"remaining", 0}, {"scopeRebuilt", false}},
       Json{{"dropped", 3}, {"events", Json::array()}, {"scopeRebuilt", false}}},
      {Json{{"dropped", 0}, {"events", {{{"method", "Page.loadEventFired"}}}}, {"remaining", 7}, {"x", 1}},
       Json{{"dropped", 0}, {"events", {{{"method", "Page.loadEventFired"}}}}, {"x", 1}}},
      {Json{{"events", Json::array()}, {"scopeRebuilt", true}}, Json{{"events", Json::array()}, {"scopeRebuilt", true}}},
      {Json{{"dropped", 2.0}}, Json{{"dropped", 2.0}}},
      {Json{{"dropped", 2.5}}, std::nullopt},
      {Json{{"dropped", -1}}, std::nullopt},
      {Json{{"dropped", "3"}}, std::nullopt},
      {Json{{"events", "many"}, {"scopeRebuilt", "yes"}}, std::nullopt},
      {Json{{"scopeRebuilt", false}, {"remaining", 4}}, std::nullopt},
  };
  push_.set_sink_if_absent(sink_.bind());
  // Each batch is given both as the first drain's answer and after an empty one, so both the
  // first-call and later-call paths must apply the same rule.
  for (const bool first : {true, false}) {
    for (const auto& c : cases) {
      sink_.sent.clear();
      // As the first drain's batch, or as a later one.
      FakeDrain drain{"d", {}, &log_, {}};
      if (first) {
        drain.answers.push_back(c.batch);
      } else {
        drain.answers = {empty_batch(), c.batch};
      }
      auto scenario = [&]() -> asio::awaitable<void> {
        Json options{{"methods", {"Page."}}};
        auto started = co_await push_.subscribe(std::move(options), drain.bind());
        EXPECT_TRUE(started.has_value());
        while (!drain.answers.empty()) co_await yield(1);
        co_await yield(2);
        (void)co_await push_.unsubscribe();
      };
      run(scenario());
      if (c.sent) {
        ASSERT_EQ(sink_.sent.size(), 1U) << c.batch << (first ? " first" : " later");
        EXPECT_EQ(sink_.sent[0], *c.sent) << c.batch << (first ? " first" : " later");
      } else {
        EXPECT_TRUE(sink_.sent.empty()) << c.batch << (first ? " first" : " later");
      }
    }
  }
}

// The second drain fails. Its text goes to the sink as {"error": ...}, then the pump pauses one
// second as twenty 50ms clock steps (20 × 50ms = 1000ms) before draining again.
TEST_F(CdpPushTest, AFailedDrainIsReportedThenPausesASecondInSteps) {
  push_.set_sink_if_absent(sink_.bind());
  FakeDrain drain{"d", {empty_batch(), std::unexpected(std::string("CDP error: Internal error"))}, &log_, {}};
  auto scenario = [&]() -> asio::awaitable<void> {
    Json options{{"methods", {"Page."}}};
    auto started = co_await push_.subscribe(std::move(options), drain.bind());
    EXPECT_TRUE(started.has_value());
    while (drain.calls.size() < 4) co_await yield(1);
    (void)co_await push_.unsubscribe();
  };
  run(scenario());
  ASSERT_FALSE(sink_.sent.empty());
  EXPECT_EQ(sink_.sent[0], (Json{{"error", "CDP error: Internal error"}}));
  const auto sleeps = clock_->sleeps();
  ASSERT_EQ(sleeps.size(), 20U);
  for (const auto step : sleeps) EXPECT_EQ(step, 50ms);
  // The next drain came only after the pause.
  const auto failed_at = std::find(log_.begin(), log_.end(), "sink");
  // Only two drains start before the first "sink" entry, the empty one and the failing one, so
  // every other begin comes after the report.
  EXPECT_EQ(std::count(failed_at, log_.end(), "d begin"), static_cast<std::ptrdiff_t>(drain.calls.size() - 2));
}

// Unsubscribing during the pause, after three steps, ends it early: fewer than twenty steps are
// taken and no third drain starts.
TEST_F(CdpPushTest, StopEndsThePauseEarly) {
  push_.set_sink_if_absent(sink_.bind());
  FakeDrain drain{"d", {empty_batch(), std::unexpected(std::string("target closed"))}, &log_, {}};
  auto scenario = [&]() -> asio::awaitable<Json> {
    Json options{{"methods", {"Page."}}};
    auto started = co_await push_.subscribe(std::move(options), drain.bind());
    EXPECT_TRUE(started.has_value());
    while (clock_->sleeps().size() < 3) co_await yield(1);
    co_return co_await push_.unsubscribe();
  };
  EXPECT_EQ(run(scenario()), (Json{{"stopped", {"Page."}}, {"subscribed", false}}));
  const std::vector<Json> reported{Json{{"error", "target closed"}}};
  EXPECT_EQ(sink_.sent, reported);
  EXPECT_LT(clock_->sleeps().size(), 20U);
  EXPECT_EQ(drain.calls.size(), 2U);  // the pump ended in its pause, before another drain
}

// With deliver_only = 1, the first busy batch is delivered and the second send fails. That ends
// the pump on its own after two drains and two sink attempts, and pumping() turns false without an
// unsubscribe.
TEST_F(CdpPushTest, AFailedDeliveryEndsThePumpAndPollingIsAllowedAgain) {
  sink_.deliver_only = 1;
  push_.set_sink_if_absent(sink_.bind());
  const Json busy{{"dropped", 0}, {"events", {{{"method", "Network.dataReceived"}}}}, {"remaining", 0}};
  FakeDrain drain{"d", {busy, busy, busy}, &log_, {}};
  auto scenario = [&]() -> asio::awaitable<Json> {
    Json options{{"methods", {"Network."}}};
    auto started = co_await push_.subscribe(std::move(options), drain.bind());
    EXPECT_TRUE(started.has_value());
    while (co_await push_.pumping()) co_await yield(1);
    co_return co_await push_.unsubscribe();
  };
  // The pump had ended by itself: nothing was running to stop.
  EXPECT_EQ(run(scenario()), (Json{{"stopped", nullptr}, {"subscribed", false}}));
  EXPECT_EQ(sink_.sent.size(), 1U);
  EXPECT_EQ(drain.calls.size(), 2U);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "sink"), 2);
}

TEST(CdpPushSinkTest, TheFirstSinkStaysAndAClosedClientFailsDelivery) {
  CdpPush push(std::nullopt);
  EXPECT_EQ(push.sink(), nullptr);
  // A Peer built on an empty weak_ptr stands for a client whose session has ended.
  push.set_sink_if_absent(std::make_shared<mcp::Peer>(std::weak_ptr<mcp::LineWriter>()));
  const auto held = push.sink();
  ASSERT_NE(held, nullptr);
  FakeSink other;
  // A second sink is ignored: sink() still returns the first one held.
  push.set_sink_if_absent(other.bind());
  EXPECT_EQ(push.sink(), held);
  // A peer whose session is over cannot deliver.
  Json batch{{"events", Json::array()}};
  // Delivery through the ended peer returns false.
  EXPECT_FALSE(tovrin_mcp::test::run_sync((*held)(std::move(batch))));
}

}  // namespace
}  // namespace tovrin_mcp::har
