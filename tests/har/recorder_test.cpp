/*
 * Tests the HAR recorder against a scripted browser, all on one io_context thread. RecorderRig
 * reads and validates the options, makes a Recording whose spool lies in a temporary directory,
 * and creates a Recorder. build() runs build_scope, drain() pulls one TovrinMcp.drainEvents batch
 * into the recording, finish() writes the entries, and run_recording runs the whole loop, sending
 * the first build's StartReport through a oneshot. Each test queues answers, failures or throws
 * per method on the scripted browser. It then checks the commands sent, the recording's status
 * snapshot and the lines of entries.jsonl. Time is the FakeClock's, whose sleeps are recorded, or
 * a HoldingClock's.
 */
#include "har/cdp_push.hpp"
#include "har/recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "har/export.hpp"
#include "har_events.hpp"
#include "support/scripted_road.hpp"
#include "support/fake_clock.hpp"
#include "support/run_sync.hpp"
#include "support/temp_tree.hpp"

// Every test runs on one thread: the recorder, its background tasks and the
// scripted browser interleave in the io_context's order, the same on every
// run, and time moves only when something sleeps.
namespace tovrin_mcp::har {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ScriptedCdp = tovrin_mcp::test::ScriptedRoad;
using tovrin_mcp::test::session_of;
using Strings = std::vector<std::string>;

// The error text for a page listed in the scripted browser's gone set; a page that cannot be
// recorded for that reason reports it after the page prefix.
constexpr std::string_view kStale = tovrin_mcp::test::kStalePage;

// The events of one GET by page session `session`: sent, answered with
// `mime`, `size` bytes received (none when 0), finished.
json request_events(const std::string& session, const std::string& id, const std::string& mime,
                    std::uint64_t size) {
  // The request id doubles as the URL path. frameId "target-3" is the target id that the scripted
  // browser gives page 3.
  const std::string url = "https://site.test/" + id;
  json events = json::array();
  auto event = [&](std::string method, json params) {
    params["requestId"] = id;
    events.push_back(json{{"method", std::move(method)}, {"params", std::move(params)}, {"sessionId", session}});
  };
  event("Network.requestWillBeSent",
        json{{"type", "Fetch"}, {"frameId", "target-3"}, {"timestamp", 100.0}, {"wallTime", 1700000000.0},
             {"request", {{"url", url}, {"method", "GET"}, {"headers", json::object()}}}});
  event("Network.responseReceived",
        json{{"type", "Fetch"},
             {"hasExtraInfo", false},
             {"response",
              {{"url", url}, {"status", 200}, {"mimeType", mime}, {"headers", json::object()}, {"protocol", "h2"}}}});
  // With size 0 no dataReceived is sent, so the request has three events instead of four;
  // BodyOutcomes counts on this.
  if (size > 0) event("Network.dataReceived", json{{"dataLength", size}, {"encodedDataLength", size}});
  // encodedDataLength here is the size that BodyOutcomes compares against the body limits before
  // any fetch.
  event("Network.loadingFinished", json{{"timestamp", 100.1}, {"encodedDataLength", size}});
  return events;
}

// The shape of a drainEvents answer. dropped is a json so that tests can pass non-integers and see
// how they are counted.
json batch(json events, json dropped = 0) {
  return json{{"dropped", std::move(dropped)}, {"events", std::move(events)}, {"remaining", 0}};
}

json event(std::string method, json params, std::optional<std::string> session = std::nullopt) {
  // With no session the event is a browser-level one, which is how a target with no parent session
  // is shown.
  json out{{"method", std::move(method)}, {"params", std::move(params)}};
  if (session) out["sessionId"] = *session;
  return out;
}

// A clock whose 10 ms idle sleeps last until cancelled; every other sleep
// passes at once, as with the fake clock.
class HoldingClock final : public async::WaitClock {
 public:
  [[nodiscard]] Clock::time_point now() const override { return {}; }
  [[nodiscard]] asio::awaitable<void> sleep(Clock::duration duration) override {
    // Only the idle wait is held; the set-up release and the back-off sleeps return at once.
    if (duration != kIdleWait) co_return;
    ++idle_waits;
    // With 24 hours on a real timer that nothing advances, the idle wait can end only by being
    // cancelled, which is what StopDuringTheIdleWait needs the stop to do.
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await never.async_wait(asio::use_awaitable);
  }
  // Counts the idle waits begun, so a test can poll for the moment the loop has parked.
  int idle_waits = 0;
};

struct RecorderRig {
  // By default the rig records page 3. The Sanitizer passed to the recorder is the one that
  // validate() returns alongside the check.
  explicit RecorderRig(json options = json{{"pages", {3}}}, std::shared_ptr<async::WaitClock> wait_clock = nullptr) {
    auto read = read_har_config(options);
    EXPECT_TRUE(read) << (read ? "" : read.error());
    auto checked = read->validate();
    EXPECT_TRUE(checked) << (checked ? "" : checked.error());
    // The recording's all flag comes from the read options, and its spool lies in the temporary
    // tree.
    recording = test::make_recording(tree.base(), "har-1", read->all);
    // When a wait clock is supplied, the fake clock's sleeps() sees no recorder sleeps.
    clock_used = wait_clock ? std::move(wait_clock) : clock;
    recorder = Recorder::create(RecorderSetup{cdp, recording, std::make_shared<const HarConfig>(std::move(*read)),
                                              std::make_shared<const Sanitizer>(std::move(checked->second)),
                                              clock_used, io.get_executor()});
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return tovrin_mcp::test::run_sync(io, std::move(task));
  }
  // initial = false asks for a rebuild, which closes the old scope and tolerates pages that have
  // gone.
  Recorder::Outcome build(bool initial = true) { return run(recorder->build_scope(initial)); }

  // The whole recording task; the first build's report.
  StartReport run_task() {
    // The report is read only after the whole task has returned, so it has been sent by then if it
    // is sent at all. A missing report fails the test and yields a placeholder failure.
    auto [sender, receiver] = async::make_oneshot<StartReport>(io.get_executor());
    run(run_recording(recorder, std::move(sender)));
    auto report = receiver.try_receive();
    EXPECT_TRUE(report.has_value());
    return report ? std::move(*report) : StartReport{"no report"};
  }

