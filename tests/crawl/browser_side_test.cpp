// The crawl's browser side against a scripted browser and a fake clock: the
// scope and its tabs, routing, request interception and page loading.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/signal.hpp"
#include "crawl_fixture.hpp"
#include "support/run_sync.hpp"

namespace tovrin_mcp::crawl {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::EngineRig;
using test::lines_of;
using Sent = tovrin_mcp::test::ScriptedRoad::Sent;

// Formats n as 32 zero-padded uppercase hex digits, so session_text(2) is thirty-one zeros
// followed by "2". The 40-byte buffer leaves room for the terminating NUL.
std::string session_text(unsigned n) {
  char text[40];
  std::snprintf(text, sizeof text, "%032X", n);
  return text;
}

// A browser that opens targets "T1", "T2"... with sessions 00..01, 00..02...,
// answers every document with "complete" and everything else with {}.
void script_tabs(EngineRig& rig) {
  // The counters are shared pointers, so every copy of the lambda, including those other tests
  // wrap later, numbers targets and sessions in one sequence.
  auto targets = std::make_shared<unsigned>(0);
  auto sessions = std::make_shared<unsigned>(0);
  rig.browser->respond = [targets, sessions](const Sent& sent) -> std::optional<CdpOutcome> {
    if (sent.method == "Target.createTarget") return json{{"targetId", "T" + std::to_string(++*targets)}};
    if (sent.method == "Target.attachToTarget") return json{{"sessionId", session_text(++*sessions)}};
    if (sent.method == "Runtime.evaluate") return json{{"result", {{"value", "complete"}}}};
    // With no scripted answer, the scripted browser falls back to its default, {} per the note
    // above.
    return std::nullopt;
  };
}

// Copies the whole record of sent commands and keeps those of one method, in the order they were
// sent.
std::vector<Sent> sent_of(const EngineRig& rig, std::string_view method) {
  std::vector<Sent> out;
  for (Sent& sent : rig.browser->sent()) {
    if (sent.method == method) out.push_back(std::move(sent));
  }
  return out;
}

// Builds the scope on the test's own thread through run_sync and hands back its success or its
// error text.
std::expected<void, std::string> build(EngineRig& rig) {
  return tovrin_mcp::test::run_sync(ensure_scope(rig->fetcher()));
}

constexpr std::string_view kSite = R"({"startUrls":["https://a.test/"],"allowedDomains":["a.test"]})";

// ---- Scope and tabs ---------------------------------------------------------------

TEST(CrawlScope, ConcurrentBuildsBuildOnceAndSetUpEveryTab) {
  // Two tabs are asked for, so the build creates two targets.
  EngineRig rig(R"({"startUrls":["https://a.test/"],"concurrency":2})");
  script_tabs(rig);
  // The first document is not complete at once: the build waits on the clock.
  rig.browser->queue("Runtime.evaluate", json{{"result", {{"value", "loading"}}}});
  asio::io_context io;
  std::vector<std::expected<void, std::string>> results;
  // Both calls share one io_context; neither starts until io.run below.
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { results.push_back(co_await ensure_scope(rig->fetcher())); },
                   asio::detached);
  }
  io.run();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0] && results[1]);
  // One configureEvents and scope_generation 1 show that the second caller waited for the first
  // build instead of starting its own.
  EXPECT_EQ(rig.browser->count("TovrinMcp.configureEvents"), 1u);
  EXPECT_EQ(rig.browser->count("Target.createTarget"), 2u);
  EXPECT_EQ(rig->fetcher().scope_generation, 1u);
  EXPECT_TRUE(rig->fetcher().scope_ready);
  EXPECT_EQ(rig->fetcher().tabs()[0]->target(), "T1");
  EXPECT_EQ(rig->fetcher().tabs()[1]->session()->text, session_text(2));
  // A new tab: about:blank first, then the set-up in its order; no user
  // agent or viewport asked for, so neither override is sent.
  std::vector<std::string> first_tab;
  for (const Sent& sent : rig.browser->sent()) {
    // session_text(1) ends in byte 1, so this keeps only the commands of the first tab's session.
    if (sent.session && sent.session->back() == 1) first_tab.push_back(sent.method);
  }
  EXPECT_EQ(first_tab, (std::vector<std::string>{"Page.enable", "Page.navigate", "Runtime.evaluate", "Runtime.evaluate",
                                                   "Network.enable", "Network.setCacheDisabled",
                                                   "Network.setBypassServiceWorker", "Fetch.enable"}));
  const json fetch_enable = sent_of(rig, "Fetch.enable").front().params;
  // Every request is paused at the request stage, and documents are paused again at the response
  // stage, where their headers and body can be inspected.
  EXPECT_EQ(fetch_enable.dump(),
            R"({"patterns":[{"requestStage":"Request","urlPattern":"*"},)"
            R"({"requestStage":"Response","resourceType":"Document","urlPattern":"*"}]})");
}

