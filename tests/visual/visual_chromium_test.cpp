/*
 * Integration tests that drive a live Chromium through the visual layer and check both results and
 * the exact CDP commands sent. Each test opens pages from inline HTML, runs coroutines to
 * completion with run(), and reads commands(), which returns the methods sent since its previous
 * call. A bare commands() call therefore clears the record before the step under test.
 * script_cdp() replaces the browser's answer to upcoming calls of one method, so the tests can
 * force session loss, malformed replies and refusals. The groups cover the persistent scope,
 * emulation, selector resolution, page-side calls, element boxes, window checks and event
 * draining.
 */
#include <algorithm>
#include <future>

#include <gtest/gtest.h>

#include "support/wait.hpp"
#include "visual/chromium_world.hpp"
#include "visual/events.hpp"
#include "visual/persistent_scope.hpp"
#include "visual/selector.hpp"
#include "visual/window.hpp"

namespace tovrin_mcp::visual::test {
namespace {

using Strings = std::vector<std::string>;

// An open shadow root on #outer holds inner-host, whose root is closed and holds a .row at left
// 10, top 20, 30 by 40. Reaching .row needs two `>>>` hops, and the second hop goes through a
// closed root.
constexpr const char* kShadowPage = R"(<!doctype html><html><body style="margin:0">
<outer-host id="outer"></outer-host>
<script>
  const outer = document.getElementById('outer').attachShadow({mode: 'open'});
  outer.innerHTML = '<div class="wrap"><inner-host></inner-host></div>';
  const inner = outer.querySelector('inner-host').attachShadow({mode: 'closed'});
  inner.innerHTML = '<div class="row" style="position:absolute;left:10px;top:20px;width:30px;height:40px">x</div>';
</script></body></html>)";

// The body is 5000px tall and the script scrolls it to 300. #top therefore sits at document y 100
// and viewport y 100 − 300 = −200. #hidden is never laid out.
constexpr const char* kScrolledPage = R"(<!doctype html><html><body style="margin:0;height:5000px">
<div id="top" style="position:absolute;left:5px;top:100px;width:50px;height:60px"></div>
<div id="hidden" style="display:none">h</div>
<script>window.scrollTo(0, 300);</script></body></html>)";

// Has a single #p element, which is the anchor for call_on_selector in the emulation and call
// tests.
constexpr const char* kPlainPage = R"(<!doctype html><html><body><p id="p">text</p></body></html>)";

// Writes its result through `out` instead of returning it, so two instances can run at once
// through start_on and be read after both futures resolve.
asio::awaitable<void> box_into(VisualContext ctx, std::uint32_t page, std::string selector,
                               VisualResult<Json>* out) {
  *out = co_await visual_box(ctx, page, selector);
}

// Records a failure without aborting the test. The empty Json it then returns makes each field
// check fail visibly instead of dereferencing an error.
Json box_of(const VisualResult<Json>& box) {
  EXPECT_TRUE(box.has_value()) << (box ? "" : box.error());
  return box ? *box : Json();
}

// The first call builds the scope with exactly one browser attach and yields an id that is not all
// zero bytes. A second call costs only the Target.getTargets check and returns the same id.
TEST_F(VisualChromiumTest, ScopeIsBuiltOnceThenCheckedWithOneCommand) {
  commands();
  auto first = run(persistent_scope(ctx()));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(commands(), Strings{"Target.attachToBrowserTarget"});
  EXPECT_TRUE(std::any_of(first->begin(), first->end(), [](std::uint8_t b) { return b != 0; }));

  auto second = run(persistent_scope(ctx()));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(commands(), Strings{"Target.getTargets"});
}

// A CDP error on the check is treated as a lost session. The scope is rebuilt under a new id, and
// its page table starts empty, so pages must be prepared again.
TEST_F(VisualChromiumTest, CdpErrorOnTheCheckRebuildsUnderANewId) {
  const std::uint32_t page = open_page("/rebuild.html", kPlainPage);
  auto first = run(persistent_page(ctx(), page));
  ASSERT_TRUE(first.has_value()) << first.error();
  chromium().script_cdp("Target.getTargets",
                        R"({"error": {"code": -32001, "message": "Session with given id not found"}})", 1);
  commands();
  auto rebuilt = run(persistent_scope(ctx()));
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  EXPECT_NE(*rebuilt, first->scope);
  // The check, the old scope's release, the new scope's browser session.
  EXPECT_EQ(commands(), (Strings{"Target.getTargets", "", "Target.attachToBrowserTarget"}));
  auto inner = run(state().lock_inner());
  ASSERT_TRUE(inner->scope.has_value());
  EXPECT_TRUE(inner->scope->pages.empty());
}

