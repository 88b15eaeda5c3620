// The visual calls of scripts against the stand-in with Chromium: what each
// sends, what it keeps per scope and what a reset forgets.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "har/cdp_push.hpp"
#include "script/host/router.hpp"
#include "script/run_state.hpp"
#include "support/fake_host_services.hpp"
#include "visual/chromium_world.hpp"
#include "visual/persistent_scope.hpp"

namespace tovrin_mcp::visual::test {
namespace {

using Strings = std::vector<std::string>;

// A page with a styled paragraph and an absolutely placed row inside an open shadow root, used by
// the styles, box and emulation checks.
constexpr const char* kStyledPage = R"(<!doctype html><html><body style="margin:0">
<p id="p" style="color: rgb(1, 2, 3); margin-left: 7px">text</p>
<row-host id="host"></row-host>
<script>
  const root = document.getElementById('host').attachShadow({mode: 'open'});
  root.innerHTML = '<div class="row" style="position:absolute;left:10px;top:20px;width:30px;height:40px">x</div>';
</script></body></html>)";

// The host-call service of these tests: the visual tooling of the world.
std::shared_ptr<script::HostServices> world_services(const VisualContext& base, har::CdpPush& push) {
  // Fake host services whose visual access uses the test's broker, tools, state and push, so a
  // script's visual calls change the same state the test reads.
  auto made = std::make_shared<script::test::FakeHostServices>();
  made->visual.emplace(script::VisualAccess{base.broker, base.tools, base.state, push, base.failure_text});
  return made;
}

asio::awaitable<script::HostOutcome> visual_call(std::shared_ptr<script::HostServices> services,
                                                 std::string operation, Json args) {
  // Each call gets a new run state and the fixed id Bytes16{1}.
  const script::HostCallContext ctx{std::move(services), script::RunState::create(), domain::Bytes16{1}, {}};
  script::HostCallRequest request{"visual", std::move(operation), std::move(args)};
  // Dispatches the request as the script host would, under the "visual" namespace.
  auto dispatching = script::host::dispatch(ctx, std::move(request));
  co_return co_await std::move(dispatching);
}

class HostVisualChromiumTest : public VisualChromiumTest {
 protected:
  // The call's value (null for undefined), failing the test on an error.
  Json ok(const std::string& operation, Json args) {
    auto outcome = call(operation, std::move(args));
    EXPECT_TRUE(outcome.has_value()) << operation << ": " << (outcome ? "" : outcome.error());
    // An outcome whose value is an empty optional, which is how undefined arrives, gives a null
    // Json.
    return outcome && *outcome ? **outcome : Json();
  }
  std::string refused(const std::string& operation, Json args) {
    auto outcome = call(operation, std::move(args));
    EXPECT_FALSE(outcome.has_value())
        << operation << " answered " << (outcome && *outcome ? (*outcome)->dump() : "");
    // On an unexpected success the expectation above fails and an empty string is returned.
    return outcome ? std::string() : outcome.error();
  }
  script::HostOutcome call(const std::string& operation, Json args) {
    // run() blocks until the coroutine finishes on the world's executor.
    return run(visual_call(services_, operation, std::move(args)));
  }

  void TearDown() override {
    // A pump drains with this test's visual state: it must end first.
    (void)run(push_.unsubscribe());
    VisualChromiumTest::TearDown();
  }