TEST(CrawlScope, BufferedEventsAreTenOrTwelveWithTheDebugLog) {
  for (const bool debug : {false, true}) {
    EngineRig rig(debug ? R"({"startUrls":["https://a.test/"],"debug":true})" : kSite);
    script_tabs(rig);
    ASSERT_TRUE(build(rig));
    // The buffered methods come in a fixed order: index 0 is Fetch.requestPaused and index 9 is
    // Inspector.targetCrashed in both cases. The debug log adds two more, the last being
    // Network.responseReceived.
    const json methods = sent_of(rig, "TovrinMcp.configureEvents").front().params["methods"];
    ASSERT_EQ(methods.size(), debug ? 12u : 10u);
    EXPECT_EQ(methods.front(), "Fetch.requestPaused");
    EXPECT_EQ(methods[9], "Inspector.targetCrashed");
    if (debug) {
      EXPECT_EQ(methods[11], "Network.responseReceived");
    }
  }
}

// Lifecycle events tell a page load only when the network went idle; the
// debug log shows them too.
TEST(CrawlScope, LifecycleEventsAreOnlyForNetworkIdleAndTheDebugLog) {
  struct Case {
    const char* extra;
    bool lifecycle;
  };
  // No waitUntil, or domcontentloaded, leaves lifecycle events off; networkidle or the debug log
  // turns them on with one command.
  const Case cases[] = {{"", false},
                        {R"(,"waitUntil":"domcontentloaded")", false},
                        {R"(,"waitUntil":"networkidle")", true},
                        {R"(,"debug":true)", true}};
  for (const Case& c : cases) {
    EngineRig rig(std::string(R"({"startUrls":["https://a.test/"])") + c.extra + "}");
    script_tabs(rig);
    ASSERT_TRUE(build(rig));
    const auto enabled = sent_of(rig, "Page.setLifecycleEventsEnabled");
    ASSERT_EQ(enabled.size(), c.lifecycle ? 1u : 0u) << c.extra;
    if (c.lifecycle) {
      EXPECT_EQ(enabled.front().params, (json{{"enabled", true}}));
    }
  }
}

TEST(CrawlScope, VersionGateAndBodyLimit) {
  struct Case {
    CdpOutcome configure;
    CdpOutcome limits;
    std::optional<std::string> error;
    std::uint64_t limit;
  };
  // A configureEvents the browser doesn't know becomes a version message, and any other failure is
  // passed through word for word. Both leave the scope unbuilt at generation 0.
  const Case cases[] = {
      {std::unexpected(std::string("CDP error: 'TovrinMcp.configureEvents' wasn't found")), json::object(),
       "crawling needs Tovrin 0.2.19 or newer (CDP event buffering)", 1'400'000},
      {std::unexpected(std::string("CDP error: scope not found")), json::object(), "CDP error: scope not found",
       1'400'000},
      {json::object(), json{{"maxResponseBodyBytes", 4'000'000}}, std::nullopt, 2'184'053},
      {json::object(), json{{"maxResponseBodyBytes", 4'000'000.0}}, std::nullopt, 2'184'053},
      {json::object(), std::unexpected(std::string("CDP error: no limits")), std::nullopt, 1'400'000},
      {json::object(), json{{"maxResponseBodyBytes", "4000000"}}, std::nullopt, 1'400'000},
  };
  for (const Case& c : cases) {
    EngineRig rig(kSite);
    script_tabs(rig);
    rig.browser->queue("TovrinMcp.configureEvents", c.configure);
    rig.browser->queue("TovrinMcp.limits", c.limits);
    const auto built = build(rig);
    if (c.error) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error(), *c.error);
      EXPECT_FALSE(rig->fetcher().scope_ready);
      EXPECT_EQ(rig->fetcher().scope_generation, 0u);
    } else {
      EXPECT_TRUE(built);
    }
    EXPECT_EQ(rig->fetcher().body_limit, c.limit);
  }
}

TEST(CrawlScope, TabSetUpFailures) {
  struct Case {
    const char* method;
    json answer;
    const char* error;
  };
  // Each of these is refused, and the scope stays unbuilt: a targetId that isn't a string, a
  // missing sessionId, a session id too short to be one, and session_text(0).
  const Case cases[] = {
      {"Target.createTarget", json{{"targetId", 7}}, "browser did not create a tab"},
      {"Target.attachToTarget", json::object(), "browser did not attach"},
      {"Target.attachToTarget", json{{"sessionId", "0123"}}, "invalid CDP session id"},
      {"Target.attachToTarget", json{{"sessionId", session_text(0)}}, "invalid CDP session id"},
  };
  for (const Case& c : cases) {
    EngineRig rig(kSite);
    script_tabs(rig);
    rig.browser->queue(c.method, c.answer);
    const auto built = build(rig);
    ASSERT_FALSE(built) << c.error;
    EXPECT_EQ(built.error(), c.error);
    EXPECT_FALSE(rig->fetcher().scope_ready);
  }
}

TEST(CrawlScope, UserAgentAndViewportAreSetWhenAskedFor) {
  EngineRig rig(R"({"startUrls":["https://a.test/"],"userAgent":"Bot/1","viewport":{"width":800,"height":600}})");
  script_tabs(rig);
  ASSERT_TRUE(build(rig));
  // Each override is sent only because the config asks for it; the viewport goes out with
  // deviceScaleFactor 0 and mobile false.
  EXPECT_EQ(sent_of(rig, "Network.setUserAgentOverride").front().params, (json{{"userAgent", "Bot/1"}}));
  EXPECT_EQ(sent_of(rig, "Emulation.setDeviceMetricsOverride").front().params,
            (json{{"width", 800}, {"height", 600}, {"deviceScaleFactor", 0}, {"mobile", false}}));
}

TEST(CrawlScope, AFirstDocumentThatNeverCompletesIsGivenUpAfterThreeSeconds) {
  EngineRig rig(kSite);
  script_tabs(rig);
  auto inner = rig.browser->respond;
  // Wraps the tab script so that every readiness check reports "loading".
  rig.browser->respond = [inner](const Sent& sent) -> std::optional<CdpOutcome> {
    if (sent.method == "Runtime.evaluate") return json{{"result", {{"value", "loading"}}}};
    return inner(sent);
  };
  const Instant start = rig.clock->now();
  // The wait for the first document is given up after three seconds of fake time without failing
  // the build: the tab is still set up through Fetch.enable.
  ASSERT_TRUE(build(rig));
  EXPECT_GE(rig.clock->now() - start, 3s);
  EXPECT_LT(rig.clock->now() - start, 3s + 50ms);
  EXPECT_EQ(rig.browser->count("Fetch.enable"), 1u);
}

TEST(CrawlScope, ScopeLossRule) {
  struct Case {
    const char* failure;
    bool lost;
  };
  // Only a protocol error about parameters keeps the scope. A lost session, a closed connection, a
  // closed target and a failed tool operation all mark it lost.
  const Case cases[] = {
      {"CDP error: Invalid parameters", false},
      {"CDP error: Session with given id not found", true},
      {"development browser unavailable: the connection closed", true},
      {"target closed", true},
      {"tool operation failed", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine::loses_scope(c.failure), c.lost) << c.failure;
    EngineRig rig(kSite);
    script_tabs(rig);
    ASSERT_TRUE(build(rig));
    rig.browser->queue("Page.reload", std::unexpected(std::string(c.failure)));
    const auto tab = rig->fetcher().tabs().front();
    // The queued failure answers this one command; scope_ready afterwards shows whether
    // session_command applied the loss rule to it.
    const CdpOutcome outcome = tovrin_mcp::test::run_sync(rig->fetcher().session_command(*tab, "Page.reload", json::object()));
    EXPECT_FALSE(outcome);
    EXPECT_EQ(rig->fetcher().scope_ready, !c.lost) << c.failure;
  }
}

TEST(CrawlScope, ALostScopeIsBuiltAgainUnderANewIdKeepingLiveTargets) {
  EngineRig rig(R"({"startUrls":["https://a.test/"],"concurrency":2})");
  script_tabs(rig);
  ASSERT_TRUE(build(rig));
  const domain::Bytes16 first = rig->fetcher().scope();
  // Marking the scope lost by hand makes the next ensure_scope build it again.
  rig->fetcher().scope_ready = false;
  // The first tab's target is still there; the second one's is gone.
  rig.browser->queue("Target.attachToTarget", json{{"sessionId", session_text(9)}});
  rig.browser->queue("Target.attachToTarget", std::unexpected(std::string("CDP error: No target with given id")));
  const std::size_t before = rig.browser->sent().size();
  ASSERT_TRUE(build(rig));
  EXPECT_NE(rig->fetcher().scope(), first);
  EXPECT_EQ(rig->fetcher().scope_generation, 2u);
  const std::vector<Sent> sent = rig.browser->sent();
  ASSERT_GT(sent.size(), before);
  // The old scope is closed before any of the new set-up is sent.
  EXPECT_EQ(sent[before].method, "close_scope");
  EXPECT_EQ(sent[before].scope, first);
  EXPECT_EQ(rig->fetcher().tabs()[0]->target(), "T1");
  EXPECT_EQ(rig->fetcher().tabs()[0]->session()->text, session_text(9));
  EXPECT_EQ(rig->fetcher().tabs()[1]->target(), "T3");
  // Only the new target is navigated to about:blank.
  EXPECT_EQ(rig.browser->count("Page.navigate"), 3u);
  // A tab without a session marks the scope lost.
  rig->fetcher().tabs()[1]->set_session(std::nullopt);
  const auto no_session =
      tovrin_mcp::test::run_sync(rig->fetcher().session_command(*rig->fetcher().tabs()[1], "Page.enable", json::object()));
  EXPECT_EQ(no_session.error(), "tab has no browser session");
  EXPECT_FALSE(rig->fetcher().scope_ready);
}

TEST(CrawlScope, RecycleAndShutdownCloseTargets) {
  EngineRig rig(kSite);
  script_tabs(rig);
  ASSERT_TRUE(build(rig));
  const auto tab = rig->fetcher().tabs().front();
  // Recycling closes the tab's target T1 and sets the same Tab object up on a new target, T2, with
  // session 2.
  tovrin_mcp::test::run_sync(recycle(rig->fetcher(), tab));
  EXPECT_EQ(sent_of(rig, "Target.closeTarget").at(0).params, (json{{"targetId", "T1"}}));
  EXPECT_EQ(tab->target(), "T2");
  EXPECT_EQ(tab->session()->text, session_text(2));
  // While the scope is lost, recycling leaves the tab without a target.
  rig->fetcher().scope_ready = false;
  // With the scope lost, recycle creates no target: the tab is left with an empty target and no
  // session.
  tovrin_mcp::test::run_sync(recycle(rig->fetcher(), tab));
  EXPECT_EQ(tab->target(), "");
  EXPECT_FALSE(tab->session());
  tovrin_mcp::test::run_sync(shutdown_scope(rig->fetcher()));
  // There are two closeTarget commands in all, and close_scope is the last command sent.
  EXPECT_EQ(sent_of(rig, "Target.closeTarget").size(), 2u);
  EXPECT_EQ(rig.browser->methods().back(), "close_scope");
}

// ---- The pump and routing ---------------------------------------------------------

json event(std::string session, std::string method, json params) {
  // An event as the browser buffers it, tagged with the session it came from; dispatch routes it
  // by that sessionId.
  return json{{"sessionId", std::move(session)}, {"method", std::move(method)}, {"params", std::move(params)}};
}

TEST(CrawlRouting, EventsReachTheirTabOrAreDropped) {
  EngineRig rig(R"({"startUrls":["https://a.test/"],"debug":true})");
  script_tabs(rig);
  ASSERT_TRUE(build(rig));
  const auto tab = rig->fetcher().tabs().front();
  const std::string session = tab->session()->text;
  // R1 has no declared length, so its size grows with the bytes received. R2 is marked declared.
  // R1 is also held from time zero.
  tab->with_navigation([](Navigation& navigation) {
    engine::Doc doc;
    doc.request_id = "R1";
    doc.size = 10;
    navigation.docs.push_back(doc);
    // A declared length is the whole body's size already; its bytes are
    // counted all the same.
    doc.request_id = "R2";
    doc.declared = true;
    navigation.docs.push_back(std::move(doc));
    navigation.held.emplace("R1", Instant{});
  });
  asio::io_context io;
  const auto executor = io.get_executor();
  const std::size_t log_lines = lines_of(rig.file("debug.log")).size();
  // An event with no sessionId and one for an unknown session are both dropped, and the debug log
  // gets no line for either.
  dispatch(rig->fetcher(), json{{"method", "Page.loadEventFired"}, {"params", json::object()}}, executor);
  dispatch(rig->fetcher(), event(session_text(77), "Page.loadEventFired", json::object()), executor);
  EXPECT_EQ(lines_of(rig.file("debug.log")).size(), log_lines);  // dropped without a line
  // R1 goes 10 + 5 = 15, and the -3 is not counted. R2 keeps its declared 10, and its 5 bytes go
  // to received instead.
  dispatch(rig->fetcher(), event(session, "Network.dataReceived", {{"requestId", "R1"}, {"dataLength", 5}}), executor);
  dispatch(rig->fetcher(), event(session, "Network.dataReceived", {{"requestId", "R1"}, {"dataLength", -3}}), executor);
  dispatch(rig->fetcher(), event(session, "Network.dataReceived", {{"requestId", "R2"}, {"dataLength", 5}}), executor);
  // The ExtraInfo event is not queued for the tab. loadingFailed is queued even for R9, which has
  // no Doc.
  dispatch(rig->fetcher(), event(session, "Network.requestWillBeSentExtraInfo", {{"requestId", "R1"}}), executor);
  dispatch(rig->fetcher(), event(session, "Network.loadingFailed", {{"requestId", "R9"}, {"errorText", "net::ERR_FAILED"}}),
                executor);
  // loadingFinished marks R1 finished and ends the hold on it, as the checks below show.
  dispatch(rig->fetcher(), event(session, "Network.loadingFinished", {{"requestId", "R1"}}), executor);
  dispatch(rig->fetcher(), event(session, "Page.loadEventFired", json::object()), executor);
  tab->with_navigation([](Navigation& navigation) {
    EXPECT_EQ(navigation.docs[0].size, 15u);
    EXPECT_EQ(navigation.docs[1].size, 10u);
    EXPECT_EQ(navigation.docs[1].received, 5u);
    EXPECT_TRUE(navigation.docs[0].finished);
    EXPECT_FALSE(navigation.held);
  });
  std::vector<std::string> queued;
  while (auto next = tab->events().try_pop()) queued.push_back((*next)["method"]);
  EXPECT_EQ(queued, (std::vector<std::string>{"Network.loadingFailed", "Network.loadingFinished",
                                              "Page.loadEventFired"}));
  // A paused response with its status in the debug line.
  dispatch(rig->fetcher(), event(session, "Fetch.requestPaused",
                      {{"requestId", "F1"},
                       {"networkId", "R2"},
                       {"request", {{"method", "GET"}, {"url", "https://a.test/missing"}}},
                       {"resourceType", "Image"},
                       {"frameId", "other"},
                       {"responseStatusCode", 404}}),
                executor);
  io.run();
  const std::vector<std::string> lines = lines_of(rig.file("debug.log"));
  std::vector<std::string> paused;
  for (const std::string& line : lines) {
    if (line.find("event Fetch.requestPaused") != std::string::npos) paused.push_back(line);
  }
  ASSERT_EQ(paused.size(), 1u);
  // The debug line names the network id R2, not the paused request's own id F1, and its tab field
  // is empty here.
  EXPECT_TRUE(paused[0].ends_with("event Fetch.requestPaused tab= id=R2 GET https://a.test/missing status=404"))
      << paused[0];
  // The continue carries only the paused request's id.
  EXPECT_EQ(sent_of(rig, "Fetch.continueRequest").back().params, (json{{"requestId", "F1"}}));
}

TEST(CrawlRouting, TabPrefixIsSixBytesOrNothing) {
  // Takes the first six bytes of a text. Five bytes give nothing, and so does a sixth byte that
  // would split the two-byte UTF-8 é.
  EXPECT_EQ(engine::tab_prefix("ABCDEFGH12"), "ABCDEF");
  EXPECT_EQ(engine::tab_prefix("ABCDE"), "");
  EXPECT_EQ(engine::tab_prefix("ABCDE\xC3\xA9xyz"), "");
}

TEST(CrawlRouting, DialogsAreDismissedButBeforeunloadIsAccepted) {
  EngineRig rig(kSite);
  script_tabs(rig);
  ASSERT_TRUE(build(rig));
  const std::string session = rig->fetcher().tabs().front()->session()->text;
  asio::io_context io;
  dispatch(rig->fetcher(), event(session, "Page.javascriptDialogOpening", {{"type", "confirm"}}), io.get_executor());
  io.run();
  // run returns once it runs out of work and leaves the context stopped; restart lets the second
  // dispatch run.
  io.restart();
  dispatch(rig->fetcher(), event(session, "Page.javascriptDialogOpening", {{"type", "beforeunload"}}), io.get_executor());
  io.run();
  const std::vector<Sent> answers = sent_of(rig, "Page.handleJavaScriptDialog");
  ASSERT_EQ(answers.size(), 2u);
  // A confirm dialog is dismissed and a beforeunload dialog accepted, and neither is queued as a
  // tab event.
  EXPECT_EQ(answers[0].params, (json{{"accept", false}}));
  EXPECT_EQ(answers[1].params, (json{{"accept", true}}));
  EXPECT_TRUE(rig->fetcher().tabs().front()->events().try_pop() == std::nullopt);
}

TEST(CrawlPump, DrainsRoutesProbesAndStops) {
  EngineRig rig(kSite);
  script_tabs(rig);
  ASSERT_TRUE(build(rig));
  const auto tab = rig->fetcher().tabs().front();
  const std::string session = tab->session()->text;
  json batch = json::array({event(session, "Page.loadEventFired", json::object()),
                            event(session, "Page.domContentEventFired", json::object())});
  // The first drain hands over two events and the second fails with a protocol error; later drains
  // fall through to the tab script.
  rig.browser->queue("TovrinMcp.drainEvents", json{{"events", batch}});
  rig.browser->queue("TovrinMcp.drainEvents", std::unexpected(std::string("CDP error: busy")));
  // The pump stops after it has been idle for more than a second and probed.
  auto inner = rig.browser->respond;
  Engine* engine = &*rig;
  rig.browser->respond = [inner, engine](const Sent& sent) -> std::optional<CdpOutcome> {
    // The idle probe is what stops the pump: its first Target.getTargetInfo sets pump_stop.
    if (sent.method == "Target.getTargetInfo") engine->fetcher().pump_stop = true;
    return inner(sent);
  };
  tovrin_mcp::test::run_sync(pump(rig->fetcher()));
  // Each drain asks for up to kDrainMax events and lets the browser hold an empty answer for 100
  // ms.
  EXPECT_EQ(sent_of(rig, "TovrinMcp.drainEvents").front().params, (json{{"max", engine::kDrainMax}, {"waitMs", 100}}));
  EXPECT_TRUE(rig->fetcher().scope_ready);  // a protocol error about the drain leaves the scope
  std::vector<std::string> routed;
  while (auto next = tab->events().try_pop()) routed.push_back((*next)["method"]);
  EXPECT_EQ(routed, (std::vector<std::string>{"Page.loadEventFired", "Page.domContentEventFired"}));
  const auto probes = sent_of(rig, "Target.getTargetInfo");
  ASSERT_EQ(probes.size(), 1u);
  // The probe goes out in the tab's own session.
  EXPECT_EQ(probes[0].session, tab->session()->id);
  const auto sleeps = rig.clock->sleeps();
  // Exactly one of the pump's sleeps lasts 100 ms.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 100ms), 1);
}

// Each drain asks the browser to hold an empty answer for 100 ms. One that
// does has spent more than the idle pause when it answers: the next drain
// goes at once, so an event is handed on as it arrives. After one that
// answers at once the pump pauses 10 ms itself.
TEST(CrawlPump, AnEmptyDrainTheBrowserHeldIsFollowedAtOnce) {
  for (const bool holds : {true, false}) {
    EngineRig rig(kSite);
    script_tabs(rig);
    ASSERT_TRUE(build(rig));
    auto inner = rig.browser->respond;
    Engine* engine = &*rig;
    auto clock = rig.clock;
    auto drains = std::make_shared<int>(0);
    rig.browser->respond = [=](const Sent& sent) -> std::optional<CdpOutcome> {
      if (sent.method != "TovrinMcp.drainEvents") return inner(sent);
      // Holding is faked by moving the fake clock forward by the requested waitMs before
      // answering.
      if (holds) clock->advance(std::chrono::milliseconds(sent.params["waitMs"].get<int>()));
      // The fifth drain stops the pump once its answer has been handled.
      if (++*drains == 5) engine->fetcher().pump_stop = true;
      return json{{"events", json::array()}};
    };
    tovrin_mcp::test::run_sync(pump(rig->fetcher()));
    EXPECT_EQ(*drains, 5);
    const auto sleeps = rig.clock->sleeps();
    // When the browser holds, there is no 10 ms pause at all; otherwise there is one after each of
    // the five drains, the fifth included.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 10ms), holds ? 0 : 5) << "holds " << holds;
  }
}

// A browser that holds a drain asked to wait: a request that pauses
// meanwhile comes back in that drain's answer and is let go on, before the
// pump ever pauses.
TEST(CrawlPump, APausedRequestIsAnsweredAsItArrives) {
  EngineRig rig(kSite);
  script_tabs(rig);
  ASSERT_TRUE(build(rig));
  const std::string session = rig->fetcher().tabs().front()->session()->text;
  auto arrived = std::make_shared<bool>(false);
  Engine* engine = &*rig;
  // The first drain that asks to wait yields once to the executor, and only then does the request
  // count as arrived. The continue of that request ends the pump.
  rig.browser->before_answer = [=](const Sent& sent) -> asio::awaitable<void> {
    if (sent.method == "TovrinMcp.drainEvents" && sent.params.contains("waitMs") && !*arrived) {
      // The request pauses while the drain waits.
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
      *arrived = true;
    }
    if (sent.method == "Fetch.continueRequest") engine->fetcher().pump_stop = true;
  };
  auto inner = rig.browser->respond;
  auto handed = std::make_shared<bool>(false);
  rig.browser->respond = [=](const Sent& sent) -> std::optional<CdpOutcome> {
    if (sent.method != "TovrinMcp.drainEvents") return inner(sent);
    // Before arrival, and after the paused event has been handed over once, drains come back
    // empty.
    if (!*arrived || std::exchange(*handed, true)) return json{{"events", json::array()}};
    const json paused = event(session, "Fetch.requestPaused",
                              {{"requestId", "F1"},
                               {"networkId", "N1"},
                               {"request", {{"url", "https://a.test/style.css"}, {"method", "GET"}}},
                               {"resourceType", "Stylesheet"},
                               {"frameId", "T1"}});
    return json{{"events", json::array({paused})}};
  };
  // Any sleep fails the test: the paused request must be answered from the drain that carried it,
  // with no pause in between.
  rig.clock->on_sleep = [engine](async::WaitClock::Clock::duration) {
    ADD_FAILURE() << "the pump paused before the request was answered";
    engine->fetcher().pump_stop = true;
  };
  tovrin_mcp::test::run_sync(pump(rig->fetcher()));
  const auto answers = sent_of(rig, "Fetch.continueRequest");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers.front().params, (json{{"requestId", "F1"}}));
}

TEST(CrawlPump, AnIdleProbeSkipsATabStillWithoutASession) {
  EngineRig rig(R"({"startUrls":["https://a.test/"],"concurrency":2})");
  script_tabs(rig);
  ASSERT_TRUE(build(rig));
  // The first tab is between targets, as while it is set up or recycled.
  rig->fetcher().tabs()[0]->set_session(std::nullopt);
  const auto second = rig->fetcher().tabs()[1];
  auto inner = rig.browser->respond;
  Engine* engine = &*rig;
  rig.browser->respond = [inner, engine](const Sent& sent) -> std::optional<CdpOutcome> {
    if (sent.method == "Target.getTargetInfo") engine->fetcher().pump_stop = true;
    return inner(sent);
  };
  asio::io_context io;
  asio::co_spawn(io, pump(rig->fetcher()), asio::detached);
  // A bounded number of steps (the fake clock moves on each sleep): a pump
  // that stopped draining never probes and is stopped here.
  for (int step = 0; step < 20'000 && !io.stopped(); ++step) io.run_one();
  // Stops the pump in case it never probed, so that io.run returns and the assertions below fail
  // instead of hanging.
  rig->fetcher().pump_stop = true;
  io.run();
  // Skipping a tab without a session does not mark the scope lost.
  EXPECT_TRUE(rig->fetcher().scope_ready);
  const auto probes = sent_of(rig, "Target.getTargetInfo");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].session, second->session()->id);
}

// ---- Request interception ---------------------------------------------------------

struct Pause {
  std::string url;
  std::string type = "Document";
  std::string method = "GET";
  bool main = true;
};

// There is no responseStatusCode, so this is a request-stage pause. main sets frameId to the tab's
// target; otherwise it is "child".
json pause_params(const Pause& p, const std::string& frame) {
  return json{{"requestId", "F1"},
              {"networkId", "N1"},
              {"request", {{"url", p.url}, {"method", p.method}}},
              {"resourceType", p.type},
              {"frameId", p.main ? frame : std::string("child")}};
}

struct Verdict {
  std::optional<std::string> reason;  // none: let through
  bool counted = false;
  bool journalled = false;
};

// Records the blocked count, the skipped journal's length and the failRequest count before the
// pause. It clears navigation.blocked so that the last entry afterwards belongs to this pause
// alone.
Verdict run_pause(EngineRig& rig, const Pause& p) {
  const auto tab = rig->fetcher().tabs().front();
  const std::size_t skipped = lines_of(rig.file("skipped.jsonl")).size();
  const std::uint64_t blocked = rig->scheduler().with_state([](Shared& s) { return s.stats.blocked_requests; });
  const std::size_t failed = rig.browser->count("Fetch.failRequest");
  tab->with_navigation([](Navigation& navigation) { navigation.blocked.clear(); });
  tovrin_mcp::test::run_sync(paused(rig->fetcher(), tab, pause_params(p, tab->target())));
  Verdict verdict;
  tab->with_navigation([&](Navigation& navigation) {
    if (!navigation.blocked.empty()) verdict.reason = navigation.blocked.back()["reason"];
  });
  // A blocked request gets exactly one failRequest, and a passed one gets none.
  EXPECT_EQ(rig.browser->count("Fetch.failRequest") - failed, verdict.reason ? 1u : 0u) << p.url;
  verdict.counted = rig->scheduler().with_state([](Shared& s) { return s.stats.blocked_requests; }) != blocked;
  verdict.journalled = lines_of(rig.file("skipped.jsonl")).size() != skipped;
  return verdict;
}

TEST(CrawlInterception, RequestStageTable) {
  EngineRig rig(R"({"startUrls":["https://a.test/"],"allowedDomains":["a.test"],
                    "policy":{"blockResourceTypes":["Image"],"denyRequests":["/track"]}})");
  script_tabs(rig);
  ASSERT_TRUE(build(rig));
  const auto tab = rig->fetcher().tabs().front();
  // The page set here is recorded as the source of journalled requests.
  tab->set_page("https://a.test/start");
  struct Case {
    Pause pause;
    std::optional<std::string> reason;
    bool counted;
    bool journalled;
  };
  // Resource types match exactly, so "image" isn't "Image". Favicons are blocked without being
  // counted or journalled; a blocked resource type is counted but not journalled. Offsite counts
  // only for main-frame documents. "/track" matches inside the path. DELETE and POST are refused.
  const Case cases[] = {
      {{"https://a.test/a.png", "Image", "GET", false}, "blocked_resource_type", true, false},
      {{"https://a.test/a.png", "image", "GET", false}, std::nullopt, false, false},
      {{"https://a.test/static/FAVICON.ICO?v=2", "Other", "GET", false}, "favicon", false, false},
      {{"https://a.test/favicon.png", "Other", "GET", false}, std::nullopt, false, false},
      {{"https://b.test/page", "Document", "GET", true}, "offsite", true, true},
      {{"https://b.test/page", "Document", "GET", false}, std::nullopt, false, false},  // a child frame
      {{"https://a.test/page", "Document", "GET", true}, std::nullopt, false, false},
      {{"https://a.test/track.js", "Script", "GET", false}, "denied_request_pattern", true, true},
      {{"https://a.test/api", "XHR", "DELETE", false}, "method_not_allowed", true, true},
      {{"https://a.test/form", "Document", "POST", true}, "method_not_allowed", true, true},
  };
  for (const Case& c : cases) {
    const Verdict verdict = run_pause(rig, c.pause);
    EXPECT_EQ(verdict.reason, c.reason) << c.pause.url << " " << c.pause.type;
    EXPECT_EQ(verdict.counted, c.counted) << c.pause.url;
    EXPECT_EQ(verdict.journalled, c.journalled) << c.pause.url;
  }
  // The first journal line is the offsite one, because the earlier blocks weren't journalled.
  const json offsite = json::parse(lines_of(rig.file("skipped.jsonl")).front());
  EXPECT_EQ(offsite, (json{{"kind", "request"},
                           {"method", "GET"},
                           {"reason", "offsite"},
                           {"resource_type", "Document"},
                           {"source", "https://a.test/start"},
                           {"url", "https://b.test/page"}}));
}

TEST(CrawlInterception, TheLoginPostPassesOnce) {
  EngineRig rig(kSite);
  script_tabs(rig);
  ASSERT_TRUE(build(rig));
  const auto tab = rig->fetcher().tabs().front();
  // submitting lets one POST through and is cleared when that POST passes.
  tab->submitting = true;
  const Pause post{"https://a.test/login", "Document", "POST", true};
  EXPECT_EQ(run_pause(rig, Pause{"https://a.test/login", "Document", "PUT", true}).reason, "method_not_allowed");
  EXPECT_TRUE(tab->submitting);  // another method leaves the flag
  EXPECT_EQ(run_pause(rig, post).reason, std::nullopt);
  EXPECT_FALSE(tab->submitting);
  EXPECT_EQ(run_pause(rig, post).reason, "method_not_allowed");
}

TEST(CrawlInterception, FileFetchesSkipPageRulesButStayInScope) {
  EngineRig rig(R"({"startUrls":["https://a.test/"],"allowedDomains":["a.test"],"delayMs":5000,
                    "randomizeDelay":false,"policy":{"deny":["robots"]}})");
  script_tabs(rig);
  ASSERT_TRUE(build(rig));
  const auto tab = rig->fetcher().tabs().front();
  // With file_fetch set, the page policy (denying "robots") and the politeness delay are skipped,
  // but an offsite host and an ftp URL are still refused.
  tab->file_fetch = true;
  EXPECT_EQ(run_pause(rig, Pause{"https://a.test/robots.txt"}).reason, std::nullopt);
  EXPECT_FALSE(rig->scheduler().next_allowed("a.test"));  // no politeness step
  const Verdict offsite = run_pause(rig, Pause{"https://evil.test/robots.txt"});
  EXPECT_EQ(offsite.reason, "offsite");
  EXPECT_TRUE(offsite.counted && offsite.journalled);
  EXPECT_EQ(run_pause(rig, Pause{"ftp://a.test/robots.txt"}).reason, "unsupported_scheme");
  // The same page as a page load: the policy refuses it; an allowed one
  // holds the host back by its delay and marks the request held.
  tab->file_fetch = false;
  // As a page load, robots.txt is refused by the deny rule, and so is "robots-page", as
  // denied_pattern. An allowed page pushes the host's next slot 5 s out (delayMs 5000, no
  // randomizing) and holds its network id N1.
  EXPECT_TRUE(run_pause(rig, Pause{"https://a.test/robots.txt"}).reason);
  EXPECT_EQ(run_pause(rig, Pause{"https://a.test/robots-page"}).reason, "denied_pattern");
  EXPECT_EQ(run_pause(rig, Pause{"https://a.test/page"}).reason, std::nullopt);
  EXPECT_EQ(rig->scheduler().next_allowed("a.test"), rig.clock->now() + 5s);
  tab->with_navigation([](Navigation& navigation) {
    ASSERT_TRUE(navigation.held);
    EXPECT_EQ(navigation.held->first, "N1");
  });
}

// The responseStatusCode makes this a response-stage pause of a main-frame document.
json response_params(const std::string& frame, int status, json headers) {
  return json{{"requestId", "F2"},
              {"networkId", "N1"},
              {"request", {{"url", "https://a.test/doc"}, {"method", "GET"}}},
              {"resourceType", "Document"},
              {"frameId", frame},
              {"responseStatusCode", status},
              {"responseHeaders", std::move(headers)}};
}

std::optional<engine::Doc> respond_once(EngineRig& rig, int status, json headers) {
  const auto tab = rig->fetcher().tabs().front();
  // Resets the navigation so that docs.back() is this response's record. Each response pause is
  // continued exactly once, whatever it records.
  tab->with_navigation([](Navigation& navigation) { navigation = Navigation{}; });
  const std::size_t continued = rig.browser->count("Fetch.continueRequest");
  tovrin_mcp::test::run_sync(paused(rig->fetcher(), tab, response_params(tab->target(), status, std::move(headers))));
  EXPECT_EQ(rig.browser->count("Fetch.continueRequest"), continued + 1);
  std::optional<engine::Doc> doc;
  tab->with_navigation([&](Navigation& navigation) {
    if (!navigation.docs.empty()) doc = navigation.docs.back();
  });
  return doc;
}

json length_header(const std::string& value) {
  return json::array({json{{"name", "Content-Length"}, {"value", value}}});
}

TEST(CrawlInterception, ResponseStage) {
  EngineRig rig(kSite);
  script_tabs(rig);
  ASSERT_TRUE(build(rig));
  const std::string limit_message = "body exceeds the 1.4 MB raw-CDP transfer limit of this browser";
  EXPECT_EQ(rig->fetcher().body_limit_message(), limit_message);

  // A redirect records no document.
  EXPECT_FALSE(respond_once(rig, 301, json::array({json{{"name", "Location"}, {"value", "/b"}}})));

  rig.browser->queue("Fetch.getResponseBody", json{{"body", "aGk="}, {"base64Encoded", true}});
  // " +2 " is read as 2 despite its spaces and sign, and a header whose name isn't a string is
  // kept with an empty name. The base64 body decodes to the two declared bytes.
  auto small = respond_once(rig, 200, json::array({json{{"name", "content-length"}, {"value", " +2 "}},
                                                   json{{"name", 5}, {"value", "x"}}}));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "hi");
  EXPECT_EQ(small->size, 2u);
  EXPECT_TRUE(small->declared);
  EXPECT_EQ(small->headers[1], (std::pair<std::string, std::string>{"", "x"}));

  const std::size_t fetches = rig.browser->count("Fetch.getResponseBody");
  // 2,000,000 is past the default 1.4 MB limit, so the body isn't asked for and the limit message
  // is recorded.
  auto large = respond_once(rig, 200, length_header("2000000"));
  EXPECT_EQ(large->body_error, limit_message);
  EXPECT_EQ(rig.browser->count("Fetch.getResponseBody"), fetches);

  // Without a usable Content-Length the body is deferred, with size 0 and no error; "12abc" counts
  // as unusable.
  auto unknown = respond_once(rig, 200, json::array());
  EXPECT_TRUE(unknown->deferred);
  EXPECT_EQ(unknown->size, 0u);
  EXPECT_FALSE(unknown->body_error);
  auto malformed = respond_once(rig, 200, length_header("12abc"));
  EXPECT_TRUE(malformed->deferred);

  // A protocol error about the body leaves the URL alone; a transport
  // failure marks it large for the rest of the job.
  rig.browser->queue("Fetch.getResponseBody", std::unexpected(std::string("CDP error: No data found")));
  EXPECT_EQ(respond_once(rig, 200, length_header("10"))->body_error, "CDP error: No data found");
  EXPECT_FALSE(rig->fetcher().is_large_body("https://a.test/doc"));
  rig.browser->queue("Fetch.getResponseBody", std::unexpected(std::string("browser operation failed")));
  EXPECT_EQ(respond_once(rig, 200, length_header("10"))->body_error, "browser operation failed");
  EXPECT_TRUE(rig->fetcher().is_large_body("https://a.test/doc"));
  const std::size_t before_retry = rig.browser->count("Fetch.getResponseBody");
  // Once marked large, the URL gets the limit message at once, and no body is asked for.
  EXPECT_EQ(respond_once(rig, 200, length_header("10"))->body_error, limit_message);
  EXPECT_EQ(rig.browser->count("Fetch.getResponseBody"), before_retry);
}

