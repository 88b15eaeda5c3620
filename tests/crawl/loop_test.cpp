// The crawl loop against a scripted browser whose tabs come up at once and
// whose page loads end as each test says, on the fake clock.

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "crawl/engine.hpp"
#include "crawl_fixture.hpp"
#include "support/run_sync.hpp"

namespace tovrin_mcp::crawl {
namespace {

using nlohmann::json;
using test::EngineRig;
using Sent = tovrin_mcp::test::FakeCrawlBrowser::Sent;

// An engine whose browser builds tabs and sessions, and answers
// "Page.navigate" (and "Target.closeTarget") with `navigate` (`close`).
bool is_blank(const Sent& sent) {
  return sent.params.is_object() && sent.params.value("url", "").starts_with("about:");
}

class LoopRig : public EngineRig {
 public:
  explicit LoopRig(std::string_view config) : EngineRig(config) {
    browser->respond = [this](const Sent& sent) -> std::optional<CdpOutcome> {
      if (sent.method == "Target.createTarget") return json({{"targetId", "T" + std::to_string(++targets_)}});
      if (sent.method == "Target.attachToTarget") {
        char id[33];
        std::snprintf(id, sizeof id, "%032x", ++sessions_);
        return json({{"sessionId", id}});
      }
      if (sent.method == "Runtime.evaluate") return json({{"result", {{"value", "complete"}}}});
      if (sent.method == "Page.navigate" && navigate && !is_blank(sent)) return navigate(sent);
      if (sent.method == "Target.closeTarget" && close) return close(sent);
      return std::nullopt;
    };
  }

  std::expected<std::string, std::string> crawl() { return tovrin_mcp::test::run_sync(engine->crawl()); }
  // Page loads asked of the browser (a new tab's blank page left out).
  std::size_t loads() const {
    std::size_t count = 0;
    for (const Sent& sent : browser->sent()) count += sent.method == "Page.navigate" && !is_blank(sent) ? 1 : 0;
    return count;
  }
  json snapshot() const { return engine->snapshot("running"); }
  json skipped() const {
    json out = json::array();
    for (const std::string& line : test::lines_of(file("skipped.jsonl"))) out.push_back(json::parse(line));
    return out;
  }

  std::function<CdpOutcome(const Sent&)> navigate;
  std::function<CdpOutcome(const Sent&)> close;

