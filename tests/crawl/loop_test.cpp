// The crawl loop against a scripted browser whose tabs come up at once and
// whose page loads end as each test says, on the fake clock.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "async/semaphore.hpp"
#include "async/signal.hpp"
#include "crawl/engine.hpp"
#include "crawl_fixture.hpp"
#include "support/file_size_limit.hpp"
#include "support/run_sync.hpp"

namespace tovrin_mcp::crawl {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::EngineRig;
using Sent = tovrin_mcp::test::ScriptedRoad::Sent;
using Duration = async::WaitClock::Clock::duration;

// A file the scripted site serves: loading it records its document and
// fires the load event in the tab that asked.
struct Served {
  std::uint16_t status = 200;
  std::string content_type = "text/html";
  std::string body;
  std::optional<std::string> body_error;
};

// An engine whose browser builds tabs and sessions, and answers
// "Page.navigate" (and "Target.closeTarget") with `navigate` (`close`).
bool is_blank(const Sent& sent) {
  return sent.params.is_object() && sent.params.value("url", "").starts_with("about:");
}

class LoopRig : public EngineRig {
 public:
  explicit LoopRig(std::string_view config) : EngineRig(config) { script(); }
  LoopRig(std::string_view config, std::shared_ptr<async::WaitClock> clock_of_engine)
      : EngineRig(config, std::move(clock_of_engine)) {
    script();
  }

  std::expected<std::string, std::string> crawl() { return tovrin_mcp::test::run_sync(engine->crawl()); }
  // Page loads asked of the browser (a new tab's blank page left out).
  std::size_t loads() const { return navigated().size(); }
  json snapshot() const { return engine->snapshot("running"); }
  json skipped() const {
    json out = json::array();
    for (const std::string& line : test::lines_of(file("skipped.jsonl"))) out.push_back(json::parse(line));
    return out;
  }

  // The URLs loaded, in order (a new tab's blank page left out).
  std::vector<std::string> navigated() const {
    std::vector<std::string> out;
    for (const Sent& sent : browser->sent()) {
      if (sent.method == "Page.navigate" && !is_blank(sent)) out.push_back(sent.params["url"]);
    }
    return out;
  }
  std::size_t loads_of(std::string_view url) const {
    return static_cast<std::size_t>(std::ranges::count(navigated(), url));
  }

  // The tab whose session sent the command.
  std::shared_ptr<Tab> tab_of(const Sent& sent) const {
    for (const auto& tab : engine->fetcher().tabs()) {
      const auto session = tab->session();
      if (session && sent.session && session->id == *sent.session) return tab;
    }
    throw std::logic_error("a command of no tab");
  }

  // Answers a page load of a URL the site does not serve.
  std::function<CdpOutcome(const Sent&)> navigate;
  std::function<CdpOutcome(const Sent&)> close;
  // Answers a script run in an isolated world: its value.
  std::function<json(const std::string& expression, const Sent&)> evaluate;
  std::map<std::string, Served, std::less<>> site;

 private:
  void script() {
    browser->respond = [this](const Sent& sent) -> std::optional<CdpOutcome> {
      if (sent.method == "Target.createTarget") return json({{"targetId", "T" + std::to_string(++targets_)}});
      if (sent.method == "Target.attachToTarget") {
        char id[33];
        std::snprintf(id, sizeof id, "%032x", ++sessions_);
        return json({{"sessionId", id}});
      }
      if (sent.method == "Page.createIsolatedWorld") return json({{"executionContextId", 7}});
      if (sent.method == "Runtime.evaluate" && sent.params.contains("contextId") && evaluate) {
        return json({{"result", {{"value", evaluate(sent.params["expression"].get<std::string>(), sent)}}}});
      }
      if (sent.method == "Runtime.evaluate") return json({{"result", {{"value", "complete"}}}});
      if (sent.method == "Page.navigate" && !is_blank(sent)) {
        if (const auto found = site.find(sent.params["url"].get<std::string>()); found != site.end()) {
          return serve(sent, found->first, found->second);
        }
        if (navigate) return navigate(sent);
      }
      if (sent.method == "Target.closeTarget" && close) return close(sent);
      return std::nullopt;
    };
  }

  CdpOutcome serve(const Sent& sent, const std::string& url, const Served& served) {
    engine::Doc doc;
    doc.request_id = "N" + std::to_string(++documents_);
    doc.url = url;
    doc.status = served.status;
    doc.headers = {{"Content-Type", served.content_type}};
    doc.body = served.body;
    doc.body_error = served.body_error;
    doc.size = served.body.size();
    doc.finished = true;
    const auto tab = tab_of(sent);
    tab->with_navigation([&](Navigation& navigation) { navigation.docs.push_back(std::move(doc)); });
    tab->events().push(json{{"method", "Page.loadEventFired"}, {"params", json::object()}});
    return json({{"frameId", tab->target()}});
  }

