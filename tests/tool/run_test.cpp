// The run tool through the router: argument checks, the envelope as text and
// structured content, the limit of four runs, cancellation, and the
// raw-CDP scope close through the broker.

#include "tool/run.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "domain/compact_json.hpp"
#include "support/wait.hpp"
#include "tool/router.hpp"
#include "tool/service_fixture.hpp"

namespace tovrin_mcp::tool {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kHangBound = 20s;
const std::string kParked = "await new Promise(() => {})";

// Calls run on a loop of their own thread, as the MCP handler runs them.
class RunToolTest : public ::testing::Test {
 protected:
  ~RunToolTest() override {
    // Runs still going answer onto the loop, so it runs until they are done.
    EXPECT_TRUE(service_.live_runs()->cancel_and_join(kHangBound));
    work_.reset();
    runner_.join();
  }

  std::future<ToolOutcome> start(json arguments,
                                 std::shared_ptr<browser::BrowserCancellation> cancellation = nullptr) {
    return asio::co_spawn(io_, call(std::move(arguments), std::move(cancellation)), asio::use_future);
  }

  ToolOutcome run(json arguments) { return wait(start(std::move(arguments))); }

  // A run parked on a promise that never settles, in each permit; each
  // ends when its call is cancelled.
  struct Parked {
    std::shared_ptr<browser::BrowserCancellation> cancel;
    std::future<ToolOutcome> outcome;
  };
  std::vector<Parked> park_every_permit() {
    std::vector<Parked> parked;
    for (std::size_t i = 0; i < script::kRunPermitCount; ++i) {
      auto cancel = browser::BrowserCancellation::create();
      auto outcome = start(json{{"code", kParked}}, cancel);
      parked.push_back(Parked{std::move(cancel), std::move(outcome)});
    }
    EXPECT_TRUE(
        tovrin_mcp::test::eventually([&] { return service_.run_permits()->available() == 0; }, kHangBound));
    return parked;
  }

  static ToolOutcome wait(std::future<ToolOutcome> outcome) {
    if (outcome.wait_for(kHangBound) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not answer";
      std::abort();
    }
    return outcome.get();
  }

  asio::awaitable<ToolOutcome> call(json arguments,
                                    std::shared_ptr<browser::BrowserCancellation> cancellation) {
    const browser::CallContext ctx{std::move(cancellation)};
    ToolArguments args{std::move(arguments), {}};
    std::string name = "run";
    auto calling = call_tool(service_, std::move(name), std::move(args), ctx);
    co_return co_await std::move(calling);
  }