TEST_F(VisualChromiumTest, OtherCheckFailuresKeepTheScope) {
  auto first = run(persistent_scope(ctx()));
  ASSERT_TRUE(first.has_value()) << first.error();
  // A session the broker does not know: refused before the browser.
  const auto& own = world().tools->session();
  // Same client, agent and group as the real session, but a freshly created session id that the
  // broker has never seen.
  boundary::ToolContext stranger(
      world().tools->client_id(),
      broker::AgentSession{own.client_id, own.agent_id, domain::SessionId::create(), own.group_id});
  commands();
  VisualContext refused{*world().broker, stranger, state(), {}, ctx().failure_text};
  auto failed = run(persistent_scope(refused));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "session is not authorized; reconnect the MCP server and call tabs list again");
  // The refusal happens before any CDP traffic, and the existing scope survives it: the next valid
  // call gets the same id back after one check.
  EXPECT_TRUE(commands().empty());
  auto again = run(persistent_scope(ctx()));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(commands(), Strings{"Target.getTargets"});
}

// Only the 32-character string form is accepted. The 31- and 33-character strings, the all-zero
// string and a bare number are all refused with the same message, and no scope is stored.
TEST_F(VisualChromiumTest, BrowserSessionIdForms) {
  struct Case {
    const char* session;
    bool accepted;
  };
  const Case cases[] = {
      {"\"0123456789ABCDEF0123456789ABCDEF\"", true},
      {"\"0123456789abcdef0123456789abcde\"", false},
      {"\"0123456789abcdef0123456789abcdef0\"", false},
      {"\"00000000000000000000000000000000\"", false},
      {"17", false},
  };
  for (const auto& c : cases) {
    // A new VisualState for each case, so a scope accepted in an earlier case cannot answer a
    // later one, and a refusal can be seen to store nothing.
    VisualState fresh;
    VisualContext context{*world().broker, *world().tools, fresh, {}, ctx().failure_text};
    chromium().script_cdp("Target.attachToBrowserTarget",
                          std::string(R"({"result": {"sessionId": )") + c.session + "}}", 1);
    auto scope = run(persistent_scope(context));
    if (c.accepted) {
      EXPECT_TRUE(scope.has_value()) << c.session;
    } else {
      ASSERT_FALSE(scope.has_value()) << c.session;
      EXPECT_EQ(scope.error(), "browser did not return a CDP session");
      EXPECT_FALSE(run(fresh.lock_inner())->scope.has_value());
    }
  }
}

// Page id 0 is not a known page: the lookup fails with the stale-id message before the scope is
// even checked.
TEST_F(VisualChromiumTest, UnknownPageSendsNothing) {
  commands();
  auto page = run(persistent_page(ctx(), 0));
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error(), "page id is stale or unknown; call tabs list and use a current page id");
  EXPECT_TRUE(commands().empty());
}