 private:
  unsigned targets_ = 0;
  unsigned sessions_ = 0;
};

CdpOutcome net_error(std::string text) {
  return json({{"errorText", std::move(text)}, {"frameId", "F"}});
}

TEST(CrawlLoop, ARetryableFailureEveryTimeIsTriedThriceThenRecorded) {
  LoopRig rig(R"({"startUrls":["https://a.test/p"],"retry":{"times":2,"backoffMs":10},"randomizeDelay":false})");
  rig.navigate = [](const Sent&) { return net_error("net::ERR_CONNECTION_REFUSED"); };
  EXPECT_EQ(rig.crawl(), "finished");
  EXPECT_EQ(rig.loads(), 3u);
  const json stats = rig.snapshot()["stats"];
  EXPECT_EQ(stats["requests"], 3);
  EXPECT_EQ(stats["retries"], 2);
  EXPECT_EQ(stats["errors"], 1);
  EXPECT_EQ(stats["items"], 0);
  const json skipped = rig.skipped();
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["attempts"], 3);
  EXPECT_EQ(skipped[0]["error"], "navigation failed: net::ERR_CONNECTION_REFUSED");
  EXPECT_EQ(rig.snapshot()["recentErrors"],
            json({"https://a.test/p: navigation failed: net::ERR_CONNECTION_REFUSED"}));
}

TEST(CrawlLoop, ABrowserLostMidPageLeavesThePageForLater) {
  LoopRig rig(R"({"startUrls":["https://a.test/p"],"concurrency":2})");
  rig.navigate = [](const Sent&) { return CdpOutcome(std::unexpected("development browser unavailable: gone")); };
  EXPECT_EQ(rig.crawl(), "browser_lost");
  const json snapshot = rig.snapshot();
  EXPECT_EQ(snapshot["stats"]["requests"], 0);
  EXPECT_EQ(snapshot["stats"]["retries"], 0);
  EXPECT_EQ(snapshot["stats"]["errors"], 0);
  EXPECT_EQ(snapshot["frontier"], 1);
  EXPECT_EQ(rig.loads(), 1u);
}

TEST(CrawlLoop, StopAndTimeLimitEndTheWorkersBetweenPages) {
  {
    LoopRig rig(R"({"startUrls":["https://a.test/p"],"concurrency":2})");
    rig.job->request_stop();
    EXPECT_EQ(rig.crawl(), "stopped");
    EXPECT_EQ(rig.loads(), 0u);
    EXPECT_EQ(rig.snapshot()["frontier"], 1);
  }
  {
    LoopRig rig(R"({"startUrls":["https://a.test/p"],"maxDurationMs":60000})");
    rig.clock->advance(std::chrono::seconds(60));
    EXPECT_EQ(rig.crawl(), "max_duration");
    EXPECT_EQ(rig.loads(), 0u);
  }
}

TEST(CrawlLoop, TabsAreRecycledAfterTheirPageCount) {
  for (const auto& [after, closes] : {std::pair{0, 0u}, std::pair{2, 1u}, std::pair{1, 3u}}) {
    LoopRig rig(R"({"startUrls":["https://a.test/1","https://a.test/2","https://a.test/3"],"recycleTabsAfter":)" +
                std::to_string(after) + "}");
    rig.navigate = [](const Sent&) { return net_error("net::ERR_ABORTED"); };
    EXPECT_EQ(rig.crawl(), "finished");
    EXPECT_EQ(rig.loads(), 3u);
    EXPECT_EQ(rig.browser->count("Target.closeTarget"), closes) << "after " << after;
    EXPECT_EQ(rig.snapshot()["stats"]["errors"], 3);
  }
}

TEST(CrawlLoop, AWorkerThatThrowsStopsTheOthersAndFailsTheCrawl) {
  LoopRig rig(R"({"startUrls":["https://a.test/1","https://a.test/2","https://a.test/3","https://a.test/4"],)"
              R"("concurrency":2,"recycleTabsAfter":1})");
  rig.navigate = [](const Sent&) { return net_error("net::ERR_ABORTED"); };
  rig.close = [](const Sent&) -> CdpOutcome { throw std::runtime_error("boom"); };
  const auto ended = rig.crawl();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "crawl worker failed: boom");
  // No tab took another page after the failure: pages are left pending.
  EXPECT_LE(rig.loads(), 2u);
  EXPECT_GE(rig.snapshot()["frontier"].get<int>(), 2);
}

TEST(CrawlLoop, ALoginPageThatCannotBeLoadedEndsTheCrawlBeforeAnyPage) {
  const std::string config =
      R"({"startUrls":["https://a.test/p"],"login":{"url":"https://a.test/login","fields":{"#u":"ada"}}})";
  {
    LoopRig rig(config);
    rig.navigate = [](const Sent&) { return net_error("net::ERR_CONNECTION_RESET"); };
    EXPECT_EQ(rig.crawl(), "login_failed");
    EXPECT_EQ(rig.loads(), 3u);  // three stalls
    EXPECT_EQ(rig.snapshot()["login"], "the login page or its submission did not load");
    EXPECT_EQ(rig.snapshot()["frontier"], 0);  // nothing offered
  }
  {
    LoopRig rig(config);
    rig.navigate = [](const Sent&) { return net_error("net::ERR_ABORTED"); };
    EXPECT_EQ(rig.crawl(), "login_failed");
    EXPECT_EQ(rig.loads(), 1u);
    EXPECT_EQ(rig.snapshot()["login"], "navigation failed: net::ERR_ABORTED");
  }
  {
    LoopRig rig(config);
    rig.navigate = [](const Sent&) { return CdpOutcome(std::unexpected("development browser unavailable: gone")); };
    EXPECT_EQ(rig.crawl(), "browser_lost");
  }
}

}  // namespace
}  // namespace tovrin_mcp::crawl