TEST(CrawlInterception, FaviconTest) {
  EXPECT_TRUE(engine::is_favicon("https://a.test/static/FAVICON.ICO"));
  EXPECT_TRUE(engine::is_favicon("https://a.test/favicon.ico?x=1"));
  EXPECT_TRUE(engine::is_favicon("https://a.test/apple-touch-icon.png"));
  EXPECT_FALSE(engine::is_favicon("https://a.test/favicon.png"));
  EXPECT_FALSE(engine::is_favicon("not a url/favicon.ico"));
}

// ---- Page loading -----------------------------------------------------------------

// What the scripted browser does when a page is navigated to.
struct Page {
  json answer = json::object();   // the "Page.navigate" result
  std::vector<json> events;       // queued for the tab at once
  std::vector<engine::Doc> docs;  // recorded as interception would
  bool held = false;              // the document request stays held
  bool requested = true;          // the browser paused the document request
};

// A page whose navigation answers with the given result and whose events are queued at once.
Page answering(json answer, std::vector<json> events = {}) {
  Page page;
  page.answer = std::move(answer);
  page.events = std::move(events);
  return page;
}

// A page whose navigation answers {}, with events queued and documents recorded as interception
// would.
Page loading(std::vector<json> events, std::vector<engine::Doc> docs = {}) {
  Page page;
  page.events = std::move(events);
  page.docs = std::move(docs);
  return page;
}

