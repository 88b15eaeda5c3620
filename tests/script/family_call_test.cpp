// Settings-family calls from scripts: the checks before the browser, the
// operation the browser receives, the texts of every outcome, and the run's
// count of mutations in flight, over a real broker and a scripted browser
// that can hold its answer after the dispatch callback ran.

#include "script/host/family.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "boundary/tool_context.hpp"
#include "broker/broker.hpp"
#include "families/family.hpp"
#include "broker_services.hpp"
#include "run_support.hpp"
#include "script/host/router.hpp"
#include "script/run.hpp"
#include "support/fake_browser.hpp"
#include "support/run_sync.hpp"
#include "support/wait.hpp"

namespace tovrin_mcp::script {
namespace {

using namespace std::chrono_literals;
using browser::BrowserError;
using browser::FamilyError;
using browser::FamilyResponse;
using browser::FamilySuccess;
using nlohmann::json;

// The text a run ends with when a family mutation was sent but the run stopped before its answer
// arrived; the tests compare against it word for word.
constexpr std::string_view kFamilyUnknown =
    "browser family mutation outcome is unknown because the run ended after dispatch; re-read before "
    "retrying";

// What the browser received for one family operation.
struct SentCall {
  std::uint8_t family_id;
  // True only for operations the router marks as changing the browser; only these fire the
  // dispatch callback.
  bool mutating;
  std::uint8_t operation;
  json payload;
};

// As the browser client: the callback runs for a mutation only, just before
// the request leaves. With `hold` set, the answer then waits until release();
// a caller that drops the call meanwhile never sees an answer.
class FamilyBrowser final : public tovrin_mcp::test::FakeBrowser {
 public:
  // Shared pause state. hold and held alias its flags, so a test can ask answers to wait and see
  // how many are waiting.
  test::AnswerHold pause;
  std::atomic<bool>& hold = pause.hold;
  std::atomic<int>& held = pause.held;

  // Returns a copy under the lock, because the coroutine may still be appending from the loop's
  // thread.
  [[nodiscard]] std::vector<SentCall> sent() const {
    const std::lock_guard lock(mutex_);
    return sent_;
  }

  // From any thread.
  void release() { pause.release(); }

  // Records each request, fires dispatch for mutations, then waits on the pause before returning
  // the next queued family answer.
  browser::BrowserTask<FamilyResponse> browser_family_with_dispatch(
      const browser::CallContext& /*ctx*/, std::uint8_t family_id, bool mutating, std::uint8_t operation,
      json arguments, browser::DispatchCallback dispatch) override {
    {
      const std::lock_guard lock(mutex_);
      sent_.push_back(SentCall{family_id, mutating, operation, std::move(arguments)});
    }
    // Dispatch runs before the pause, as it would when the request leaves. A test can therefore
    // see the run count the mutation while the answer is held.
    if (mutating && dispatch) dispatch();
    // With hold clear this resumes at once; with it set, the coroutine stays here until release().
    co_await pause.pause();
    co_return answers.browser_family_with_dispatch.next("browser_family_with_dispatch");
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SentCall> sent_;  // guarded by mutex_
};

using test::BrokerServices;

class FamilyCallTest : public ::testing::Test {
 protected:
  // browser_ is declared before services_, so it is already built when the services take it.
  FamilyCallTest() : services_(std::make_shared<BrokerServices>(browser_)) {}

  HostCallContext context(browser::CallContext call = {}) const {
    // Every context shares services_ and state_, so the browser and run counters the tests read
    // are the ones the router uses.
    return HostCallContext{services_, state_, domain::Bytes16{1}, std::move(call)};
  }

  // Starts the call through the router; `loop_` runs it.
  void start(std::string operation, json args, browser::CallContext call = {}, std::string family = "family") {
    // Cleared first so an outcome left from the previous call cannot pass for this one.
    outcome_.reset();
    ended_ = false;
    // host::dispatch gets *ctx_, so the context lives in the fixture and must outlast the spawned
    // coroutine.
    ctx_.emplace(context(std::move(call)));
    asio::co_spawn(
        loop_, host::dispatch(*ctx_, HostCallRequest{std::move(family), std::move(operation), std::move(args)}),
        asio::bind_cancellation_slot(drop_.slot(), [this](std::exception_ptr error, HostOutcome result) {
          if (!error) outcome_.emplace(std::move(result));
          ended_ = true;
        }));
  }