  unsigned targets_ = 0;
  unsigned sessions_ = 0;
  unsigned documents_ = 0;
};

std::string urlset(std::initializer_list<std::string_view> locs);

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

// A page read from another document than the one the crawl took (one
// already on its way as the page loaded, or one that replaced it with no
// request the crawl could refuse) is loaded again as a retry, never
// recorded from the two; with no retry left, it is an error saying so.
TEST(CrawlLoop, APageReadFromAnotherDocumentIsLoadedAgain) {
  struct Case {
    const char* name;
    bool context_lost;  // the script's context went with its document
    std::uint32_t times;
  };
  for (const Case c : {Case{"read elsewhere", false, 1}, Case{"context lost", true, 1},
                       Case{"read elsewhere, no retry", false, 0}}) {
    SCOPED_TRACE(c.name);
    LoopRig rig(R"({"startUrls":["https://a.test/p"],"randomizeDelay":false,"retry":{"times":)" +
                std::to_string(c.times) + R"(,"backoffMs":10}})");
    rig.site["https://a.test/p"] = Served{.body = "<p>page</p>"};
    int reads = 0;
    rig.evaluate = [&](const std::string&, const Sent&) -> json {
      ++reads;
      json value{{"e", R"({"title":"p","links":[]})"}};
      value["d"] = reads == 1 ? "https://a.test/elsewhere" : "https://a.test/p#top";
      return value;
    };
    if (c.context_lost) {
      const auto inner = rig.browser->respond;
      rig.browser->respond = [&, inner](const Sent& sent) -> std::optional<CdpOutcome> {
        if (sent.method == "Runtime.evaluate" && sent.params.contains("contextId") && reads == 0) {
          ++reads;
          return CdpOutcome(std::unexpected(std::string("CDP error: Cannot find context with specified id")));
        }
        return inner(sent);
      };
    }
    EXPECT_EQ(rig.crawl(), "finished");
    const json stats = rig.snapshot()["stats"];
    if (c.times == 0) {
      EXPECT_EQ(stats["items"], 0);
      EXPECT_EQ(stats["errors"], 1);
      EXPECT_EQ(rig.skipped()[0]["error"], "the page went on to another document before it was read");
      continue;
    }
    EXPECT_EQ(rig.loads_of("https://a.test/p"), 2u);
    EXPECT_EQ(stats["items"], 1);
    EXPECT_EQ(stats["retries"], 1);
    EXPECT_EQ(stats["errors"], 0);
    EXPECT_EQ(json::parse(test::lines_of(rig.file("pages.jsonl")).at(0))["title"], "p");
  }
}

// A browser that goes away while the crawl builds its scope ends it as a
// loss; a browser that answers but cannot crawl fails it with the reason.
TEST(CrawlLoop, ABrowserLostAsTheCrawlStartsEndsItAsLost) {
  struct Case {
    const char* failure;
    std::expected<std::string, std::string> ended;
  };
  const Case cases[] = {
      {"development browser unavailable. Start the Tovrin MCP development build and retry.", "browser_lost"},
      {"browser connection interrupted and operation outcome unknown; do not retry blindly.", "browser_lost"},
      {"CDP error: 'TovrinMcp.configureEvents' wasn't found",
       std::unexpected("crawling needs Tovrin 0.2.19 or newer (CDP event buffering)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    LoopRig rig(R"({"startUrls":["https://a.test/p"]})");
    const bool lost = c.ended && *c.ended == "browser_lost";
    const auto inner = rig.browser->respond;
    rig.browser->respond = [&](const Sent& sent) -> std::optional<CdpOutcome> {
      if (sent.method == "TovrinMcp.configureEvents") return CdpOutcome(std::unexpected(std::string(c.failure)));
      // A browser that is gone answers nothing after.
      if (lost) return CdpOutcome(std::unexpected(std::string("development browser unavailable. Start it")));
      return inner(sent);
    };
    EXPECT_EQ(rig.crawl(), c.ended);
    EXPECT_EQ(rig.loads(), 0u);
  }
}

// A command of the page broke off with the connection, with retries left or
// none, at the load or at the record: the page goes back untouched when the
// browser no longer answers a command of its own, and is charged as any
// failure while it still does.
TEST(CrawlLoop, APageCutOffWithTheConnectionIsChargedOnlyWhileTheBrowserAnswers) {
  constexpr std::string_view kInterrupted =
      "browser connection interrupted and operation outcome unknown; do not retry blindly. Snapshot the page "
      "before continuing.";
  constexpr std::string_view kUnavailable =
      "development browser unavailable. Start the Tovrin MCP development build and retry.";
  struct Case {
    const char* name;
    std::uint32_t times;
    bool at_record;   // the extraction breaks off, not the navigation
    bool answers;     // the browser answers afterwards
  };
  const Case cases[] = {
      {"load, no retries, gone", 0, false, false},
      {"load, retries left, gone", 2, false, false},
      {"record, gone", 0, true, false},
      {"load, no retries, still there", 0, false, true},
      {"record, still there", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig(R"({"startUrls":["https://a.test/p"],"randomizeDelay":false,"retry":{"times":)" +
                std::to_string(c.times) + R"(,"backoffMs":10}})");
    if (c.at_record) {
      rig.site["https://a.test/p"] = Served{.body = "<p>page</p>"};
    } else {
      rig.navigate = [&](const Sent&) { return CdpOutcome(std::unexpected(std::string(kInterrupted))); };
    }
    bool broken = false;  // the connection broke: later commands find no browser
    const auto inner = rig.browser->respond;
    rig.browser->respond = [&](const Sent& sent) -> std::optional<CdpOutcome> {
      if (broken && !c.answers) return CdpOutcome(std::unexpected(std::string(kUnavailable)));
      if (sent.method == "Runtime.evaluate" && sent.params.contains("contextId")) {
        broken = true;
        return CdpOutcome(std::unexpected(std::string(kInterrupted)));
      }
      if (sent.method == "Page.navigate" && !is_blank(sent)) broken = true;
      return inner(sent);
    };
    const json snapshot_reason = rig.crawl().value_or("failed");
    const json stats = rig.snapshot()["stats"];
    if (c.answers) {
      EXPECT_EQ(snapshot_reason, "finished");
      EXPECT_EQ(stats["errors"], 1);
      // The connection works: the page's record does not say it broke.
      const json skipped = rig.skipped();
      ASSERT_EQ(skipped.size(), 1u);
      EXPECT_EQ(skipped[0]["error"],
                "the browser did not answer one of the page's commands in time (the connection still works)");
      continue;
    }
    EXPECT_EQ(snapshot_reason, "browser_lost");
    EXPECT_EQ(rig.loads(), 1u);
    EXPECT_EQ(stats["requests"], 0);
    EXPECT_EQ(stats["retries"], 0);
    EXPECT_EQ(stats["errors"], 0);
    EXPECT_EQ(stats["items"], 0);
    EXPECT_EQ(rig.snapshot()["frontier"], 1);
    EXPECT_EQ(rig.skipped(), json::array());
  }
}

// The state is saved once the browser scope stands, well before the start
// URLs and sitemaps are offered (robots.txt, the login and the sitemaps
// come between): a crawl killed there, or one whose browser went away
// while it read the sitemaps, seeds again when it is resumed.
TEST(CrawlLoop, AResumedCrawlWhoseSeedingWasCutShortSeedsAgain) {
  constexpr std::string_view kWithSitemaps = R"({"startUrls":["https://a.test/p"],"sitemaps":true)";
  const auto serve = [](LoopRig& rig) {
    rig.site["https://a.test/p"] = Served{.body = "<p>page</p>"};
    rig.site["https://a.test/q"] = Served{.body = "<p>page</p>"};
    rig.site["https://a.test/sitemap.xml"] = Served{.content_type = "application/xml", .body = urlset({"https://a.test/q"})};
    rig.evaluate = [](const std::string&, const Sent&) -> json { return R"({"links":[]})"; };
    rig.navigate = [](const Sent&) { return net_error("net::ERR_ABORTED"); };  // robots.txt
  };
  {
    SCOPED_TRACE("killed before the seeding");
    LoopRig rig(std::string(kWithSitemaps) + "}");
    serve(rig);
    rig->scheduler().save_state(true);  // what the crawl saves before it seeds
    rig.restart(std::string(kWithSitemaps) + R"(,"resume":true})");
    EXPECT_EQ(rig.crawl(), "finished");
    EXPECT_EQ(rig.loads_of("https://a.test/p"), 1u);
    EXPECT_EQ(rig.loads_of("https://a.test/q"), 1u);
    EXPECT_EQ(rig.snapshot()["stats"]["items"], 2);
  }
  {
    SCOPED_TRACE("the browser went away while the sitemaps were read");
    LoopRig rig(std::string(kWithSitemaps) + "}");
    serve(rig);
    bool gone = true;
    const auto inner = rig.browser->respond;
    rig.browser->respond = [&](const Sent& sent) -> std::optional<CdpOutcome> {
      if (gone && sent.method == "Page.navigate" && sent.params.value("url", "").ends_with(".xml")) {
        return CdpOutcome(std::unexpected("development browser unavailable. Start the Tovrin MCP development build"));
      }
      return inner(sent);
    };
    EXPECT_EQ(rig.crawl(), "browser_lost");
    EXPECT_EQ(rig.loads_of("https://a.test/p"), 0u);
    gone = false;
    rig.restart(std::string(kWithSitemaps) + R"(,"resume":true})");
    EXPECT_EQ(rig.crawl(), "finished");
    EXPECT_EQ(rig.loads_of("https://a.test/p"), 1u);
    EXPECT_EQ(rig.loads_of("https://a.test/q"), 1u);
    // The start URL offered the first time is not offered twice.
    EXPECT_EQ(rig.snapshot()["stats"]["duplicates"], 1);
    // Seeded now: a later resume offers nothing again.
    rig.restart(std::string(kWithSitemaps) + R"(,"resume":true})");
    EXPECT_EQ(rig.crawl(), "finished");
    EXPECT_EQ(rig.loads_of("https://a.test/p"), 1u);
    EXPECT_EQ(rig.loads_of("https://a.test/q"), 1u);
    EXPECT_EQ(rig.loads_of("https://a.test/sitemap.xml"), 2u);
    EXPECT_EQ(rig.snapshot()["stats"]["duplicates"], 1);
  }
}

// A state written before the crawler kept whether its seeding was done: the
// seeding was done when the journals saw a URL, and not when they saw none.
TEST(CrawlLoop, AnEarlierCrawlersStateCountsAsSeededOnceItsJournalsSawAUrl) {
  for (const bool offered : {false, true}) {
    SCOPED_TRACE(offered ? "a URL offered" : "nothing offered");
    LoopRig rig(R"({"startUrls":["https://a.test/p","https://a.test/q"]})");
    rig.navigate = [](const Sent&) { return net_error("net::ERR_ABORTED"); };
    if (offered) {
      rig->pipeline().offer("https://a.test/p", 0, std::nullopt);
      auto taken = rig->scheduler().next();
      ASSERT_TRUE(std::holds_alternative<Taken>(taken));
      rig->scheduler().release(std::get<Taken>(taken).sequence, "https://a.test/p", std::nullopt);
    }
    SavedState legacy;
    legacy.digest = rig->context().digest;
    rig.tree.file("out/state.json", write_saved_state(legacy));
    rig.restart(R"({"startUrls":["https://a.test/p","https://a.test/q"],"resume":true})");
    EXPECT_EQ(rig.crawl(), "finished");
    EXPECT_EQ(rig.loads_of("https://a.test/p"), offered ? 0u : 1u);
    EXPECT_EQ(rig.loads_of("https://a.test/q"), offered ? 0u : 1u);
  }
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

// A page still opening dialogs once it has loaded (seen here while its
// record is made) keeps its renderer busy: the tab is replaced before its
// next page, and only then.
TEST(CrawlLoop, ATabWhosePageOpensDialogsAfterItsLoadIsReplacedBeforeItsNextPage) {
  LoopRig rig(R"({"startUrls":["https://a.test/1","https://a.test/2","https://a.test/3"],"recycleTabsAfter":0})");
  for (const char* url : {"https://a.test/1", "https://a.test/2", "https://a.test/3"}) {
    rig.site[url] = Served{.body = "<p>page</p>"};
  }
  rig.evaluate = [&](const std::string& expression, const Sent& sent) -> json {
    const auto tab = rig.tab_of(sent);
    if (expression.find("JSON.stringify") != std::string::npos && tab->page() == "https://a.test/2") ++tab->dialogs;
    return R"({"links":[]})";
  };
  EXPECT_EQ(rig.crawl(), "finished");
  EXPECT_EQ(rig.snapshot()["stats"]["items"], 3);
  const auto methods = rig.browser->methods();
  std::vector<std::string> order;
  for (const Sent& sent : rig.browser->sent()) {
    if (sent.method == "Target.closeTarget") order.push_back("close");
    if (sent.method == "Page.navigate" && !is_blank(sent)) order.push_back(sent.params["url"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"https://a.test/1", "https://a.test/2", "close", "https://a.test/3"}));
}

// The browser connection keeps at most as many commands open as the browser
// announced (32 here unless a row says less), and a navigation answers only
// after an event drain (the drain brings the events that let its document
// through). Here the documents come once the tabs have stopped asking (fifty
// drains without a new navigation), so every tab that can navigates first:
// thirty-two tabs must still leave the drain a place, also on a connection
// that keeps fewer open. In the rows where a loaded page's record evaluation
// waits the same way (a page busy until the events of others are read), the
// tabs holding their evaluations open and those navigating could fill the
// connection together. On the real clock, as the crawl job runs it; only a
// lost drain would make it wait.
TEST(CrawlLoop, ThirtyTwoTabsLeaveTheConnectionRoomForTheDrainTheirLoadsWaitFor) {
  struct Row {
    bool evaluations_wait;
    std::size_t slots;                     // commands the connection keeps open
    std::optional<std::size_t> announced;  // what the road says of it
    int pages = 32;  // fewer where a few tabs take them one after another
  };
  for (const Row row : {Row{false, 32, std::nullopt}, Row{true, 32, std::nullopt}, Row{true, 8, 8}, Row{true, 4, 4, 4},
                        Row{true, 2, 2, 2}}) {
    const bool evaluations_wait = row.evaluations_wait;
    SCOPED_TRACE(std::string(evaluations_wait ? "evaluations wait too" : "navigations wait") + ", " +
                 std::to_string(row.slots) + " open commands");
    std::string urls;
    for (int i = 0; i < row.pages; ++i) {
      urls += std::string(i == 0 ? "" : ",") + "\"https://a.test/" + std::to_string(i) + "\"";
    }
    LoopRig rig(R"({"startUrls":[)" + urls + R"(],"concurrency":32,"perDomainConcurrency":32,"randomizeDelay":false})",
                async::WaitClock::steady());
    for (int i = 0; i < row.pages; ++i) rig.site["https://a.test/" + std::to_string(i)] = Served{.body = "<p>page</p>"};
    rig.evaluate = [](const std::string&, const Sent&) -> json { return R"({"links":[]})"; };
    rig.browser->open_limit = row.announced;

    async::Semaphore slots(row.slots);
    auto documents = std::make_shared<async::Signal>();
    std::size_t open_commands = 0;  // navigations, and evaluations when they wait
    std::size_t open_navigations = 0;
    std::size_t most_open = 0;
    std::size_t quiet_drains = 0;
    rig.browser->before_answer = [&](const Sent& sent) -> asio::awaitable<void> {
      async::Semaphore::Permit slot = co_await slots.acquire();
      const bool navigation = sent.method == "Page.navigate" && !is_blank(sent);
      const bool evaluation = evaluations_wait && sent.method == "Runtime.evaluate" && sent.params.contains("contextId");
      if (sent.method == "TovrinMcp.drainEvents") {
        if (open_commands > 0 && ++quiet_drains >= 50) {
          std::exchange(documents, std::make_shared<async::Signal>())->set();
          quiet_drains = 0;
        }
      } else if (navigation || evaluation) {
        if (navigation) ++open_navigations;
        most_open = std::max(most_open, ++open_commands);
        quiet_drains = 0;
        const std::shared_ptr<async::Signal> arrived = documents;
        co_await arrived->wait();
        --open_commands;
        if (navigation) --open_navigations;
      }
    };

    // The crawl with the event pump beside it, as the crawl job runs them.
    const auto crawl_then_stop = [](std::shared_ptr<Engine> engine) -> asio::awaitable<std::expected<std::string, std::string>> {
      auto crawling = engine->crawl();
      auto reason = co_await std::move(crawling);
      engine->fetcher().pump_stop = true;
      co_return reason;
    };
    const auto crawl_and_pump = [&](std::shared_ptr<Engine> engine) -> asio::awaitable<std::expected<std::string, std::string>> {
      using namespace asio::experimental::awaitable_operators;
      auto both = crawl_then_stop(engine) && pump(engine->fetcher());
      co_return co_await std::move(both);
    };
    EXPECT_EQ(tovrin_mcp::test::run_sync(crawl_and_pump(rig.engine)), "finished");
    const json snapshot = rig.snapshot();
    EXPECT_EQ(snapshot["stats"]["items"], row.pages);
    EXPECT_EQ(snapshot["stats"]["errors"], 0);
    EXPECT_EQ(snapshot["stats"]["retries"], 0);
    EXPECT_EQ(rig.loads(), static_cast<std::size_t>(row.pages));
    EXPECT_LE(most_open, engine::page_command_bound(row.slots));
    EXPECT_EQ(open_navigations, 0u);
    // A connection that announced its width gets only the tabs it carries.
    const std::size_t tabs = row.announced ? engine::page_command_bound(*row.announced) : 32;
    EXPECT_EQ(rig.browser->count("Target.createTarget"), tabs);
    EXPECT_EQ(rig.engine->fetcher().tabs_in_use().size(), tabs);
  }
}

// ---- Stops, crashes and writes that fail ---------------------------------------------

// A site of pages /1 to /30 where page i links to pages 2i and 2i + 1.
class TreeRig : public LoopRig {
 public:
  explicit TreeRig(std::string_view config) : LoopRig(config) {
    for (int i = 1; i <= 30; ++i) site[url(i)] = Served{.body = "<p>page " + std::to_string(i) + "</p>"};
    navigate = [](const Sent&) { return net_error("net::ERR_ABORTED"); };  // robots.txt
    evaluate = [this](const std::string&, const Sent& sent) -> json {
      const std::string page = tab_of(sent)->page();
      const int i = std::stoi(page.substr(page.rfind('/') + 1));
      json links = json::array();
      for (const int child : {2 * i, 2 * i + 1}) {
        if (child <= 30) links.push_back(url(child));
      }
      if (on_record) on_record(i);
      return json({{"e", json({{"links", links}}).dump()}});
    };
  }

  static std::string url(int i) { return "https://a.test/" + std::to_string(i); }

  // The URLs of the page records, in file order.
  std::vector<std::string> recorded() const {
    std::vector<std::string> out;
    for (const std::string& line : test::lines_of(file("pages.jsonl"))) out.push_back(json::parse(line)["url"]);
    return out;
  }

  // Called as page i's record is made.
  std::function<void(int)> on_record;
};

std::size_t distinct(std::vector<std::string> urls) {
  std::ranges::sort(urls);
  return static_cast<std::size_t>(std::ranges::distance(urls.begin(), std::ranges::unique(urls).begin()));
}

// A crawl stopped as a kill would leave it: its state saved when the
// seeding ended (the later saves of a crawl wait 5 seconds), and the done
// line of its last page cut off after that page's record was written. The
// resume keeps to maxPages, records no page twice and counts what
// pages.jsonl holds.
TEST(CrawlLoop, AResumeAfterAKillKeepsToMaxPagesRecordsNoPageTwiceAndCountsTheRecords) {
  constexpr std::string_view kTree = R"({"startUrls":["https://a.test/1"],"maxPages":6,"randomizeDelay":false)";
  TreeRig rig(std::string(kTree) + "}");
  int records = 0;
  rig.on_record = [&](int) {
    if (++records == 3) rig.job->request_stop();
  };
  EXPECT_EQ(rig.crawl(), "stopped");
  ASSERT_EQ(rig.recorded().size(), 3u);
  const auto done = test::lines_of(rig.file("done.jsonl"));
  ASSERT_FALSE(done.empty());
  std::string cut;
  for (std::size_t i = 0; i + 1 < done.size(); ++i) cut += done[i] + "\n";
  rig.tree.file("out/done.jsonl", cut);

  rig.on_record = nullptr;
  rig.restart(std::string(kTree) + R"(,"resume":true})");
  EXPECT_EQ(rig.crawl(), "finished");
  const std::vector<std::string> urls = rig.recorded();
  EXPECT_EQ(distinct(urls), urls.size()) << testing::PrintToString(urls);
  EXPECT_EQ(urls.size(), 6u) << testing::PrintToString(urls);
  const json stats = rig.snapshot()["stats"];
  EXPECT_EQ(stats["items"], urls.size());
  EXPECT_EQ(stats["responses"], urls.size());
  EXPECT_EQ(stats["status"], json({{"200", urls.size()}}));
}

// A page record that cannot be written (the disk full, here a file size
// limit) stops the crawl with the write's failure and leaves its page
// pending; a resume with room again records every page once.
TEST(CrawlLoop, ARecordThatCannotBeWrittenStopsTheCrawlAndAResumeRecordsEveryPage) {
  constexpr std::string_view kTree = R"({"startUrls":["https://a.test/1"],"maxPages":7,"randomizeDelay":false)";
  TreeRig rig(std::string(kTree) + "}");
  std::optional<tovrin_mcp::test::FileSizeLimit> full;
  rig.on_record = [&](int) {
    // Once two pages are in: no file may grow by a record's length.
    if (!full && rig.recorded().size() == 2) full.emplace(test::slurp(rig.file("pages.jsonl")).size() + 16);
  };
  const auto ended = rig.crawl();
  full.reset();
  ASSERT_FALSE(ended) << *ended;
  EXPECT_EQ(ended.error(), "cannot write " + rig.file("pages.jsonl") + ": File too large");
  EXPECT_EQ(rig.recorded().size(), 2u);
  EXPECT_EQ(rig.snapshot()["stats"]["errors"], 0);
  EXPECT_EQ(rig.skipped(), json::array());

  rig.on_record = nullptr;
  rig.restart(std::string(kTree) + R"(,"resume":true})");
  EXPECT_EQ(rig.crawl(), "finished");
  std::vector<std::string> urls = rig.recorded();
  std::ranges::sort(urls);
  std::vector<std::string> want;
  for (int i = 1; i <= 7; ++i) want.push_back(TreeRig::url(i));
  std::ranges::sort(want);
  EXPECT_EQ(urls, want);
  EXPECT_EQ(rig.snapshot()["stats"]["items"], 7);
}

// A link planted at "screenshots" is not followed: the crawl stops naming
// it and nothing is written where it points.
TEST(CrawlLoop, AScreenshotsLinkIsRefusedNotFollowed) {
  LoopRig rig(R"({"startUrls":["https://a.test/p"],"output":{"screenshot":"viewport"}})");
  rig.site["https://a.test/p"] = Served{.body = "<p>page</p>"};
  rig.navigate = [](const Sent&) { return net_error("net::ERR_ABORTED"); };
  rig.evaluate = [](const std::string&, const Sent&) -> json { return json({{"e", R"({"links":[]})"}}); };
  const auto inner = rig.browser->respond;
  rig.browser->respond = [&](const Sent& sent) -> std::optional<CdpOutcome> {
    if (sent.method == "Page.getLayoutMetrics") {
      return json({{"cssVisualViewport", {{"pageX", 0}, {"pageY", 0}, {"clientWidth", 800}, {"clientHeight", 600}}}});
    }
    return inner(sent);
  };
  rig.browser->queue_capture(std::string("\x89PNG fake"));
  rig.tree.dir("elsewhere");
  rig.tree.symlink(rig.tree.path("elsewhere"), "out/screenshots");
  const auto ended = rig.crawl();
  ASSERT_FALSE(ended) << *ended;
  EXPECT_EQ(ended.error(), "cannot create " + rig.file("screenshots") + ": it is a symbolic link, not a directory");
  EXPECT_TRUE(std::filesystem::is_empty(rig.tree.path("elsewhere")));
  EXPECT_EQ(test::slurp(rig.file("pages.jsonl")), "");
}

// What a connection of a given width leaves the tabs: never all of it, and
// nothing at all when one open request is all it has (a navigation would wait
// for the commands that let its document through, queued behind it).
TEST(CrawlLoop, TabsAreFittedToTheBrowserConnection) {
  struct Row {
    std::size_t open_limit;
    std::size_t tabs;
  };
  for (const Row row : {Row{1, 0}, Row{2, 1}, Row{3, 1}, Row{4, 2}, Row{5, 2}, Row{6, 3}, Row{8, 4}, Row{9, 5},
                        Row{16, 12}, Row{32, 28}}) {
    EXPECT_EQ(engine::page_command_bound(row.open_limit), row.tabs) << row.open_limit;
  }
  LoopRig rig(R"({"startUrls":["https://a.test/1"],"concurrency":8})");
  rig.site["https://a.test/1"] = Served{.body = "<p>page</p>"};
  rig.browser->open_limit = 1;
  const auto ended = rig.crawl();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(),
            "crawling needs a browser connection that keeps at least 2 requests open; this one keeps 1");
  EXPECT_EQ(rig.loads(), 0u);
  EXPECT_EQ(rig.browser->count("Target.createTarget"), 0u);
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

// ---- Login on a loaded page ------------------------------------------------------------

// What the browser does once the login form is submitted.
enum class AfterSubmit : std::uint8_t { Load, Hold, Nothing };

TEST(CrawlLogin, EachStepOfALoadedLoginPage) {
  struct Case {
    const char* name;
    const char* login;  // the login object
    std::uint16_t status = 200;
    json fill = "ok";
    json submit = "ok";
    AfterSubmit after = AfterSubmit::Load;
    json check = true;
    const char* outcome = "ok";  // the login value
    std::size_t attempts = 1;    // loads of the login page
    const char* check_sent = nullptr;  // the success check asked, when it is
  };
  constexpr const char* kFields = R"({"url":"https://a.test/login","fields":{"#u":"ada","#p":"pw"}})";
  constexpr const char* kSelector =
      R"({"url":"https://a.test/login","fields":{"#u":"ada"},"successSelector":"#welcome"})";
  constexpr const char* kButton = R"({"url":"https://a.test/login","fields":{"#u":"ada"},"submit":"#go"})";
  const Case cases[] = {
      {.name = "success element there", .login = kSelector, .check_sent = R"(!!document.querySelector("#welcome"))"},
      {.name = "success element missing", .login = kSelector, .check = false,
       .outcome = "login did not succeed (the success check failed)",
       .check_sent = R"(!!document.querySelector("#welcome"))"},
      // Without a success selector the first field (in key order) must be gone.
      {.name = "first field gone", .login = kFields, .check_sent = R"(!document.querySelector("#p"))"},
      {.name = "first field still there", .login = kFields, .check = false,
       .outcome = "login did not succeed (the success check failed)",
       .check_sent = R"(!document.querySelector("#p"))"},
      {.name = "a check that is only truthy", .login = kFields, .check = 1,
       .outcome = "login did not succeed (the success check failed)"},
      {.name = "missing field", .login = kFields, .fill = "missing login field #p",
       .outcome = "missing login field #p"},
      {.name = "fill gives no text", .login = kFields, .fill = nullptr, .outcome = "could not fill the login form"},
      {.name = "missing submit", .login = kButton, .submit = "missing submit button",
       .outcome = "missing submit button"},
      {.name = "field outside a form", .login = kFields, .submit = "login field is not in a form",
       .outcome = "login field is not in a form"},
      {.name = "submit gives no text", .login = kFields, .submit = json::object(),
       .outcome = "could not submit the login form"},
      {.name = "submission held every time", .login = kFields, .after = AfterSubmit::Hold,
       .outcome = "the login page or its submission did not load", .attempts = 3},
      {.name = "nothing loads after the submit", .login = kFields, .after = AfterSubmit::Nothing,
       .outcome = "login did not load a page: page load timed out"},
      {.name = "login page answers 500", .login = kFields, .status = 500, .outcome = "login page answered HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig(std::string(R"({"startUrls":["https://a.test/p"],"debug":true,"login":)") + c.login + "}");
    rig.site["https://a.test/login"] = Served{.status = c.status, .body = "<form></form>"};
    rig.navigate = [](const Sent&) { return net_error("net::ERR_ABORTED"); };
    std::vector<std::string> steps;
    std::vector<std::string> checks;
    rig.evaluate = [&](const std::string& expression, const Sent& sent) -> json {
      if (expression.find("const fields = ") != std::string::npos) {
        steps.push_back("fill");
        return c.fill;
      }
      if (expression.find("const submit = ") != std::string::npos) {
        steps.push_back("submit");
        EXPECT_TRUE(rig.tab_of(sent)->submitting.load());
        if (c.submit == "ok") {
          const auto tab = rig.tab_of(sent);
          if (c.after == AfterSubmit::Load) {
            tab->events().push(json{{"method", "Page.loadEventFired"}, {"params", json::object()}});
          } else if (c.after == AfterSubmit::Hold) {
            tab->with_navigation([&](Navigation& n) { n.held.emplace("N9", rig->clock().now()); });
          }
        }
        return c.submit;
      }
      steps.push_back("check");
      checks.push_back(expression);
      return c.check;
    };
    const bool ok = std::string_view(c.outcome) == "ok";
    EXPECT_EQ(rig.crawl(), ok ? "finished" : "login_failed");
    EXPECT_EQ(rig.snapshot()["login"], c.outcome);
    EXPECT_EQ(rig.loads_of("https://a.test/login"), c.attempts);
    EXPECT_EQ(rig.loads_of("https://a.test/p"), ok ? 1u : 0u);  // no page before a login
    if (c.check_sent) {
      EXPECT_EQ(checks, std::vector<std::string>{c.check_sent});
    }
    EXPECT_FALSE(rig->fetcher().tabs().front()->submitting.load());
    // A step that fails ends the attempt: nothing after it runs.
    if (c.status != 200) {
      EXPECT_TRUE(steps.empty());
    } else if (c.fill != "ok") {
      EXPECT_EQ(steps, std::vector<std::string>{"fill"});
    } else if (c.submit != "ok") {
      EXPECT_EQ(steps, (std::vector<std::string>{"fill", "submit"}));
    }
    if (c.after == AfterSubmit::Hold) {
      const auto log = test::slurp(rig.file("debug.log"));
      std::size_t retries = 0;
      for (std::size_t at = 0; (at = log.find("login: submit stalled, retrying", at)) != std::string::npos; ++at) {
        ++retries;
      }
      EXPECT_EQ(retries, 2u);
    }
  }
}

// ---- Sitemaps ---------------------------------------------------------------------------

std::string urlset(std::initializer_list<std::string_view> locs) {
  std::string xml = "<urlset>";
  for (std::string_view loc : locs) xml.append("<url><loc>").append(loc).append("</loc></url>");
  return xml + "</urlset>";
}

std::vector<std::string> sitemaps_loaded(const LoopRig& rig) {
  std::vector<std::string> out;
  for (std::string& url : rig.navigated()) {
    if (url.ends_with(".xml") || url.ends_with(".txt")) out.push_back(std::move(url));
  }
  return out;
}

TEST(CrawlSitemaps, AnIndexOfSixtyGivesFiftyFetchesTakenFromItsEnd) {
  LoopRig rig(R"({"startUrls":["https://a.test/"],"sitemaps":true,"allowedDomains":["a.test"]})");
  rig.navigate = [](const Sent&) { return net_error("net::ERR_ABORTED"); };
  std::string index = "<sitemapindex>";
  for (int i = 1; i <= 60; ++i) {
    const std::string child = "https://a.test/s" + std::to_string(i) + ".xml";
    index += "<sitemap><loc>" + child + "</loc></sitemap>";
    rig.site[child] = Served{.content_type = "application/xml", .body = urlset({})};
  }
  rig.site["https://a.test/sitemap.xml"] = Served{.content_type = "application/xml", .body = index + "</sitemapindex>"};
  rig.site["https://a.test/s60.xml"].body = urlset({"https://a.test/from-map?a=1&amp;b=2"});
  EXPECT_EQ(rig.crawl(), "finished");

  // robots.txt (not served), the index, then s60 down to s12.
  std::vector<std::string> want{"https://a.test/robots.txt", "https://a.test/sitemap.xml"};
  for (int i = 60; i >= 12; --i) want.push_back("https://a.test/s" + std::to_string(i) + ".xml");
  EXPECT_EQ(sitemaps_loaded(rig), want);
  EXPECT_EQ(rig.snapshot()["stats"]["sitemapsFetched"], 50);
  EXPECT_EQ(rig.loads_of("https://a.test/from-map?a=1&b=2"), 1u);
}

TEST(CrawlSitemaps, OnlyHttpSitemapsInsideTheAllowedDomainsAreFetched) {
  // Without allowedDomains the start URLs' hosts are the allowed ones.
  for (const char* domains : {R"(["a.test"])", "[]"}) {
    LoopRig rig(std::string(R"({"startUrls":["https://a.test/"],"sitemaps":true,"allowedDomains":)") + domains + "}");
    rig.navigate = [](const Sent&) { return net_error("net::ERR_ABORTED"); };
    rig.site["https://a.test/robots.txt"] = Served{
        .content_type = "text/plain",
        .body = "Sitemap: https://other.test/o.xml\nSitemap: ftp://a.test/f.xml\nSitemap: https://a.test/s.xml\n"};
    rig.site["https://a.test/s.xml"] = Served{
        .body = "<sitemapindex><sitemap><loc>https://evil.test/e.xml</loc></sitemap>"
                "<sitemap><loc>file:///etc/passwd</loc></sitemap><sitemap><loc>javascript:alert(1)</loc></sitemap>"
                "<sitemap><loc>https://www.a.test/k.xml</loc></sitemap>"
                "<sitemap><loc>https://a.test/c.xml</loc></sitemap></sitemapindex>"};
    for (const char* url : {"https://a.test/c.xml", "https://www.a.test/k.xml", "https://evil.test/e.xml",
                            "https://other.test/o.xml", "ftp://a.test/f.xml", "file:///etc/passwd"}) {
      rig.site[url] = Served{.body = urlset({})};
    }
    EXPECT_EQ(rig.crawl(), "finished");
    const std::vector<std::string> want{"https://a.test/robots.txt", "https://a.test/s.xml", "https://a.test/c.xml",
                                        "https://www.a.test/k.xml"};
    EXPECT_EQ(sitemaps_loaded(rig), want) << domains;
    EXPECT_EQ(rig.snapshot()["stats"]["sitemapsFetched"], 3);
  }
}

TEST(CrawlSitemaps, EverySitemapNotReadIsReportedWithWhy) {
  LoopRig rig(R"({"startUrls":["https://a.test/"],"sitemaps":true,"debug":true})");
  rig.navigate = [](const Sent& sent) {
    return net_error(sent.params["url"] == "https://a.test/fails.xml" ? "net::ERR_CONNECTION_RESET" : "net::ERR_ABORTED");
  };
  rig.site["https://a.test/robots.txt"] = Served{
      .content_type = "text/plain",
      .body = "Sitemap: https://other.test/o.xml\nSitemap: https://a.test/fails.xml\nSitemap: https://a.test/missing.xml\n"
              "Sitemap: https://a.test/big.xml\nSitemap: https://a.test/ok.xml\n"};
  rig.site["https://a.test/missing.xml"] = Served{.status = 404, .body = "no"};
  rig.site["https://a.test/big.xml"] =
      Served{.body = "<urlset>", .body_error = "body passes the 52428800-byte bound of this file"};
  rig.site["https://a.test/ok.xml"] = Served{.body = urlset({})};
  rig.site["https://a.test/"] = Served{.body = "<p>home</p>"};
  rig.evaluate = [](const std::string&, const Sent&) -> json { return R"({"links":[]})"; };
  EXPECT_EQ(rig.crawl(), "finished");
  const json snapshot = rig.snapshot();
  // Taken from the end of the list.
  EXPECT_EQ(snapshot["recentErrors"],
            json({"https://a.test/big.xml: sitemap not read: body passes the 52428800-byte bound of this file",
                  "https://a.test/missing.xml: sitemap not read: HTTP 404",
                  "https://a.test/fails.xml: sitemap not read: navigation failed: net::ERR_CONNECTION_RESET",
                  "https://other.test/o.xml: sitemap not read: offsite"}));
  EXPECT_EQ(snapshot["stats"]["errors"], 0);
  EXPECT_EQ(snapshot["stats"]["sitemapsFetched"], 3);
  const std::string log = test::slurp(rig.file("debug.log"));
  EXPECT_NE(log.find("https://a.test/missing.xml: sitemap not read: HTTP 404"), std::string::npos) << log;
}

// ---- The politeness pause -----------------------------------------------------------------

// Two pages of a.test taken by two tabs at once while the host's robots.txt,
// asking for a Crawl-delay of two hours, is still on its way: the tab that
// comes second must wait for the first one's delay. A third tab crawls
// b.test.
// (The time limit cuts the pause short, which moves the fake time on to it
// while the other tabs load: their page timeout is the longer.)
constexpr std::string_view kPauseSite =
    R"({"startUrls":["https://b.test/","https://a.test/1","https://a.test/2"],)"
    R"("allowedDomains":["a.test","b.test"],"concurrency":3,"perDomainConcurrency":2,)"
    R"("obeyRobots":true,"randomizeDelay":false,"pageTimeoutMs":25000)";

struct PauseRig {
  explicit PauseRig(const std::string& extra) : rig(std::string(kPauseSite) + extra + "}", clock) {
    rig.navigate = [](const Sent&) { return net_error("net::ERR_ABORTED"); };
    EXPECT_TRUE(rig->fetcher().robots_claim("https://a.test").fetch);
    clock->on_sleep = [this](Duration) {
      if (stored) return;
      const bool both_taken = rig->scheduler().with_state([](Shared& state) {
        const HostState* host = state.frontier.host("a.test");
        return host != nullptr && host->in_flight == 2;
      });
      if (!both_taken) return;
      stored = true;
      (void)rig->fetcher().robots_store("https://a.test", Robots::parse("User-agent: *\nCrawl-delay: 7200", "TovrinCrawler"));
    };
  }

  std::size_t a_loads() const { return rig.loads_of("https://a.test/1") + rig.loads_of("https://a.test/2"); }

  // Sleeps of an hour or more (the two-hour politeness pause) last until
  // something cancels them.
  std::shared_ptr<tovrin_mcp::test::FakeClock> clock = [] {
    auto made = std::make_shared<tovrin_mcp::test::FakeClock>();
    made->hold_from(1h);
    return made;
  }();
  LoopRig rig;
  bool stored = false;
};

TEST(CrawlPoliteness, AStopOrTheTimeLimitEndsThePauseAndThePageStaysForLater) {
  struct Case {
    const char* name;
    std::string extra;
    bool stop;
    const char* reason;
  };
  const Case cases[] = {
      {"stop", "", true, "stopped"},
      {"time limit", R"(,"maxDurationMs":10000)", false, "max_duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PauseRig pause(c.extra);
    std::vector<Duration> long_sleeps;
    const auto inner = pause.clock->on_sleep;
    pause.clock->on_sleep = [&](Duration duration) {
      inner(duration);
      if (duration >= 1h) {
        long_sleeps.push_back(duration);
        if (c.stop) pause.rig.job->request_stop();
      }
    };
    EXPECT_EQ(pause.rig.crawl(), c.reason);
    EXPECT_TRUE(pause.stored);
    // The stop came during the whole delay; the time limit shortened it.
    EXPECT_EQ(long_sleeps.size(), c.stop ? 1u : 0u);
    EXPECT_EQ(pause.a_loads(), 1u);
    const json snapshot = pause.rig.snapshot();
    EXPECT_EQ(snapshot["frontier"], 1);
    EXPECT_EQ(snapshot["inFlight"], 0);
    EXPECT_EQ(snapshot["stats"]["requests"], 2);
    EXPECT_EQ(snapshot["stats"]["retries"], 0);
    EXPECT_EQ(snapshot["stats"]["errors"], 2);
    EXPECT_LT(snapshot["elapsedMs"].get<std::int64_t>(), 3'600'000) << "the pause lasted its whole two hours";

    // Untouched, it is the one page a resumed crawl loads.
    pause.clock->on_sleep = nullptr;
    pause.rig.restart(std::string(kPauseSite) + R"(,"resume":true})");
    EXPECT_EQ(pause.rig.crawl(), "finished");
    EXPECT_EQ(pause.rig.loads_of("https://a.test/1"), 1u);
    EXPECT_EQ(pause.rig.loads_of("https://a.test/2"), 1u);
    EXPECT_EQ(pause.rig.loads_of("https://b.test/"), 1u);
  }
}

// ---- robots.txt in flight ------------------------------------------------------------------

TEST(CrawlRobots, TheInFlightMarkGoesHoweverTheFetchEnds) {
  constexpr const char* kOrigin = "https://a.test";
  constexpr const char* kRobots = "https://a.test/robots.txt";
  struct Case {
    const char* name;
    std::function<void(LoopRig&)> script;
    std::size_t fetches;
    bool cached;  // an empty file is cached when the fetch failed
  };
  const Case cases[] = {
      {"fetched",
       [](LoopRig& rig) { rig.site[kRobots] = Served{.content_type = "text/plain", .body = "Disallow: /x"}; }, 1,
       true},
      {"retryable failure every time",
       [](LoopRig& rig) { rig.navigate = [](const Sent&) { return net_error("net::ERR_CONNECTION_RESET"); }; }, 5,
       true},
      {"permanent failure", [](LoopRig& rig) { rig.navigate = [](const Sent&) { return net_error("net::ERR_ABORTED"); }; },
       1, true},
      {"throws", [](LoopRig& rig) {
         const auto inner = rig.browser->respond;
         rig.browser->respond = [inner](const Sent& sent) -> std::optional<CdpOutcome> {
           if (sent.method == "TovrinMcp.configureEvents") throw std::runtime_error("boom");
           return inner(sent);
         };
       },
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig(R"({"startUrls":["https://a.test/"],"obeyRobots":true})");
    c.script(rig);
    try {
      (void)tovrin_mcp::test::run_sync(rig->fetcher().robots_for(rig->fetcher().tabs().front(), kOrigin));
    } catch (const std::exception& error) {
      EXPECT_FALSE(c.cached) << error.what();
    }
    EXPECT_EQ(rig.loads_of(kRobots), c.fetches);
    const RobotsClaim again = rig->fetcher().robots_claim(kOrigin);
    EXPECT_EQ(again.cached != nullptr, c.cached);
    EXPECT_EQ(again.fetch, !c.cached);  // nobody left waiting for a fetch that ended
  }

  // A fetch dropped half-way (its task destroyed while the page loads).
  LoopRig rig(R"({"startUrls":["https://a.test/"],"obeyRobots":true})");
  {
    asio::io_context io;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { (void)co_await rig->fetcher().robots_for(rig->fetcher().tabs().front(), kOrigin); },
        asio::detached);
    while (rig.loads_of(kRobots) == 0 && io.run_one() > 0) {
    }
    ASSERT_EQ(rig.loads_of(kRobots), 1u);
    EXPECT_FALSE(rig->fetcher().robots_claim(kOrigin).fetch);  // still being fetched
  }
  EXPECT_TRUE(rig->fetcher().robots_claim(kOrigin).fetch);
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