  [[nodiscard]] std::vector<json> entries() const {
    std::vector<json> out;
    // One JSON entry per line of the spool's entries file; a missing file gives no entries.
    std::istringstream lines(test::file_text(tree.base() + "/entries.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }
  [[nodiscard]] json status() const { return recording->snapshot(); }

  // io is declared first, so when members are destroyed in reverse order it outlives the recorder
  // that holds its executor.
  asio::io_context io;
  tovrin_mcp::test::TempTree tree{"harrec"};
  std::shared_ptr<ScriptedCdp> cdp = std::make_shared<ScriptedCdp>(ScriptedCdp::Style::Browser);
  std::shared_ptr<tovrin_mcp::test::FakeClock> clock = std::make_shared<tovrin_mcp::test::FakeClock>();
  std::shared_ptr<async::WaitClock> clock_used;
  std::shared_ptr<Recording> recording;
  std::shared_ptr<Recorder> recorder;
};

// ---- Scope and session set-up --------------------------------------------------

TEST(HarRecorder, FirstBuildOfOnePage) {
  RecorderRig rig;
  // The body limit checked below is derived by the recorder from this maxResponseBodyBytes; it is
  // not the value itself.
  rig.cdp->queue("TovrinMcp.limits", json{{"maxResponseBodyBytes", 4000000}});
  ASSERT_TRUE(rig.build());

  const std::string session = "session " + session_of(3);
  Strings order;
  // The browser-level set-up comes first and the page session's set-up after it, with
  // Runtime.runIfWaitingForDebugger last to let the paused page go.
  for (const auto& sent : rig.cdp->sent()) order.push_back(sent.method + " @" + sent.target);
  EXPECT_EQ(order, (Strings{"TovrinMcp.configureEvents @browser", "TovrinMcp.limits @browser",
                            "Browser.getVersion @browser", "Target.attachToBrowserTarget @browser",
                            "Target.getTargetInfo @page 3", "Target.attachToTarget @browser",
                            "Network.enable @" + session, "Network.configureDurableMessages @" + session,
                            "Page.enable @" + session, "Target.setAutoAttach @" + session,
                            "Runtime.runIfWaitingForDebugger @" + session}));
  // Every command is tagged with the recorder's current scope, which is what a rebuild changes and
  // a release closes.
  for (const auto& sent : rig.cdp->sent()) EXPECT_EQ(sent.scope, rig.recorder->scope());
  const auto sent = rig.cdp->sent();
  // Entries ending in a dot, such as "Network.", name a whole domain; the others are single
  // events.
  EXPECT_EQ(sent[0].params, json::parse(R"({"methods":["Network.","Target.attachedToTarget",)"
                                        R"("Target.detachedFromTarget","Target.targetInfoChanged",)"
                                        R"("Page.domContentEventFired","Page.loadEventFired","Page.frameNavigated"]})"));
  EXPECT_EQ(sent[5].params, (json{{"flatten", true}, {"targetId", "target-3"}}));
  // maxResourceBufferSize equals the default maxBodyBytes of 10,485,760, which
  // resource_buffer_size leaves unchanged.
  EXPECT_EQ(sent[6].params, (json{{"maxResourceBufferSize", 10485760}, {"maxTotalBufferSize", 100000000}}));
  // The browser keeps response bodies itself, within the same bounds.
  EXPECT_EQ(sent[7].params, sent[6].params);
  // Children start paused, so the recorder can set them up before they send any request.
  EXPECT_EQ(sent[9].params, (json{{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", true}}));
  // The paused target is released after the set-up's pause.
  EXPECT_EQ(rig.clock->sleeps(), (std::vector<async::WaitClock::Clock::duration>{kSetupRelease}));

  EXPECT_EQ(rig.recorder->body_limit(), 2184053U);
  ASSERT_TRUE(rig.recorder->browser_session());
  // Maps the page id to the session attached to it.
  EXPECT_EQ(rig.recorder->page_sessions(), (std::map<std::uint32_t, std::string>{{3, session_of(3)}}));
  const json status = rig.status();
  EXPECT_EQ(status["state"], std::string("recording"));
  EXPECT_EQ(status["targets"], json::parse(R"([{"page":3,"targetId":"target-3"}])"));
  // The browser record is the default getVersion answer from the scripted browser, split as
  // BrowserProductSplitsAtTheFirstSlash shows.
  EXPECT_EQ(rig.recording->lock()->browser,
            json::parse(R"({"comment":"Agent/1","name":"Tovrin","version":"1.2.3"})"));
}

// The product is split at its first slash only, so later slashes stay in the version. Without a
// slash the name falls back to "Tovrin" and the whole product becomes the version. A product that
// is not a string gives an empty version, and a missing userAgent gives no comment.
TEST(HarRecorder, BrowserProductSplitsAtTheFirstSlash) {
  const struct {
    json version;
    json expected;
  } cases[] = {
      {json{{"product", "Chrome/120.0/beta"}, {"userAgent", "UA"}},
       json{{"comment", "UA"}, {"name", "Chrome"}, {"version", "120.0/beta"}}},
      // HAR's comment is a text: a user agent of another type is left out.
      {json{{"product", "Nightly"}, {"userAgent", 7}}, json{{"name", "Tovrin"}, {"version", "Nightly"}}},
      {json{{"product", 12}, {"userAgent", json{{"a", 1}}}}, json{{"name", "Tovrin"}, {"version", ""}}},
      {json{{"product", "P/1"}}, json{{"name", "P"}, {"version", "1"}}},
  };
  for (const auto& c : cases) {
    RecorderRig rig;
    rig.cdp->queue("Browser.getVersion", c.version);
    ASSERT_TRUE(rig.build());
    EXPECT_EQ(rig.recording->lock()->browser, c.expected) << c.version;
  }
}

// Only a failure saying the method was not found is turned into kEventBufferingGate; every other
// text is passed on unchanged. Either way the build stops after that first command.
TEST(HarRecorder, EventBufferingGate) {
  const struct {
    std::string failure;
    std::string expected;
  } cases[] = {
      {"CDP error: 'TovrinMcp.configureEvents' wasn't found", std::string(kEventBufferingGate)},
      {"CDP error: Method not found", std::string(kEventBufferingGate)},
      // Other things the browser did not find are not a missing method.
      {"CDP error: scope not found", "CDP error: scope not found"},
      {"CDP error: Session with given id not found", "CDP error: Session with given id not found"},
      {"target not found", "target not found"},
      {"browser operation failed", "browser operation failed"},
      {"development browser unavailable: closed", "development browser unavailable: closed"},
  };
  for (const auto& c : cases) {
    RecorderRig rig;
    rig.cdp->queue_failure("TovrinMcp.configureEvents", c.failure);
    const auto built = rig.build();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), c.expected);
    EXPECT_EQ(rig.cdp->methods(), Strings{"TovrinMcp.configureEvents"});
  }
}

// A failure in the page's own set-up is prefixed with the page. A session id the recorder refuses,
// such as "xyz" or "00", fails like a CDP error. Each of these failures leaves the recording in
// "starting".
TEST(HarRecorder, BuildFailures) {
  const struct {
    std::string method;
    json answer;
    std::optional<std::string> failure;
    std::string expected;
  } cases[] = {
      {"Target.attachToBrowserTarget", nullptr, "target closed", "target closed"},
      {"Target.attachToBrowserTarget", json{{"sessionId", "xyz"}}, std::nullopt, "invalid CDP session id xyz"},
      {"Target.getTargetInfo", json{{"targetInfo", json::object()}}, std::nullopt,
       "cannot record page 3: browser did not report a target id"},
      {"Target.attachToTarget", json::object(), std::nullopt, "cannot record page 3: browser did not attach"},
      {"Target.attachToTarget", json{{"sessionId", "00"}}, std::nullopt, "cannot record page 3: invalid CDP session id 00"},
      {"Network.enable", nullptr, "CDP error: no network", "cannot record page 3: CDP error: no network"},
  };
  for (const auto& c : cases) {
    RecorderRig rig;
    if (c.failure) {
      rig.cdp->queue_failure(c.method, *c.failure);
    } else {
      rig.cdp->queue(c.method, c.answer);
    }
    const auto built = rig.build();
    ASSERT_FALSE(built) << c.expected;
    EXPECT_EQ(built.error(), c.expected);
    EXPECT_EQ(rig.status()["state"], std::string("starting"));
  }
  // The failures of the limits and the version are not the build's.
  RecorderRig rig;
  // When the limits cannot be read, the body limit is 1,400,000, the same value BodyOutcomes
  // reports when no limits answer is queued.
  rig.cdp->queue_failure("TovrinMcp.limits", "CDP error: unknown");
  rig.cdp->queue_failure("Browser.getVersion", "CDP error: unknown");
  EXPECT_TRUE(rig.build());
  EXPECT_EQ(rig.recorder->body_limit(), 1400000U);
}

TEST(HarRecorder, LimitsOnEveryBuild) {
  RecorderRig rig;
  rig.cdp->queue("TovrinMcp.limits", json{{"maxResponseBodyBytes", 2940470}});
  // The second build gets a non-number and keeps the earlier limit. The third build gets a float,
  // which is accepted.
  rig.cdp->queue("TovrinMcp.limits", json{{"maxResponseBodyBytes", "many"}});
  rig.cdp->queue("TovrinMcp.limits", json{{"maxResponseBodyBytes", 16777216.0}});
  ASSERT_TRUE(rig.build());
  EXPECT_EQ(rig.recorder->body_limit(), 1400001U);
  ASSERT_TRUE(rig.build(false));
  EXPECT_EQ(rig.recorder->body_limit(), 1400001U);  // kept
  ASSERT_TRUE(rig.build(false));
  EXPECT_EQ(rig.recorder->body_limit(), 11639193U);
  // Only the first build reads the version; a rebuild closes the old scope.
  EXPECT_EQ(rig.cdp->count("Browser.getVersion"), 1U);
  // Two rebuilds send two commands with an empty method, one for each old scope closed.
  EXPECT_EQ(rig.cdp->count(""), 2U);
}

TEST(HarRecorder, PagesInitialVersusRebuild) {
  // Page 7 is gone. A first build fails on it, but page 3, already attached, is kept.
  RecorderRig rig(json{{"pages", {3, 7}}});
  rig.cdp->gone = {7};
  const auto first = rig.build();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "cannot record page 7: " + std::string(kStale));
  EXPECT_EQ(rig.recorder->page_sessions().size(), 1U);  // page 3 stays attached

  const domain::Bytes16 old_scope = rig.recorder->scope();
  // A rebuild marks page 7 closed with the stale text and goes on with a fresh scope, after
  // releasing the old one.
  ASSERT_TRUE(rig.build(false));
  EXPECT_NE(rig.recorder->scope(), old_scope);
  const auto sent = rig.cdp->sent();
  bool closed_old = false;
  for (const auto& s : sent) closed_old = closed_old || (s.target == "release" && s.scope == old_scope);
  EXPECT_TRUE(closed_old);
  json expected = json::parse(R"([{"page":3,"targetId":"target-3"},{"closed":true,"page":7}])");
  expected[1]["error"] = kStale;
  EXPECT_EQ(rig.status()["targets"], expected);

  rig.cdp->gone = {3, 7};
  // When every page has gone even a rebuild fails, and the targets list from the previous build is
  // not touched.
  const auto none = rig.build(false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kEveryPageGone);
  EXPECT_EQ(rig.status()["targets"], expected);  // left as it was
}

// In all mode no page is attached by id. Pages come through browser-level auto-attach filtered to
// type "page", so the targets list starts empty.
TEST(HarRecorder, AllModeAutoAttachesPages) {
  RecorderRig rig(json{{"all", true}});
  ASSERT_TRUE(rig.build());
  EXPECT_EQ(rig.cdp->methods(), (Strings{"TovrinMcp.configureEvents", "TovrinMcp.limits", "Browser.getVersion",
                                         "Target.attachToBrowserTarget", "Target.setAutoAttach"}));
  EXPECT_EQ(rig.cdp->sent().back().params,
            json::parse(R"({"autoAttach":true,"filter":[{"type":"page"}],"flatten":true,"waitForDebuggerOnStart":true})"));
  EXPECT_EQ(rig.status()["targets"], json::array());
  EXPECT_EQ(rig.status()["state"], std::string("recording"));

  RecorderRig refused(json{{"all", true}});
  refused.cdp->queue_failure("Target.setAutoAttach", "CDP error: no");
  const auto built = refused.build();
  ASSERT_FALSE(built);
  // A refused auto-attach fails the build with the browser's text and no page prefix.
  EXPECT_EQ(built.error(), std::string("CDP error: no"));
}

TEST(HarRecorder, SessionSetUpByTargetType) {
  const struct {
    std::string type;
    bool disable_cache;
    std::string bodies;
    Strings expected;
  } cases[] = {
      {"page", false, "all",
       {"Network.enable", "Network.configureDurableMessages", "Page.enable", "Target.setAutoAttach",
        "Runtime.runIfWaitingForDebugger"}},
      {"iframe", true, "text",
       {"Network.enable", "Network.configureDurableMessages", "Network.setCacheDisabled", "Page.enable",
        "Target.setAutoAttach", "Runtime.runIfWaitingForDebugger"}},
      {"worker", false, "all",
       {"Network.enable", "Network.configureDurableMessages", "Target.setAutoAttach",
        "Runtime.runIfWaitingForDebugger"}},
      // Without bodies the browser need not keep them.
      {"service_worker", true, "none",
       {"Network.enable", "Network.setCacheDisabled", "Target.setAutoAttach", "Runtime.runIfWaitingForDebugger"}},
  };
  for (const auto& c : cases) {
    // The cases show that only page and iframe targets get Page.enable, that setCacheDisabled
    // follows disableCache, and that configureDurableMessages is skipped when bodies is "none".
    const json options{{"all", true}, {"disableCache", c.disable_cache}, {"maxBodyBytes", 500000}, {"bodies", c.bodies}};
    RecorderRig rig(options);
    auto config = std::make_shared<const HarConfig>(*read_har_config(options));
    const auto done = rig.run(setup_session(rig.cdp, domain::Bytes16{}, config, session_of(9), c.type, rig.clock));
    EXPECT_TRUE(done) << c.type;
    EXPECT_EQ(rig.cdp->methods(), c.expected) << c.type;
    // The first command is Network.enable. resource_buffer_size raises the 500,000 of maxBodyBytes
    // to 1,048,576.
    EXPECT_EQ(rig.cdp->sent().front().params["maxResourceBufferSize"], 1048576);
  }
  RecorderRig rig;
  auto config = std::make_shared<const HarConfig>(*read_har_config(json{{"all", true}}));
  // A malformed session id is refused before any command is sent.
  const auto invalid = rig.run(setup_session(rig.cdp, domain::Bytes16{}, config, "nope", "page", rig.clock));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), std::string("invalid CDP session id nope"));
  EXPECT_TRUE(rig.cdp->sent().empty());
}

TEST(HarRecorder, ResourceBufferAndBodyEstimate) {
  // In these three cases the buffer size is raised to 1,048,576, kept at 10,485,760 and cut to
  // 50,000,000.
  EXPECT_EQ(resource_buffer_size(500000), 1048576U);
  EXPECT_EQ(resource_buffer_size(10485760), 10485760U);
  EXPECT_EQ(resource_buffer_size(100000000), 50000000U);
  const std::pair<std::string, std::uint64_t> base64[] = {
      {std::string(4000, 'A'), 3000}, {std::string(4003, 'A'), 3000}, {"AAAAAA==", 4}, {"AAAAAAA=", 5},
      {"AAAAAAAA", 6},               {"", 0},                          {"AA==x", 1},
  };
  for (const auto& [text, bytes] : base64) EXPECT_EQ(decoded_body_bytes(text, true), bytes) << text;
  // A body that is not base64 counts its own length.
  EXPECT_EQ(decoded_body_bytes(std::string(4003, 'A'), false), 4003U);
}

// ---- Drain and bodies ------------------------------------------------------------

TEST(HarRecorder, DrainCountsDroppedEvents) {
  RecorderRig rig;
  ASSERT_TRUE(rig.build());
  // A dropped count of 5 is counted and recorded as a gap. -3 and 2.5 are not counted. In the last
  // answer, events are not an array, but its dropped count of 1 still counts. That gives 6 dropped
  // events in two gaps, while each drain reports 0 events.
  rig.cdp->queue("TovrinMcp.drainEvents", batch(json::array(), 5));
  rig.cdp->queue("TovrinMcp.drainEvents", batch(json::array(), -3));
  rig.cdp->queue("TovrinMcp.drainEvents", batch(json::array(), 2.5));
  rig.cdp->queue("TovrinMcp.drainEvents", json{{"dropped", 1}, {"events", "none"}});
  for (int i = 0; i < 4; ++i) {
    const auto drained = rig.run(rig.recorder->drain());
    ASSERT_TRUE(drained);
    EXPECT_EQ(*drained, 0U);
  }
  // A drain called directly sends only max, with no waitMs.
  EXPECT_EQ(rig.cdp->sent().back().params, (json{{"max", kDrainMaxEvents}}));
  const json status = rig.status();
  EXPECT_EQ(status["droppedEvents"], 6);
  ASSERT_EQ(status["gaps"].size(), 2U);
  EXPECT_EQ(status["gaps"][0]["reason"], std::string("browser event buffer overflowed"));
  EXPECT_EQ(status["gaps"][0]["droppedEvents"], 5);
  EXPECT_EQ(status["gaps"][1]["droppedEvents"], 1);

  rig.cdp->queue_failure("TovrinMcp.drainEvents", "CDP error: busy");
  const auto failed = rig.run(rig.recorder->drain());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::string("CDP error: busy"));
}

TEST(HarRecorder, BodyOutcomes) {
  struct Case {
    std::string name;
    json options;
    std::string mime;
    std::uint64_t size;
    std::optional<json> fetched;           // the answer of Network.getResponseBody
    std::optional<std::string> failure;    // or its failure
    bool fetch_sent;
    json expected_tovrin;                  // the entry's "_tovrin" remark, null for none
    std::optional<std::string> text;       // the entry's body text
    std::array<int, 3> counts;             // fetched, skipped, errors
  };
  // Size limits apply to the reported size before any fetch and are inclusive: 1,000 bytes is
  // fetched under a limit of 1,000, while 1,001 is skipped. A base64 body is checked again after
  // the fetch by its decoded size: 4,000 characters decode to 3,000 bytes, which passes a limit of
  // 3,000 but is skipped, though already fetched, under 2,999. A failed fetch of an empty response
  // is neither an error nor a remark.
  const Case cases[] = {
      {"at maxBodyBytes", json{{"maxBodyBytes", 1000}}, "text/plain", 1000, json{{"body", "x"}}, std::nullopt, true,
       nullptr, "x", {1, 0, 0}},
      {"one byte over", json{{"maxBodyBytes", 1000}}, "text/plain", 1001, std::nullopt, std::nullopt, false,
       json{{"bodySkipped", "larger than maxBodyBytes (1000 bytes)"}}, std::nullopt, {0, 1, 0}},
      {"over the browser's limit", json::object(), "text/plain", 1400001, std::nullopt, std::nullopt, false,
       json{{"bodySkipped", "larger than this browser can return over raw CDP (1400000 bytes)"}}, std::nullopt,
       {0, 1, 0}},
      {"not wanted", json{{"bodies", "none"}, {"maxBodyBytes", 1000}}, "text/plain", 5000, std::nullopt,
       std::nullopt, false, nullptr, std::nullopt, {0, 0, 0}},
      {"not text", json{{"bodies", "text"}}, "image/png", 10, std::nullopt, std::nullopt, false, nullptr,
       std::nullopt, {0, 0, 0}},
      {"text mode", json{{"bodies", "text"}}, "application/json", 10, json{{"body", "{}"}}, std::nullopt, true,
       nullptr, "{}", {1, 0, 0}},
      {"empty response fails", json::object(), "text/plain", 0, std::nullopt, "CDP error: No data", true, nullptr,
       std::nullopt, {0, 0, 0}},
      {"fetch fails", json::object(), "text/plain", 10, std::nullopt, "CDP error: No data", true,
       json{{"bodyError", "CDP error: No data"}}, std::nullopt, {0, 0, 1}},
      {"base64 at the limit", json{{"maxBodyBytes", 3000}}, "image/png", 10,
       json{{"base64Encoded", true}, {"body", std::string(4000, 'A')}}, std::nullopt, true, nullptr,
       std::string(4000, 'A'), {1, 0, 0}},
      // 2,999 bytes: 1,000 groups of four, the last padded once.
      {"padded base64 at the limit", json{{"maxBodyBytes", 2999}}, "image/png", 2999,
       json{{"base64Encoded", true}, {"body", std::string(3999, 'A') + "="}}, std::nullopt, true, nullptr,
       std::string(3999, 'A') + "=", {1, 0, 0}},
      {"base64 over the limit", json{{"maxBodyBytes", 2999}}, "image/png", 10,
       json{{"base64Encoded", true}, {"body", std::string(4000, 'A')}}, std::nullopt, true,
       json{{"bodySkipped", "larger than maxBodyBytes (2999 bytes)"}}, std::nullopt, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    json options = c.options;
    options["pages"] = {3};
    RecorderRig rig(options);
    ASSERT_TRUE(rig.build());
    rig.cdp->queue("TovrinMcp.drainEvents", batch(request_events(session_of(3), "r1", c.mime, c.size)));
    if (c.fetched) rig.cdp->queue("Network.getResponseBody", *c.fetched);
    if (c.failure) rig.cdp->queue_failure("Network.getResponseBody", *c.failure);
    const auto drained = rig.run(rig.recorder->drain());
    ASSERT_TRUE(drained) << c.name;
    // Four events with a dataReceived, three without.
    EXPECT_EQ(*drained, c.size > 0 ? 4U : 3U) << c.name;
    // finish writes the entry to the spool, so entries and counts are read only after it.
    rig.run(rig.recorder->finish("stopped"));

    EXPECT_EQ(rig.cdp->count("Network.getResponseBody"), c.fetch_sent ? 1U : 0U) << c.name;
    if (c.fetch_sent) {
      const auto sent = rig.cdp->sent();
      for (const auto& s : sent) {
        if (s.method != "Network.getResponseBody") continue;
        EXPECT_EQ(s.target, "session " + session_of(3)) << c.name;
        EXPECT_EQ(s.params, (json{{"requestId", "r1"}})) << c.name;
      }
    }
    const auto entries = rig.entries();
    ASSERT_EQ(entries.size(), 1U) << c.name;
    const json& entry = entries.front();
    const json remark = entry.contains("_tovrin") ? entry["_tovrin"] : json();
    json expected_remark = c.expected_tovrin;
    // Only the body keys of the remark are compared; any others the recorder adds are ignored.
    if (remark.is_object()) {
      json kept = json::object();
      for (const char* key : {"bodySkipped", "bodyError"}) {
        if (remark.contains(key)) kept[key] = remark[key];
      }
      EXPECT_EQ(kept.empty() ? json() : kept, expected_remark) << c.name;
    } else {
      EXPECT_EQ(remark, expected_remark) << c.name;
    }
    const json& content = entry["response"]["content"];
    if (c.text) {
      EXPECT_EQ(content.value("text", std::string()), *c.text) << c.name;
    } else {
      EXPECT_FALSE(content.contains("text")) << c.name;
    }
    const json bodies = rig.status()["bodies"];
    EXPECT_EQ(bodies, (json{{"errors", c.counts[2]}, {"fetched", c.counts[0]}, {"skipped", c.counts[1]}}))
        << c.name;
  }
}

TEST(HarRecorder, AtMostSixBodyFetchesAtOnce) {
  RecorderRig rig;
  ASSERT_TRUE(rig.build());
  json events = json::array();
  for (int i = 0; i < 9; ++i) {
    for (json& e : request_events(session_of(3), "r" + std::to_string(i), "text/plain", 10)) events.push_back(e);
  }
  rig.cdp->queue("TovrinMcp.drainEvents", batch(std::move(events)));
  rig.cdp->hold("Network.getResponseBody");
  std::size_t sent_while_held = 0;
  // Fetches are held while 50 yields let the recorder's background tasks start as many as they
  // can, so the count taken then is the permit limit. finish must still wait for the held fetches
  // that are released afterwards.
  rig.run([&]() -> asio::awaitable<void> {
    const auto drained = co_await rig.recorder->drain();
    EXPECT_TRUE(drained);
    for (int i = 0; i < 50; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    sent_while_held = rig.cdp->count("Network.getResponseBody");
    rig.cdp->release("Network.getResponseBody");
    co_await rig.recorder->finish("stopped");
  }());
  EXPECT_EQ(sent_while_held, kBodyFetchPermits);
  EXPECT_EQ(rig.cdp->count("Network.getResponseBody"), 9U);
  EXPECT_EQ(rig.status()["bodies"]["fetched"], 9);
  EXPECT_EQ(rig.entries().size(), 9U);
  // finish leaves no background task running.
  EXPECT_EQ(rig.recorder->background_tasks(), 0U);
}

TEST(HarRecorder, NewTargetsAndDetachedPages) {
  const json worker_info{{"targetId", "TW"}, {"type", "service_worker"}, {"url", "https://site.test/sw.js"}};
  const json page_info{{"targetId", "TP"}, {"type", "page"}, {"url", "https://site.test/popup"}};
  const json other_info{{"targetId", "TO"}, {"type", "browser"}, {"url", ""}};
  const std::string child = session_of(40);
  // The cases show that a child of a recorded session is set up in either mode, that a page with
  // no parent is set up only in all mode, and that a target of type "browser" is never set up.
  const struct {
    std::string name;
    bool all;
    json event;
    bool set_up;
  } cases[] = {
      {"child of a recorded session", false,
       event("Target.attachedToTarget", json{{"sessionId", child}, {"targetInfo", worker_info}}, session_of(3)), true},
      {"page without a parent, pages mode", false,
       event("Target.attachedToTarget", json{{"sessionId", child}, {"targetInfo", page_info}}), false},
      {"page without a parent, all mode", true,
       event("Target.attachedToTarget", json{{"sessionId", child}, {"targetInfo", page_info}}), true},
      {"a type not recorded", true,
       event("Target.attachedToTarget", json{{"sessionId", child}, {"targetInfo", other_info}}, session_of(3)),
       false},
  };
  for (const auto& c : cases) {
    RecorderRig rig(c.all ? json{{"all", true}} : json{{"pages", {3}}});
    ASSERT_TRUE(rig.build());
    const std::size_t before = rig.cdp->count("Network.enable");
    rig.cdp->queue("TovrinMcp.drainEvents", batch(json::array({c.event})));
    rig.run([&]() -> asio::awaitable<void> {
      static_cast<void>(co_await rig.recorder->drain());
      co_await rig.recorder->finish("stopped");
    }());
    // The difference counts only the Network.enable calls made after the build.
    EXPECT_EQ(rig.cdp->count("Network.enable") - before, c.set_up ? 1U : 0U) << c.name;
  }

  // A target that cannot be set up is a gap, unless it is already gone.
  for (const bool gone : {false, true}) {
    RecorderRig rig;
    ASSERT_TRUE(rig.build());
    rig.cdp->queue_failure("Network.enable",
                           gone ? "CDP error: Session with given id not found" : "CDP error: refused");
    rig.cdp->queue("TovrinMcp.drainEvents",
                   batch(json::array({event("Target.attachedToTarget",
                                            json{{"sessionId", child}, {"targetInfo", worker_info}}, session_of(3))})));
    rig.run([&]() -> asio::awaitable<void> {
      static_cast<void>(co_await rig.recorder->drain());
      co_await rig.recorder->finish("stopped");
    }());
    const json gaps = rig.status()["gaps"];
    if (gone) {
      EXPECT_EQ(gaps, json::array());
    } else {
      ASSERT_EQ(gaps.size(), 1U);
      json gap = gaps[0];
      // "at" is a time, so it is dropped before the comparison.
      gap.erase("at");
      EXPECT_EQ(gap, (json{{"error", "CDP error: refused"}, {"reason", "could not record a new target"},
                           {"type", "service_worker"}, {"url", "https://site.test/sw.js"}}));
    }
  }

  // A recorded page that detaches is marked closed and forgotten.
  RecorderRig rig;
  ASSERT_TRUE(rig.build());
  // The detached session is the recorded page's own.
  rig.cdp->queue("TovrinMcp.drainEvents",
                 batch(json::array({event("Target.detachedFromTarget", json{{"sessionId", session_of(3)}})})));
  ASSERT_TRUE(rig.run(rig.recorder->drain()));
  EXPECT_TRUE(rig.recorder->page_sessions().empty());
  EXPECT_EQ(rig.status()["targets"], json::parse(R"([{"closed":true,"page":3,"targetId":"target-3"}])"));
}

TEST(HarRecorder, LoadedPageGetsItsTitle) {
  RecorderRig rig;
  ASSERT_TRUE(rig.build());
  json events = json::array();
  events.push_back(event("Network.requestWillBeSent",
                         json{{"requestId", "d1"}, {"loaderId", "d1"}, {"type", "Document"}, {"frameId", "target-3"},
                              {"timestamp", 100.0}, {"wallTime", 1700000000.0},
                              {"request", {{"url", "https://site.test/"}, {"method", "GET"}, {"headers", json::object()}}}},
                         session_of(3)));
  events.push_back(event("Page.loadEventFired", json{{"timestamp", 100.5}}, session_of(3)));
  rig.cdp->queue("TovrinMcp.drainEvents", batch(std::move(events)));
  rig.run([&]() -> asio::awaitable<void> {
    static_cast<void>(co_await rig.recorder->drain());
    co_await rig.recorder->finish("stopped");
  }());
  // After the load event the recorder asks the browser, not the page session, for the target's
  // info, and takes the page title from it.
  const auto sent = rig.cdp->sent();
  bool asked = false;
  for (const auto& s : sent) {
    asked = asked || (s.method == "Target.getTargetInfo" && s.target == "browser" &&
                      s.params == json{{"targetId", "target-3"}});
  }
  EXPECT_TRUE(asked);
  const auto pages = rig.recording->lock()->assembler.pages();
  ASSERT_EQ(pages.size(), 1U);
  EXPECT_EQ(pages[0].title, std::string("title of target-3"));
}

// ---- Recovery ----------------------------------------------------------------------

TEST(HarRecorder, RecoverByFailureText) {
  const struct {
    std::string failure;
    std::optional<std::string> reason;
    bool rebuilt;
    std::vector<std::chrono::milliseconds> sleeps;
  } cases[] = {
      {"development browser unavailable: socket closed", "browser_lost", false, {}},
      {"CDP error: Internal error", std::nullopt, false, {100ms}},
      {"CDP error: Session with given id not found", std::nullopt, true, {kSetupRelease}},
      {"tool operation failed", std::nullopt, true, {kSetupRelease}},
      {"target closed", std::nullopt, true, {kSetupRelease}},
  };
  // The cases show three outcomes. A lost browser gives browser_lost at once, with no rebuild and
  // the error kept. An internal error waits 100 ms and carries on. A lost session, a failed tool
  // operation or a closed target rebuild the scope, which adds a gap and the set-up pause. The
  // status error is set only when a reason ends the recording.
  for (const auto& c : cases) {
    RecorderRig rig;
    ASSERT_TRUE(rig.build());
    const auto first_scope = rig.recorder->scope();
    const auto sleeps_before = rig.clock->sleeps().size();
    const auto reason = rig.run(rig.recorder->recover(c.failure));
    EXPECT_EQ(reason, c.reason) << c.failure;
    EXPECT_EQ(rig.recorder->scope() != first_scope, c.rebuilt) << c.failure;
    const json status = rig.status();
    EXPECT_EQ(status["scopeRebuilds"], c.rebuilt ? 1 : 0) << c.failure;
    EXPECT_EQ(status["gaps"].size(), c.rebuilt ? 1U : 0U) << c.failure;
    if (c.rebuilt) {
      EXPECT_EQ(status["gaps"][0]["reason"], std::string("scope rebuilt; events in between may be missing"));
    }
    EXPECT_EQ(status["error"], c.reason ? json(c.failure) : json()) << c.failure;
    const auto sleeps = rig.clock->sleeps();
    EXPECT_EQ(std::vector<async::WaitClock::Clock::duration>(sleeps.begin() + static_cast<long>(sleeps_before), sleeps.end()),
              std::vector<async::WaitClock::Clock::duration>(c.sleeps.begin(), c.sleeps.end()))
        << c.failure;
  }
}

TEST(HarRecorder, RebuildGivesUp) {
  const struct {
    std::string failure;  // of every configureEvents after the first build
    std::string reason;
    std::size_t attempts;
  } cases[] = {
      {"browser operation failed", "failed", 10},
      {"development browser unavailable: closed", "browser_lost", 1},
  };
  for (const auto& c : cases) {
    RecorderRig rig;
    ASSERT_TRUE(rig.build());
    // Twelve failures, more than the attempts allowed, so every attempt fails.
    for (int i = 0; i < 12; ++i) rig.cdp->queue_failure("TovrinMcp.configureEvents", c.failure);
    const auto sleeps_before = rig.clock->sleeps().size();
    const auto reason = rig.run(rig.recorder->recover("target closed"));
    EXPECT_EQ(reason, c.reason);
    // The first build's configureEvents plus one per rebuild attempt.
    EXPECT_EQ(rig.cdp->count("TovrinMcp.configureEvents"), 1 + c.attempts);
    EXPECT_EQ(rig.status()["error"], c.failure);
    std::vector<async::WaitClock::Clock::duration> expected;
    // Back-off between attempts grows by 200 ms each time: 200, 400, …, 1,800 ms for ten attempts.
    // A lost browser is given a single attempt and no sleep.
    for (std::size_t n = 1; n < c.attempts; ++n) expected.emplace_back(200ms * n);
    const auto sleeps = rig.clock->sleeps();
    EXPECT_EQ(std::vector<async::WaitClock::Clock::duration>(sleeps.begin() + static_cast<long>(sleeps_before), sleeps.end()),
              expected);
  }
  // Every page gone: "pages_closed".
  RecorderRig rig;
  ASSERT_TRUE(rig.build());
  rig.cdp->gone = {3};
  // A rebuild that finds every page gone ends the recording with pages_closed.
  EXPECT_EQ(rig.run(rig.recorder->recover("target closed")), std::optional<std::string>("pages_closed"));
  EXPECT_EQ(rig.status()["error"], kEveryPageGone);
  // A later attempt that works: one rebuild counted.
  RecorderRig later;
  ASSERT_TRUE(later.build());
  for (int i = 0; i < 3; ++i) later.cdp->queue_failure("TovrinMcp.configureEvents", "browser operation failed");
  EXPECT_EQ(later.run(later.recorder->recover("target closed")), std::nullopt);
  EXPECT_EQ(later.status()["scopeRebuilds"], 1);
  // A rebuild that works clears the error left by the failed attempts.
  EXPECT_EQ(later.status()["error"], nullptr);
}

// ---- The task ----------------------------------------------------------------------

TEST(HarRecorder, LoopRecoversAndStops) {
  RecorderRig rig;
  // The browser loses the scope's sessions, then reports drops, then a page's
  // request; the stop comes during the next drain, and the last drain
  // brings one more request.
  rig.cdp->queue_failure("TovrinMcp.drainEvents", "CDP error: Session with given id not found");
  rig.cdp->queue("TovrinMcp.drainEvents", batch(json::array(), 2));
  rig.cdp->queue("TovrinMcp.drainEvents", batch(request_events(session_of(3), "a", "text/plain", 3)));
  rig.cdp->queue("TovrinMcp.drainEvents", batch(json::array()));
  rig.cdp->queue("TovrinMcp.drainEvents", batch(request_events(session_of(3), "b", "text/plain", 3)));
  int drains = 0;
  rig.cdp->on_send = [&](const ScriptedCdp::Sent& sent) {
    // on_send sees each command as it is sent, so the stop lands while the fourth drain is in
    // flight.
    if (sent.method == "TovrinMcp.drainEvents" && ++drains == 4) rig.recording->request_stop();
  };
  // The first build succeeded, so the report carries no failure even though later drains failed.
  const StartReport report = rig.run_task();
  EXPECT_EQ(report.failure, std::nullopt);
  EXPECT_EQ(drains, 5);

  const json status = rig.status();
  EXPECT_EQ(status["state"], std::string("stopped"));
  EXPECT_EQ(status["finishReason"], std::string("stopped"));
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["scopeRebuilds"], 1);
  EXPECT_EQ(status["droppedEvents"], 2);
  EXPECT_EQ(status["entries"], 2);
  EXPECT_EQ(status["bodies"]["fetched"], 2);
  ASSERT_EQ(status["gaps"].size(), 2U);
  EXPECT_EQ(status["gaps"][0]["reason"], std::string("scope rebuilt; events in between may be missing"));
  EXPECT_EQ(status["gaps"][1]["reason"], std::string("browser event buffer overflowed"));
  // The last command releases the current scope.
  const auto sent = rig.cdp->sent();
  // The recorder's scope is read after the task ends, so this also checks that the released scope
  // is the one made by the rebuild.
  EXPECT_EQ(sent.back().target, std::string("release"));
  EXPECT_EQ(sent.back().scope, rig.recorder->scope());
}

TEST(HarRecorder, StopDuringTheIdleWait) {
  auto holding = std::make_shared<HoldingClock>();
  RecorderRig rig(json{{"pages", {3}}}, holding);
  // The first drain is empty, so the loop enters an idle wait that only a stop can end. The second
  // drain is the final one after the stop.
  rig.cdp->queue("TovrinMcp.drainEvents", batch(json::array()));
  rig.cdp->queue("TovrinMcp.drainEvents", batch(request_events(session_of(3), "last", "text/plain", 3)));
  rig.run([&]() -> asio::awaitable<void> {
    auto [sender, receiver] = async::make_oneshot<StartReport>(rig.io.get_executor());
    asio::co_spawn(rig.io, run_recording(rig.recorder, std::move(sender)), asio::detached);
    while (holding->idle_waits == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_EQ(rig.status()["state"], std::string("recording"));
    rig.recording->request_stop();
    // Waiting for the done signal makes the status and spool final before they are checked.
    co_await rig.recording->done_signal().wait();
  }());
  EXPECT_EQ(holding->idle_waits, 1);
  EXPECT_EQ(rig.cdp->count("TovrinMcp.drainEvents"), 2U);
  const json status = rig.status();
  EXPECT_EQ(status["finishReason"], std::string("stopped"));
  EXPECT_EQ(status["entries"], 1);
  EXPECT_EQ(rig.entries().size(), 1U);
}

TEST(HarRecorder, EndingsByCause) {
  const struct {
    std::string name;
    json options;
    std::optional<std::string> drain_failure;  // of the first drain
    std::optional<json> drained;               // or its batch
    std::string reason;
    std::string state;
    bool final_drain;
    json error;
  } cases[] = {
      {"browser lost", json::object(), "development browser unavailable: gone", std::nullopt, "browser_lost",
       "stopped", false, "development browser unavailable: gone"},
      {"maximum duration", json{{"maxDurationMs", 50}}, std::nullopt, std::nullopt, "max_duration", "stopped", true,
       nullptr},
      // The last recorded page closes: the next turn ends the recording
      // (after its final drain), with no other page or stop needed.
      {"every page closed", json::object(), std::nullopt,
       batch(json::array({event("Target.detachedFromTarget", json{{"sessionId", session_of(3)}})})), "pages_closed",
       "stopped", true, std::string(kEveryPageGone)},
  };
  for (const auto& c : cases) {
    json options = c.options;
    options["pages"] = {3};
    RecorderRig rig(options);
    if (c.drain_failure) rig.cdp->queue_failure("TovrinMcp.drainEvents", *c.drain_failure);
    if (c.drained) rig.cdp->queue("TovrinMcp.drainEvents", *c.drained);
    // The first build works in every case, so each ending shows up in the status and not in the
    // report.
    EXPECT_EQ(rig.run_task().failure, std::nullopt) << c.name;
    const json status = rig.status();
    EXPECT_EQ(status["finishReason"], c.reason) << c.name;
    EXPECT_EQ(status["state"], c.state) << c.name;
    EXPECT_EQ(status["error"], c.error) << c.name;
    EXPECT_EQ(rig.cdp->sent().back().target, std::string("release")) << c.name;
    if (c.drained) {
      // The detach comes in the first drain, so the next turn makes only the final drain.
      EXPECT_EQ(rig.cdp->count("TovrinMcp.drainEvents"), 2U) << c.name;
    } else if (c.final_drain) {
      // The set-up pause takes 25 ms, then 10 ms idle waits: drains at 25,
      // 35 and 45 ms, then the last one.
      EXPECT_EQ(rig.cdp->count("TovrinMcp.drainEvents"), 4U) << c.name;
    } else {
      // A lost browser ends the recording without a final drain.
      EXPECT_EQ(rig.cdp->count("TovrinMcp.drainEvents"), 1U) << c.name;
    }
  }
}

TEST(HarRecorder, ProbeAfterASecondIdle) {
  int probes = 0;
  // 1,500 ms is long enough for the second of silence that triggers a probe.
  RecorderRig probing(json{{"pages", {3}}, {"maxDurationMs", 1500}});
  probing.cdp->on_send = [&](const ScriptedCdp::Sent& sent) {
    if (sent.method == "Target.getTargetInfo" && sent.target.starts_with("session ")) {
      ++probes;
      // Queued as the first probe is sent, so that probe is answered with a lost session, which
      // forces one rebuild.
      if (probes == 1) probing.cdp->queue_failure("Target.getTargetInfo", "CDP error: Session with given id not found");
    }
  };
  EXPECT_EQ(probing.run_task().failure, std::nullopt);
  const json status = probing.status();
  // One probe after a second without events; it finds the session gone.
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(status["scopeRebuilds"], 1);
  EXPECT_EQ(status["finishReason"], std::string("max_duration"));
}

TEST(HarRecorder, FirstBuildFailureAndThrowingTask) {
  {
    RecorderRig rig;
    rig.cdp->queue_failure("TovrinMcp.configureEvents", "CDP error: 'TovrinMcp.configureEvents' wasn't found");
    // A failed first build goes back to the starter and marks the recording failed and finished
    // without any drain.
    EXPECT_EQ(rig.run_task().failure, std::optional<std::string>(kEventBufferingGate));
    const json status = rig.status();
    EXPECT_EQ(status["state"], std::string("failed"));
    EXPECT_EQ(status["finishReason"], std::string("failed"));
    EXPECT_EQ(rig.cdp->count("TovrinMcp.drainEvents"), 0U);
    EXPECT_TRUE(rig.recording->finished());
  }
  {
    // A throw during the first build reaches the starter as its failure.
    RecorderRig rig;
    rig.cdp->queue_throw("Target.attachToBrowserTarget", "bad answer");
    // An exception in the build is caught and turned into the report's failure, with a fixed
    // prefix.
    EXPECT_EQ(rig.run_task().failure, std::optional<std::string>("the HAR recorder failed: bad answer"));
    EXPECT_EQ(rig.status()["state"], std::string("failed"));
    EXPECT_TRUE(rig.recording->finished());
  }
  {
    // A throw in the loop still finishes the recording: failed, with the
    // text, what was recorded written and the scope closed.
    RecorderRig rig;
    rig.cdp->queue("TovrinMcp.drainEvents", batch(request_events(session_of(3), "a", "text/plain", 0)));
    rig.cdp->queue_throw("TovrinMcp.drainEvents", "out of memory");
    // The throw comes after the first build, so the report is clean. The recording still ends
    // failed, with the first drain's entry written and the scope released.
    EXPECT_EQ(rig.run_task().failure, std::nullopt);
    const json status = rig.status();
    EXPECT_EQ(status["state"], std::string("failed"));
    EXPECT_EQ(status["finishReason"], std::string("failed"));
    EXPECT_EQ(status["error"], std::string("the HAR recorder failed: out of memory"));
    EXPECT_EQ(status["entries"], 1);
    EXPECT_TRUE(rig.recording->finished());
    EXPECT_EQ(rig.cdp->sent().back().target, std::string("release"));
  }
}

TEST(HarRecorder, TheLoopsDrainsAskTheBrowserToHoldAnEmptyAnswer) {
  const struct {
    std::string name;
    std::chrono::milliseconds held;  // how long the browser holds each empty drain
    std::size_t drains;              // the loop's, then the last one
    std::size_t idle_sleeps;
  } cases[] = {
      // The pause between drains is the browser's hold, not a sleep of ours.
      {"held", kDrainHold, 3, 0},
      // A browser that answers at once gets the pause all the same: drains at
      // 25, 35, ..., 305 ms.
      {"at once", std::chrono::milliseconds::zero(), 29, 29},
  };
  for (const auto& c : cases) {
    RecorderRig rig(json{{"pages", {3}}, {"maxDurationMs", 310}});
    rig.cdp->on_send = [&](const ScriptedCdp::Sent& sent) {
      // Each drain that asks for a hold moves the fake clock forward by the case's hold, as a
      // browser waiting that long would.
      if (sent.method == "TovrinMcp.drainEvents" && sent.params.contains("waitMs")) rig.clock->advance(c.held);
    };
    EXPECT_EQ(rig.run_task().failure, std::nullopt) << c.name;
    std::vector<json> drains;
    for (const auto& sent : rig.cdp->sent()) {
      if (sent.method == "TovrinMcp.drainEvents") drains.push_back(sent.params);
    }
    // The loop's drains plus the final one.
    ASSERT_EQ(drains.size(), c.drains + 1) << c.name;
    for (std::size_t i = 0; i < c.drains; ++i) EXPECT_EQ(drains[i], (json{{"max", kDrainMaxEvents}, {"waitMs", 100}})) << c.name;
    // The last drain after the end only takes what is there.
    EXPECT_EQ(drains.back(), (json{{"max", kDrainMaxEvents}})) << c.name;
    const auto sleeps = rig.clock->sleeps();
    // With the hold, time advances inside each drain and no idle sleep is needed. Answered at
    // once, each of the 29 drains (at 25 + 10k ms for k = 0 … 28) is followed by one 10 ms idle
    // sleep, and at 315 ms the 310 ms limit has passed.
    EXPECT_EQ(static_cast<std::size_t>(std::count(sleeps.begin(), sleeps.end(), kIdleWait)), c.idle_sleeps) << c.name;
  }
}

}  // namespace
}  // namespace tovrin_mcp::har