// Wraps the tab script for navigations other than about:blank. A listed URL fills the first tab's
// Navigation and queues the page's events, then answers with page.answer; an unlisted URL just
// answers {}. pages is shared, so a test may swap a page while a fetch runs.
void script_pages(EngineRig& rig, std::shared_ptr<std::map<std::string, Page>> pages) {
  script_tabs(rig);
  auto inner = rig.browser->respond;
  Engine* engine = &*rig;
  rig.browser->respond = [inner, engine, pages](const Sent& sent) -> std::optional<CdpOutcome> {
    if (sent.method != "Page.navigate" || sent.params["url"] == "about:blank") return inner(sent);
    const auto found = pages->find(sent.params["url"].get<std::string>());
    if (found == pages->end()) return json::object();
    const Page& page = found->second;
    const auto tab = engine->fetcher().tabs().front();
    tab->with_navigation([&](Navigation& navigation) {
      for (const engine::Doc& doc : page.docs) navigation.docs.push_back(doc);
      if (page.held) navigation.held.emplace("N1", engine->clock().now());
      navigation.requested = page.requested;
    });
    for (const json& e : page.events) tab->events().push(e);
    return page.answer;
  };
}

// This event has no sessionId: script_pages pushes it straight onto the tab's queue instead of
// dispatching it.
json loaded_event() {
  return json{{"method", "Page.loadEventFired"}, {"params", json::object()}};
}

