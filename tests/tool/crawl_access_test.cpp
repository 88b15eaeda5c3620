/*
 * Tests how a crawl engine builds its browser scope over the service's background CDP road to a
 * scripted browser. CrawlOverService builds a one-URL config, a job writing into a temp tree, and
 * an engine with a fake clock. Its build() runs ensure_scope on the engine's fetcher
 * synchronously. Each test queues answers for configureEvents, createTarget, attachToTarget and
 * Runtime.evaluate and then checks one of three things: the error text for each bad answer, how
 * many page-command permits the scope takes for a given connection limit, and the scope and target
 * that every command is sent with.
 */
#include <gtest/gtest.h>

#include "crawl/engine.hpp"
#include "crawl/scope.hpp"
#include "support/cdp_browser.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_tree.hpp"
#include "tool/background_road.hpp"
#include "tool/service_fixture.hpp"

namespace tovrin_mcp::tool {
namespace {

using Json = nlohmann::json;

// A crawl engine on the service's raw CDP road to a scripted browser.
struct CrawlOverService {
  // Uses EXPECT rather than ASSERT, so a bad config or engine is reported while construction still
  // completes.
  CrawlOverService() {
    auto config = crawl::read_crawl_config(Json{{"startUrls", {"https://a.test/"}}});
    EXPECT_TRUE(config && config->validate());
    auto job = std::make_shared<crawl::Job>(1, "gates", tree.path("out"));
    auto created = crawl::Engine::create(background_road(service), job, std::move(*config),
                                         std::make_shared<tovrin_mcp::test::FakeClock>());
    EXPECT_TRUE(created);
    engine = std::move(*created);
  }

  // Runs the scope build to completion on the calling thread and returns its outcome.
  std::expected<void, std::string> build() { return tovrin_mcp::test::run_sync(ensure_scope(engine->fetcher())); }

  std::shared_ptr<tovrin_mcp::test::CdpBrowser> browser = std::make_shared<tovrin_mcp::test::CdpBrowser>();
  TovrinMcpService service = test::make_service(browser);
  tovrin_mcp::test::TempTree tree{"crawl-gates"};
  std::shared_ptr<crawl::Engine> engine;
};

TEST(CrawlOverService, BuildGatesOnTheBrowsersAnswers) {
  struct Case {
    const char* method;
    std::optional<std::string> error;  // a protocol error, else this result:
    Json result;
    const char* failure;
  };
  // Each case gives one command a bad answer: a missing method, another protocol error, a tab
  // created without targetId, or a malformed session id.
  const Case cases[] = {
      {"TovrinMcp.configureEvents", "'TovrinMcp.configureEvents' wasn't found", nullptr,
       "crawling needs Tovrin 0.2.19 or newer (CDP event buffering)"},
      {"TovrinMcp.configureEvents", "scope not found", nullptr, "CDP error: scope not found"},
      {"Target.createTarget", std::nullopt, Json::object(), "browser did not create a tab"},
      {"Target.attachToTarget", std::nullopt, Json{{"sessionId", "not-a-session"}}, "invalid CDP session id"},
  };
  for (const Case& c : cases) {
    CrawlOverService crawl;
    // Every case but the createTarget one also queues a created tab, so the build has a targetId
    // if it reaches that step.
    if (std::string_view(c.method) != "Target.createTarget") {
      crawl.browser->queue("Target.createTarget", {Json{{"targetId", "T1"}}, std::nullopt});
    }
    crawl.browser->queue(c.method, {c.result, c.error});
    const auto built = crawl.build();
    ASSERT_FALSE(built) << c.failure;
    EXPECT_EQ(built.error(), c.failure);
    // After each failure the fetcher's scope is left marked not ready.
    EXPECT_FALSE(crawl.engine->fetcher().scope_ready);
  }
}

// The tabs' navigations and evaluations leave room on the browser connection
// for the commands they wait for, however many it keeps open.
TEST(CrawlOverService, TheScopeBuildFitsTheTabsCommandsToTheConnection) {
  struct Case {
    std::optional<std::size_t> announced;
    std::size_t permits;  // 0: the connection carries no crawl
  };
  // The cases map the connection's announced open-request limit to permits: nothing announced or
  // 32 gives 28, 8 gives 4, 5 gives 2, 2 gives 1, and 1 refuses the crawl.
  for (const Case c : {Case{std::nullopt, 28}, Case{32, 28}, Case{8, 4}, Case{5, 2}, Case{2, 1}, Case{1, 0}}) {
    SCOPED_TRACE(c.announced ? std::to_string(*c.announced) : "nothing announced");
    CrawlOverService crawl;
    // open_limit is the limit the scripted connection announces; nullopt announces none.
    crawl.browser->open_limit = c.announced;
    crawl.browser->queue("Target.createTarget", {Json{{"targetId", "T1"}}, std::nullopt});
    // A 32-character hex session id is accepted here, unlike "not-a-session" in the previous test.
    crawl.browser->queue("Target.attachToTarget", {Json{{"sessionId", "0123456789abcdef0123456789ABCDEF"}}, std::nullopt});
    crawl.browser->queue("Runtime.evaluate", {Json{{"result", {{"value", "complete"}}}}, std::nullopt});
    const auto built = crawl.build();
    if (c.permits == 0) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error(), "crawling needs a browser connection that keeps at least 2 requests open; this one keeps 1");
      continue;
    }
    ASSERT_TRUE(built);
    // available() counts the page-command permits the scope left free after the build.
    EXPECT_EQ(crawl.engine->fetcher().page_commands().available(), c.permits);
  }
}

