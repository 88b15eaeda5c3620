// Whole runs on threads of their own: the worker's answer, console lines,
// stops and the deadline, host calls settling after a stop, and the run's
// raw-CDP scope. Every run ends with its engine freed, which in this build
// checks that no engine value was leaked.

#include "script/run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "run_support.hpp"
#include "support/wait.hpp"

namespace tovrin_mcp::script {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ok;
using test::Runs;
using test::TestServices;

struct OutcomeCase {
  std::string code;
  RunAnswer answer;
};

json thrown(std::string text) {
  return json{{"ok", false}, {"error", std::move(text)}};
}

TEST(RunTest, TheWorkerAnswersTheScriptsValueOrWhatItThrew) {
  const json done = json{{"ok", true}};
  const std::vector<OutcomeCase> cases = {
      {"return 1", ok(1)},
      {"", done},
      {"1 + 1;", done},
      {"return undefined", done},
      {"return null", ok(nullptr)},
      {"return function () {}", done},
      {"return {b: [1, 'x'], a: {d: NaN, c: undefined}}", ok(json{{"a", {{"d", nullptr}}}, {"b", {1, "x"}}})},
      {"return await new Promise((resolve) => resolve(5))", ok(5)},
      {"await null; return 'later'", ok("later")},
      {"return 1 // a trailing line comment", ok(1)},
      // The code may begin with a parenthesis, a bracket or a template.
      {"(0); return 2", ok(2)},
      {"[0].length; return 3", ok(3)},
      {"`x`; return 4", ok(4)},
      {"return this", done},
      {"var v = 1; let l = 2; function f() {} return [typeof globalThis.v, typeof globalThis.l, typeof "
       "globalThis.f]",
       ok({"undefined", "undefined", "undefined"})},
      {"return ['__tovrinMcpLog', '__tovrinMcpTimerWait', '__tovrinMcpTimerCancel', '__tovrinMcpUrlParse',"
       "    '__tovrinMcpUrlSet', '__tovrinMcpFormParse', '__tovrinMcpFormSerialize']"
       "  .filter((name) => typeof globalThis[name] !== 'undefined')",
       ok(json::array())},
      {"return [typeof setTimeout, typeof clearInterval, typeof queueMicrotask, typeof URLSearchParams]",
       ok({"function", "function", "function", "function"})},
      {"return new URL('HTTPS://A.test/x?y')", ok("https://a.test/x?y")},
      {"return Object.getOwnPropertyDescriptor(globalThis, 'console')",
       ok(json{
           {"configurable", false}, {"enumerable", false}, {"value", json::object()}, {"writable", false}})},
      {"throw new Error('x')", thrown("Error: x")},
      {"throw 'x'", thrown("x")},
      {"await Promise.reject(new TypeError('t'))", thrown("TypeError: t")},
      {"console = 1", thrown("TypeError: 'console' is read-only")},
      {"return 10n", thrown("TypeError: BigInt are forbidden in JSON.stringify")},
  };
  Runs runs;
  for (const auto& c : cases) {
    EXPECT_EQ(runs.run(Runs::job(c.code)), c.answer) << c.code;
  }
}

TEST(RunTest, FailuresOutsideTheScriptsOwnCodeAreErrorTexts) {
  Runs runs;
  auto cycle = runs.run(Runs::job("const a = {}; a.a = a; return a"));
  ASSERT_TRUE(cycle && *cycle);
  EXPECT_EQ((**cycle)["ok"], false);
  EXPECT_TRUE((**cycle)["error"].get<std::string>().starts_with("TypeError: ")) << (**cycle).dump();

  auto console_frozen = runs.run(Runs::job("console.log = () => {}"));
  ASSERT_TRUE(console_frozen && *console_frozen);
  EXPECT_EQ((**console_frozen)["ok"], false);

  auto syntax = runs.run(Runs::job("return ("));
  ASSERT_TRUE(syntax && !*syntax);
  EXPECT_TRUE(syntax->error().starts_with("SyntaxError: ")) << syntax->error();

  auto nul = runs.run(Runs::job(std::string("return '\0'", 10)));
  ASSERT_TRUE(nul && !*nul);
  EXPECT_EQ(nul->error(), kNulInScriptText);

  // Only a String() that throws rejects the wrapper itself.
  auto unprintable = runs.run(Runs::job("throw {toString() { throw 'no text'; }}"));
  ASSERT_TRUE(unprintable && !*unprintable);
  EXPECT_EQ(unprintable->error(), "JavaScript exception: String(\"no text\")");
}

// Scripts reach nothing of the host but what the runtime gives them: no
// modules, no standard library of the engine's own.
TEST(RunTest, NoModulesAndNoEngineLibrary) {
  Runs runs;
  auto imported = runs.run(Runs::job("await import('os')"));
  ASSERT_TRUE(imported && *imported);
  EXPECT_EQ((**imported)["ok"], false);
  EXPECT_EQ(runs.run(Runs::job("return [typeof std, typeof os, typeof require, typeof process]")),
            ok({"undefined", "undefined", "undefined", "undefined"}));
}

TEST(RunTest, ConsoleLinesRenderTheirArguments) {
  Runs runs;
  auto job = Runs::job(
      "console.log({a: 1}, 'x', undefined);"
      "console.log();"
      "console.log(10n, Symbol('s'), () => 1);"
      "const c = {}; c.c = c; console.log(c);"
      "console.log('\\ud800');");
  auto state = job.state;
  EXPECT_EQ(runs.run(std::move(job)), json({{"ok", true}}));
  EXPECT_EQ(state->logs(), (std::vector<std::string>{"{\"a\":1} x undefined", "", "10 Symbol(s) () => 1",
                                                     "[object Object]", "\xEF\xBF\xBD"}));
}

TEST(RunTest, TheLogLimitStopsTheRunEvenWhenTheScriptCatchesIt) {
  Runs runs;
  auto fits = Runs::job("for (let i = 0; i < 1000; i++) console.log(i); return 1");
  auto fits_state = fits.state;
  EXPECT_EQ(runs.run(std::move(fits)), ok(1));
  EXPECT_EQ(fits_state->logs().size(), 1000u);

  auto over = Runs::job(
      "let caught = '';"
      "try { for (let i = 0; i < 1001; i++) console.log(i); } catch (e) { caught = e.message; }"
      "return caught");
  auto over_state = over.state;
  EXPECT_EQ(runs.run(std::move(over)), std::unexpected(std::string(kLogLimitText)));
  EXPECT_EQ(over_state->logs().size(), 1000u);
  EXPECT_EQ(over_state->stop_reason(), StopReason::LogLimit);
}

TEST(RunTest, TheDeadlineEndsLoopsAndPromisesThatNeverSettle) {
  Runs runs;
  for (const std::string code : {"while (true) {}", "await new Promise(() => {})",
                                 "for (;;) { try { while (true) {} } catch (e) {} }"}) {
    auto job = Runs::job(code, 50ms);
    auto state = job.state;
    EXPECT_EQ(runs.run(std::move(job)), std::unexpected(std::string(kTimedOutText))) << code;
    EXPECT_EQ(state->stop_reason(), StopReason::TimedOut);
  }
}

TEST(RunTest, AStopRaisedBeforeTheRaceIsNotLost) {
  Runs runs;
  // Before the engine exists.
  auto early = Runs::job("return 1");
  early.state->request_stop(StopReason::HostCallLimit);
  EXPECT_EQ(runs.run(std::move(early)),
            std::unexpected(std::string("browser.run exceeded the 256 host call limit")));

  // While the worker starts, before the race first looks at the stop.
  auto services = std::make_shared<TestServices>();
  services->install = [](HostInstaller&,
                         const std::shared_ptr<RunState>& state) -> std::expected<void, std::string> {
    state->request_stop(StopReason::HostCallLimit);
    return {};
  };
  EXPECT_EQ(runs.run(Runs::job("await new Promise(() => {})", 100s, services)),
            std::unexpected(std::string("browser.run exceeded the 256 host call limit")));
}

TEST(RunTest, CancellingAWaitingRunAnswersCancelled) {
  Runs runs;
  for (const std::string code :
       {"console.log('waiting'); await new Promise(() => {})", "console.log('waiting'); while (true) {}"}) {
    auto job = Runs::job(code, 100s);
    auto state = job.state;
    auto started = runs.start(std::move(job));
    ASSERT_TRUE(tovrin_mcp::test::eventually([&] { return !state->logs().empty(); }, test::kHangBound));
    state->cancel();
    EXPECT_EQ(started.get(), std::unexpected(std::string(kCancelledText))) << code;
  }
}

// ---- Stops reach a running script at once ------------------------------------

// Services with "tick()": a synchronous host call that counts its calls and
// runs `on_tick` with the count.
std::shared_ptr<TestServices> services_with_tick(std::atomic<int>& ticks,
                                                 std::function<void(RunState&, int)> on_tick) {
  auto services = std::make_shared<TestServices>();
  services->install = [&ticks, on_tick = std::move(on_tick)](
                          HostInstaller& installer,
                          const std::shared_ptr<RunState>& state) -> std::expected<void, std::string> {
    return installer.install_sync("tick", 0,
                                  [&ticks, on_tick, state = state.get()](const HostArgs&) -> HostResult {
                                    on_tick(*state, ++ticks);
                                    return HostValue{};
                                  });
  };
  return services;
}

struct StopCase {
  std::string name;
  std::function<void(RunState&)> stop;
  std::string text;
};

// The engine asks its interrupt handler only every so many ticks, and each
// tick may be a slow built-in or a host call: a stop must not wait for that
// periodic check. Here the loop's fifth host call stops the run, and no sixth
// call is made.
TEST(RunTest, AStopEndsALoopAtItsNextTick) {
  const std::vector<StopCase> cases = {
      {"cancellation", [](RunState& state) { state.cancel(); }, std::string(kCancelledText)},
      {"limit", [](RunState& state) { state.request_stop(StopReason::HostCallLimit); },
       "browser.run exceeded the 256 host call limit"},
  };
  Runs runs;
  for (const auto& c : cases) {
    std::atomic<int> ticks{0};
    auto services = services_with_tick(ticks, [&c](RunState& state, int count) {
      if (count == 5) c.stop(state);
    });
    EXPECT_EQ(runs.run(Runs::job("for (;;) tick();", 100s, services)), std::unexpected(c.text)) << c.name;
    EXPECT_EQ(ticks, 5) << c.name;
  }
}

// A loop whose every tick is a slow built-in (a search through 16 Mi
// characters) ends at its deadline, and at a cancellation made on another
// thread while it loops: the engine's periodic check would come only after
// thousands of such ticks.
TEST(RunTest, ALoopOfSlowBuiltInsEndsAtItsStop) {
  const std::string code = "const t = 'x'.repeat(1 << 24); console.log('in'); for (;;) t.indexOf('y');";
  Runs runs;
  auto timed = Runs::job(code, 100ms);
  auto timed_state = timed.state;
  EXPECT_EQ(runs.run(std::move(timed)), std::unexpected(std::string(kTimedOutText)));
  EXPECT_EQ(timed_state->stop_reason(), StopReason::TimedOut);

  auto cancelled = Runs::job(code, 100s);
  auto cancelled_state = cancelled.state;
  auto started = runs.start(std::move(cancelled));
  ASSERT_TRUE(
      tovrin_mcp::test::eventually([&] { return !cancelled_state->logs().empty(); }, test::kHangBound));
  cancelled_state->cancel();
  EXPECT_EQ(started.get(), std::unexpected(std::string(kCancelledText)));
  EXPECT_EQ(cancelled_state->stop_reason(), StopReason::Cancelled);
}

// A stack trace names its frames but gives out no function of the runtime:
// not the hidden host-call function (a native frame under an SDK call whose
// argument's toJSON runs), the SDK's or the code wrapper's (strict frames).
// A script's own sloppy function still reaches itself.
TEST(RunTest, CallSitesGiveNoFunctionOfTheRuntime) {
  Runs runs;
  EXPECT_EQ(
      runs.run(Runs::job(
          "Error.prepareStackTrace = (e, sites) => sites.map((s) => [typeof s.getFunction(), s.isNative()]);"
          "let seen = [];"
          "try { await browser.pages.list({ toJSON() { seen = new Error().stack; return {}; } }); } catch {}"
          "const sloppy = new Function('return new Error().stack')();"
          "return [seen.length > 3, seen.filter(([, native]) => native).length > 0,"
          "        seen.filter(([type]) => type !== 'undefined'), sloppy[0][0]];")),
      ok(json::array({true, true, json::array(), "function"})));
}

// ---- Asynchronous host calls -------------------------------------------------

class HostCallTest : public ::testing::Test {
 protected:
  std::shared_ptr<TestServices> services_with_test_call() {
    auto services = std::make_shared<TestServices>();
    services->install = [this](HostInstaller& installer,
                               const std::shared_ptr<RunState>& state) -> std::expected<void, std::string> {
      return installer.install_async("__testCall", 1, test::test_call(state, gates_, probe_));
    };
    return services;
  }