  // Pumps run on the world's threads and deliver into `notifications`.
  har::CdpPush push_{world().io.get_executor()};
  // Built at member initialisation from ctx() and the push_ declared above it; that order is
  // needed because world_services keeps a reference to push_.
  std::shared_ptr<script::HostServices> services_ = world_services(ctx(), push_);
};

TEST_F(HostVisualChromiumTest, AttachIsKeptPerScopeAndSentAgainAfterAReset) {
  const std::uint32_t page = open_page("/attach.html", kStyledPage);
  const Json first = ok("attach", {{"page", page}});
  ASSERT_TRUE(first.is_object());
  ASSERT_TRUE(first["sessionId"].is_string());
  ASSERT_TRUE(first["targetId"].is_string());
  // commands() returns the recorded method names; a bare call discards them before the next check.
  commands();

  // Kept: only the page's target id is read again.
  EXPECT_EQ(ok("attach", {{"page", page}}), first);
  // A kept session is not attached again: the scope is checked and the page's target is looked up,
  // with no Target.attachToTarget.
  EXPECT_EQ(commands(), (Strings{"Target.getTargets", "Target.getTargetInfo", "Target.getTargets"}));

  // The session works for raw commands.
  const Json evaluated = ok("cdp", {{"method", "Runtime.evaluate"},
                                    {"params", {{"expression", "6 * 7"}, {"returnByValue", true}}},
                                    {"target", first["sessionId"]}});
  EXPECT_EQ(evaluated["result"]["value"], 42);

  // Resetting the page forgets its session (nothing is sent: no emulation).
  commands();
  EXPECT_EQ(ok("reset", {{"page", page}}), Json({{"reset", page}}));
  EXPECT_TRUE(commands().empty());
  // The page's reset dropped only its session, so a new one is attached to the same target.
  const Json again = ok("attach", {{"page", page}});
  EXPECT_NE(again["sessionId"], first["sessionId"]);
  EXPECT_EQ(again["targetId"], first["targetId"]);
  EXPECT_EQ(commands(), (Strings{"Target.getTargets", "Target.getTargetInfo", "Target.getTargets",
                                 "Target.attachToTarget"}));

  // Resetting everything drops the scope with its sessions.
  EXPECT_EQ(ok("reset", Json{{"page", nullptr}}), Json({{"reset", "all"}}));
  EXPECT_EQ(commands(), Strings{""});
  // With the scope gone, the next attach first rebuilds the scope with
  // Target.attachToBrowserTarget.
  const Json rebuilt = ok("attach", {{"page", page}});
  EXPECT_NE(rebuilt["sessionId"], again["sessionId"]);
  EXPECT_EQ(commands(), (Strings{"Target.attachToBrowserTarget", "Target.getTargetInfo", "Target.getTargets",
                                 "Target.attachToTarget"}));
}

TEST_F(HostVisualChromiumTest, AttachWithoutASessionStoresNothing) {
  const std::uint32_t page = open_page("/attach-none.html", kStyledPage);
  // The next Target.attachToTarget, and only that one, answers without a sessionId.
  chromium().script_cdp("Target.attachToTarget", R"({"result": {}})", 1);
  EXPECT_EQ(refused("attach", {{"page", page}}), "browser did not return a CDP session");
  commands();
  EXPECT_TRUE(ok("attach", {{"page", page}})["sessionId"].is_string());
  const Strings sent = commands();
  // Nothing was stored by the failed attach, so the retry attaches exactly once.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "Target.attachToTarget"), 1);
}

TEST_F(HostVisualChromiumTest, CdpTargetsAndFailures) {
  const std::uint32_t page = open_page("/cdp.html", kStyledPage);
  // A null target sends to the browser itself; a page id or a session id sends to that page.
  EXPECT_TRUE(ok("cdp", {{"method", "Browser.getVersion"}, {"params", Json::object()}, {"target", nullptr}})
                  .contains("product"));
  const Json title =
      ok("cdp",
         {{"method", "Runtime.evaluate"},
          {"params", {{"expression", "document.getElementById('p').textContent"}, {"returnByValue", true}}},
          {"target", page}});
  EXPECT_EQ(title["result"]["value"], "text");

  // Passes the checks, but the browser client cannot encode it.
  EXPECT_EQ(refused("cdp", {{"method", "Nodot"}, {"params", Json::object()}, {"target", nullptr}}),
            "browser operation failed");
  // A session the browser no longer knows.
  const Json session = ok("attach", {{"page", page}})["sessionId"];
  // A session error on a raw command gets a hint that the scope was rebuilt and the page must be
  // attached again.
  chromium().script_cdp("Runtime.evaluate",
                        R"({"error": {"code": -32001, "message": "Session with given id not found"}})", 1);
  EXPECT_EQ(refused("cdp",
                    {{"method", "Runtime.evaluate"}, {"params", {{"expression", "1"}}}, {"target", session}}),
            "CDP error: Session with given id not found; the persistent scope was rebuilt, call "
            "browser.persistent.attach(page) again");
  // Other protocol errors pass unchanged.
  EXPECT_EQ(refused("cdp", {{"method", "Nosuch.method"}, {"params", Json::object()}, {"target", nullptr}}),
            "CDP error: 'Nosuch.method' wasn't found");
}

// Each page's emulation is kept per page. A page reset turns off and forgets only that page's
// emulation and keeps the scope, while a full reset closes the scope and drops all stored
// emulations without sending emulation commands.
TEST_F(HostVisualChromiumTest, ResetOfOnePageAndOfEverything) {
  const std::uint32_t page = open_page("/reset.html", kStyledPage);
  const std::uint32_t other = open_page("/reset-other.html", kStyledPage);
  EXPECT_EQ(ok("emulate", {{"page", page}, {"options", {{"colorScheme", "dark"}}}}),
            Json({{"colorScheme", "dark"}}));
  EXPECT_EQ(ok("emulate", {{"page", other}, {"options", {{"cpuThrottle", 2}}}}),
            Json({{"cpuThrottle", 2.0}}));
  const auto dark = [&](std::uint32_t id) {
    return ok(
        "cdp",
        {{"method", "Runtime.evaluate"},
         {"params",
          {{"expression", "matchMedia('(prefers-color-scheme: dark)').matches"}, {"returnByValue", true}}},
         {"target", id}})["result"]["value"];
  };
  EXPECT_EQ(dark(page), true);
  commands();

  // One page: its emulation is turned off in the browser and forgotten.
  EXPECT_EQ(ok("reset", {{"page", page}}), Json({{"reset", page}}));
  const Strings cleared = commands();
  EXPECT_NE(std::find(cleared.begin(), cleared.end(), "Emulation.setEmulatedMedia"), cleared.end());
  // A page reset leaves the scope open, so the empty method recorded by a full reset does not
  // appear.
  EXPECT_EQ(std::find(cleared.begin(), cleared.end(), ""), cleared.end());
  EXPECT_EQ(dark(page), false);
  {
    auto inner = run(state().lock_inner());
    EXPECT_FALSE(inner->emulations.contains(page));
    EXPECT_TRUE(inner->emulations.contains(other));
    ASSERT_TRUE(inner->scope.has_value());
  }

  // Everything: the scope is closed, the stored emulations are dropped
  // without a command of their own.
  commands();
  EXPECT_EQ(ok("reset", Json::object()), Json({{"reset", "all"}}));
  EXPECT_EQ(commands(), Strings{""});
  {
    auto inner = run(state().lock_inner());
    EXPECT_TRUE(inner->emulations.empty());
    EXPECT_FALSE(inner->scope.has_value());
  }
  // Nothing to reset: no command at all.
  EXPECT_EQ(ok("reset", Json::object()), Json({{"reset", "all"}}));
  EXPECT_EQ(ok("reset", {{"page", other}}), Json({{"reset", other}}));
  EXPECT_TRUE(commands().empty());
}

TEST_F(HostVisualChromiumTest, EmulateWithoutOptionsClearsAndAFailedPageResetKeepsTheSession) {
  const std::uint32_t page = open_page("/emulate-none.html", kStyledPage);
  ASSERT_TRUE(run(persistent_page(ctx(), page)).has_value());
  commands();
  // No options: every group is turned off.
  EXPECT_EQ(ok("emulate", {{"page", page}}), Json::object());
  EXPECT_EQ(commands(), (Strings{"Target.getTargets", "Emulation.setEmulatedMedia",
                                 "Emulation.clearDeviceMetricsOverride", "Emulation.setCPUThrottlingRate",
                                 "Network.enable", "Network.emulateNetworkConditions", "Network.enable",
                                 "Network.setBlockedURLs"}));

  ok("emulate", {{"page", page}, {"options", {{"reducedMotion", "reduce"}}}});
  const Json session = ok("attach", {{"page", page}});
  // The next Emulation.setEmulatedMedia fails, so the page reset that tries to turn off reduced
  // motion fails with the CDP text.
  chromium().script_cdp("Emulation.setEmulatedMedia", R"({"error": {"code": -32000, "message": "busy"}})", 1);
  EXPECT_EQ(refused("reset", {{"page", page}}), "CDP error: busy");
  // The session stays known: no second attach.
  commands();
  EXPECT_EQ(ok("attach", {{"page", page}}), session);
  const Strings sent = commands();
  // The failed reset did not forget the session, so attach returns the same one without a new
  // Target.attachToTarget.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "Target.attachToTarget"), 0);
}

TEST_F(HostVisualChromiumTest, StylesAndBox) {
  const std::uint32_t page = open_page("/styles.html", kStyledPage);
  // The selector's spaces are accepted, and an empty property list gives an empty object.
  EXPECT_EQ(ok("styles", {{"page", page}, {"selector", " #p "}, {"properties", Json::array()}}),
            Json::object());
  EXPECT_EQ(
      ok("styles",
         {{"page", page}, {"selector", "#p"}, {"properties", {"color", "margin-left", "no-such-property"}}}),
      Json({{"color", "rgb(1, 2, 3)"}, {"margin-left", "7px"}, {"no-such-property", ""}}));
  // A null property list returns every computed style, well over a hundred.
  const Json all = ok("styles", {{"page", page}, {"selector", "#p"}, {"properties", nullptr}});
  ASSERT_TRUE(all.is_object());
  EXPECT_GT(all.size(), 100u);
  EXPECT_EQ(all["color"], "rgb(1, 2, 3)");

  // ">>>" reaches into the shadow root; the box matches the row's inline geometry.
  const Json box = ok("box", {{"page", page}, {"selector", "#host >>> .row"}});
  EXPECT_EQ(box["width"], 30);
  EXPECT_EQ(box["height"], 40);
  EXPECT_EQ(box["documentX"], 10);
  EXPECT_EQ(box["documentY"], 20);
}

TEST_F(HostVisualChromiumTest, EventsArePolledOnlyWhileNothingIsPushed) {
  const std::uint32_t page = open_page("/events.html", kStyledPage);
  // A sink that accepts every notification, so that a subscription has somewhere to deliver.
  push_.set_sink_if_absent(har::Sink([](Json) -> asio::awaitable<bool> { co_return true; }));

  // The element check of the first drain: no subscription is left.
  EXPECT_EQ(refused("subscribe", {{"options", {{"methods", {5}}}}}),
            "methods must be non-empty event-name prefixes such as 'Fetch.' or 'Network.responseReceived'");
  EXPECT_EQ(ok("unsubscribe", Json::object()), Json({{"stopped", nullptr}, {"subscribed", false}}));

  const Json subscribed = ok("subscribe", {{"options", {{"methods", {"Network."}}}}});
  EXPECT_EQ(subscribed, Json({{"methods", {"Network."}},
                              {"notification", "notifications/tovrin/cdpEvents"},
                              {"subscribed", true}}));
  // A second subscribe replaces the first.
  ok("subscribe", {{"options", {{"methods", {"Page.", "Runtime."}}, {"pollMs", 1000}}}});
  // While a push is running, events() is refused instead of competing with it for the same queue.
  EXPECT_EQ(
      refused("events", {{"options", nullptr}}),
      "CDP events are being pushed as notifications/tovrin/cdpEvents; call browser.persistent.unsubscribe() "
      "before polling with events()");
  EXPECT_EQ(ok("unsubscribe", Json::object()),
            Json({{"stopped", {"Page.", "Runtime."}}, {"subscribed", false}}));
  EXPECT_EQ(ok("unsubscribe", Json::object()), Json({{"stopped", nullptr}, {"subscribed", false}}));

  // Polling again, with the prefixes the subscription left behind.
  commands();
  // The subscription's prefixes stay configured, so polling only checks the scope and drains.
  const Json batch = ok("events", {{"options", nullptr}});
  EXPECT_TRUE(batch["events"].is_array());
  EXPECT_EQ(batch["scopeRebuilt"], false);
  EXPECT_EQ(commands(), (Strings{"Target.getTargets", "TovrinMcp.drainEvents"}));

  // Page events of a navigation reach events() once its session reports them.
  ok("cdp", {{"method", "Page.enable"}, {"params", Json::object()}, {"target", page}});
  ok("cdp", {{"method", "Page.reload"}, {"params", Json::object()}, {"target", page}});
  bool loaded = false;
  // Up to 50 polls, each waiting as long as 2 s, until the reload's load event arrives.
  for (int i = 0; i < 50 && !loaded; ++i) {
    const Json got = ok("events", {{"options", {{"waitMs", 2000}}}});
    for (const Json& event : got["events"]) loaded = loaded || event["method"] == "Page.loadEventFired";
  }
  EXPECT_TRUE(loaded);

  // reset() stops a running push.
  ok("subscribe", {{"options", {{"methods", {"Page."}}}}});
  // A full reset also stops the running push, so polling works afterwards.
  EXPECT_EQ(ok("reset", Json::object()), Json({{"reset", "all"}}));
  EXPECT_EQ(ok("unsubscribe", Json::object()), Json({{"stopped", nullptr}, {"subscribed", false}}));
  EXPECT_TRUE(ok("events", Json::object()).contains("events"));
}

}  // namespace
}  // namespace tovrin_mcp::visual::test