TEST_F(VisualChromiumTest, EmulationIsReappliedOncePerScope) {
  const std::uint32_t page = open_page("/emulated.html", kPlainPage);
  ASSERT_TRUE(run(persistent_scope(ctx())).has_value());
  commands();
  // Null options on a page without settings: every group's neutral command.
  auto cleared = run(visual_emulate(ctx(), page, nullptr));
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_EQ(*cleared, Json::object());
  EXPECT_EQ(commands(), (Strings{"Target.getTargets", "Emulation.setEmulatedMedia",
                                 "Emulation.clearDeviceMetricsOverride", "Emulation.setCPUThrottlingRate",
                                 "Network.enable", "Network.emulateNetworkConditions", "Network.enable",
                                 "Network.setBlockedURLs"}));

  auto set = run(visual_emulate(ctx(), page, Json::parse(R"({"cpuThrottle": 2})")));
  ASSERT_TRUE(set.has_value()) << set.error();
  // The rate comes back as 2.0, so the stored setting is a double even when a whole number was
  // sent. Setting one group sends only that group's command.
  EXPECT_EQ(set->dump(), R"({"cpuThrottle":2.0})");
  EXPECT_EQ(commands(), (Strings{"Target.getTargets", "Emulation.setCPUThrottlingRate"}));
  // Prepared already: only the check.
  ASSERT_TRUE(run(persistent_page(ctx(), page)).has_value());
  EXPECT_EQ(commands(), Strings{"Target.getTargets"});

  // Forcing the check to fail rebuilds the scope: the old one is released (the empty entry), a new
  // browser session is attached, and every emulation group is sent again. The next call is back to
  // a single check.
  chromium().script_cdp("Target.getTargets", R"({"error": {"code": -32001, "message": "gone"}})", 1);
  ASSERT_TRUE(run(persistent_page(ctx(), page)).has_value());
  EXPECT_EQ(
      commands(),
      (Strings{"Target.getTargets", "", "Target.attachToBrowserTarget", "Emulation.setEmulatedMedia",
               "Emulation.clearDeviceMetricsOverride", "Emulation.setCPUThrottlingRate", "Network.enable",
               "Network.emulateNetworkConditions", "Network.enable", "Network.setBlockedURLs"}));
  ASSERT_TRUE(run(persistent_page(ctx(), page)).has_value());
  EXPECT_EQ(commands(), Strings{"Target.getTargets"});
}

TEST_F(VisualChromiumTest, EmulationIsSeenByThePage) {
  const std::uint32_t page = open_page("/seen.html", kPlainPage);
  site().route("/blocked.txt", [](const tovrin_mcp::test::TestSite::Request&) {
    tovrin_mcp::test::TestSite::Response response;
    response.content_type = "text/plain";
    response.body = "reachable";
    return response;
  });
  // The viewport width 390.5 is read back by the page as innerWidth 391. The `*blocked.txt*`
  // pattern makes the synchronous XHR throw, so the page reports "blocked" instead of the route's
  // body.
  auto set = run(visual_emulate(
      ctx(), page,
      Json::parse(
          R"({"colorScheme": "dark", "viewport": {"width": 390.5, "height": 500}, "blockUrls": ["*blocked.txt*"]})")));
  ASSERT_TRUE(set.has_value()) << set.error();
  const Json no_arguments = Json::array();
  auto seen = run(call_on_selector(
      ctx(), page, "#p",
      "function () {\n"
      "  const request = new XMLHttpRequest();\n"
      "  request.open('GET', '/blocked.txt', false);\n"
      "  let fetched;\n"
      "  try { request.send(); fetched = request.responseText; } catch (e) { fetched = 'blocked'; }\n"
      "  return {dark: matchMedia('(prefers-color-scheme: dark)').matches,\n"
      "          width: innerWidth, fetched};\n"
      "}",
      no_arguments));
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_EQ(seen->dump(), R"({"dark":true,"fetched":"blocked","width":391})");

  // Null options reset the page's emulation, so the dark-scheme media query stops matching.
  auto reset = run(visual_emulate(ctx(), page, nullptr));
  ASSERT_TRUE(reset.has_value()) << reset.error();
  auto after = run(call_on_selector(
      ctx(), page, "#p", "function () { return matchMedia('(prefers-color-scheme: dark)').matches; }",
      no_arguments));
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(*after, false);
}

TEST_F(VisualChromiumTest, SelectorCommandSequences) {
  const std::uint32_t page = open_page("/sequence.html", kShadowPage);
  ASSERT_TRUE(run(persistent_page(ctx(), page)).has_value());
  commands();
  ASSERT_TRUE(run(visual_box(ctx(), page, "#outer")).has_value());
  // A plain selector resolves the element, calls a function on it, and releases the object group
  // that the call created.
  EXPECT_EQ(commands(), (Strings{"Target.getTargets", "DOM.getDocument", "DOM.querySelector",
                                 "DOM.resolveNode", "Runtime.callFunctionOn", "Runtime.releaseObjectGroup"}));
  // Spaces around `>>>` are ignored. Each hop adds describeNode, pushNodesByBackendIdsToFrontend
  // and querySelector in order, so two hops add two triples, the last going into the closed root.
  ASSERT_TRUE(run(visual_box(ctx(), page, "#outer>>>inner-host  >>>  .row")).has_value());
  EXPECT_EQ(commands(),
            (Strings{"Target.getTargets", "DOM.getDocument", "DOM.querySelector", "DOM.describeNode",
                     "DOM.pushNodesByBackendIdsToFrontend", "DOM.querySelector", "DOM.describeNode",
                     "DOM.pushNodesByBackendIdsToFrontend", "DOM.querySelector", "DOM.resolveNode",
                     "Runtime.callFunctionOn", "Runtime.releaseObjectGroup"}));
}