// A finished 200 HTML document whose size 9 is the length of "<p>hi</p>".
engine::Doc document(std::string url) {
  engine::Doc doc;
  doc.request_id = "N1";
  doc.url = std::move(url);
  doc.status = 200;
  doc.headers = {{"Content-Type", "text/html"}};
  doc.body = "<p>hi</p>";
  doc.size = 9;
  doc.finished = true;
  return doc;
}

struct Loader {
  // pages is declared before rig, so it already exists when the constructor body scripts the
  // pages.
  explicit Loader(std::string_view config) : rig(config) { script_pages(rig, pages); }
  engine::FetchResult fetch(const std::string& url) {
    return tovrin_mcp::test::run_sync(crawl::fetch(rig->fetcher(), url, rig->fetcher().tabs().front(), false));
  }
  std::shared_ptr<std::map<std::string, Page>> pages = std::make_shared<std::map<std::string, Page>>();
  EngineRig rig;
};

TEST(CrawlLoading, ALoadedPageGivesItsLastDocument) {
  Loader loader(kSite);
  engine::Doc redirect = document("https://a.test/old");
  engine::Doc last = document("https://a.test/new");
  last.headers.emplace_back("X-Test", "1");
  (*loader.pages)["https://a.test/old"] = loading({loaded_event()}, {redirect, last});
  const auto fetched = loader.fetch("https://a.test/old");
  ASSERT_TRUE(fetched) << fetched.error().text;
  // The result takes the last document's URL and headers. Header lookup ignores case, and no
  // Content-Length is added.
  EXPECT_EQ(fetched->url, "https://a.test/new");
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(fetched->body, "<p>hi</p>");
  EXPECT_EQ(fetched->size, 9u);
  EXPECT_EQ(engine::header(fetched->headers, "x-TEST"), "1");
  EXPECT_FALSE(engine::header(fetched->headers, "Content-Length"));
  // The tab's page is the URL asked for, not the one it was redirected to.
  EXPECT_EQ(loader.rig->fetcher().tabs().front()->page(), "https://a.test/old");
  EXPECT_FALSE(loader.rig->fetcher().tabs().front()->file_fetch);
}

TEST(CrawlLoading, FailuresAndTheirClasses) {
  struct Case {
    const char* name;
    Page page;
    engine::FetchError error;
  };
  engine::Doc failed = document("https://a.test/p");
  failed.error_text = "net::ERR_CONNECTION_RESET";
  // Permanent: an aborted navigation, a download, or a load with no document. Retryable: a refused
  // connection, the document's own network error, a crash, or a timeout after the 2000 ms
  // pageTimeoutMs.
  const Case cases[] = {
      {"aborted", answering({{"errorText", "net::ERR_ABORTED"}}, {loaded_event()}),
       {engine::FailureClass::Permanent, "navigation failed: net::ERR_ABORTED"}},
      {"download", answering({{"errorText", "net::ERR_ABORTED"}, {"isDownload", true}}),
       {engine::FailureClass::Permanent, "the URL started a download"}},
      {"refused", answering({{"errorText", "net::ERR_CONNECTION_REFUSED"}}),
       {engine::FailureClass::Retryable, "navigation failed: net::ERR_CONNECTION_REFUSED"}},
      {"no document", loading({loaded_event()}),
       {engine::FailureClass::Permanent, "no document response was intercepted"}},
      {"document failed", loading({loaded_event()}, {failed}),
       {engine::FailureClass::Retryable, "navigation failed: net::ERR_CONNECTION_RESET"}},
      {"crashed", loading({json{{"method", "Inspector.targetCrashed"}}}),
       {engine::FailureClass::Retryable, "renderer crashed"}},
      {"timeout", Page(), {engine::FailureClass::Retryable, "page load timed out"}},
  };
  for (const Case& c : cases) {
    Loader loader(R"({"startUrls":["https://a.test/"],"pageTimeoutMs":2000})");
    (*loader.pages)["https://a.test/p"] = c.page;
    const auto fetched = loader.fetch("https://a.test/p");
    ASSERT_FALSE(fetched) << c.name;
    EXPECT_EQ(fetched.error(), c.error) << c.name;
    // Only the timeout stops the page. None of these is a lost scope: the
    // page's own network error, a crashed renderer or a timeout builds
    // nothing again; a crashed or timed-out tab is replaced before its next
    // page.
    const std::string_view name = c.name;
    EXPECT_EQ(loader.rig.browser->count("Page.stopLoading"), name == "timeout" ? 1u : 0u) << c.name;
    EXPECT_TRUE(loader.rig->fetcher().scope_ready) << c.name;
    EXPECT_EQ(loader.rig->fetcher().tabs().front()->stuck, name == "crashed" || name == "timeout") << c.name;
    EXPECT_EQ(loader.rig.browser->count("TovrinMcp.configureEvents"), 1u) << c.name;
  }
}

// A navigation whose document is never even asked for was held up by the
// tab's last page (a beforeunload handler that never returns): the tab is
// replaced and the page loads again in the new one, once.
TEST(CrawlLoading, APageHeldUpByTheTabsLastPageLoadsAgainInANewTab) {
  for (const bool fresh_tab_loads : {true, false}) {
    Loader loader(R"({"startUrls":["https://a.test/"],"pageTimeoutMs":2000})");
    ASSERT_TRUE(build(loader.rig));
    Page held_up;
    // The browser never pauses the document request, and the fetch reads this as a tab held up by
    // its last page.
    held_up.requested = false;
    (*loader.pages)["https://a.test/p"] = held_up;
    if (fresh_tab_loads) {
      // When the replacement tab's target is created, a loading page is swapped in; without the
      // swap the second try times out too.
      loader.rig.browser->on_send = [pages = loader.pages](const Sent& sent) {
        if (sent.method == "Target.createTarget") (*pages)["https://a.test/p"] = loading({loaded_event()}, {document("https://a.test/p")});
      };
    }
    const auto fetched = loader.fetch("https://a.test/p");
    // One close and one new target: the tab is replaced only once, whether the retry loads or not.
    EXPECT_EQ(loader.rig.browser->count("Target.closeTarget"), 1u) << fresh_tab_loads;
    EXPECT_EQ(loader.rig.browser->count("Target.createTarget"), 2u) << fresh_tab_loads;
    if (fresh_tab_loads) {
      ASSERT_TRUE(fetched) << fetched.error().text;
      EXPECT_EQ(fetched->url, "https://a.test/p");
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().text, "page load timed out");
    }
  }
}

// A replacement of another tab holds the scope's lock while it closes the
// old target and sets up the new one; a page waiting for that lock does not
// spend its own time on it.
TEST(CrawlLoading, AnotherTabsReplacementIsNotChargedToAPage) {
  Loader loader(R"({"startUrls":["https://a.test/"],"concurrency":2,"pageTimeoutMs":2000})");
  ASSERT_TRUE(build(loader.rig));
  (*loader.pages)["https://a.test/p"] = loading({loaded_event()}, {document("https://a.test/p")});
  Fetcher& fetcher = loader.rig->fetcher();
  const std::shared_ptr<Tab> replaced = fetcher.tabs()[1];
  // The replacement's createTarget answer waits for this signal, so the scope's lock stays held.
  auto let_go = std::make_shared<async::Signal>();
  loader.rig.browser->before_answer = [let_go](const Sent& sent) -> asio::awaitable<void> {
    if (sent.method == "Target.createTarget") co_await let_go->wait();
  };
  asio::io_context io;
  asio::co_spawn(io, recycle(fetcher, replaced), asio::detached);
  io.poll();  // the replacement waits for its new target, holding the lock
  std::optional<engine::FetchResult> page;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { page = co_await fetch(fetcher, "https://a.test/p", fetcher.tabs()[0], false); },
      asio::detached);
  io.poll();  // the page waits for the scope
  // 5 s pass while the page waits behind the lock, more than its 2000 ms, yet the page still loads
  // once the replacement ends.
  loader.rig.clock->advance(5s);  // the replacement outlasts pageTimeoutMs
  let_go->set();
  io.run();
  ASSERT_TRUE(page);
  ASSERT_TRUE(*page) << page->error().text;
  EXPECT_EQ((*page)->url, "https://a.test/p");
  // T1 and T2 came from the first build, so the replacement's target is T3.
  EXPECT_EQ(replaced->target(), "T3");
}

// A page whose navigation finds the scope's sessions gone loads again in a
// new scope without failing; a scope that keeps going is given up after a
// few loads.
TEST(CrawlLoading, APageLoadsAgainInANewScopeWhenItsScopeIsLost) {
  for (const std::size_t losses : {1u, 3u}) {
    Loader loader(kSite);
    ASSERT_TRUE(build(loader.rig));
    (*loader.pages)["https://a.test/p"] = loading({loaded_event()}, {document("https://a.test/p")});
    for (std::size_t i = 0; i < losses; ++i) {
      // Each queued failure loses the scope at one navigation.
      loader.rig.browser->queue_failure("Page.navigate", "CDP error: Session with given id not found.");
    }
    const auto fetched = loader.fetch("https://a.test/p");
    // One loss: the scope is built once more and the page loads. Three losses: the fetch gives up
    // with the third loss's error, after three builds in all.
    if (losses == 1) {
      ASSERT_TRUE(fetched) << fetched.error().text;
      EXPECT_EQ(loader.rig.browser->count("TovrinMcp.configureEvents"), 2u);
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error(), (engine::FetchError{engine::FailureClass::Retryable,
                                                     "CDP error: Session with given id not found."}));
      EXPECT_EQ(loader.rig.browser->count("TovrinMcp.configureEvents"), 3u);
    }
  }
}

