/*
 * Exercises drain_events, the events() tool. On its first call it obtains a browser-target scope
 * with Target.attachToBrowserTarget, stores the caller's event-name prefixes, sends them with
 * TovrinMcp.configureEvents and then drains with TovrinMcp.drainEvents. Later calls check the
 * scope with Target.getTargets and only drain, unless the stored prefixes differ from the
 * configured ones or the scope had to be rebuilt. The fixture runs one io_context thread beside a
 * scripted CdpBrowser and a FakeClock, so waits cost no real time. Each test blocks on a coroutine
 * run on that thread and then reads VisualState's Inner under its lock.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "boundary/tool_context.hpp"
#include "broker/broker.hpp"
#include "support/cdp_browser.hpp"
#include "support/fake_clock.hpp"
#include "support/run_sync.hpp"
#include "support/wait.hpp"
#include "visual/events.hpp"
#include "visual/visual_state.hpp"

namespace tovrin_mcp::visual {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// Returned when no prefixes are stored and none are passed; the scope is obtained before this
// check, so one attach is still sent.
constexpr std::string_view kNoPrefixes = "pass methods (event-name prefixes) on the first events() call";
// The shared range message for both numeric options, checked only after every type and element
// check has passed.
constexpr std::string_view kRange = "events needs max 1..1000 and waitMs 0..10000";
constexpr std::string_view kElements =
    "methods must be non-empty event-name prefixes such as 'Fetch.' or 'Network.responseReceived'";
constexpr std::string_view kNotArray = "methods must be an array of event-name prefixes";

// Builds a TovrinMcp.drainEvents reply in the browser's shape: a dropped count, the events array
// and how many events are still queued.
Json batch(Json events, int remaining = 0) {
  return Json{{"dropped", 0}, {"events", std::move(events)}, {"remaining", remaining}};
}

// One event as the browser reports it, with empty params.
Json event(const char* method) {
  return Json{{"method", method}, {"params", Json::object()}};
}

// The drain against a small scripted browser, on one io thread, with a
// clock the test drives.
class EventsTest : public ::testing::Test {
 protected:
  // The development context is created synchronously before the io thread starts, so the tools
  // context exists before any drain can run on that thread.
  EventsTest() {
    broker_ = broker::Broker::with_authorization_policy(browser_,
                                                        broker::AuthorizationPolicy::UnrestrictedDevelopment);
    auto development = tovrin_mcp::test::run_sync(broker_->create_unrestricted_development_context());
    tools_ = std::make_unique<boundary::ToolContext>(development.client_id, development.session);
    // io_.run() keeps going while the work guard is held, even when no work is queued between
    // tests' calls.
    thread_ = std::thread([this] { io_.run(); });
  }
  // Resetting the guard first lets run() return once queued work is done; joining while the guard
  // is still held would block forever.
  ~EventsTest() override {
    work_.reset();
    thread_.join();
  }

  // A context over the fixture's own state_, whose broker errors are all mapped to the fixed text
  // of failure_text.
  VisualContext ctx() { return VisualContext{*broker_, *tools_, state_, {}, &failure_text}; }

  // Blocks the test thread for up to 60 s while the drain runs on the io thread with the fixture's
  // clock_.
  VisualResult<Json> drain(const Json& options, std::chrono::milliseconds poll = kEventsPoll) {
    return tovrin_mcp::test::await_on(io_, drain_task(options, poll), 60s);
  }

  Inner inner_copy() { return tovrin_mcp::test::await_on(io_, copy_inner(), 60s); }
  asio::io_context& io_ref() { return io_; }

  // Like drain but against any state, so a case can start from a fresh VisualState; with no clock
  // given, the fixture's clock_ is used.
  asio::awaitable<VisualResult<Json>> drain_in(VisualState& state, Json options,
                                               std::chrono::milliseconds poll = kEventsPoll,
                                               tovrin_mcp::test::FakeClock* clock = nullptr) {
    const VisualContext context{*broker_, *tools_, state, {}, &failure_text};
    co_return co_await drain_events(context, options, poll, clock != nullptr ? *clock : clock_);
  }
  // The stored prefixes, read under the state's lock; nullopt means no call has stored any yet.
  static asio::awaitable<std::optional<Strings>> events_of(VisualState& state) {
    auto inner = co_await state.lock_inner();
    co_return inner->events;
  }
  static asio::awaitable<Inner> copy_of(VisualState& state) {
    auto inner = co_await state.lock_inner();
    co_return Inner{inner->events, inner->scope, inner->emulations, inner->events_scope};
  }
  // A browser hook: the third command sent is the first drain, after the attach and the
  // configuration. Swapping the stored prefixes to "Network." at that point stands in for another
  // caller, so the next pass has to configure again.
  asio::awaitable<void> replace_prefixes_on_first_drain(std::string method) {
    if (method == "TovrinMcp.drainEvents" && browser_->sent().size() == 3) {
      auto inner = co_await state_.lock_inner();
      inner->events = Strings{"Network."};
    }
  }
  // A browser hook that takes the state's lock inside each TovrinMcp command. On one io thread
  // this lock can only be taken if the drain does not hold it across the command, and the method
  // is recorded only after it was taken.
  asio::awaitable<void> lock_during(std::string method, std::vector<std::string>* locked) {
    if (method.starts_with("TovrinMcp.")) {
      auto inner = co_await state_.lock_inner();
      locked->push_back(method);
    }
  }
  // Clears the scope but leaves the prefixes stored, as a reset without a page does.
  void drop_scope() { tovrin_mcp::test::await_on(io_, drop_scope_task(), 60s); }

  // Shared with the broker, which sends every command through it.
  std::shared_ptr<tovrin_mcp::test::CdpBrowser> browser_ = std::make_shared<tovrin_mcp::test::CdpBrowser>();
  tovrin_mcp::test::FakeClock clock_;
  VisualState state_;

 private:
  static std::string_view failure_text(broker::BrokerError) { return "broker failure"; }

  asio::awaitable<VisualResult<Json>> drain_task(Json options, std::chrono::milliseconds poll) {
    const VisualContext context = ctx();
    co_return co_await drain_events(context, options, poll, clock_);
  }
  asio::awaitable<void> drop_scope_task() {
    auto inner = co_await state_.lock_inner();
    inner->scope.reset();
  }
  asio::awaitable<Inner> copy_inner() {
    auto inner = co_await state_.lock_inner();
    co_return Inner{inner->events, inner->scope, inner->emulations, inner->events_scope};
  }

  std::shared_ptr<broker::Broker> broker_;
  std::unique_ptr<boundary::ToolContext> tools_;
  // A concurrency hint of one, matching the single thread that runs the context.
  asio::io_context io_{1};
  // Held in an optional so that the destructor can release it before joining.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
};

TEST_F(EventsTest, FirstCallConfiguresThenDrainsAndLaterCallsOnlyDrain) {
  // The defaults are traced here: no "max" sends 500, and the result gains scopeRebuilt false.
  auto first = drain(Json{{"methods", {"Page."}}});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, (Json{{"dropped", 0}, {"events", Json::array()}, {"remaining", 0}, {"scopeRebuilt", false}}));
  const auto sent = browser_->sent();
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_EQ(sent[0].method, "Target.attachToBrowserTarget");
  EXPECT_EQ(sent[1].method, "TovrinMcp.configureEvents");
  EXPECT_EQ(sent[1].params, (Json{{"methods", {"Page."}}}));
  EXPECT_EQ(sent[2].method, "TovrinMcp.drainEvents");
  EXPECT_EQ(sent[2].params, (Json{{"max", 500}}));
  // Every command of the first call goes to the browser target within the one scope the attach
  // created.
  for (const auto& command : sent) {
    EXPECT_EQ(command.target, "browser");
    EXPECT_EQ(command.scope, sent[0].scope);
  }
  // Discards what was recorded, so the next check sees only the second call's commands.
  browser_->take_methods();

  auto second = drain(Json::object());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*second)["scopeRebuilt"], false);
  // The scope's check, then the drain alone.
  EXPECT_EQ(browser_->take_methods(), (Strings{"Target.getTargets", "TovrinMcp.drainEvents"}));
}

// Prefixes are compared as ordered lists: a reordering counts as a change. A null "methods" keeps
// the stored list, while an empty array replaces it and is configured like any other list.
TEST_F(EventsTest, ConfigurationIsRedoneOnlyWhenThePrefixesDiffer) {
  struct Step {
    Json methods;
    bool configures;
  };
  const Step steps[] = {
      {Json{"Network.", "Page."}, true},
      {Json{"Network.", "Page."}, false},
      {Json{"Page.", "Network."}, true},  // the same prefixes reordered
      {nullptr, false},
      {Json::array(), true},  // an empty list is a list
      {Json::array(), false},
  };
  for (const auto& step : steps) {
    auto done = drain(Json{{"methods", step.methods}});
    ASSERT_TRUE(done.has_value()) << step.methods << ": " << done.error();
    EXPECT_EQ((*done)["scopeRebuilt"], false) << step.methods;
    const auto methods = browser_->take_methods();
    const bool configured = std::find(methods.begin(), methods.end(), "TovrinMcp.configureEvents") != methods.end();
    EXPECT_EQ(configured, step.configures) << step.methods;
    if (configured && !step.methods.is_null()) {
      // The configuration is the second-to-last command, sent just before the drain.
      EXPECT_EQ(browser_->sent().at(browser_->sent().size() - 2).params, (Json{{"methods", step.methods}}));
    }
  }
}

TEST_F(EventsTest, ScopeRebuiltIsTrueOnceAfterTheScopeWasRebuilt) {
  ASSERT_TRUE(drain(Json{{"methods", {"Page."}}}).has_value());
  // The scope the prefixes were configured in, to be compared with the one after the rebuild.
  const domain::Bytes16 old_scope = *inner_copy().events_scope;
  browser_->take_methods();

  // A session error on the scope's check makes the drain rebuild the scope and configure again
  // with the remembered prefixes. scopeRebuilt reports this on that call only.
  browser_->queue_error("Target.getTargets", "Session with given id not found");
  auto rebuilt = drain(Json::object());
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  EXPECT_EQ((*rebuilt)["scopeRebuilt"], true);
  EXPECT_EQ(browser_->take_methods(), (Strings{"Target.getTargets", "", "Target.attachToBrowserTarget",
                                               "TovrinMcp.configureEvents", "TovrinMcp.drainEvents"}));
  const auto sent = browser_->sent();
  EXPECT_EQ(sent.at(sent.size() - 2).params, (Json{{"methods", {"Page."}}}));  // the remembered prefixes
  const Inner inner = inner_copy();
  EXPECT_NE(*inner.events_scope, old_scope);
  // After the rebuild, the configured scope id matches the new scope's id.
  EXPECT_EQ(inner.events_scope, inner.scope->id);

  auto after = drain(Json::object());
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ((*after)["scopeRebuilt"], false);
  EXPECT_EQ(browser_->take_methods(), (Strings{"Target.getTargets", "TovrinMcp.drainEvents"}));
}

// With no scope at all, the check is skipped: the drain attaches at once, and this still counts as
// a rebuild.
TEST_F(EventsTest, PrefixesSurviveTheLossOfTheScope) {
  ASSERT_TRUE(drain(Json{{"methods", {"Fetch."}}}).has_value());
  // As reset() without a page: the scope goes, the prefixes stay.
  drop_scope();
  browser_->take_methods();
  auto again = drain(Json::object());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)["scopeRebuilt"], true);
  EXPECT_EQ(browser_->take_methods(),
            (Strings{"Target.attachToBrowserTarget", "TovrinMcp.configureEvents", "TovrinMcp.drainEvents"}));
}

// Each case uses a fresh state. A rejected case must send nothing and store no prefixes, except
// the no-prefixes case, whose scope is obtained first. Type and element checks come before the
// range check. Prefixes of 1 to 128 characters pass, and a fractional "max" such as 2.9 is sent as
// the integer 2.
TEST_F(EventsTest, OptionsAreCheckedBeforeAnythingIsSentOrStored) {
  struct Case {
    Json options;
    std::string error;  // empty: accepted
    std::int64_t max_sent = 0;
  };
  const Case cases[] = {
      {Json{{"methods", "Page."}}, std::string(kNotArray)},
      {Json{{"methods", 7}}, std::string(kNotArray)},
      {Json{{"methods", {"Page.", 5}}}, std::string(kElements)},
      {Json{{"methods", {""}}}, std::string(kElements)},
      {Json{{"methods", {std::string(129, 'a')}}}, std::string(kElements)},
      {Json{{"methods", {"Page."}}, {"max", "5"}}, "max must be a number"},
      {Json{{"methods", {"Page."}}, {"waitMs", true}}, "waitMs must be a number"},
      {Json{{"methods", {"Page."}}, {"max", 0}}, std::string(kRange)},
      {Json{{"methods", {"Page."}}, {"max", 1000.5}}, std::string(kRange)},
      {Json{{"methods", {"Page."}}, {"waitMs", 10001}}, std::string(kRange)},
      {Json{{"methods", {"Page."}}, {"waitMs", -1}}, std::string(kRange)},
      // Element and type checks come before the range check.
      {Json{{"methods", {5}}, {"max", 0}}, std::string(kElements)},
      {Json{{"methods", {"Page."}}, {"max", 0}, {"waitMs", "x"}}, "waitMs must be a number"},
      // Accepted: "max" is cut toward zero.
      {Json{{"methods", {std::string(128, 'a')}}, {"max", 2.9}}, "", 2},
      {Json{{"methods", {"Page."}}, {"max", 1}, {"waitMs", 0}}, "", 1},
      {Json{{"methods", {"Page."}}, {"max", 1000}}, "", 1000},
      {Json{{"methods", {"Page."}}, {"max", nullptr}, {"waitMs", nullptr}}, "", 500},
      {Json("not an object"), std::string(kNoPrefixes)},
  };
  for (const auto& c : cases) {
    // A fresh state per case, so prefixes stored by an earlier case cannot change whether this one
    // configures.
    VisualState fresh;
    const std::size_t before = browser_->sent().size();
    auto done = tovrin_mcp::test::await_on(io_ref(), drain_in(fresh, c.options), 60s);
    const auto sent = browser_->sent();
    if (c.error.empty()) {
      ASSERT_TRUE(done.has_value()) << c.options << ": " << done.error();
      // The last command of an accepted case is the drain, carrying only the cut "max".
      EXPECT_EQ(sent.back().params, (Json{{"max", c.max_sent}})) << c.options;
      EXPECT_TRUE(sent.back().params["max"].is_number_integer()) << c.options;
    } else {
      ASSERT_FALSE(done.has_value()) << c.options;
      EXPECT_EQ(done.error(), c.error) << c.options;
      // The no-prefixes case has already sent its attach, so only the other rejections are checked
      // for sending and storing nothing.
      if (c.error != kNoPrefixes) {
        EXPECT_EQ(sent.size(), before) << c.options;
        EXPECT_FALSE(tovrin_mcp::test::await_on(io_ref(), events_of(fresh), 60s).has_value()) << c.options;
      }
    }
  }
}

// The attach comes before the prefix check: with a reachable browser the answer is kNoPrefixes,
// otherwise it is the attach's failure.
TEST_F(EventsTest, WithoutPrefixesTheScopeIsObtainedFirst) {
  auto done = drain(Json::object());
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), kNoPrefixes);
  EXPECT_EQ(browser_->take_methods(), Strings{"Target.attachToBrowserTarget"});

  // When the browser cannot be reached, that failure is the answer.
  drop_scope();
  browser_->queue_error("Target.attachToBrowserTarget", "Internal error");
  done = drain(Json::object());
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "CDP error: Internal error");
}

// A drain is repeated, one poll apart, until a batch has events or the elapsed time is no longer
// below waitMs. For waitMs 100 and a 40 ms poll, drains happen at 0, 40, 80 and 120 ms: 4 drains
// and 3 sleeps. With waitMs 40 there are 2 drains, and with 250 and a 10 ms poll there are 26.
TEST_F(EventsTest, WaitingPollsUntilABatchHasEventsOrTheWaitIsOver) {
  struct Case {
    const char* name;
    double wait_ms;
    std::chrono::milliseconds poll;
    int empty_batches;  // before one with events; -1: never
    std::size_t drains;
  };
  const Case cases[] = {
      {"waitMs 0 drains once, even when empty", 0, 40ms, -1, 1},
      {"events at once", 2000, 40ms, 0, 1},
      {"events on the third drain", 2000, 40ms, 2, 3},
      {"empty until the wait is over", 100, 40ms, -1, 4},  // at 0, 40, 80 and 120 ms
      {"a wait of one poll", 40, 40ms, -1, 2},
      {"the push's poll", 250, 10ms, -1, 26},
  };
  for (const auto& c : cases) {
    VisualState fresh;
    tovrin_mcp::test::FakeClock clock;
    const int queued = c.empty_batches < 0 ? 0 : c.empty_batches + 1;
    // The empty batches are queued first, then the one with an event and two still queued, so the
    // drain that has events comes after empty_batches empty ones.
    for (int i = 0; i < c.empty_batches; ++i) browser_->queue("TovrinMcp.drainEvents", {batch(Json::array()), {}});
    if (c.empty_batches >= 0) browser_->queue("TovrinMcp.drainEvents", {batch(Json{event("Page.loadEventFired")}, 2), {}});
    browser_->take_methods();
    const Json options{{"methods", {"Page."}}, {"waitMs", c.wait_ms}};
    auto done = tovrin_mcp::test::await_on(io_ref(), drain_in(fresh, options, c.poll, &clock), 60s);
    ASSERT_TRUE(done.has_value()) << c.name << ": " << done.error();
    const auto methods = browser_->take_methods();
    EXPECT_EQ(static_cast<std::size_t>(std::count(methods.begin(), methods.end(), "TovrinMcp.drainEvents")), c.drains)
        << c.name;
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "TovrinMcp.configureEvents"), 1) << c.name;
    // Every sleep is exactly one poll, and none follows the last drain.
    EXPECT_EQ(clock.sleeps(), std::vector<async::WaitClock::Clock::duration>(c.drains - 1, c.poll)) << c.name;
    EXPECT_EQ((*done)["events"].size(), c.empty_batches >= 0 ? 1U : 0U) << c.name;
    if (c.empty_batches >= 0) {
      EXPECT_EQ((*done)["remaining"], 2) << c.name;
    }
    (void)queued;
  }
}

// The hook changes the stored prefixes during the first drain. Before its next drain, the waiting
// call sees that they differ from the configured ones and sends "Network." with a second
// TovrinMcp.configureEvents.
TEST_F(EventsTest, AnotherCallersPrefixesAreConfiguredOnTheNextPass) {
  // While this call waits, another replaces the prefixes.
  browser_->during = [this](const tovrin_mcp::test::CdpBrowser::Sent& sent) {
    return replace_prefixes_on_first_drain(sent.method);
  };
  auto done = drain(Json{{"methods", {"Page."}}, {"waitMs", 50}});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(browser_->take_methods(),
            (Strings{"Target.attachToBrowserTarget", "TovrinMcp.configureEvents", "TovrinMcp.drainEvents",
                     "TovrinMcp.configureEvents", "TovrinMcp.drainEvents", "TovrinMcp.drainEvents"}));
  // The fourth command sent is that second configuration.
  EXPECT_EQ(browser_->sent().at(3).params, (Json{{"methods", {"Network."}}}));
}

TEST_F(EventsTest, TheStateIsNotHeldWhileTheBrowserAnswers) {
  // Each of the drain's own commands takes the state itself: a drain that
  // held it across a command would never finish.
  std::vector<std::string> locked;
  browser_->during = [this, &locked](const tovrin_mcp::test::CdpBrowser::Sent& sent) {
    return lock_during(sent.method, &locked);
  };
  // One empty batch is queued; with waitMs 100 the call keeps polling, and each of its commands
  // must get the lock.
  browser_->queue("TovrinMcp.drainEvents", {batch(Json::array()), {}});
  auto done = drain(Json{{"methods", {"Page."}}, {"waitMs", 100}});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(locked, (Strings{"TovrinMcp.configureEvents", "TovrinMcp.drainEvents", "TovrinMcp.drainEvents",
                             "TovrinMcp.drainEvents", "TovrinMcp.drainEvents"}));
}

// A failure counts as a missing method only when it starts with exactly "CDP error: " and names a
// method that was not found. A session-not-found message never counts, even when later text
// mentions a method, and "Not Found" on its own does not count either.
TEST(MissingMethodTest, OnlyAProtocolErrorAboutAMissingMethodCounts) {
  const std::pair<const char*, bool> cases[] = {
      {"CDP error: 'TovrinMcp.configureEvents' wasn't found", true},
      {"CDP error: Method not found", true},
      {"CDP error: method TovrinMcp.configureEvents not found!", true},
      {"CDP error: Session with given id not found", false},
      {"CDP error: Session with given id not found; method wasn't found", false},
      {"CDP error: Internal error", false},
      {"CDP error:'X' wasn't found", false},
      {"cdp error: 'X' wasn't found", false},
      {"page not found", false},
      {"browser operation failed", false},
      {"CDP error: Not Found", false},
      {"", false},
  };
  for (const auto& [text, missing] : cases) EXPECT_EQ(is_missing_method(text), missing) << text;
}

// A missing configuration method maps to kNeedsNewerBuild; other failures pass with their CDP
// text. The prefixes are still stored, but no scope is marked as configured, so the next call
// configures again after the scope's check.
TEST_F(EventsTest, ConfigurationFailuresLeaveTheConfigurationUntouched) {
  struct Case {
    const char* error;
    std::string text;
  };
  const Case cases[] = {
      {"'TovrinMcp.configureEvents' wasn't found", std::string(kNeedsNewerBuild)},
      {"Method not found", std::string(kNeedsNewerBuild)},
      {"Session with given id not found", "CDP error: Session with given id not found"},
      {"Invalid parameters", "CDP error: Invalid parameters"},
  };
  for (const auto& c : cases) {
    VisualState fresh;
    browser_->queue_error("TovrinMcp.configureEvents", c.error);
    auto done = tovrin_mcp::test::await_on(io_ref(), drain_in(fresh, Json{{"methods", {"Page."}}}), 60s);
    ASSERT_FALSE(done.has_value()) << c.error;
    EXPECT_EQ(done.error(), c.text) << c.error;
    const Inner inner = tovrin_mcp::test::await_on(io_ref(), copy_of(fresh), 60s);
    EXPECT_EQ(inner.events, Strings{"Page."}) << c.error;  // remembered all the same
    EXPECT_FALSE(inner.events_scope.has_value()) << c.error;
    ASSERT_TRUE(inner.scope.has_value());
    EXPECT_FALSE(inner.scope->events.has_value()) << c.error;
    // The next call tries again.
    browser_->take_methods();
    auto again = tovrin_mcp::test::await_on(io_ref(), drain_in(fresh, Json::object()), 60s);
    ASSERT_TRUE(again.has_value()) << c.error << ": " << again.error();
    EXPECT_EQ(browser_->take_methods(),
              (Strings{"Target.getTargets", "TovrinMcp.configureEvents", "TovrinMcp.drainEvents"}));
  }
}

// An object reply is passed on with scopeRebuilt set by the drain, replacing any value the browser
// put there, and a null reply becomes that object alone. Any other JSON type is refused. A failed
// drain keeps its CDP text, and a missing method is not mapped to kNeedsNewerBuild here.
TEST_F(EventsTest, DrainRepliesOfOtherShapes) {
  struct Case {
    Json reply;
    std::optional<Json> result;  // none: refused
  };
  const Case cases[] = {
      {nullptr, Json{{"scopeRebuilt", false}}},
      {Json{{"remaining", 0}}, Json{{"remaining", 0}, {"scopeRebuilt", false}}},
      {Json{{"events", "none"}, {"scopeRebuilt", "x"}}, Json{{"events", "none"}, {"scopeRebuilt", false}}},
      {Json::array({1, 2}), std::nullopt},
      {Json("events"), std::nullopt},
      {Json(3), std::nullopt},
  };
  // The first call configures, so every case below only drains.
  ASSERT_TRUE(drain(Json{{"methods", {"Page."}}}).has_value());
  for (const auto& c : cases) {
    browser_->queue("TovrinMcp.drainEvents", {c.reply, {}});
    auto done = drain(Json::object());
    if (c.result) {
      ASSERT_TRUE(done.has_value()) << c.reply << ": " << done.error();
      EXPECT_EQ(*done, *c.result);
    } else {
      ASSERT_FALSE(done.has_value()) << c.reply;
      EXPECT_EQ(done.error(), "the browser answered TovrinMcp.drainEvents with something other than an object");
    }
  }
  // A drain failure is passed on unchanged, "not found" included.
  browser_->queue_error("TovrinMcp.drainEvents", "'TovrinMcp.drainEvents' wasn't found");
  auto failed = drain(Json::object());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "CDP error: 'TovrinMcp.drainEvents' wasn't found");
}

}  // namespace
}  // namespace tovrin_mcp::visual