TEST_F(VisualChromiumTest, SelectorFailures) {
  const std::uint32_t page = open_page("/failures.html", kShadowPage);
  struct Case {
    const char* selector;
    const char* message;
    Strings sent;  // after the scope check and "DOM.getDocument"
  };
  // Empty segments at position 0 are caught before any querySelector. An empty segment 1 is caught
  // after segment 0 is queried. A host without a shadow root fails after describeNode. A miss
  // quotes the whole selector.
  const Case cases[] = {
      {"", "selector segment 0 is empty", {}},
      {"  ", "selector segment 0 is empty", {}},
      {">>> .row", "selector segment 0 is empty", {}},
      {"#outer >>>", "selector segment 1 is empty", {"DOM.querySelector"}},
      {"#outer >>> >>> .row", "selector segment 1 is empty", {"DOM.querySelector"}},
      {"body >>> .row",
       "selector segment 1 expects a shadow root, but the element has none",
       {"DOM.querySelector", "DOM.describeNode"}},
      {"#outer >>> .missing",
       "no element matches `#outer >>> .missing`",
       {"DOM.querySelector", "DOM.describeNode", "DOM.pushNodesByBackendIdsToFrontend", "DOM.querySelector"}},
      {"#none", "no element matches `#none`", {"DOM.querySelector"}},
  };
  for (const auto& c : cases) {
    // Preparing the page first keeps its one-time setup out of the record, leaving only the check
    // and DOM.getDocument ahead of each case's list.
    ASSERT_TRUE(run(persistent_page(ctx(), page)).has_value());
    commands();
    auto box = run(visual_box(ctx(), page, c.selector));
    ASSERT_FALSE(box.has_value()) << c.selector;
    EXPECT_EQ(box.error(), c.message);
    Strings expected{"Target.getTargets", "DOM.getDocument"};
    expected.insert(expected.end(), c.sent.begin(), c.sent.end());
    EXPECT_EQ(commands(), expected) << c.selector;
  }
  // A selector the browser cannot parse ends in its protocol error.
  auto unparsable = run(visual_box(ctx(), page, "#outer[["));
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_TRUE(unparsable.error().starts_with("CDP error: ")) << unparsable.error();
}

TEST_F(VisualChromiumTest, PageSideCallFailures) {
  const std::uint32_t page = open_page("/calls.html", kPlainPage);
  const Json no_arguments = Json::array();
  // A thrown error surfaces with the prefix "inspection failed: " followed by the page's
  // description of the exception.
  auto thrown =
      run(call_on_selector(ctx(), page, "#p", "function () { throw new Error('boom'); }", no_arguments));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_TRUE(thrown.error().starts_with("inspection failed: Error: boom")) << thrown.error();

  auto nothing = run(call_on_selector(ctx(), page, "#p", "function () {}", no_arguments));
  ASSERT_TRUE(nothing.has_value()) << nothing.error();
  EXPECT_TRUE(nothing->is_null());

  // Arguments are passed as CDP call-argument objects carrying a `value`, so 20 + 22 arrives in
  // the page as numbers and returns 42.
  const Json arguments = Json::array({Json{{"value", 20}}, Json{{"value", 22}}});
  auto sum = run(call_on_selector(ctx(), page, "#p", "function (a, b) { return a + b; }", arguments));
  ASSERT_TRUE(sum.has_value()) << sum.error();
  EXPECT_EQ(*sum, 42);

  // A resolveNode reply with no objectId stops the call right there: nothing is called and nothing
  // needs releasing.
  chromium().script_cdp("DOM.resolveNode", R"({"result": {"object": {}}})", 1);
  commands();
  auto unresolved = run(call_on_selector(ctx(), page, "#p", "function () { return 1; }", no_arguments));
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error(), "could not resolve element");
  EXPECT_EQ(commands(),
            (Strings{"Target.getTargets", "DOM.getDocument", "DOM.querySelector", "DOM.resolveNode"}));

  // When both the call and the release fail, the call's error is the one reported. The release is
  // still sent, and it is the last command.
  chromium().script_cdp("Runtime.callFunctionOn", R"({"error": {"code": -32000, "message": "call refused"}})",
                        1);
  chromium().script_cdp("Runtime.releaseObjectGroup",
                        R"({"error": {"code": -32000, "message": "release refused"}})", 1);
  auto refused = run(call_on_selector(ctx(), page, "#p", "function () { return 1; }", no_arguments));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "CDP error: call refused");
  const Strings sent = commands();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "Runtime.releaseObjectGroup");

  // exceptionDetails with no exception object is reported with the generic word "exception".
  chromium().script_cdp("Runtime.callFunctionOn", R"({"result": {"exceptionDetails": {"text": "x"}}})", 1);
  auto bare = run(call_on_selector(ctx(), page, "#p", "function () { return 1; }", no_arguments));
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error(), "inspection failed: exception");
}