  HostOutcome call(std::string operation, json args, browser::CallContext call = {}) {
    start(std::move(operation), std::move(args), std::move(call));
    loop_.run();
    // run() returns once the loop is out of work, and restart() is required before the loop can
    // run the next call.
    loop_.restart();
    // A missing outcome means the coroutine ended with an exception.
    if (!outcome_) {
      ADD_FAILURE() << "the call threw";
      return std::unexpected(std::string("threw"));
    }
    return std::move(*outcome_);
  }

  // A browser.settings call through the router.
  HostOutcome settings(std::string operation, json args) {
    start(std::move(operation), std::move(args), {}, "settings");
    loop_.run();
    loop_.restart();
    if (!outcome_) {
      ADD_FAILURE() << "the call threw";
      return std::unexpected(std::string("threw"));
    }
    return std::move(*outcome_);
  }

  // A raw zoom-levels reply: default 1 and one site. For example, zoom_levels(2) gives example.com
  // at 2.
  static json zoom_levels(double site_level) {
    return json{{"default", 1},
                {"sites", json::array({json{{"host", "example.com"}, {"zoom", site_level}}})}};
  }

  std::shared_ptr<FamilyBrowser> browser_ = std::make_shared<FamilyBrowser>();
  std::shared_ptr<BrokerServices> services_;
  std::shared_ptr<RunState> state_ = RunState::create();
  // A concurrency hint of 1: the loop is driven by the test's thread alone.
  asio::io_context loop_{1};
  asio::cancellation_signal drop_;
  std::optional<HostCallContext> ctx_;
  std::optional<HostOutcome> outcome_;
  bool ended_ = false;
};

TEST_F(FamilyCallTest, RefusedCallsNeverReachTheBrowser) {
  const families::Family& zoom = *families::find("zoom")->family;
  struct Case {
    bool open;
    std::string operation;
    json args;
    std::string text;
  };
  // Covers an operation without a dot, an unknown family, a case mismatch and a closed service.
  // Also covers an empty operation, an extra segment, an out-of-range zoom of 9 and array
  // arguments. The last four expect the family's own texts, so they follow its wording.
  const std::vector<Case> cases = {
      {true, "zoom", json::object(), "unsupported browser SDK call: family.zoom"},
      {true, "nosuch.get", json::object(), "unsupported browser SDK call: family.nosuch.get"},
      {true, "Zoom.get", json::object(), "unsupported browser SDK call: family.Zoom.get"},
      {false, "zoom.setSite", json{{"host", "example.com"}, {"zoom", 2}},
       "browser.zoom is available only in unrestricted development"},
      // The family's own refusals, word for word.
      {true, "zoom.", json::object(), zoom.request("", json::object()).error()},
      {true, "zoom.get.x", json::object(), zoom.request("get.x", json::object()).error()},
      {true, "zoom.setSite", json{{"host", "example.com"}, {"zoom", 9}},
       zoom.request("setSite", json{{"host", "example.com"}, {"zoom", 9}}).error()},
      {true, "zoom.get", json::array(), zoom.request("get", json::array()).error()},
  };
  for (const auto& c : cases) {
    // open gates the family; when false, even well-formed calls are refused before the browser.
    services_->open = c.open;
    EXPECT_EQ(call(c.operation, c.args), std::unexpected(c.text)) << c.operation;
  }
  // Every case failed before the browser, so nothing was sent and no mutation was counted.
  EXPECT_TRUE(browser_->sent().empty());
  EXPECT_EQ(state_->family_dispatches, 0u);
}

TEST_F(FamilyCallTest, TheBrowserGetsOneOperationAndTheScriptItsReshapedReply) {
  // One answer queued per call, taken in order.
  browser_->answers.browser_family_with_dispatch.push(FamilySuccess{zoom_levels(2)});
  browser_->answers.browser_family_with_dispatch.push(FamilySuccess{zoom_levels(2)});
  // Both calls expect the family's reshaping of the raw levels for get, which the setSite answer
  // also passes through here.
  const json expected = *families::find("zoom")->family->response("get", zoom_levels(2));

  EXPECT_EQ(call("zoom.setSite", json{{"host", "example.com"}, {"zoom", 2}}),
            HostOutcome(HostValue(expected)));
  EXPECT_EQ(call("zoom.get", json::object()), HostOutcome(HostValue(expected)));

  const auto sent = browser_->sent();
  ASSERT_EQ(sent.size(), 2u);
  // zoom is family 5; setSite its third operation, get its first.
  EXPECT_EQ(sent[0].family_id, 5);
  EXPECT_TRUE(sent[0].mutating);
  EXPECT_EQ(sent[0].operation, 3);
  // The script's integer 2 arrives as a float, so the payload's zoom is always sent as a floating
  // number.
  EXPECT_EQ(sent[0].payload, (json{{"host", "example.com"}, {"zoom", 2.0}}));
  EXPECT_TRUE(sent[0].payload["zoom"].is_number_float());
  EXPECT_EQ(sent[1].family_id, 5);
  EXPECT_FALSE(sent[1].mutating);
  EXPECT_EQ(sent[1].operation, 1);
  EXPECT_EQ(sent[1].payload, json::object());
  // Both answered: nothing is left counted.
  EXPECT_EQ(state_->family_dispatches, 0u);
}

TEST_F(FamilyCallTest, EveryOtherOutcomeIsOneText) {
  const families::Family& zoom = *families::find("zoom")->family;
  // This reply lacks sites, so the family rejects it; the expected text is its own rejection.
  const json wrong_shape = json{{"default", 1}};
  struct Case {
    browser::BrowserResult<FamilyResponse> answer;
    std::string text;
  };
  // A family error reads as "zoom.code: message", even with an empty message. Browser errors read
  // as a failure code.
  const std::vector<Case> cases = {
      {FamilyError{"invalidArgument", "no zoom level is set for this host"},
       "zoom.invalidArgument: no zoom level is set for this host"},
      {FamilyError{"x", ""}, "zoom.x: "},
      {FamilySuccess{wrong_shape}, zoom.response("resetSite", wrong_shape).error()},
      {std::unexpected(BrowserError::Unavailable), "failure 5"},
      {std::unexpected(BrowserError::TransportOutcomeUnknown), "failure 4"},
      {std::unexpected(BrowserError::ResourceLimit), "failure 17"},
  };
  for (const auto& c : cases) {
    browser_->answers.browser_family_with_dispatch.push(c.answer);
    EXPECT_EQ(call("zoom.resetSite", json{{"host", "example.com"}}), std::unexpected(c.text)) << c.text;
    // Each case got an answer, so none stays counted as in flight.
    EXPECT_EQ(state_->family_dispatches, 0u) << c.text;
  }
  // Nothing recorded: the call's cancellation was never set.
  EXPECT_EQ(state_->browser_terminal(), 0);
}

TEST_F(FamilyCallTest, ABrowserFailureAfterCancellationRaisesTheRunsTerminalLevel) {
  // Cancelled before the call, so the browser's failure comes after cancellation and
  // browser_terminal rises to 2.
  auto cancellation = browser::BrowserCancellation::create();
  cancellation->cancel();
  browser_->answers.browser_family_with_dispatch.push(std::unexpected(BrowserError::DeadlineExceeded));
  EXPECT_EQ(call("zoom.get", json::object(), browser::CallContext{cancellation}),
            std::unexpected(std::string("failure 24")));
  EXPECT_EQ(state_->browser_terminal(), 2);
}

TEST_F(FamilyCallTest, WithoutABrowserTheCheckedCallIsNotBuilt) {
  // Without a browser, a read fails as not built. Bad setSite arguments are still refused by the
  // family first, so argument checks come before the browser check.
  auto services = std::make_shared<BrokerServices>(browser_, /*with_browser=*/false);
  services_ = services;
  EXPECT_EQ(call("zoom.get", json::object()), std::unexpected(not_built("family")));
  EXPECT_EQ(call("zoom.setSite", json::object()),
            std::unexpected(families::find("zoom")->family->request("setSite", json::object()).error()));
}

// ---- Mutations in flight ----------------------------------------------------------

TEST_F(FamilyCallTest, AMutationCountsOnlyWhileItIsInFlight) {
  struct Case {
    std::string operation;
    json args;
    browser::BrowserResult<FamilyResponse> answer;
    std::uint64_t while_held;
  };
  // Each mutation counts 1 while its answer is held, whatever the answer; the read counts 0.
  const std::vector<Case> cases = {
      {"zoom.setSite", json{{"host", "example.com"}, {"zoom", 2}}, FamilySuccess{zoom_levels(2)}, 1},
      {"zoom.resetSite", json{{"host", "example.com"}}, FamilyError{"invalidArgument", "none"}, 1},
      {"zoom.setDefault", json{{"zoom", 1}}, std::unexpected(BrowserError::Unavailable), 1},
      // A read never touches the counter.
      {"zoom.get", json::object(), FamilySuccess{zoom_levels(1)}, 0},
  };
  for (const auto& c : cases) {
    // A fresh browser per case, so hold and queued answers never carry over.
    auto browser = std::make_shared<FamilyBrowser>();
    browser->hold = true;
    browser->answers.browser_family_with_dispatch.push(c.answer);
    services_ = std::make_shared<BrokerServices>(browser);
    start(c.operation, c.args);
    // poll() runs only ready work, so the call goes as far as the held answer and stops there.
    loop_.poll();
    ASSERT_EQ(browser->held, 1) << c.operation;
    EXPECT_FALSE(ended_);
    EXPECT_EQ(state_->family_dispatches, c.while_held) << c.operation;
    // Once released, run() finishes the call, and the counter must drop back to 0 whatever the
    // answer was.
    browser->release();
    loop_.run();
    loop_.restart();
    EXPECT_TRUE(outcome_.has_value()) << c.operation;
    EXPECT_EQ(state_->family_dispatches, 0u) << c.operation;
  }
}

TEST_F(FamilyCallTest, AMutationDroppedInFlightLeavesItsOutcomeUnknown) {
  browser_->hold = true;
  start("zoom.setSite", json{{"host", "example.com"}, {"zoom", 2}});
  loop_.poll();
  ASSERT_EQ(browser_->held, 1);
  // The run goes away: its host calls are cancelled and never answered.
  drop_.emit(asio::cancellation_type::terminal);
  loop_.run();
  EXPECT_TRUE(ended_);
  EXPECT_FALSE(outcome_.has_value());
  // The answer never arrived, so the mutation stays counted.
  EXPECT_EQ(state_->family_dispatches, 1u);

  state_->request_stop(StopReason::TimedOut);
  // Even after a timeout stop, and with a deadline an hour away, the outstanding mutation decides
  // the run's final text.
  EXPECT_EQ(terminal_error(*state_, Clock::now() + 1h), std::string(kFamilyUnknown));
}

TEST(FamilyRunTest, ARunWhoseCallerWentDuringAMutationEndsWithTheUnknownOutcome) {
  auto browser = std::make_shared<FamilyBrowser>();
  browser->hold = true;
  auto services = std::make_shared<BrokerServices>(browser);
  test::Runs runs;
  // A 100-second budget keeps the deadline from ending the run during the test.
  auto job = test::Runs::job("await browser.zoom.setSite('example.com', 2)", 100s, services);
  auto state = job.state;
  auto started = runs.start(std::move(job));
  // Waits until the browser holds the request, bounded so a failure cannot hang.
  ASSERT_TRUE(tovrin_mcp::test::eventually([&] { return browser->held == 1; }, test::kHangBound));
  EXPECT_EQ(state->family_dispatches, 1u);
  { CancelOnDrop dropped(state); }
  EXPECT_EQ(started.get(), std::unexpected(std::string(kFamilyUnknown)));
}

TEST(FamilyRunTest, ARunThatReadsAndChangesAFamilyAnswersItsValue) {
  auto browser = std::make_shared<FamilyBrowser>();
  const json levels{{"default", 1.5}, {"sites", json::array()}};
  // Answers are taken in call order: setDefault gets the levels, resetSite gets the error.
  browser->answers.browser_family_with_dispatch.push(FamilySuccess{levels});
  browser->answers.browser_family_with_dispatch.push(FamilyError{"invalidArgument", "no level"});
  auto services = std::make_shared<BrokerServices>(browser);
  test::Runs runs;
  // The script turns resetSite's rejection into its message, so the run succeeds with both values.
  auto job = test::Runs::job(
      "const set = await browser.zoom.setDefault(1.5);"
      "const reset = await browser.zoom.resetSite('example.com').catch((e) => e.message);"
      "return [set.default, set.sites, reset]",
      100s, services);
  auto state = job.state;
  EXPECT_EQ(runs.run(std::move(job)),
            RunAnswer(json{{"ok", true},
                           {"value", json::array({1.5, json::array(), "zoom.invalidArgument: no level"})}}));
  // Both calls were answered, so nothing is left in flight.
  EXPECT_EQ(state->family_dispatches, 0u);
}

TEST_F(FamilyCallTest, SettingsRefusedBeforeTheBrowserLeaveTheRunUntouched) {
  // Unknown arguments and a fontSize of 73 are both refused before the browser. So the run stays
  // unmarked and no typed reply is consumed.
  EXPECT_EQ(settings("list", json{{"x", 1}}),
            std::unexpected(std::string("invalid browser.settings arguments or operation")));
  EXPECT_EQ(settings("set", json{{"name", "appearance.fontSize"}, {"value", 73}}),
            std::unexpected(std::string("browser.settings.set requires a valid integer value")));
  EXPECT_FALSE(state_->settings_dispatched.load());
  EXPECT_EQ(browser_->answers.typed_settings.pending(), 0u);

  // With the service closed, even a valid list is refused.
  services_->open = false;
  EXPECT_EQ(settings("list", json::object()),
            std::unexpected(std::string("browser.settings is available only in unrestricted development")));
  EXPECT_FALSE(state_->settings_dispatched.load());
}

TEST_F(FamilyCallTest, SettingsReadsMarkTheRunAndShapeTheReply) {
  browser::TypedSettingsResponse reply;
  reply.operation = browser::SettingsOperation::Get;
  reply.id = browser::SettingId::AppearanceBrowserLayout;
  // Value 1 is shown as compact, the second entry of the allowed values below.
  reply.value = browser::TypedSettingValue{browser::TypedSettingValue::Kind::BrowserLayout, 1};
  reply.available = true;
  reply.user_modifiable = true;
  browser_->answers.typed_settings.push(reply);
  const auto got = settings("get", json{{"name", "appearance.browserLayout"}});
  ASSERT_TRUE(got) << got.error();
  const json expected{{"name", "appearance.browserLayout"},
                      {"type", "enum"},
                      {"value", "compact"},
                      {"available", true},
                      {"userModifiable", true},
                      {"restartRequired", false},
                      {"allowedValues", {"classic", "compact", "vertical", "dynamic"}}};
  EXPECT_EQ(*got, HostValue(expected));
  // A read counts too: once sent, the run cannot say what the browser did.
  EXPECT_TRUE(state_->settings_dispatched.load());
}

TEST_F(FamilyCallTest, SettingsWithoutTypedSupportFallBackForBooleansOnly) {
  // When typed settings are unsupported, only booleans can fall back; other settings are refused
  // with these schema texts.
  const std::string schema4 = "browser.settings appearance.bookmarkBar and appearance.fontSize require schema 4";
  const std::string schema3 = "browser.settings appearance.browserLayout requires schema 3";
  const std::vector<std::pair<json, std::string>> refused = {
      {json{{"name", "appearance.fontSize"}, {"value", 12}}, schema4},
      {json{{"name", "appearance.browserLayout"}, {"value", "compact"}}, schema3},
  };
  for (const auto& [args, text] : refused) {
    browser_->answers.typed_settings.push(std::unexpected(BrowserError::Unsupported));
    EXPECT_EQ(settings("set", args), std::unexpected(text)) << args.dump();
  }
  browser_->answers.typed_settings.push(std::unexpected(BrowserError::Unsupported));
  // One non-boolean name refuses the whole getMany.
  EXPECT_EQ(settings("getMany", json{{"names", {"privacy.doNotTrack", "appearance.bookmarkBar"}}}),
            std::unexpected(schema4));

  browser::SettingsResponse plain;
  plain.operation = browser::SettingsOperation::List;
  // The first field becomes available: true for the first entry, false for the second.
  plain.entries = {{true, false, browser::SettingId::PrivacyDoNotTrack},
                   {false, false, browser::SettingId::TabsCtrlTabMostRecent}};
  // An unsupported typed reply makes list fall back to the plain call, which must consume the
  // queued plain reply.
  browser_->answers.typed_settings.push(std::unexpected(BrowserError::Unsupported));
  browser_->answers.settings.push(plain);
  const auto list = settings("list", json::object());
  ASSERT_TRUE(list) << list.error();
  ASSERT_TRUE(list->has_value());
  const json& items = **list;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["name"], "privacy.doNotTrack");
  EXPECT_EQ(items[0]["type"], "boolean");
  EXPECT_EQ(items[0]["available"], true);
  EXPECT_EQ(items[1]["available"], false);
  EXPECT_EQ(browser_->answers.settings.pending(), 0u);
}

TEST_F(FamilyCallTest, SettingsFailuresUseTheAgentsTexts) {
  browser_->answers.typed_settings.push(std::unexpected(BrowserError::TargetClosed));
  // A TargetClosed failure reads as a "failure " text.
  const auto failed = settings("reset", json::object());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("failure ")) << failed.error();
  // The older form's failure is final too.
  browser_->answers.typed_settings.push(std::unexpected(BrowserError::Unsupported));
  browser_->answers.settings.push(std::unexpected(BrowserError::Unsupported));
  const auto older = settings("get", json::object());
  ASSERT_FALSE(older);
  EXPECT_TRUE(older.error().starts_with("failure ")) << older.error();
}

}  // namespace
}  // namespace tovrin_mcp::script