  std::shared_ptr<tovrin_mcp::test::FakeBrowser> browser_ = std::make_shared<tovrin_mcp::test::FakeBrowser>();
  TovrinMcpService service_ = test::make_service(browser_);
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_{[this] { io_.run(); }};
};

// The envelope of a tool result, after checking that its text and its
// structured content say the same.
json envelope_of(const ToolOutcome& outcome) {
  EXPECT_TRUE(outcome.has_value());
  if (!outcome) return nullptr;
  EXPECT_EQ(outcome->is_error, false);
  EXPECT_EQ(outcome->content.size(), 1u);
  const auto& text = std::get<mcp::TextContent>(outcome->content.at(0)).text;
  EXPECT_TRUE(outcome->structured.has_value());
  EXPECT_EQ(text, domain::compact_json(*outcome->structured));
  return *outcome->structured;
}

json failure(std::string error, std::vector<std::string> logs = {}) {
  return json{{"ok", false}, {"logs", std::move(logs)}, {"error", std::move(error)}};
}

TEST_F(RunToolTest, RefusedArgumentsAreInvalidParams) {
  const std::vector<json> refused = {
      json::object(),
      json{{"code", 1}},
      json{{"code", nullptr}},
      json{{"code", "return 1"}, {"extra", 1}},
      json{{"code", "return 1"}, {"timeout", nullptr}},
      json{{"code", "return 1"}, {"timeout", "5"}},
      json{{"code", "return 1"}, {"timeout", 0}},
      json{{"code", "return 1"}, {"timeout", 0.5}},
      json{{"code", "return 1"}, {"timeout", -1}},
      json{{"code", "return 1"}, {"timeout", 120000.5}},
      json{{"code", "return 1"}, {"timeout", 120001}},
      json{{"code", "return 1"}, {"timeout", 1e308 * 10}},
      json::array(),
      json::array({"return 1", 1000, 1}),
      json("return 1"),
  };
  for (const auto& arguments : refused) {
    const auto outcome = run(arguments);
    ASSERT_FALSE(outcome.has_value()) << arguments.dump();
    EXPECT_EQ(outcome.error(), (mcp::RpcError{-32602, "invalid tool arguments"})) << arguments.dump();
  }
  EXPECT_EQ(service_.run_permits()->available(), script::kRunPermitCount);
}

TEST_F(RunToolTest, TimeoutBoundsAndTheArrayFormAreAccepted) {
  for (const json& arguments : {json{{"code", "return 1"}, {"timeout", 120000}}, json::array({"return 1"}),
                                json::array({"return 1", 60000.5})}) {
    EXPECT_EQ(envelope_of(run(arguments)), (json{{"logs", json::array()}, {"ok", true}, {"value", 1}}))
        << arguments.dump();
  }
  // One millisecond may not be enough to finish, but it is a valid timeout.
  const json tight = envelope_of(run(json{{"code", "return 1"}, {"timeout", 1}}));
  EXPECT_TRUE(tight == (json{{"logs", json::array()}, {"ok", true}, {"value", 1}}) ||
              tight == failure("browser.run timed out"))
      << tight.dump();
}

TEST_F(RunToolTest, TheEnvelopeIsCompactJsonWithSortedKeys) {
  const auto done = run(json{{"code", "return {b: 2, a: [1]}"}});
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(std::get<mcp::TextContent>(done->content.at(0)).text,
            R"({"logs":[],"ok":true,"value":{"a":[1],"b":2}})");
  envelope_of(done);

  const auto thrown = run(json{{"code", "console.log('a'); console.log({x: 1}); throw new Error('x')"}});
  ASSERT_TRUE(thrown.has_value());
  EXPECT_EQ(std::get<mcp::TextContent>(thrown->content.at(0)).text,
            R"({"error":"Error: x","logs":["a","{\"x\":1}"],"ok":false})");
  EXPECT_EQ(thrown->is_error, false);
  envelope_of(thrown);
}

struct LimitCase {
  std::string code;
  json envelope;
};

