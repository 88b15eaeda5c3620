// A script's raw CDP calls against a real Chromium: the host-call router,
// the service, the broker and the browser client all the way to the engine,
// in the run's own scope.

#include "boundary/tool_context.hpp"
#include "broker/broker.hpp"
#include "chromium_support.hpp"
#include "script/host/router.hpp"
#include "tool/run.hpp"
#include "tool/service.hpp"

namespace tovrin_mcp::dev_peer::chromium::test {
namespace {

using namespace std::chrono_literals;

// Builds the whole script path for each test: a broker over the shared client with the
// unrestricted development policy, a development context, the tool context and service made from
// it, and a host-call context. That context gets a fresh run state, a new random scope and its own
// cancellation.
class ScriptCdpTest : public ChromiumTest {
 protected:
  void SetUp() override {
    ChromiumTest::SetUp();
    auto broker = broker::Broker::with_authorization_policy(world().client,
                                                             broker::AuthorizationPolicy::UnrestrictedDevelopment);
    // await_on runs the coroutine on the shared io context and waits up to 60 s for it.
    auto development =
        tovrin_mcp::test::await_on(world().io, broker->create_unrestricted_development_context(), 60s);
    auto tools = std::make_unique<boundary::ToolContext>(development.client_id, development.session);
    service_.emplace(tool::TovrinMcpService::new_unrestricted_development(std::move(broker), std::move(tools)));
    ctx_.emplace(script::HostCallContext{tool::run_services(*service_), script::RunState::create(), new_scope(),
                                         browser::CallContext{browser::BrowserCancellation::create()}});
  }
  // Closes the scope named by ctx_->run_id with a CloseScope request, so sessions attached during
  // the test do not outlive it.
  void TearDown() override {
    cdp(ctx_->run_id, browser::cdp_target::CloseScope{}, "");
  }

  // Sends one host call through script::host::dispatch with the given family, operation and
  // arguments. The outcome is either an error string or an optional JSON value, which is why the
  // tests dereference it twice.
  script::HostOutcome call(std::string family, Json args, std::string operation = "dispatch") {
    return tovrin_mcp::test::await_on(
        world().io,
        script::host::dispatch(*ctx_, script::HostCallRequest{std::move(family), std::move(operation), std::move(args)}),
        60s);
  }
  // Maps the script's page number to a real tab and generation in the session registry, then calls
  // session.unlock() before returning.
  void bind(boundary::PageId page, const domain::TabRef& tab, std::uint32_t generation) {
    auto session = tovrin_mcp::test::await_on(world().io, service_->tool_context().compatibility(), 60s);
    ASSERT_TRUE(session->registry().bind_with_generation(page, tab, generation).has_value());
    session.unlock();
  }
  // set_generation and generation act on the same registry entry, so a test can plant a wrong
  // generation and check whether a call puts it right.
  void set_generation(boundary::PageId page, std::uint32_t generation) {
    auto session = tovrin_mcp::test::await_on(world().io, service_->tool_context().compatibility(), 60s);
    session->registry().update_generation(page, generation);
  }
  std::optional<std::uint32_t> generation(boundary::PageId page) {
    auto session = tovrin_mcp::test::await_on(world().io, service_->tool_context().compatibility(), 60s);
    return session->registry().generation(page);
  }

  // Optional because both are built in SetUp, only after the base fixture has its world ready.
  std::optional<tool::TovrinMcpService> service_;
  std::optional<script::HostCallContext> ctx_;
};

TEST_F(ScriptCdpTest, BrowserSessionAndPageCommandsReachChromium) {
  const auto version = call("cdp", Json{{"method", "Browser.getVersion"}});
  ASSERT_TRUE(version.has_value()) << version.error();
  ASSERT_TRUE(version->has_value());
  EXPECT_TRUE((**version).at("product").is_string());

  // An unknown method passes through to Chromium, and its refusal comes back as an error string
  // starting with "CDP error: ".
  const auto missing = call("cdp", Json{{"method", "Nope.nothing"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("CDP error: ")) << missing.error();

  const auto tab = open("/form.html");
  bind(4, tab.tab, tab.generation);
  // cdpJsonForPage addresses page 4, bound just above, and takes its parameters as a JSON string.
  const auto info = call("cdpJsonForPage",
                         Json{{"page", 4}, {"method", "Target.getTargetInfo"}, {"paramsJson", "{}"}});
  ASSERT_TRUE(info.has_value()) << info.error();
  const std::string target_id = (**info).at("targetInfo").at("targetId");

  // flatten: true returns a session id, which the next "cdp" call passes as sessionId to reach the
  // page directly.
  const auto attached =
      call("cdp", Json{{"method", "Target.attachToTarget"}, {"params", {{"targetId", target_id}, {"flatten", true}}}});
  ASSERT_TRUE(attached.has_value()) << attached.error();
  const auto evaluated = call("cdp", Json{{"method", "Runtime.evaluate"},
                                          {"params", {{"expression", "document.title"}, {"returnByValue", true}}},
                                          {"sessionId", (**attached).at("sessionId")}});
  ASSERT_TRUE(evaluated.has_value()) << evaluated.error();
  EXPECT_EQ((**evaluated).at("result").at("value"), "Sign up");

  // The page's generation follows what the browser reports, for a protocol
  // error too.
  set_generation(4, 99);
  // The planted generation 99 must be replaced by the tab's real one, even though the command
  // fails as a protocol error because expression 5 is not a string.
  const auto refused = call("cdpJsonForPage",
                            Json{{"page", 4}, {"method", "Runtime.evaluate"}, {"paramsJson", R"({"expression":5})"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("CDP error: ")) << refused.error();
  EXPECT_EQ(generation(4), std::optional<std::uint32_t>(tab.generation));

  run(client().close_tab({}, tab.tab));
}

// The persistent scope of the visual calls outlives the stand-in's scopes
// (as when the stand-in starts again): its next command meets Chromium's
// error for a session it does not know, and the scope is built anew.
TEST_F(ScriptCdpTest, ThePersistentScopeIsRebuiltWhenItsSessionIsGone) {
  const Json version{{"method", "Browser.getVersion"}, {"params", Json::object()}};
  const auto first = call("visual", version, "cdp");
  ASSERT_TRUE(first.has_value()) << first.error();
  world().chromium->forget_scopes();
  // After forget_scopes the same call must still succeed, so the family has to meet the
  // unknown-session error and rebuild its scope rather than pass the failure on.
  const auto again = call("visual", version, "cdp");
  ASSERT_TRUE(again.has_value()) << again.error();
  ASSERT_TRUE(again->has_value());
  EXPECT_TRUE((**again).at("product").is_string());
  // The reset operation is called last, and its outcome is not checked.
  call("visual", Json::object(), "reset");
}

}  // namespace
}  // namespace tovrin_mcp::dev_peer::chromium::test