TEST(CrawlOverService, CommandsGoInTheCrawlsScopeToTheBrowserOrTheTabsSession) {
  CrawlOverService crawl;
  crawl.browser->queue("Target.createTarget", {Json{{"targetId", "T1"}}, std::nullopt});
  crawl.browser->queue("Target.attachToTarget", {Json{{"sessionId", "0123456789abcdef0123456789ABCDEF"}}, std::nullopt});
  crawl.browser->queue("Runtime.evaluate", {Json{{"result", {{"value", "complete"}}}}, std::nullopt});
  ASSERT_TRUE(crawl.build());
  const auto sent = crawl.browser->sent();
  ASSERT_GE(sent.size(), 6u);
  for (const auto& command : sent) {
    // Every command, whether aimed at the browser or the tab, carries the crawl's own scope.
    EXPECT_EQ(command.scope, crawl.engine->fetcher().scope()) << command.method;
    const bool browser_wide = command.method.starts_with("TovrinMcp.") || command.method.starts_with("Target.");
    // TovrinMcp. and Target. commands go to the browser; everything else goes to the tab's
    // attached session.
    EXPECT_EQ(command.target, browser_wide ? "browser" : "session") << command.method;
  }
  EXPECT_EQ(crawl.engine->fetcher().tabs()[0]->session()->text, "0123456789abcdef0123456789ABCDEF");
  // A protocol error comes back as "CDP error: ..." and leaves the scope.
  crawl.browser->queue_error("Page.reload", "Invalid parameters");
  const auto failed = tovrin_mcp::test::run_sync(
      crawl.engine->fetcher().session_command(*crawl.engine->fetcher().tabs()[0], "Page.reload", Json::object()));
  ASSERT_FALSE(failed);
  // rfind with position 0 checks that the error starts with "CDP error".
  EXPECT_EQ(failed.error().rfind("CDP error", 0), 0u) << failed.error();
  // A command error on a tab leaves the scope ready for further commands.
  EXPECT_TRUE(crawl.engine->fetcher().scope_ready);
  tovrin_mcp::test::run_sync(crawl::shutdown_scope(crawl.engine->fetcher()));
  // Shutting the scope down ends with a command whose target is "release".
  EXPECT_EQ(crawl.browser->sent().back().target, "release");
}

}  // namespace
}  // namespace tovrin_mcp::tool