TEST_F(RunToolTest, EnvelopeLimitsReplaceTheEnvelopeAndItsLogs) {
  const std::vector<LimitCase> cases = {
      {"console.log('kept'); return 'x'.repeat(2097151)", failure("value bytes exceeded")},
      // Exactly 2 MiB of value passes its own bound but not the envelope's.
      {"console.log('kept'); return 'x'.repeat(2097150)", failure("result bytes exceeded")},
      {"let v = []; for (let i = 1; i < 33; i++) v = [v]; return v", failure("value depth exceeded")},
      {"return new Array(4096).fill(0)", failure("value nodes exceeded")},
      {"console.log('kept'); return new Array(4095).fill(0)",
       json{{"logs", {"kept"}}, {"ok", true}, {"value", std::vector<int>(4095, 0)}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(envelope_of(run(json{{"code", c.code}})), c.envelope) << c.code;
  }
}

TEST_F(RunToolTest, SettingsFamilyCallsGoThroughTheBrokerWithTheAgentsFailureTexts) {
  browser_->answers.browser_family_with_dispatch.push(
      browser::FamilySuccess{json{{"default", 1.0}, {"sites", json::array()}}});
  browser_->answers.browser_family_with_dispatch.push(
      std::unexpected(browser::BrowserError::ProfileMismatch));
  const auto outcome = run(json{{"code",
                                 "const levels = await browser.zoom.get();"
                                 "const failed = await browser.zoom.setDefault(2).catch((e) => e.message);"
                                 "return [levels, failed]"}});
  EXPECT_EQ(envelope_of(outcome),
            (json{{"ok", true},
                  {"logs", json::array()},
                  {"value", json::array({json{{"default", 1}, {"sites", json::array()}},
                                         "browser profile does not match the paired profile"})}}));
  EXPECT_EQ(browser_->operations(),
            (std::vector<std::string>{"browser_family_with_dispatch", "browser_family_with_dispatch"}));
}

TEST_F(RunToolTest, AStoppedRunKeepsItsLogs) {
  std::vector<std::string> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back(std::to_string(i));
  EXPECT_EQ(envelope_of(run(json{{"code", "for (let i = 0; ; i++) console.log(i)"}})),
            failure("browser.run exceeded the console log limit", thousand));
}

TEST_F(RunToolTest, CodeIsLimitedToOneMebibyteBeforeAnyPermitIsTaken) {
  const std::string exactly = "//" + std::string(1048576 - 2, 'x');
  EXPECT_EQ(envelope_of(run(json{{"code", exactly}})), (json{{"logs", json::array()}, {"ok", true}}));

  // With every permit taken, too much code is still refused for its size.
  auto parked = park_every_permit();
  EXPECT_EQ(envelope_of(run(json{{"code", exactly + "x"}})), failure("code bytes exceeded"));
  for (auto& [cancel, outcome] : parked) {
    cancel->cancel();
    EXPECT_EQ(envelope_of(wait(std::move(outcome))), failure("browser.run was cancelled"));
  }
}

TEST_F(RunToolTest, AFifthRunIsRefusedAtOnceUntilOneOfTheFourAnswers) {
  auto parked = park_every_permit();
  EXPECT_EQ(
      envelope_of(run(json{{"code", "return 1"}})),
      failure("too many concurrent browser.run calls on this connection (limit 4); wait for one to finish"));

  parked[0].cancel->cancel();
  EXPECT_EQ(envelope_of(wait(std::move(parked[0].outcome))), failure("browser.run was cancelled"));
  // The permit went back before the answer came.
  EXPECT_EQ(envelope_of(run(json{{"code", "return 1"}})),
            (json{{"logs", json::array()}, {"ok", true}, {"value", 1}}));

  for (std::size_t i = 1; i < parked.size(); ++i) {
    parked[i].cancel->cancel();
    EXPECT_EQ(envelope_of(wait(std::move(parked[i].outcome))), failure("browser.run was cancelled"));
  }
}

TEST_F(RunToolTest, CancellingTheCallCancelsTheRun) {
  for (const std::string& code :
       std::vector<std::string>{"console.log('go'); while (true) {}", "console.log('go'); " + kParked}) {
    auto cancel = browser::BrowserCancellation::create();
    auto outcome = start(json{{"code", code}}, cancel);
    ASSERT_TRUE(tovrin_mcp::test::eventually(
        [&] { return service_.run_permits()->available() == script::kRunPermitCount - 1; }, kHangBound));
    cancel->cancel();
    const json envelope = envelope_of(wait(std::move(outcome)));
    // The line may or may not have been written before the cancellation.
    EXPECT_EQ(envelope["error"], "browser.run was cancelled") << code;
    EXPECT_EQ(envelope["ok"], false);
  }
  // A call cancelled before it starts its run still answers.
  auto cancelled = browser::BrowserCancellation::create();
  cancelled->cancel();
  EXPECT_EQ(envelope_of(wait(start(json{{"code", kParked}}, cancelled))),
            failure("browser.run was cancelled"));
}

// A script that fills its heap, then frees it a block at a time while it
// binds a function to 60,000 arguments: one step after another, each
// allocation of the bind fails in turn (the record of the arguments, made
// after the function object, is the one that crashed the engine). The run
// answers with the out-of-memory error it kept, a run that was in flight
// meanwhile answers, and the next run works.
TEST_F(RunToolTest, ARunAtItsMemoryLimitAnswersAndTheServerKeepsServing) {
  auto cancel = browser::BrowserCancellation::create();
  auto in_flight = start(json{{"code", kParked}}, cancel);
  const std::string code = R"JS(
const args = new Array(60000).fill(0);
const f = function () {};
const fine = [];
for (let i = 0; i <= 12; i++) fine.push(new ArrayBuffer(1 << 18));
fine.pop();  // made when first read: before the heap is full
const hold = [];
for (const size of [1 << 20, 1 << 16, 1 << 12, 1 << 8]) {
  try { for (;;) hold.push(new ArrayBuffer(size)); } catch {}
}
let failure = 'never failed';
for (;;) {
  try { f.bind(null, ...args); break; } catch (e) { failure = e; }
  if (fine.pop() === undefined) break;
}
throw failure;
)JS";
  // Filling 64 MiB under the sanitizers on a loaded machine takes its time:
  // the longest timeout, and a wait far beyond the usual hang bound.
  auto filled = start(json{{"code", code}, {"timeout", 120000}});
  ASSERT_EQ(filled.wait_for(110s), std::future_status::ready);
  EXPECT_EQ(envelope_of(filled.get()), failure("InternalError: out of memory"));

  cancel->cancel();
  EXPECT_EQ(envelope_of(wait(std::move(in_flight))), failure("browser.run was cancelled"));
  EXPECT_EQ(envelope_of(run(json{{"code", "return 1"}})),
            (json{{"logs", json::array()}, {"ok", true}, {"value", 1}}));
}

// A call that is dropped while it waits (its coroutine cancelled, as when
// the server drops calls) cancels its run as dropped, which then frees its
// permit.
TEST_F(RunToolTest, ADroppedCallCancelsItsRun) {
  asio::cancellation_signal drop;
  auto outcome = asio::co_spawn(io_, call(json{{"code", kParked}}, nullptr),
                                asio::bind_cancellation_slot(drop.slot(), asio::use_future));
  ASSERT_TRUE(tovrin_mcp::test::eventually(
      [&] { return service_.run_permits()->available() == script::kRunPermitCount - 1; }, kHangBound));
  asio::post(io_, [&drop] { drop.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(outcome.wait_for(kHangBound), std::future_status::ready);
  EXPECT_EQ(envelope_of(outcome.get()), failure("browser.run was cancelled"));
  EXPECT_TRUE(tovrin_mcp::test::eventually(
      [&] {
        return service_.run_permits()->available() == script::kRunPermitCount &&
               service_.live_runs()->live() == 0;
      },
      kHangBound));
}

using test::CdpRecordingBrowser;

TEST(RunServicesTest, TheScopeClosesThroughTheBrokerAndAnyCdpAnswerCountsAsClosed) {
  auto browser = std::make_shared<CdpRecordingBrowser>();
  auto services = run_services(test::make_service(browser));
  const script::RunId id = script::new_run_id();
  const browser::CallContext ctx{browser::BrowserCancellation::create()};

  browser->answers.raw_cdp.push(
      browser::CdpSuccess{std::nullopt, browser::CdpProtocolError{-32000, "gone", {}}, 0});
  EXPECT_EQ(tovrin_mcp::test::run_sync(services->close_cdp_scope(id, ctx)),
            (std::expected<void, std::string>{}));
  browser->answers.raw_cdp.push(std::unexpected(browser::BrowserError::Unavailable));
  EXPECT_EQ(tovrin_mcp::test::run_sync(services->close_cdp_scope(id, ctx)),
            std::unexpected(std::string(
                "development browser unavailable. Start the Tovrin MCP development build and retry.")));
  tovrin_mcp::test::run_sync(services->abort_raw_cdp_scope(ctx));

  const auto requests = browser->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_TRUE(std::holds_alternative<browser::cdp_target::CloseScope>(request.target));
    EXPECT_EQ(request.method, "");
    EXPECT_TRUE(request.params.is_null());
    EXPECT_EQ(request.scope_id, id);
  }
  EXPECT_EQ(browser->operations(), (std::vector<std::string>{"raw_cdp", "raw_cdp", "abort_raw_cdp_scope"}));
  for (const auto& call : browser->calls()) EXPECT_EQ(call.cancellation, ctx.cancellation);
}

TEST(RunResultTest, FailuresAreValidEnvelopes) {
  const auto result = run_failure("code bytes exceeded");
  EXPECT_EQ(std::get<mcp::TextContent>(result.content.at(0)).text,
            R"({"error":"code bytes exceeded","logs":[],"ok":false})");
  EXPECT_EQ(result.structured, failure("code bytes exceeded"));
  EXPECT_EQ(result.is_error, false);
}

}  // namespace
}  // namespace tovrin_mcp::tool