// A scope marked lost while a page loads in it (by another tab's command,
// say) sends it no more events: the load ends at once and starts again in a
// new scope, instead of waiting out its time first.
TEST(CrawlLoading, ALoadWhoseScopeIsLostEndsAtOnceAndLoadsAgainInANewScope) {
  Loader loader(R"({"startUrls":["https://a.test/"],"pageTimeoutMs":20000})");
  ASSERT_TRUE(build(loader.rig));
  Fetcher& fetcher = loader.rig->fetcher();
  std::size_t navigations = 0;
  loader.rig.browser->before_answer = [&](const Sent& sent) -> asio::awaitable<void> {
    if (sent.method != "Page.navigate" || sent.params["url"] != "https://a.test/p") co_return;
    // The first navigation marks the scope lost and leaves the page without events; the second, in
    // the rebuilt scope, loads.
    if (++navigations == 1) {
      (*loader.pages)["https://a.test/p"] = Page();  // its events never come
      fetcher.scope_ready = false;
    } else {
      (*loader.pages)["https://a.test/p"] = loading({loaded_event()}, {document("https://a.test/p")});
    }
  };
  const Instant start = loader.rig.clock->now();
  const auto fetched = loader.fetch("https://a.test/p");
  ASSERT_TRUE(fetched) << fetched.error().text;
  EXPECT_EQ(navigations, 2u);
  EXPECT_EQ(loader.rig.browser->count("TovrinMcp.configureEvents"), 2u);
  // Well under the 20 s pageTimeoutMs: the first wait ended as soon as the scope was lost.
  EXPECT_LT(loader.rig.clock->now() - start, std::chrono::seconds(20));
}

// The scope is built again (by another tab) as a page's navigation goes
// out: the wait watches the scope the navigation was sent in, which is
// gone, so the load ends at once and the page loads again in the new scope
// instead of waiting out its time for events that never come.
TEST(CrawlLoading, TheWaitWatchesTheScopeItsNavigationWasSentIn) {
  Loader loader(R"({"startUrls":["https://a.test/"],"pageTimeoutMs":20000})");
  ASSERT_TRUE(build(loader.rig));
  Fetcher& fetcher = loader.rig->fetcher();
  std::vector<domain::Bytes16> sent_in;
  loader.rig.browser->before_answer = [&](const Sent& sent) -> asio::awaitable<void> {
    if (sent.method != "Page.navigate" || sent.params["url"] != "https://a.test/p") co_return;
    sent_in.push_back(sent.scope);
    // new_scope during the first navigation makes that navigation's scope stale before its wait
    // begins.
    if (sent_in.size() == 1) {
      (*loader.pages)["https://a.test/p"] = Page();  // its events never come
      fetcher.new_scope();
    } else {
      (*loader.pages)["https://a.test/p"] = loading({loaded_event()}, {document("https://a.test/p")});
    }
  };
  const Instant start = loader.rig.clock->now();
  const auto fetched = loader.fetch("https://a.test/p");
  ASSERT_TRUE(fetched) << fetched.error().text;
  ASSERT_EQ(sent_in.size(), 2u);
  EXPECT_NE(sent_in[0], sent_in[1]);
  // The retry went out in the scope that is now current.
  EXPECT_EQ(sent_in[1], fetcher.scope());
  EXPECT_LT(loader.rig.clock->now() - start, std::chrono::seconds(20));
}

// A command of a scope that has since been built again, answered late with
// the loss of its session, says nothing of the new scope; nor does a
// session the tab has left since.
TEST(CrawlLoading, ALateLossFromAScopeBuiltAgainLeavesTheNewScopeAlone) {
  for (const bool rebuilt : {true, false}) {
    SCOPED_TRACE(rebuilt ? "the scope built again" : "the tab set up afresh");
    Loader loader(kSite);
    ASSERT_TRUE(build(loader.rig));
    Fetcher& fetcher = loader.rig->fetcher();
    const std::shared_ptr<Tab> tab = fetcher.tabs().front();
    auto let_go = std::make_shared<async::Signal>();
    loader.rig.browser->before_answer = [let_go](const Sent& sent) -> asio::awaitable<void> {
      // Holds the stopLoading answer until the scope is rebuilt or the tab is recycled.
      if (sent.method == "Page.stopLoading") co_await let_go->wait();
    };
    loader.rig.browser->queue_failure("Page.stopLoading", "CDP error: Session with given id not found.");
    asio::io_context io;
    std::optional<CdpOutcome> late;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { late = co_await fetcher.session_command(*tab, "Page.stopLoading", json::object()); },
        asio::detached);
    io.poll();  // the command waits for its answer
    // Either the whole scope is built again (generation 2) or only this tab is set up afresh; both
    // leave the late answer pointing at a session that is no longer current.
    if (rebuilt) {
      fetcher.scope_ready = false;
      ASSERT_TRUE(build(loader.rig));
      EXPECT_EQ(fetcher.scope_generation, 2u);
    } else {
      tovrin_mcp::test::run_sync(recycle(fetcher, tab));
    }
    ASSERT_TRUE(fetcher.scope_ready);
    let_go->set();
    io.run();
    ASSERT_TRUE(late);
    // The late answer is still a failure to its caller, but it leaves the new scope ready.
    EXPECT_FALSE(*late);
    EXPECT_TRUE(fetcher.scope_ready);
  }
}

// While the scope is built again, a tab not yet set up in it still holds a
// session of the old one: a command to it (the event pump's probe, a late
// interception) is refused at once and sent nowhere, and marks nothing.
TEST(CrawlLoading, ASessionOfAScopeBeingReplacedIsNotUsed) {
  Loader loader(kSite);
  ASSERT_TRUE(build(loader.rig));
  Fetcher& fetcher = loader.rig->fetcher();
  const std::shared_ptr<Tab> tab = fetcher.tabs().front();
  // The tab still holds a session of the old scope.
  fetcher.new_scope();  // as a build does before it sets up the tabs
  loader.rig.browser->queue_failure("Target.getTargetInfo", "CDP error: Session with given id not found.");
  const auto probed =
      tovrin_mcp::test::run_sync(fetcher.session_command(*tab, "Target.getTargetInfo", json::object()));
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error(), "tab has no browser session");
  // The queued failure is still unused, so nothing was sent.
  EXPECT_EQ(loader.rig.browser->queued("Target.getTargetInfo"), 1u);
  EXPECT_TRUE(fetcher.scope_ready);
}

// An aborted document doesn't fail a page whose load event came; its body is still returned.
TEST(CrawlLoading, AnAbortedDocumentOfALoadedPageIsNoFailure) {
  Loader loader(kSite);
  engine::Doc aborted = document("https://a.test/p");
  aborted.error_text = "net::ERR_ABORTED";
  (*loader.pages)["https://a.test/p"] = loading({loaded_event()}, {aborted});
  const auto fetched = loader.fetch("https://a.test/p");
  ASSERT_TRUE(fetched) << fetched.error().text;
  EXPECT_EQ(fetched->body, "<p>hi</p>");
}