TEST_F(VisualChromiumTest, BoxesOfScrolledHiddenAndClosedShadowElements) {
  const std::uint32_t scrolled = open_page("/scrolled.html", kScrolledPage);
  // A box has 9 fields. Here y is the viewport position (−200) and documentY adds the 300 scroll
  // offset back (100).
  const Json top = box_of(run(visual_box(ctx(), scrolled, "#top")));
  EXPECT_EQ(top.size(), 9u);
  EXPECT_EQ(top["x"], 5);
  EXPECT_EQ(top["y"], -200);
  EXPECT_EQ(top["documentY"], 100);
  EXPECT_EQ(top["width"], 50);
  EXPECT_EQ(top["height"], 60);
  EXPECT_EQ(top["connected"], true);

  // A display:none element reports a zero size. With y 0, its documentY equals the scroll offset,
  // 0 + 300.
  const Json hidden = box_of(run(visual_box(ctx(), scrolled, "#hidden")));
  EXPECT_EQ(hidden["width"], 0);
  EXPECT_EQ(hidden["height"], 0);
  EXPECT_EQ(hidden["documentY"], 300);
  EXPECT_EQ(hidden["connected"], true);

  // No scroll on this page, so the closed-shadow .row's box matches its inline style directly.
  const std::uint32_t shadow = open_page("/shadow.html", kShadowPage);
  const Json row = box_of(run(visual_box(ctx(), shadow, "#outer >>> inner-host >>> .row")));
  EXPECT_EQ(row["x"], 10);
  EXPECT_EQ(row["y"], 20);
  EXPECT_EQ(row["width"], 30);
  EXPECT_EQ(row["height"], 40);
  EXPECT_GT(row["viewportWidth"].get<double>(), 0);
}

TEST_F(VisualChromiumTest, TwoConcurrentBoxesOnOnePageBothSucceed) {
  const std::uint32_t page = open_page("/concurrent.html", kShadowPage);
  ASSERT_TRUE(run(persistent_page(ctx(), page)).has_value());
  // Repeated five times because the interleaving of the two coroutines' CDP requests can differ
  // from run to run.
  for (int round = 0; round < 5; ++round) {
    VisualResult<Json> first = std::unexpected(std::string("not run"));
    VisualResult<Json> second = std::unexpected(std::string("not run"));
    const VisualContext context = ctx();
    auto a = tovrin_mcp::test::start_on(world().io,
                                        box_into(context, page, "#outer >>> inner-host >>> .row", &first));
    auto b = tovrin_mcp::test::start_on(world().io, box_into(context, page, "#outer", &second));
    a.get();
    b.get();
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
  }
}