  test::Gates gates_;
  test::HostProbe probe_;
  Runs runs_;
};

TEST_F(HostCallTest, AHostCallSettlesItsPromiseOnTheRunLoop) {
  gates_["a"].open();
  EXPECT_EQ(runs_.run(Runs::job("const r = await __testCall('a'); return [r, Object.keys({b: 1, ...r})]",
                                100s, services_with_test_call())),
            ok(json::array({{{"key", "a"}}, {"b", "key"}})));
  EXPECT_EQ(probe_.ended, 1);
}

TEST_F(HostCallTest, ACallTheScriptDidNotAwaitEndsBeforeTheRunAnswers) {
  auto job = Runs::job(
      "__testCall('hold');"
      "__testCall('bg').then((r) => { console.log('done', r.key); return __testCall('late'); })"
      "  .catch((e) => console.log(e.message));"
      "return 1",
      100s, services_with_test_call());
  auto state = job.state;
  std::atomic<bool> opened{false};
  std::optional<bool> opened_at_answer;
  auto started = runs_.start(std::move(job), [&] { opened_at_answer = opened.load(); });
  ASSERT_TRUE(tovrin_mcp::test::eventually([&] { return probe_.entered == 2; }, test::kHangBound));
  gates_["bg"].open();
  // Reactions still run; a call made after the result was ready is refused.
  ASSERT_TRUE(tovrin_mcp::test::eventually([&] { return state->logs().size() == 2; }, test::kHangBound));
  EXPECT_EQ(state->logs(), (std::vector<std::string>{"done bg", "browser.run was cancelled"}));
  opened = true;
  gates_["hold"].open();
  EXPECT_EQ(started.get(), ok(1));
  EXPECT_EQ(opened_at_answer, true);
  EXPECT_EQ(probe_.entered, 2);
}

TEST_F(HostCallTest, AfterAStopTheRunWaitsForHostCallsInFlight) {
  auto job = Runs::job("__testCall('slow'); await new Promise(() => {})", 100s, services_with_test_call());
  auto state = job.state;
  // The stop comes while the call is in flight.
  probe_.on_enter = [state] { state->cancel(); };
  std::atomic<bool> opened{false};
  std::optional<bool> opened_at_answer;
  auto started = runs_.start(std::move(job), [&] { opened_at_answer = opened.load(); });
  ASSERT_TRUE(tovrin_mcp::test::eventually([&] { return probe_.entered == 1; }, test::kHangBound));
  opened = true;
  gates_["slow"].open();
  EXPECT_EQ(started.get(), std::unexpected(std::string(kCancelledText)));
  EXPECT_EQ(opened_at_answer, true);
  EXPECT_EQ(probe_.ended, 1);
}

// Script code that runs after the stop (the reaction to a host call that
// was in flight) is cut at its first check: it does not run on to the
// engine's next periodic one.
TEST_F(HostCallTest, CodeThatRunsAfterAStopIsCutAtOnce) {
  std::atomic<int> ticks{0};
  auto services = services_with_test_call();
  services->install = [&ticks, test_call = services->install](
                          HostInstaller& installer,
                          const std::shared_ptr<RunState>& state) -> std::expected<void, std::string> {
    if (auto installed = test_call(installer, state); !installed) return installed;
    return installer.install_sync("tick", 0, [&ticks](const HostArgs&) -> HostResult {
      ++ticks;
      return HostValue{};
    });
  };
  auto job = Runs::job(
      "__testCall('slow').then(() => { for (;;) tick(); });"
      "await new Promise(() => {})",
      100s, services);
  auto state = job.state;
  probe_.on_enter = [state] { state->cancel(); };
  auto started = runs_.start(std::move(job));
  ASSERT_TRUE(tovrin_mcp::test::eventually([&] { return probe_.entered == 1; }, test::kHangBound));
  gates_["slow"].open();
  EXPECT_EQ(started.get(), std::unexpected(std::string(kCancelledText)));
  EXPECT_EQ(probe_.ended, 1);
  EXPECT_EQ(ticks, 0);
}

TEST_F(HostCallTest, ARunWhoseCallerWentStopsAtOnceAndDropsItsHostCalls) {
  auto job = Runs::job("await __testCall('never')", 100s, services_with_test_call());
  auto state = job.state;
  auto started = runs_.start(std::move(job));
  ASSERT_TRUE(tovrin_mcp::test::eventually([&] { return probe_.entered == 1; }, test::kHangBound));
  { CancelOnDrop dropped(state); }
  EXPECT_EQ(started.get(), std::unexpected(std::string(kCancelledText)));
  // The host call was cancelled, not left waiting for its gate.
  ASSERT_TRUE(tovrin_mcp::test::eventually([&] { return runs_.live().live() == 0; }, test::kHangBound));
  EXPECT_EQ(probe_.ended, 1);
  EXPECT_EQ(gates_["never"].arrived(), 1);
}

TEST_F(HostCallTest, HostFailuresRejectWithTheirErrorClass) {
  auto services = std::make_shared<TestServices>();
  services->install = [](HostInstaller& installer,
                         const std::shared_ptr<RunState>&) -> std::expected<void, std::string> {
    return installer.install_async(
        "__failing", 0, [](const HostArgs&) -> std::expected<asio::awaitable<HostResult>, HostError> {
          return []() -> asio::awaitable<HostResult> {
            co_return std::unexpected(HostError{ErrorClass::RangeError, "too many"});
          }();
        });
  };
  EXPECT_EQ(runs_.run(Runs::job(
                "try { await __failing(); } catch (e) { return [e instanceof RangeError, e.message]; }", 100s,
                services)),
            ok(json::array({true, "too many"})));
}

// ---- The raw-CDP scope ---------------------------------------------------------

// Services of a run that makes `calls` raw-CDP calls, `rewrites` of them
// refused by the browser's scope limit.
std::shared_ptr<TestServices> services_with_raw_cdp(std::uint64_t calls, std::uint64_t rewrites) {
  auto services = std::make_shared<TestServices>();
  services->install = [calls, rewrites](
                          HostInstaller&,
                          const std::shared_ptr<RunState>& state) -> std::expected<void, std::string> {
    state->raw_cdp_used = calls > 0;
    state->raw_cdp_calls = calls;
    state->raw_cdp_rewrites = rewrites;
    return {};
  };
  return services;
}

TEST(RunScopeTest, ARunThatUsedRawCdpClosesItsScope) {
  Runs runs;
  auto services = services_with_raw_cdp(2, 1);
  auto job = Runs::job("return 1", 100s, services);
  const RunId id = job.run_id;
  EXPECT_EQ(runs.run(std::move(job)), ok(1));
  EXPECT_EQ(services->closed_scopes(), std::vector<RunId>{id});
  EXPECT_EQ(services->aborts(), 0);
}

TEST(RunScopeTest, NoScopeIsClosedWhenNoneExists) {
  Runs runs;
  for (const auto& [calls, rewrites] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 3}, {0, 0}}) {
    auto services = services_with_raw_cdp(calls, rewrites);
    EXPECT_EQ(runs.run(Runs::job("return 1", 100s, services)), ok(1));
    EXPECT_TRUE(services->closed_scopes().empty());
  }
}