TEST(CrawlLoading, AHeldRequestIsNavigatedFiveTimesMore) {
  Loader loader(kSite);
  Page held;
  held.held = true;
  (*loader.pages)["https://a.test/p"] = held;
  const auto fetched = loader.fetch("https://a.test/p");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(),
            (engine::FetchError{engine::FailureClass::Retryable, "the browser held the request without sending it"}));
  std::size_t navigations = 0;
  for (const Sent& sent : sent_of(loader.rig, "Page.navigate")) navigations += sent.params["url"] != "about:blank";
  // One navigation plus five more, each followed by a stopLoading: six of each before the
  // retryable failure.
  EXPECT_EQ(navigations, 6u);
  EXPECT_EQ(loader.rig.browser->count("Page.stopLoading"), 6u);
}

TEST(CrawlLoading, NetworkIdleWaitsAtMostFiveSecondsAfterTheLoad) {
  // The child frame's networkIdle is always sent. Only the main frame's, whose frameId is the
  // tab's target, ends the wait at once; without it, the wait stops 5 s after the load.
  for (const bool main_frame_idle : {false, true}) {
    Loader loader(R"({"startUrls":["https://a.test/"],"waitUntil":"networkidle"})");
    ASSERT_TRUE(build(loader.rig));
    const std::string target = loader.rig->fetcher().tabs().front()->target();
    Page page = loading({loaded_event(), json{{"method", "Page.lifecycleEvent"},
                                              {"params", {{"name", "networkIdle"}, {"frameId", "child"}}}}},
                        {document("https://a.test/p")});
    if (main_frame_idle) {
      page.events.push_back(
          json{{"method", "Page.lifecycleEvent"}, {"params", {{"name", "networkIdle"}, {"frameId", target}}}});
    }
    (*loader.pages)["https://a.test/p"] = page;
    const Instant start = loader.rig.clock->now();
    ASSERT_TRUE(loader.fetch("https://a.test/p"));
    const auto took = loader.rig.clock->now() - start;
    if (main_frame_idle) {
      EXPECT_LT(took, 100ms);
    } else {
      EXPECT_GE(took, 5s);
      EXPECT_LT(took, 5s + 100ms);
    }
  }
}

TEST(CrawlLoading, TheLoadCountsOnlyOnceTheNavigationAnswered) {
  EngineRig rig(kSite);
  script_tabs(rig);
  ASSERT_TRUE(build(rig));
  const auto tab = rig->fetcher().tabs().front();
  // The load event is queued before the navigation even starts.
  tab->events().push(loaded_event());
  asio::io_context io;
  // The navigation's answer arrives after 1 s of fake time.
  auto answer = [&rig](json result) -> asio::awaitable<CdpOutcome> {
    co_await rig->clock().sleep(1s);
    co_return result;
  };
  const Instant start = rig.clock->now();
  auto navigate = PendingCommand::start(io.get_executor(), answer(json::object()));
  const auto waited = tovrin_mcp::test::run_sync(io, wait_loaded(rig->fetcher(), tab, start + 30s, navigate, rig->fetcher().scope()));
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, engine::LoadState::Loaded);
  // The result is Loaded only once the answer came, 1 s in, although the load event was waiting
  // from the start.
  EXPECT_GE(rig.clock->now() - start, 1s);

  tab->events().push(loaded_event());
  // A navigation answer with an errorText fails the wait as a navigation failure, even with a load
  // event queued.
  navigate = PendingCommand::start(io.get_executor(), answer(json{{"errorText", "net::ERR_NAME_NOT_RESOLVED"}}));
  const auto failed = tovrin_mcp::test::run_sync(io, wait_loaded(rig->fetcher(), tab, rig.clock->now() + 30s, navigate, rig->fetcher().scope()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "navigation failed: net::ERR_NAME_NOT_RESOLVED");
}

// A robots.txt or sitemap comes piece by piece while its navigation waits
// for the whole body: each piece gives the load its time again, and the
// navigation's own answer may fail at the browser's deadline for a command
// meanwhile. The file is had once its body is read.
TEST(CrawlLoading, AFileReadPieceByPieceOutlastsThePageTimeAndItsNavigationsAnswer) {
  Loader loader(R"({"startUrls":["https://a.test/"],"pageTimeoutMs":2000})");
  ASSERT_TRUE(build(loader.rig));
  EngineRig& rig = loader.rig;
  const auto tab = rig->fetcher().tabs().front();
  constexpr int kPieces = 4;
  auto pieces = std::make_shared<int>(0);
  auto reading = std::make_shared<async::Signal>();
  const auto inner = rig.browser->respond;
  rig.browser->respond = [&rig, inner, pieces, reading](const Sent& sent) -> std::optional<CdpOutcome> {
    // The body is read as a stream. Each read advances the clock 1.5 s, under the 2000 ms page
    // time, and four reads take 6 s, well past it.
    if (sent.method == "Fetch.takeResponseBodyAsStream") return json{{"stream", "S1"}};
    if (sent.method == "IO.read") {
      reading->set();
      rig.clock->advance(1500ms);  // each piece well within the page's time, all of them well past it
      return json{{"data", "x"}, {"eof", ++*pieces == kPieces}};
    }
    // The navigation's own answer fails with the outcome-unknown message.
    if (sent.method == "Page.navigate" && sent.params["url"] == "https://a.test/sitemap.xml") {
      return CdpOutcome(std::unexpected(std::string(
          "browser connection interrupted and operation outcome unknown; do not retry blindly. Snapshot the page "
          "before continuing.")));
    }
    return inner(sent);
  };
  // The navigation answers only after its response is paused and the body
  // read has begun.
  rig.browser->before_answer = [&rig, tab, reading](const Sent& sent) -> asio::awaitable<void> {
    if (sent.method != "Page.navigate" || sent.params["url"] != "https://a.test/sitemap.xml") co_return;
    json response{{"requestId", "F2"},
                  {"networkId", "N1"},
                  {"request", {{"url", "https://a.test/sitemap.xml"}, {"method", "GET"}}},
                  {"resourceType", "Document"},
                  {"frameId", tab->target()},
                  {"responseStatusCode", 200},
                  {"responseHeaders", json::array()}};
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, paused(rig->fetcher(), tab, std::move(response)), asio::detached);
    co_await reading->wait();
  };
  const auto fetched = tovrin_mcp::test::run_sync(
      crawl::fetch(rig->fetcher(), "https://a.test/sitemap.xml", tab, true, engine::kSitemapBytes));
  ASSERT_TRUE(fetched) << fetched.error().text;
  EXPECT_EQ(fetched->body, std::string(kPieces, 'x'));
  EXPECT_FALSE(fetched->body_error);
  // The paused response is fulfilled once, with the body that was read, and the load is never
  // stopped.
  EXPECT_EQ(rig.browser->count("Fetch.fulfillRequest"), 1u);
  EXPECT_EQ(rig.browser->count("Page.stopLoading"), 0u);
}

// A sitemap is of use only whole: one that says it is past its bound is not
// read at all, and one found past it as it comes is not kept. A robots.txt
// keeps what fits.
TEST(CrawlLoading, AFileOnlyWholeOfUseIsNotReadOrKeptPastItsBound) {
  struct Case {
    const char* name;
    bool whole;
    std::optional<std::string> length;  // the declared Content-Length
    bool read;                          // its body is read
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"sitemap said to be too long", true, "9", false, std::nullopt},
      {"sitemap found too long", true, std::nullopt, true, std::nullopt},
      {"robots.txt found too long", false, std::nullopt, true, "xxxx"},
      {"sitemap within its bound", true, "3", true, "xxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loader loader(kSite);
    ASSERT_TRUE(build(loader.rig));
    EngineRig& rig = loader.rig;
    const auto tab = rig->fetcher().tabs().front();
    // A declared length of 3 is read in one piece, "xxx"; otherwise the body comes in three
    // pieces, 9 bytes, against a bound of 4.
    const std::size_t pieces = c.length == "3" ? 1 : 3;
    auto read = std::make_shared<std::size_t>(0);
    const auto inner = rig.browser->respond;
    rig.browser->respond = [inner, read, pieces](const Sent& sent) -> std::optional<CdpOutcome> {
      if (sent.method == "Fetch.takeResponseBodyAsStream") return json{{"stream", "S1"}};
      if (sent.method == "IO.read") return json{{"data", "xxx"}, {"eof", ++*read == pieces}};
      return inner(sent);
    };
    json headers = json::array();
    // Only the cases with a declared length send a Content-Length.
    if (c.length) headers.push_back(json{{"name", "Content-Length"}, {"value", *c.length}});
    rig.browser->before_answer = [&rig, tab, headers](const Sent& sent) -> asio::awaitable<void> {
      if (sent.method != "Page.navigate" || sent.params["url"] != "https://a.test/file") co_return;
      json response{{"requestId", "F2"},
                    {"networkId", "N1"},
                    {"request", {{"url", "https://a.test/file"}, {"method", "GET"}}},
                    {"resourceType", "Document"},
                    {"frameId", tab->target()},
                    {"responseStatusCode", 200},
                    {"responseHeaders", headers}};
      co_await paused(rig->fetcher(), tab, std::move(response));
    };
    const auto fetched =
        tovrin_mcp::test::run_sync(crawl::fetch(rig->fetcher(), "https://a.test/file", tab, true, 4, c.whole));
    ASSERT_TRUE(fetched) << fetched.error().text;
    // A declared 9 exceeds 4, so a whole file isn't read and has no body. Once 9 bytes are read, a
    // whole file keeps none, while robots.txt keeps the first 4, "xxxx". A declared 3 fits.
    EXPECT_EQ(fetched->body, c.body);
    EXPECT_EQ(fetched->body_error,
              c.body == "xxx" ? std::nullopt : std::optional<std::string>("body passes the 4-byte bound of this file"));
    EXPECT_EQ(rig.browser->count("Fetch.takeResponseBodyAsStream"), c.read ? 1u : 0u);
    EXPECT_EQ(rig.browser->count("Fetch.fulfillRequest"), 1u);
  }
}

TEST(CrawlLoading, DeferredBodies) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::string content_type;
    CdpOutcome answer;
    std::optional<std::string> body;
    std::optional<std::string> error;
  };
  // The body is fetched after the load through Network.getResponseBody. UTF-8 is kept as is;
  // windows-1252 is re-encoded to one byte per character when that is exact; base64 is decoded;
  // bad base64 gives neither a body nor an error; a size past 1.4 MB isn't asked for.
  const Case cases[] = {
      {"utf8", 0, "text/html; charset=utf-8", json{{"body", "caf\u00e9"}}, "caf\xC3\xA9", std::nullopt},
      {"latin1", 0, "text/html; charset=windows-1252", json{{"body", "caf\u00e9"}}, "caf\xE9", std::nullopt},
      {"not re-encodable", 0, "text/html; charset=windows-1252", json{{"body", "snow \u2603"}}, std::nullopt,
       "body charset cannot be re-encoded exactly"},
      {"base64", 0, "image/png", json{{"body", "AAE="}, {"base64Encoded", true}}, std::string("\0\1", 2),
       std::nullopt},
      {"bad base64", 0, "image/png", json{{"body", "A"}, {"base64Encoded", true}}, std::nullopt, std::nullopt},
      {"browser error", 0, "text/html", std::unexpected(std::string("CDP error: No resource")), std::nullopt,
       "CDP error: No resource"},
      {"over the limit", 2'000'000, "text/html", json{{"body", "x"}}, std::nullopt,
       "body exceeds the 1.4 MB raw-CDP transfer limit of this browser"},
  };
  for (const Case& c : cases) {
    Loader loader(kSite);
    engine::Doc doc = document("https://a.test/p");
    doc.body.reset();
    doc.deferred = true;
    doc.size = c.size;
    doc.headers = {{"content-type", c.content_type}};
    (*loader.pages)["https://a.test/p"] = loading({loaded_event()}, {doc});
    loader.rig.browser->queue("Network.getResponseBody", c.answer);
    const auto fetched = loader.fetch("https://a.test/p");
    ASSERT_TRUE(fetched) << c.name;
    EXPECT_EQ(fetched->body, c.body) << c.name;
    EXPECT_EQ(fetched->body_error, c.error) << c.name;
    EXPECT_EQ(loader.rig.browser->count("Network.getResponseBody"), c.size > 1'400'000 ? 0u : 1u) << c.name;
    // With a body, size is its byte length: "caf\xE9" counts 4, although the UTF-8 form counts 5.
    EXPECT_EQ(fetched->size, c.body ? c.body->size() : c.size) << c.name;
  }
}