TEST_F(VisualChromiumTest, WindowStates) {
  const std::uint32_t page = open_page("/window.html", kPlainPage);
  // The first call before the loop brings the page's setup out of the way, so every case records
  // the same four commands.
  ASSERT_TRUE(run(ensure_capturable(ctx(), page)).has_value());
  struct Case {
    const char* reply;
    bool refused;
  };
  // Only the exact lowercase "minimized" is refused. Other states, a different case, missing
  // bounds, a missing bounds object and an error reply all pass.
  const Case cases[] = {
      {R"({"result": {"windowId": 1, "bounds": {"windowState": "minimized"}}})", true},
      {R"({"result": {"windowId": 1, "bounds": {"windowState": "Minimized"}}})", false},
      {R"({"result": {"windowId": 1, "bounds": {"windowState": "maximized"}}})", false},
      {R"({"result": {"windowId": 1, "bounds": {"windowState": "fullscreen"}}})", false},
      {R"({"result": {"windowId": 1, "bounds": {}}})", false},
      {R"({"result": {"windowId": 1}})", false},
      {R"({"error": {"code": -32000, "message": "no window"}})", false},
  };
  for (const auto& c : cases) {
    chromium().script_cdp("Browser.getWindowForTarget", c.reply, 1);
    commands();
    auto checked = run(ensure_capturable(ctx(), page));
    if (c.refused) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), kMinimizedWindow);
      // The message length is pinned as well as its text.
      EXPECT_EQ(checked.error().size(), 154u);
    } else {
      EXPECT_TRUE(checked.has_value()) << c.reply;
    }
    EXPECT_EQ(commands(), (Strings{"Target.getTargets", "Target.getTargetInfo", "Target.getTargets",
                                   "Browser.getWindowForTarget"}));
  }
  // An unknown page passes, and nothing is sent.
  commands();
  EXPECT_TRUE(run(ensure_capturable(ctx(), 0)).has_value());
  EXPECT_TRUE(commands().empty());
}

TEST_F(VisualChromiumTest, DrainedEventsAreThoseOfThePersistentScopesSessions) {
  const std::uint32_t page = open_page("/events.html", kPlainPage);
  auto prepared = run(persistent_page(ctx(), page));
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  // The first drain carries the configuration naming the event methods to collect. Later drains
  // pass only a wait.
  const Json configure{{"methods", {"Runtime.consoleAPICalled"}}};
  auto first = run(drain_events(ctx(), configure, kEventsPoll));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["scopeRebuilt"], false);
  Json none = Json::object();
  // Runtime.enable and Runtime.evaluate go straight over the scope's session on the page tab, so
  // the console event is raised on that session.
  ASSERT_TRUE(run(raw(ctx(), prepared->scope, browser::cdp_target::Page{prepared->tab}, "Runtime.enable",
                      std::move(none))).has_value());
  Json log{{"expression", "console.log('tovrin-marker')"}};
  ASSERT_TRUE(run(raw(ctx(), prepared->scope, browser::cdp_target::Page{prepared->tab}, "Runtime.evaluate",
                      std::move(log))).has_value());
  commands();

  // The event is Chromium's and may still be on its way: drain until it is here.
  Json marker;
  const Json wait{{"waitMs", 2000}};
  std::ptrdiff_t calls = 0;
  // `calls` is incremented even on the pass that finds the marker, so it ends equal to the number
  // of drains made. Capped at 30 passes of up to 2000ms each.
  for (; calls < 30 && marker.is_null(); ++calls) {
    auto batch = run(drain_events(ctx(), wait, kEventsPoll));
    ASSERT_TRUE(batch.has_value()) << batch.error();
    EXPECT_EQ((*batch)["scopeRebuilt"], false);
    EXPECT_EQ((*batch)["dropped"], 0);
    for (const auto& event : (*batch)["events"]) {
      EXPECT_EQ(event["method"], "Runtime.consoleAPICalled");
      if (event["params"]["args"][0]["value"] == "tovrin-marker") marker = event;
    }
  }
  ASSERT_FALSE(marker.is_null());
  EXPECT_TRUE(marker["sessionId"].is_string());  // the scope's session on the page
  // Configured once: later calls check the scope once each and drain.
  const auto sent = commands();
  // No drain after the first configures again. Each drain checks the scope exactly once and sends
  // at least one drain command.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "TovrinMcp.configureEvents"), 0);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "Target.getTargets"), calls);
  EXPECT_GE(std::count(sent.begin(), sent.end(), "TovrinMcp.drainEvents"), calls);
}

}  // namespace
}  // namespace tovrin_mcp::visual::test