TEST(RunScopeTest, AFailedCloseEndsTheRunWithItsTextAndDropsTheConnection) {
  Runs runs;
  auto services = services_with_raw_cdp(1, 0);
  services->close_failure = "browser operation failed";
  EXPECT_EQ(runs.run(Runs::job("return 1", 100s, services)),
            std::unexpected(std::string("browser operation failed")));
  EXPECT_EQ(services->aborts(), 1);
}

TEST(RunScopeTest, ACloseThatOutlastsTheDeadlineTimesOut) {
  Runs runs;
  auto services = services_with_raw_cdp(1, 0);
  services->close_waits = true;
  // Long enough for the script to finish first, so that the deadline passes
  // during the close.
  auto job = Runs::job("return 1", 2s, services);
  auto state = job.state;
  EXPECT_EQ(runs.run(std::move(job)), std::unexpected(std::string(kTimedOutText)));
  EXPECT_EQ(state->stop_reason(), StopReason::TimedOut);
  EXPECT_EQ(services->aborts(), 1);
  ASSERT_EQ(services->close_cancellations().size(), 1u);
  EXPECT_TRUE(services->close_cancellations()[0]->is_cancelled());
}

// The close runs under a cancellation of its own: the request's, cancelled
// meanwhile, does not cut it.
TEST(RunScopeTest, TheCloseAfterANormalEndIgnoresTheRequestsCancellation) {
  Runs runs;
  auto services = services_with_raw_cdp(1, 0);
  services->close_waits = true;
  auto job = Runs::job("return 1", 100s, services);
  auto request = browser::BrowserCancellation::create();
  job.cancellation = request;
  auto started = runs.start(std::move(job));
  ASSERT_TRUE(
      tovrin_mcp::test::eventually([&] { return services->close_gate.arrived() == 1; }, test::kHangBound));
  request->cancel();
  const auto close_cancellation = services->close_cancellations().at(0);
  EXPECT_NE(close_cancellation, request);
  EXPECT_FALSE(close_cancellation->is_cancelled());
  services->close_gate.open();
  EXPECT_EQ(started.get(), ok(1));
  EXPECT_EQ(services->aborts(), 0);
}

TEST(RunScopeTest, AStoppedRunReleasesItsScopeAndKeepsItsStopText) {
  Runs runs;
  for (const bool close_fails : {false, true}) {
    auto services = services_with_raw_cdp(1, 0);
    if (close_fails) services->close_failure = "browser operation failed";
    auto job = Runs::job("console.log('in'); await new Promise(() => {})", 100s, services);
    auto request = browser::BrowserCancellation::create();
    job.cancellation = request;
    auto state = job.state;
    auto started = runs.start(std::move(job));
    ASSERT_TRUE(tovrin_mcp::test::eventually([&] { return !state->logs().empty(); }, test::kHangBound));
    request->cancel();
    state->cancel();
    EXPECT_EQ(started.get(), std::unexpected(std::string(kCancelledText)));
    ASSERT_EQ(services->close_cancellations().size(), 1u);
    EXPECT_NE(services->close_cancellations()[0], request);
    EXPECT_EQ(services->aborts(), close_fails ? 1 : 0);
  }
}

}  // namespace
}  // namespace tovrin_mcp::script