TEST(CrawlLoading, AnUnfinishedDocumentIsTakenAfterTwoSeconds) {
  Loader loader(kSite);
  engine::Doc doc = document("https://a.test/p");
  // The document never finishes, so the fetch takes it as it is after two seconds.
  doc.finished = false;
  (*loader.pages)["https://a.test/p"] = loading({loaded_event()}, {doc});
  const Instant start = loader.rig.clock->now();
  const auto fetched = loader.fetch("https://a.test/p");
  ASSERT_TRUE(fetched);
  EXPECT_GE(loader.rig.clock->now() - start, 2s);
  EXPECT_LT(loader.rig.clock->now() - start, 2s + 100ms);
}

// A document that finishes after the load is taken as it finishes, not at
// the next look: the wait for it ends on the routed event.
TEST(CrawlLoading, ADocumentFinishingAfterTheLoadIsTakenAsItFinishes) {
  Loader loader(kSite);
  engine::Doc doc = document("https://a.test/p");
  doc.finished = false;
  (*loader.pages)["https://a.test/p"] = loading({loaded_event()}, {doc});
  EngineRig& rig = loader.rig;
  // Waits of a second or more last until something ends them.
  rig.clock->hold_from(1s);
  asio::io_context io;
  const auto executor = io.get_executor();
  Engine* engine = &*rig;
  bool sent = false;
  // At the first such wait, the document's loadingFinished is dispatched, once.
  rig.clock->on_sleep = [&](async::WaitClock::Clock::duration duration) {
    if (duration < 1s || sent) return;
    sent = true;
    dispatch(engine->fetcher(), event(engine->fetcher().tabs().front()->session()->text, "Network.loadingFinished", {{"requestId", "N1"}}),
                     executor);
  };
  const Instant start = rig.clock->now();
  std::optional<engine::FetchResult> fetched;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto fetching = fetch(rig->fetcher(), "https://a.test/p", rig->fetcher().tabs().front(), false);
    fetched = co_await std::move(fetching);
  }, asio::detached);
  io.run();
  ASSERT_TRUE(fetched && *fetched);
  EXPECT_TRUE(sent);
  // Under 100 ms: the wait ended on the event, not on a timer.
  EXPECT_LT(rig.clock->now() - start, 100ms);
  EXPECT_EQ((*fetched)->body, "<p>hi</p>");
}

TEST(CrawlLoading, IsolatedEvaluation) {
  struct Case {
    json made;
    json evaluated;
    std::expected<json, std::string> result;
  };
  // A value comes back as JSON and undefined as null, and context id -1 gives "no isolated world".
  // For an exception, its description is used even when empty, then its text, then "script
  // failed".
  const Case cases[] = {
      {json{{"executionContextId", 3}}, json{{"result", {{"value", 42}}}}, json(42)},
      {json{{"executionContextId", 3}}, json{{"result", {{"type", "undefined"}}}}, json(nullptr)},
      {json{{"executionContextId", -1}}, json::object(), std::unexpected(std::string("no isolated world"))},
      {json{{"executionContextId", 3}}, json{{"exceptionDetails", {{"exception", {{"description", ""}}}, {"text", "t"}}}},
       std::unexpected(std::string())},
      {json{{"executionContextId", 3}}, json{{"exceptionDetails", {{"text", "Uncaught"}}}},
       std::unexpected(std::string("Uncaught"))},
      {json{{"executionContextId", 3}}, json{{"exceptionDetails", json::object()}},
       std::unexpected(std::string("script failed"))},
  };
  for (const Case& c : cases) {
    EngineRig rig(kSite);
    script_tabs(rig);
    ASSERT_TRUE(build(rig));
    rig.browser->queue("Page.createIsolatedWorld", c.made);
    rig.browser->queue("Runtime.evaluate", c.evaluated);
    const auto result = tovrin_mcp::test::run_sync(isolated_eval(rig->fetcher(), rig->fetcher().tabs().front(), "1+1"));
    EXPECT_EQ(result, c.result) << c.evaluated.dump();
    // The world is created in the first tab's main frame T1 under the name tovrin-crawl.
    EXPECT_EQ(sent_of(rig, "Page.createIsolatedWorld").back().params,
              (json{{"frameId", "T1"}, {"worldName", "tovrin-crawl"}}));
  }
}

TEST(CrawlLoading, NetErrorClasses) {
  // Blocked-by-client and certificate errors are permanent. Matching is case-sensitive, so
  // lower-case net::err_blocked is retryable. A download flag gives the download message whatever
  // the text.
  EXPECT_EQ(engine::classify_net_error("net::ERR_BLOCKED_BY_CLIENT", false).kind, engine::FailureClass::Permanent);
  EXPECT_EQ(engine::classify_net_error("net::ERR_CERT_DATE_INVALID", false).kind, engine::FailureClass::Permanent);
  EXPECT_EQ(engine::classify_net_error("net::err_blocked", false).kind, engine::FailureClass::Retryable);
  EXPECT_EQ(engine::classify_net_error("net::ERR_TIMED_OUT", false),
            (engine::FetchError{engine::FailureClass::Retryable, "navigation failed: net::ERR_TIMED_OUT"}));
  EXPECT_EQ(engine::classify_net_error("anything", true).text, "the URL started a download");
}

// ---- Settling -----------------------------------------------------------------------

TEST(CrawlLoading, SettlingSaturatesAndEndsAtTheStopOrTheDeadline) {
  struct Case {
    const char* config;
    bool stopped;
    std::vector<async::WaitClock::Clock::duration> sleeps;
  };
  // settleMs 0 doesn't sleep and 1500 sleeps 1500 ms. The uint64 maximum is cut to the 60 s
  // maxDurationMs. A job already stopped doesn't sleep.
  const Case cases[] = {
      {R"({"startUrls":["https://a.test/"],"settleMs":0})", false, {}},
      {R"({"startUrls":["https://a.test/"],"settleMs":1500})", false, {1500ms}},
      {R"({"startUrls":["https://a.test/"],"settleMs":18446744073709551615,"maxDurationMs":60000})", false, {60s}},
      {R"({"startUrls":["https://a.test/"],"settleMs":18446744073709551615})", true, {}},
  };
  for (const Case& c : cases) {
    EngineRig rig(c.config);
    if (c.stopped) rig.job->request_stop();
    tovrin_mcp::test::run_sync(settle(rig->fetcher()));
    EXPECT_EQ(rig.clock->sleeps(), c.sleeps) << c.config;
  }
  // A stop while settling ends the sleep.
  tovrin_mcp::test::TempTree tree{"crawl-settle"};
  auto job = std::make_shared<Job>(1, "settle", tree.path("out"));
  auto clock = std::make_shared<tovrin_mcp::test::FakeClock>();
  // Sleeps of an hour or more don't end on their own, so only the stop below can end settling.
  clock->hold_from(1h);
  auto created = Engine::create(std::make_shared<tovrin_mcp::test::ScriptedRoad>(), job,
                                test::config_from(R"({"startUrls":["https://a.test/"],"settleMs":18446744073709551615})"),
                                clock);
  ASSERT_TRUE(created) << created.error();
  asio::io_context io;
  bool settled = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await settle((*created)->fetcher());
    settled = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Three posts let settle start its sleep before the stop; settled is still false at that
    // point.
    for (int i = 0; i < 3; ++i) co_await asio::post(io, asio::use_awaitable);
    EXPECT_FALSE(settled);
    job->request_stop();
  }, asio::detached);
  io.run();
  EXPECT_TRUE(settled);
}

}  // namespace
}  // namespace tovrin_mcp::crawl
