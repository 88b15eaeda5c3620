#include "crawl/engine.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "crawl_fixture.hpp"
#include "support/no_file_access_override.hpp"
#include "support/run_sync.hpp"

namespace tovrin_mcp::crawl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::EngineRig;
using test::lines_of;
using test::slurp;

std::vector<json> skip_records(const EngineRig& rig) {
  std::vector<json> out;
  for (const std::string& line : lines_of(rig.file("skipped.jsonl"))) out.push_back(json::parse(line));
  return out;
}

std::vector<QueueLine> queue_lines(const EngineRig& rig) {
  std::vector<QueueLine> out;
  for (const std::string& line : lines_of(rig.file("queue.jsonl"))) {
    auto parsed = parse_queue_line(line);
    EXPECT_TRUE(parsed) << line;
    if (parsed) out.push_back(std::move(*parsed));
  }
  return out;
}

std::uint64_t taken(const NextEntry& next) {
  const auto* entry = std::get_if<Taken>(&next);
  return entry ? entry->sequence : 0;
}

const Taken& as_taken(const NextEntry& next) {
  return std::get<Taken>(next);
}

json stats_of(const Engine& engine) {
  return engine.snapshot("running")["stats"];
}

constexpr std::string_view kTwoHosts = R"({"startUrls":["https://a.test/"],"allowedDomains":["a.test","b.test"],
                                           "randomizeDelay":false})";

TEST(CrawlEngine, AUrlIsAdmittedOnceWhateverItsSpelling) {
  EngineRig rig(kTwoHosts);
  rig->pipeline().offer("https://a.test/p", 0, std::nullopt);
  rig->pipeline().offer("https://a.test/p#section", 1, "https://a.test/");
  rig->pipeline().offer("https://A.test/p?utm_source=mail", 1, "https://a.test/");
  rig->pipeline().offer("not a url", 0, std::nullopt);
  const json snapshot = rig->snapshot("running");
  EXPECT_EQ(snapshot["frontier"], 1);
  EXPECT_EQ(snapshot["seen"], 1);
  EXPECT_EQ(snapshot["stats"]["duplicates"], 2);
  ASSERT_EQ(queue_lines(rig).size(), 1u);
  EXPECT_EQ(queue_lines(rig)[0].sequence, 1u);
  EXPECT_EQ(queue_lines(rig)[0].entry.referer, std::nullopt);
  EXPECT_EQ(slurp(rig.file("seen.bin")).size(), 16u);
  EXPECT_TRUE(skip_records(rig).empty());
}

TEST(CrawlEngine, RefusalsWriteSkipRecordsAndMaxPagesStaysUnseen) {
  EngineRig rig(R"({"startUrls":["https://a.test/"],"maxDepth":2,"maxPages":2,
                   "discovery":{"perKind":{"edit":0}}})");
  const std::string_view referer = "https://a.test/?token=abc";
  rig->pipeline().offer("https://a.test/deep", 3, referer);
  rig->pipeline().offer("https://a.test/two", 2, referer);  // the depth limit itself passes
  rig->pipeline().offer("https://elsewhere.test/", 1, std::nullopt);
  rig->pipeline().offer("https://a.test/x?mode=edit_form", 1, referer);
  rig->pipeline().offer("https://a.test/one", 1, referer);
  rig->pipeline().offer("https://a.test/three", 1, referer);  // a third page: max_pages
  rig->pipeline().offer("https://a.test/three", 1, referer);  // judged again: no duplicate, no second line
  rig->pipeline().offer("https://a.test/deep", 3, referer);   // refused for good: a duplicate

  const std::vector<json> expected = {
      {{"kind", "link"}, {"reason", "max_depth"}, {"route_kind", nullptr}, {"route_template", nullptr},
       {"source", "https://a.test/?token=%5BREDACTED%5D"}, {"url", "https://a.test/deep"}},
      {{"kind", "link"}, {"reason", "offsite"}, {"route_kind", nullptr}, {"route_template", nullptr},
       {"source", nullptr}, {"url", "https://elsewhere.test/"}},
      {{"kind", "link"}, {"reason", "edit_budget"}, {"route_kind", "edit"},
       {"route_template", "a.test/x?mode#mode=edit_form"}, {"source", "https://a.test/?token=%5BREDACTED%5D"},
       {"url", "https://a.test/x?mode=edit_form"}},
      {{"kind", "link"}, {"reason", "max_pages"}, {"route_kind", "list"}, {"route_template", "a.test/three?"},
       {"source", "https://a.test/?token=%5BREDACTED%5D"}, {"url", "https://a.test/three"}},
  };
  EXPECT_EQ(skip_records(rig), expected);
  EXPECT_EQ(lines_of(rig.file("skipped.jsonl"))[0],
            R"({"kind":"link","reason":"max_depth","route_kind":null,"route_template":null,)"
            R"("source":"https://a.test/?token=%5BREDACTED%5D","url":"https://a.test/deep"})");
  const json stats = stats_of(*rig);
  EXPECT_EQ(stats["duplicates"], 1);
  EXPECT_EQ(stats["skipped"], json({{"edit_budget", 1}, {"max_depth", 1}, {"max_pages", 1}, {"offsite", 1}}));
  // Two admitted and three refused for good are seen; the max_pages one is not.
  EXPECT_EQ(rig->snapshot("running")["seen"], 5);
  EXPECT_EQ(slurp(rig.file("seen.bin")).size(), 5u * 16);
}

TEST(CrawlEngine, BreadthFirstThenRouteKindThenAdmission) {
  EngineRig rig(R"({"startUrls":["https://a.test/"],"allowedDomains":["a.test","b.test"],
                   "perDomainConcurrency":4})");
  rig->pipeline().offer("https://a.test/items/1", 1, "https://a.test/");         // detail, number 1
  rig->pipeline().offer("https://b.test/list", 1, "https://a.test/");            // list, number 2
  rig->pipeline().offer("https://a.test/start?mode=edit_form", 0, std::nullopt);  // edit at depth 0, number 3
  std::vector<std::uint64_t> order;
  for (int i = 0; i < 3; ++i) order.push_back(taken(rig->scheduler().next()));
  EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 2, 1}));
  EXPECT_EQ(rig->snapshot("running")["inFlight"], 3);
}

TEST(CrawlEngine, PerHostConcurrencyAndPoliteness) {
  EngineRig rig(kTwoHosts);
  rig->pipeline().offer("https://a.test/1", 0, std::nullopt);
  rig->pipeline().offer("https://a.test/2", 0, std::nullopt);
  rig->pipeline().offer("https://b.test/1", 0, std::nullopt);
  EXPECT_EQ(as_taken(rig->scheduler().next()).entry.url, "https://a.test/1");
  EXPECT_EQ(as_taken(rig->scheduler().next()).entry.url, "https://b.test/1");
  EXPECT_EQ(std::get<WaitFor>(rig->scheduler().next()).duration, kBusyWait);
  // The worker starts its load with a one-second delay, then releases.
  rig->scheduler().start_load("a.test", 1000ms);
  EXPECT_EQ(stats_of(*rig)["requests"], 1);
  rig->scheduler().release(1, "https://a.test/1", std::nullopt);
  EXPECT_EQ(std::get<WaitFor>(rig->scheduler().next()).duration, 1000ms);
  rig.clock->advance(400ms);
  EXPECT_EQ(std::get<WaitFor>(rig->scheduler().next()).duration, 600ms);
  rig.clock->advance(600ms);
  EXPECT_EQ(as_taken(rig->scheduler().next()).entry.url, "https://a.test/2");
  EXPECT_EQ(rig->scheduler().next_allowed("a.test"), rig.clock->now());
  EXPECT_EQ(rig->scheduler().next_allowed("c.test"), std::nullopt);
  // A release's delay that would pass the clock's end stops there.
  rig->scheduler().release(2, "https://a.test/2", engine::Milliseconds::max());
  EXPECT_EQ(rig->scheduler().next_allowed("a.test"), Instant::max());
  EXPECT_EQ(std::get<WaitFor>(rig->scheduler().next()).duration, kBusyWait);  // b.test's page is still out
  rig->scheduler().release(3, "https://b.test/1", 5ms);
  EXPECT_TRUE(std::holds_alternative<NothingLeft>(rig->scheduler().next()));
  EXPECT_EQ(lines_of(rig.file("done.jsonl")), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(CrawlEngine, RetriesAndPutBacksTakeNewNumbers) {
  EngineRig rig(kTwoHosts);
  rig->pipeline().offer("https://a.test/r", 0, std::nullopt);
  rig->pipeline().offer("https://a.test/u", 0, std::nullopt);
  Entry retried = as_taken(rig->scheduler().next()).entry;
  rig->scheduler().start_load("a.test", 0ms);
  rig->scheduler().requeue(retried);
  rig->scheduler().release(1, retried.url, engine::retry_delay(1000, 0, std::nullopt));
  EXPECT_EQ(stats_of(*rig)["retries"], 1);
  rig.clock->advance(1s);
  Taken untouched = as_taken(rig->scheduler().next());
  EXPECT_EQ(untouched.entry.url, "https://a.test/u");
  rig->scheduler().start_load("a.test", 0ms);
  rig->scheduler().restore_untouched(untouched.entry);
  rig->scheduler().release(untouched.sequence, untouched.entry.url, std::nullopt);
  EXPECT_EQ(stats_of(*rig)["requests"], 1);  // the put-back's request uncounted

  const auto lines = queue_lines(rig);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].sequence, 3u);
  EXPECT_EQ(lines[2].entry.url, "https://a.test/r");
  EXPECT_EQ(lines[2].entry.attempts, 1u);
  EXPECT_EQ(lines[3].sequence, 4u);
  EXPECT_EQ(lines[3].entry.attempts, 0u);

  // After a restart the old numbers count as done, the new ones as pending.
  rig->scheduler().save_state(true);
  rig.restart(R"({"startUrls":["https://a.test/"],"allowedDomains":["a.test","b.test"],"randomizeDelay":false,
                 "resume":true})");
  ASSERT_EQ(rig->restore_state(), true);
  const Taken first = as_taken(rig->scheduler().next());
  EXPECT_EQ(first.sequence, 3u);
  EXPECT_EQ(first.entry.attempts, 1u);
  EXPECT_EQ(rig->snapshot("running")["frontier"], 1);
  EXPECT_EQ(stats_of(*rig)["retries"], 1);
}

TEST(CrawlEngine, RetryDelays) {
  const struct {
    std::uint64_t backoff;
    std::uint32_t attempts;
    std::optional<std::string_view> retry_after;
    engine::Milliseconds delay;
  } cases[] = {
      {1000, 0, std::nullopt, 1000ms},
      {1000, 1, std::nullopt, 2000ms},
      {1000, 6, std::nullopt, 64000ms},
      {1000, 40, std::nullopt, 64000ms},  // shifted at most 6 times
      {1000, 0, "300", 120s},
      {1000, 0, "+5", 5s},
      {1000, 0, " 7 ", 7s},
      {1000, 0, "99999999999999999999999", 120s},
      {1000, 2, "Wed, 21 Oct 2015 07:28:00 GMT", 4000ms},
      {1000, 2, "", 4000ms},
      {1000, 2, "-5", 4000ms},
      {UINT64_MAX / 8, 6, std::nullopt, engine::Milliseconds::max()},
      {UINT64_MAX, 0, std::nullopt, engine::Milliseconds::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine::retry_delay(c.backoff, c.attempts, c.retry_after), c.delay)
        << c.backoff << " " << c.attempts << " " << c.retry_after.value_or("-");
  }
}

TEST(CrawlEngine, PolitenessDelays) {
  const auto delay = [](std::string_view json_text, std::optional<std::string_view> robots) {
    EngineRig rig(json_text);
    if (robots) (void)rig->fetcher().robots_store("https://a.test", Robots::parse(*robots, rig->context().robots_agent));
    return rig->scheduler().delay_for("a.test");
  };
  const std::string base = R"({"startUrls":["https://a.test/"],)";
  EXPECT_EQ(delay(base + R"("delayMs":0,"randomizeDelay":true})", std::nullopt), 0ms);
  EXPECT_EQ(delay(base + R"("delayMs":500,"randomizeDelay":false})", std::nullopt), 500ms);
  EXPECT_EQ(delay(base + R"("delayMs":500,"randomizeDelay":false,"obeyRobots":true})",
                  "User-agent: *\nCrawl-delay: 2"),
            2000ms);
  EXPECT_EQ(delay(base + R"("delayMs":500,"randomizeDelay":false})", "User-agent: *\nCrawl-delay: 2"), 500ms);
  EXPECT_EQ(delay(base + R"("randomizeDelay":false,"obeyRobots":true})", "User-agent: *\nCrawl-delay: 1.2349"),
            1234ms);
  // Whatever a site writes, the delay saturates.
  EXPECT_EQ(delay(base + R"("randomizeDelay":false,"obeyRobots":true})", "User-agent: *\nCrawl-delay: 1e308"),
            engine::Milliseconds::max());
  EXPECT_EQ(delay(base + R"("delayMs":18446744073709551615,"randomizeDelay":true})", std::nullopt),
            engine::Milliseconds::max());
  for (int i = 0; i < 50; ++i) {
    const auto spread = delay(base + R"("delayMs":500,"obeyRobots":true})", "User-agent: *\nCrawl-delay: 2");
    EXPECT_GE(spread, 1000ms);
    EXPECT_LE(spread, 2999ms);
  }
}

TEST(CrawlEngine, RobotsTokens) {
  const struct {
    const char* config;
    const char* token;
  } cases[] = {
      {R"j({"startUrls":["https://a.test/"],"userAgent":"Mozilla/5.0 (X)"})j", "Mozilla"},
      {R"({"startUrls":["https://a.test/"],"userAgent":"My Bot/1.0"})", "My"},
      {R"({"startUrls":["https://a.test/"],"userAgent":"/1.0"})", "TovrinCrawler"},
      {R"({"startUrls":["https://a.test/"]})", "TovrinCrawler"},
      {R"({"startUrls":["https://a.test/"],"userAgent":"X/1","robotsAgent":"Some Bot/2"})", "Some Bot/2"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::robots_token(test::config_from(c.config)), c.token) << c.config;
}

TEST(CrawlEngine, RobotsCacheAndTest) {
  EngineRig rig(R"({"startUrls":["https://a.test/"],"obeyRobots":true})");
  EXPECT_TRUE(rig->fetcher().robots_allows("https://a.test/private"));  // not fetched yet
  const RobotsClaim first = rig->fetcher().robots_claim("https://a.test");
  EXPECT_TRUE(first.fetch);
  EXPECT_FALSE(rig->fetcher().robots_claim("https://a.test").fetch);  // another worker waits
  (void)rig->fetcher().robots_store("https://a.test", Robots::parse("User-agent: *\nDisallow: /private", "TovrinCrawler"));
  EXPECT_NE(rig->fetcher().robots_claim("https://a.test").cached, nullptr);
  EXPECT_FALSE(rig->fetcher().robots_allows("https://a.test/private?x=1"));
  EXPECT_TRUE(rig->fetcher().robots_allows("https://a.test/public"));
  EXPECT_TRUE(rig->fetcher().robots_allows("https://a.test:8443/private"));  // another origin
  EXPECT_TRUE(rig->fetcher().robots_allows("ftp://a.test/private"));
  EXPECT_EQ(stats_of(*rig)["robotsFetched"], 1);
  // A fetch that gave up clears its mark.
  EXPECT_TRUE(rig->fetcher().robots_claim("https://b.test").fetch);
  rig->fetcher().robots_abandon("https://b.test");
  EXPECT_TRUE(rig->fetcher().robots_claim("https://b.test").fetch);

  EngineRig ignoring(R"({"startUrls":["https://a.test/"]})");
  (void)ignoring->fetcher().robots_store("https://a.test", Robots::parse("User-agent: *\nDisallow: /", "TovrinCrawler"));
  EXPECT_TRUE(ignoring->fetcher().robots_allows("https://a.test/private"));
}

TEST(CrawlEngine, SnapshotKeysAndOk) {
  EngineRig rig(R"({"startUrls":["https://a.test/"]})");
  const json running = rig->snapshot("running");
  std::vector<std::string> keys;
  for (const auto& [key, value] : running.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"elapsedMs", "files", "finishReason", "frontier", "inFlight", "login",
                                            "ok", "recentErrors", "seen", "state", "stats"}));
  EXPECT_EQ(running["files"], json({{"pages", rig.file("pages.jsonl")},
                                    {"skipped", rig.file("skipped.jsonl")},
                                    {"stats", rig.file("stats.json")}}));
  EXPECT_EQ(running["ok"], nullptr);
  EXPECT_EQ(running["login"], nullptr);
  std::vector<std::string> stat_keys;
  for (const auto& [key, value] : running["stats"].items()) stat_keys.push_back(key);
  EXPECT_EQ(stat_keys, (std::vector<std::string>{"blockedRequests", "bytes", "depthMax", "duplicates", "errors",
                                                 "items", "requests", "responses", "retries", "robotsDisallowed",
                                                 "robotsFetched", "sitemapsFetched", "skipped", "status"}));
  rig.clock->advance(1500ms);
  EXPECT_EQ(rig->snapshot("running")["elapsedMs"], 1500);
  EXPECT_EQ(rig->snapshot("finished", "finished")["ok"], true);
  EXPECT_EQ(rig->snapshot("finished", "max_duration")["ok"], false);
  rig->pipeline().record_error(Entry{"https://a.test/x", 0, std::nullopt, rules::RouteKind::List, "t", 0}, "boom");
  EXPECT_EQ(rig->snapshot("finished", "finished")["ok"], false);

  rig->publish("running");
  const json published = rig.job->snapshot();
  EXPECT_EQ(published["state"], "running");
  EXPECT_EQ(published["id"], "crawl-1");
  EXPECT_EQ(published["frontier"], 0);
}

TEST(CrawlEngine, RecordErrorKeepsTheLastTwentyRedacted) {
  EngineRig rig(R"({"startUrls":["https://a.test/"],"redact":{"secrets":["hunter22"]}})");
  for (int i = 0; i < 25; ++i) {
    rig->pipeline().record_error(Entry{"https://a.test/p" + std::to_string(i) + "?token=t", 0, std::nullopt,
                            rules::RouteKind::List, "t", 1},
                      "failed with hunter22");
  }
  const json snapshot = rig->snapshot("running");
  EXPECT_EQ(snapshot["stats"]["errors"], 25);
  ASSERT_EQ(snapshot["recentErrors"].size(), kRecentErrors);
  EXPECT_EQ(snapshot["recentErrors"][0], "https://a.test/p5?token=%5BREDACTED%5D: failed with [REDACTED]");
  const auto records = skip_records(rig);
  ASSERT_EQ(records.size(), 25u);
  EXPECT_EQ(records[0], json({{"attempts", 2}, {"error", "failed with [REDACTED]"}, {"kind", "page"},
                              {"reason", "error"}, {"url", "https://a.test/p0?token=%5BREDACTED%5D"}}));
  EXPECT_EQ(snapshot["stats"]["skipped"], json({{"error", 25}}));
}

TEST(CrawlEngine, SkipKeysHoldAcrossAResume) {
  const std::string config = R"({"startUrls":["https://a.test/"]})";
  const std::string resumed = R"({"startUrls":["https://a.test/"],"resume":true})";
  EngineRig rig(config);
  rig->pipeline().offer("https://elsewhere.test/", 1, "https://a.test/");
  rig->pipeline().record_error(Entry{"https://a.test/x?session=1", 0, std::nullopt, rules::RouteKind::List, "t", 0}, "e");
  // Another value of a sensitive parameter reads the same once redacted.
  rig->pipeline().record_error(Entry{"https://a.test/x?session=2", 0, std::nullopt, rules::RouteKind::List, "t", 0}, "e");
  rig->pipeline().write_skipped(json({{"kind", "page"}, {"reason", "robots_txt"}, {"url", "https://a.test/x?session=[REDACTED]"}}));
  rig->scheduler().save_state(true);
  rig.restart(resumed);
  ASSERT_EQ(rig->restore_state(), true);
  rig->pipeline().write_skipped(json({{"kind", "link"}, {"reason", "offsite"}, {"url", "https://elsewhere.test/"}}));
  rig->pipeline().record_error(Entry{"https://a.test/x?session=3", 0, std::nullopt, rules::RouteKind::List, "t", 0}, "e");
  EXPECT_EQ(lines_of(rig.file("skipped.jsonl")).size(), 3u);
  EXPECT_EQ(stats_of(*rig)["skipped"], json({{"error", 1}, {"offsite", 1}, {"robots_txt", 1}}));
  // An error counts with its skip line, as a resume counts it.
  EXPECT_EQ(stats_of(*rig)["errors"], 1);
}

TEST(CrawlEngine, SaveStateAtMostOncePerFiveSecondsUnlessForced) {
  EngineRig rig(R"({"startUrls":["https://a.test/"]})");
  const auto saved_sequence = [&] { return read_saved_state(slurp(rig.file("state.json")))->sequence; };
  rig->pipeline().offer("https://a.test/1", 0, std::nullopt);
  rig->scheduler().save_state(false);
  EXPECT_EQ(saved_sequence(), 1u);
  rig->pipeline().offer("https://a.test/2", 0, std::nullopt);
  rig.clock->advance(3s);
  rig->scheduler().save_state(false);
  EXPECT_EQ(saved_sequence(), 1u);
  rig->scheduler().save_state(true);
  EXPECT_EQ(saved_sequence(), 2u);
  rig->pipeline().offer("https://a.test/3", 0, std::nullopt);
  rig.clock->advance(4999ms);
  rig->scheduler().save_state(false);
  EXPECT_EQ(saved_sequence(), 2u);
  rig.clock->advance(1ms);
  rig->scheduler().save_state(false);
  EXPECT_EQ(saved_sequence(), 3u);
  const auto state = read_saved_state(slurp(rig.file("state.json")));
  EXPECT_EQ(state->digest, rig->context().digest);
  EXPECT_EQ(state->budget.accepted, 3u);
}

// A directory with a saved state and hand-made journals, resumed.
class Resumed {
 public:
  explicit Resumed(const SavedState& state, std::string_view queue, std::string_view done, std::string_view seen)
      : rig(kConfig) {
    SavedState saved = state;
    saved.digest = rig->context().digest;
    rig.tree.file("out/state.json", write_saved_state(saved));
    rig.tree.file("out/queue.jsonl", queue);
    rig.tree.file("out/done.jsonl", done);
    rig.tree.file("out/seen.bin", seen);
    rig.restart(kResume);
  }

  static constexpr std::string_view kConfig = R"({"startUrls":["https://a.test/"],"perDomainConcurrency":64})";
  static constexpr std::string_view kResume =
      R"({"startUrls":["https://a.test/"],"perDomainConcurrency":64,"resume":true})";
  EngineRig rig;
};

std::string queue_line(std::uint64_t number, std::string_view url, std::uint32_t attempts = 0) {
  std::string line;
  append_queue_line(line, number, Entry{std::string(url), 0, std::nullopt, rules::RouteKind::List, "t", attempts});
  return line;
}

TEST(CrawlEngine, RestoreReadsTheJournalsLineByLine) {
  SavedState state;
  state.sequence = 2;
  state.stats.responses = 7;
  const std::string queue = queue_line(1, "https://a.test/1") + queue_line(2, "https://a.test/2") +
                            queue_line(3, "https://a.test/3") + queue_line(4, "https://a.test/4") +
                            queue_line(17, "https://a.test/17") + queue_line(18, "https://a.test/18") +
                            queue_line(19, "https://a.test/19") + "garbage\n" + queue_line(5, "https://a.test/5");
  const std::string done = "+17\n 18 \n19a\n-5\n1\n3\n";
  Resumed resumed(state, queue, done, std::string(33, '\x01'));
  // Records of an earlier crawler, which marked none: they count as its
  // state counted them, marked once for later resumes.
  resumed.rig.tree.file("out/pages.jsonl", "{}\n{}\n");
  resumed.rig.restart(Resumed::kResume);
  Engine& engine = *resumed.rig;
  ASSERT_EQ(engine.restore_state(), true);
  EXPECT_EQ(lines_of(resumed.rig.file("done.jsonl")).back(),
            R"({"page":0,"length":6,"records":7,"bytes":0,"depthMax":0,"status":{}})");
  std::vector<std::uint64_t> pending;
  for (NextEntry next = engine.scheduler().next(); std::holds_alternative<Taken>(next); next = engine.scheduler().next()) {
    pending.push_back(std::get<Taken>(next).sequence);
  }
  // 19a and -17 count nothing; +17 and " 18 " do.
  EXPECT_EQ(pending, (std::vector<std::uint64_t>{2, 4, 5, 19}));
  const json snapshot = engine.snapshot("running");
  EXPECT_EQ(snapshot["stats"]["responses"], 7);
  // Two records of seen.bin (one distinct) and the eight queued URLs.
  EXPECT_EQ(snapshot["seen"], 1 + 8);
  // The next number lies above every number of the journals.
  engine.pipeline().offer("https://a.test/new", 0, std::nullopt);
  EXPECT_EQ(parse_queue_line(lines_of(resumed.rig.file("queue.jsonl")).back())->sequence, 20u);
}

TEST(CrawlEngine, RestoreAfterAKillLosesNoLinkAndReusesNoNumber) {
  SavedState state;
  state.sequence = 2;
  // 3 was queued and done after the last save; 4's seen record never made it;
  // 5 is the retry of 2, whose release never made it.
  const std::string queue = queue_line(1, "https://a.test/1") + queue_line(2, "https://a.test/2") +
                            queue_line(3, "https://a.test/3") + queue_line(4, "https://a.test/4") +
                            queue_line(5, "https://a.test/2", 1);
  Resumed resumed(state, queue, "1\n3\n", "");
  Engine& engine = *resumed.rig;
  ASSERT_EQ(engine.restore_state(), true);
  engine.pipeline().offer("https://a.test/4", 1, "https://a.test/");
  EXPECT_EQ(engine.snapshot("running")["stats"]["duplicates"], 1);
  EXPECT_EQ(as_taken(engine.scheduler().next()).sequence, 4u);
  const Taken retry = as_taken(engine.scheduler().next());
  EXPECT_EQ(retry.sequence, 5u);
  EXPECT_EQ(retry.entry.attempts, 1u);
  engine.pipeline().offer("https://a.test/6", 0, std::nullopt);
  EXPECT_EQ(queue_lines(resumed.rig).back().sequence, 6u);
  EXPECT_EQ(engine.snapshot("running")["frontier"], 1);
}

TEST(CrawlEngine, TornLastLinesAreCutWhenTheJournalsOpen) {
  SavedState state;
  const std::string queue = queue_line(1, "https://a.test/1") + R"({"seq":2,"url":"https://a.test/2","de)";
  Resumed resumed(state, queue, "1\n2", std::string(33, '\x02'));
  EXPECT_EQ(slurp(resumed.rig.file("queue.jsonl")), queue_line(1, "https://a.test/1"));
  EXPECT_EQ(slurp(resumed.rig.file("done.jsonl")), "1\n");
  EXPECT_EQ(slurp(resumed.rig.file("seen.bin")).size(), 32u);
  Engine& engine = *resumed.rig;
  ASSERT_EQ(engine.restore_state(), true);
  engine.pipeline().offer("https://a.test/3", 0, std::nullopt);
  engine.pipeline().offer("https://a.test/4", 0, std::nullopt);
  // The appended lines stand on their own and come back on the next resume.
  const auto lines = queue_lines(resumed.rig);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].sequence, 2u);
  EXPECT_EQ(slurp(resumed.rig.file("seen.bin")).size(), 64u);
}

TEST(CrawlEngine, RestoreRefusesOtherVersionsSettingsAndBrokenStates) {
  {
    SavedState state;
    state.version = 1;
    Resumed resumed(state, "", "", "");
    EXPECT_EQ(resumed.rig->restore_state().error(),
              "this crawl was saved by an older Tovrin; start it again without resume");
  }
  {
    Resumed resumed(SavedState{}, "", "", "");
    resumed.rig.tree.file("out/state.json", R"({"version":2,"digest":"x","budget":{"accepted":0,"templates":{},"kinds":{}}})");
    EXPECT_EQ(resumed.rig->restore_state().error(), "unreadable crawl state: missing field `stats`");
    SavedState other;
    other.digest = "0123";
    resumed.rig.tree.file("out/state.json", write_saved_state(other));
    EXPECT_EQ(resumed.rig->restore_state().error(), "the saved crawl used different settings");
    std::filesystem::remove(resumed.rig.file("state.json"));
    EXPECT_EQ(resumed.rig->restore_state().error(), "cannot read crawl state: No such file or directory");
  }
  {
    // Without "sequence" the saved number is 0.
    Resumed resumed(SavedState{}, queue_line(1, "https://a.test/1"), "", "");
    std::string text = slurp(resumed.rig.file("state.json"));
    text.erase(text.find(",\"sequence\""));
    resumed.rig.tree.file("out/state.json", text + "}");
    ASSERT_EQ(resumed.rig->restore_state(), true);
    resumed.rig->pipeline().offer("https://a.test/2", 0, std::nullopt);
    EXPECT_EQ(queue_lines(resumed.rig).back().sequence, 2u);
  }
  EngineRig fresh(R"({"startUrls":["https://a.test/"]})");
  EXPECT_EQ(fresh->restore_state(), false);
}

// Every regular file of a directory, by name.
std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) out[entry.path().filename().string()] = slurp(entry.path().string());
  }
  return out;
}

// A journal that is not there has nothing in it. One that cannot be read
// is no empty one: read as empty, a done journal had its pages recorded
// again, a queue journal lost its pages. It stops the resume, naming the
// journal, before anything is written.
TEST(CrawlEngine, AJournalThatCannotBeReadStopsTheResumeBeforeAnyWrite) {
  enum class Fault { Missing, Unreadable, Directory };
  for (const std::string_view name : {"queue.jsonl", "done.jsonl", "seen.bin", "skipped.jsonl"}) {
    for (const Fault fault : {Fault::Missing, Fault::Unreadable, Fault::Directory}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(static_cast<int>(fault)));
      SavedState state;
      state.sequence = 2;
      Resumed resumed(state, queue_line(1, "https://a.test/1") + queue_line(2, "https://a.test/2"), "1\n",
                      std::string(16, '\x01'));
      resumed.rig.tree.file("out/skipped.jsonl", R"({"kind":"link","reason":"offsite","url":"https://b.test/"})" "\n");
      const std::string path = resumed.rig.file(name);
      std::expected<bool, std::string> restored;
      switch (fault) {
        case Fault::Missing:
          fs::remove(path);
          EXPECT_EQ(resumed.rig->restore_state(), true);
          continue;
        case Fault::Unreadable: {
          // Writable, so the engine could open it for appending.
          fs::permissions(path, fs::perms::owner_write);
          const auto before = files_of(resumed.rig.dir);
          {
            const tovrin_mcp::test::NoFileAccessOverride as_a_user;
            restored = resumed.rig->restore_state();
          }
          EXPECT_EQ(restored, std::unexpected("cannot read " + path + ": Permission denied"));
          fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
          EXPECT_EQ(files_of(resumed.rig.dir), before);
          break;
        }
        case Fault::Directory: {
          fs::rename(path, path + ".away");
          fs::create_directory(path);
          const auto before = files_of(resumed.rig.dir);
          restored = resumed.rig->restore_state();
          EXPECT_EQ(restored, std::unexpected("cannot read " + path + ": it is a directory, not a regular file"));
          EXPECT_EQ(files_of(resumed.rig.dir), before);
          break;
        }
      }
    }
  }
}

// The last writes of a run: a state or statistics file that cannot be
// written ends the run as an error naming it, never as "finished"; the
// crawl's own failure, when it failed, stays the one reported. A run whose
// saved crawl could not be taken over writes neither.
TEST(CrawlEngine, AFinalWriteThatFailsEndsTheRunAsAnError) {
  const std::string pid = std::to_string(::getpid());
  {
    EngineRig rig(R"({"startUrls":["https://a.test/"]})");
    fs::create_directory(rig.file("state.tmp-" + pid));
    EXPECT_EQ(rig->end_run(std::string("finished")), "error");
    const std::string failure =
        "cannot write " + rig.file("state.json") + ": " + rig.file("state.tmp-" + pid) + " is a directory, not a regular file";
    EXPECT_EQ(rig->snapshot("running")["recentErrors"], json::array({failure}));
    EXPECT_EQ(rig->end_run(std::unexpected(std::string("crawl worker failed: boom"))), "error");
    EXPECT_EQ(rig->snapshot("running")["recentErrors"], json::array({failure, "crawl worker failed: boom"}));
  }
  {
    EngineRig rig(R"({"startUrls":["https://a.test/"]})");
    fs::create_directory(rig.file("stats.tmp-" + pid));
    EXPECT_EQ(rig->end_run(std::string("stopped")), "stopped");
    const json last = rig->write_stats("stopped");
    EXPECT_EQ(last["state"], "finished");
    EXPECT_EQ(last["finishReason"], "error");
    EXPECT_EQ(last["ok"], false);
    EXPECT_EQ(last["recentErrors"], json::array({"cannot write " + rig.file("stats.json") + ": " +
                                                 rig.file("stats.tmp-" + pid) + " is a directory, not a regular file"}));
    EXPECT_FALSE(fs::exists(rig.file("stats.json")));
  }
  {
    SavedState old;
    old.version = 1;
    Resumed resumed(old, "", "", "");
    const auto before = files_of(resumed.rig.dir);
    EXPECT_FALSE(tovrin_mcp::test::run_sync(resumed.rig->crawl()));
    EXPECT_EQ(resumed.rig->end_run(std::unexpected(std::string("the saved crawl was refused"))), "error");
    EXPECT_EQ(resumed.rig->write_stats("error")["finishReason"], "error");
    EXPECT_EQ(files_of(resumed.rig.dir), before);
  }
}

// A page that failed before a kill and fails again after the resume: its
// skip line is there already, and so is its error in the counts a resume
// rebuilds; it counts, and shows among the recent errors, once.
TEST(CrawlEngine, AnErrorCountsOncePerSkipLineAcrossAResume) {
  const std::string config = R"({"startUrls":["https://a.test/"]})";
  EngineRig rig(config);
  const Entry page{"https://a.test/p", 0, std::nullopt, rules::RouteKind::List, "t", 0};
  rig->pipeline().record_error(page, "navigation failed: net::ERR_FAILED");
  rig->scheduler().save_state(true);
  rig.restart(R"({"startUrls":["https://a.test/"],"resume":true})");
  ASSERT_EQ(rig->restore_state(), true);
  rig->pipeline().record_error(page, "navigation failed: net::ERR_FAILED");
  const json snapshot = rig->snapshot("running");
  EXPECT_EQ(snapshot["stats"]["errors"], 1);
  EXPECT_EQ(snapshot["stats"]["skipped"], json({{"error", 1}}));
  EXPECT_EQ(snapshot["recentErrors"], json::array());
  EXPECT_EQ(lines_of(rig.file("skipped.jsonl")).size(), 1u);
}

// Halts from many threads at once: one of them halts the crawl, and its
// text is the one that stays.
TEST(CrawlEngine, OfHaltsAtOnceTheFirstTextStays) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 500; ++round) {
    Halt halt;
    std::latch start(kThreads);
    std::vector<int> won(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        won[static_cast<std::size_t>(i)] = halt.set("halt " + std::to_string(i)) ? 1 : 0;
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(std::count(won.begin(), won.end(), 1), 1) << "round " << round;
    const auto first = static_cast<std::size_t>(std::find(won.begin(), won.end(), 1) - won.begin());
    ASSERT_TRUE(halt.is_set());
    ASSERT_EQ(halt.reason(), "halt " + std::to_string(first)) << "round " << round;
  }
}

TEST(CrawlEngine, CreationFailures) {
  const tovrin_mcp::test::TempTree tree("crawl");
  const auto create = [&](std::string_view config, std::string dir) {
    auto job = std::make_shared<Job>(1, "x", std::move(dir));
    return Engine::create(std::make_shared<tovrin_mcp::test::ScriptedRoad>(), job, test::config_from(config));
  };
  EXPECT_EQ(create(R"({"startUrls":["https://a.test/"],"discovery":{"ignoreParams":"("}})", tree.path("a")).error(),
            "invalid ignoreParams regex `(`: missing ): (");
  EXPECT_EQ(create(R"({"startUrls":["https://a.test/"],"redact":{"sensitiveParams":"["}})", tree.path("a")).error(),
            "invalid sensitiveParams regex `[`: missing ]: [");
  ::unsetenv("TOVRIN_CRAWL_TEST_UNSET");
  EXPECT_EQ(create(R"({"startUrls":["https://a.test/"],"login":{"url":"https://a.test/login",
                     "fields":{"#user":"me","#pw":{"env":"TOVRIN_CRAWL_TEST_UNSET"}}}})",
                   tree.path("a"))
                .error(),
            "login field environment variable TOVRIN_CRAWL_TEST_UNSET is not set in the helper");
  tree.file("plain", "");
  EXPECT_EQ(create(R"({"startUrls":["https://a.test/"]})", tree.path("plain/out")).error(),
            "cannot create " + tree.path("plain/out") + ": Not a directory");
  tree.dir("d");
  tree.dir("d/pages.jsonl");
  EXPECT_EQ(create(R"({"startUrls":["https://a.test/"]})", tree.path("d")).error(),
            "cannot open " + tree.path("d/pages.jsonl") + ": it is a directory, not a regular file");
}

TEST(CrawlEngine, EnvironmentValuesBecomeSecretsOnly) {
  ::setenv("TOVRIN_CRAWL_TEST_SECRET", "s3cret-value", 1);
  ::setenv("TOVRIN_CRAWL_TEST_LOGIN", "pw-value-1", 1);
  ::unsetenv("TOVRIN_CRAWL_TEST_MISSING");
  EngineRig rig(R"({"startUrls":["https://a.test/"],
                   "redact":{"secrets":["literal-secret"],
                             "secretEnv":["TOVRIN_CRAWL_TEST_MISSING","TOVRIN_CRAWL_TEST_SECRET"]},
                   "login":{"url":"https://a.test/login","fields":{"#pw":{"env":"TOVRIN_CRAWL_TEST_LOGIN"},
                                                                  "#user":"plain-user"}}})");
  EXPECT_EQ(rig->context().redactor.text("literal-secret s3cret-value pw-value-1 plain-user"),
            "[REDACTED] [REDACTED] [REDACTED] plain-user");
}

TEST(CrawlEngine, DebugLinesAreTimedAndRedacted) {
  EXPECT_EQ(engine::debug_line(2.5, "x"), "    2.500 x\n");
  EXPECT_EQ(engine::debug_line(0, "m"), "    0.000 m\n");
  EXPECT_EQ(engine::debug_line(123456.0004, "m"), "123456.000 m\n");
  EXPECT_EQ(engine::tab_prefix("ABCDEFGH12"), "ABCDEF");
  EXPECT_EQ(engine::tab_prefix("ABCDEF"), "ABCDEF");
  EXPECT_EQ(engine::tab_prefix("ABCDE"), "");
  EXPECT_EQ(engine::tab_prefix("ABCDE\xc3\xa9"), "");  // byte 6 inside a character
  EXPECT_EQ(engine::tab_prefix("ABCD\xc3\xa9x"), "ABCD\xc3\xa9");
  EXPECT_EQ(engine::debug_option(std::nullopt), "None");
  EXPECT_EQ(engine::debug_option(std::string("a \"b\" \\ \n")), R"(Some("a \"b\" \\ \n"))");

  EngineRig quiet(R"({"startUrls":["https://a.test/"]})");
  EXPECT_FALSE(quiet->pipeline().tracing());
  quiet->pipeline().trace({"navigate tab=", "x"});
  EXPECT_FALSE(fs::exists(quiet.file("debug.log")));

  EngineRig rig(R"({"startUrls":["https://a.test/"],"debug":true,"redact":{"secrets":["hunter22"]}})");
  rig.clock->advance(2500ms);
  rig->pipeline().trace({"navigate tab=", engine::tab_prefix("ABCDE"), " ", rig->context().redactor.url("https://a.test/?token=t")});
  rig->pipeline().trace({"login: filled ", R"({"value":"hunter22"})"});
  EXPECT_EQ(lines_of(rig.file("debug.log")),
            (std::vector<std::string>{"    2.500 navigate tab= https://a.test/?token=%5BREDACTED%5D",
                                      R"(    2.500 login: filled {"value":"[REDACTED]"})"}));
  // A resumed crawl appends, its times starting again.
  rig.restart(R"({"startUrls":["https://a.test/"],"debug":true})");
  rig->pipeline().trace({"scope build generation=", "1"});
  EXPECT_EQ(lines_of(rig.file("debug.log")).back(), "    0.000 scope build generation=1");
  EXPECT_EQ(lines_of(rig.file("debug.log")).size(), 3u);
}

TEST(CrawlEngine, StatsFileIsTheFinalSnapshotIndented) {
  EngineRig rig(R"({"startUrls":["https://a.test/"]})");
  const json final_snapshot = rig->write_stats("finished");
  const std::string text = slurp(rig.file("stats.json"));
  EXPECT_EQ(json::parse(text), final_snapshot);
  EXPECT_EQ(final_snapshot["state"], "finished");
  EXPECT_EQ(final_snapshot["ok"], true);
  EXPECT_TRUE(text.starts_with("{\n  \"elapsedMs\": 0,\n  \"files\": {\n    \"pages\": "));
  EXPECT_NE(text.back(), '\n');
}

TEST(CrawlEngine, ChangesWakeWaitersThatLookedBefore) {
  EngineRig rig(kTwoHosts);
  const auto before = rig->scheduler().changes().signal();
  EXPECT_FALSE(before->is_set());
  rig->pipeline().offer("https://a.test/1", 0, std::nullopt);
  EXPECT_TRUE(before->is_set());
  const auto second = rig->scheduler().changes().signal();
  EXPECT_FALSE(second->is_set());
  const Taken entry = as_taken(rig->scheduler().next());
  rig->scheduler().release(entry.sequence, entry.entry.url, std::nullopt);
  EXPECT_TRUE(second->is_set());
  // A refusal is no change.
  const auto third = rig->scheduler().changes().signal();
  rig->pipeline().offer("https://elsewhere.test/", 1, std::nullopt);
  EXPECT_FALSE(third->is_set());
  tovrin_mcp::test::run_sync([](std::shared_ptr<const async::Signal> signal) -> asio::awaitable<void> {
    co_await signal->wait();
  }(second));
}

TEST(CrawlEngine, TabsScopeAndFlagsStartEmpty) {
  EngineRig rig(R"({"startUrls":["https://a.test/"],"concurrency":3})");
  ASSERT_EQ(rig->fetcher().tabs().size(), 3u);
  for (const auto& tab : rig->fetcher().tabs()) {
    EXPECT_EQ(tab->target(), "");
    EXPECT_EQ(tab->session(), std::nullopt);
    EXPECT_EQ(tab->page(), "");
  }
  EXPECT_NE(rig->fetcher().scope(), domain::Bytes16{});
  EXPECT_EQ(rig->fetcher().scope()[6] >> 4, 4);  // a version-4 UUID
  const domain::Bytes16 old = rig->fetcher().scope();
  const domain::Bytes16 drawn = rig->fetcher().new_scope();
  EXPECT_EQ(drawn, rig->fetcher().scope());
  EXPECT_NE(rig->fetcher().scope(), old);
  EXPECT_EQ(rig->fetcher().body_limit.load(), background::kDefaultResponseBodyLimit);
  EXPECT_FALSE(rig->fetcher().scope_ready.load());
  EXPECT_EQ(rig->fetcher().scope_generation.load(), 0u);
  EXPECT_FALSE(rig->fetcher().is_large_body("https://a.test/big"));
  rig->fetcher().add_large_body("https://a.test/big");
  EXPECT_TRUE(rig->fetcher().is_large_body("https://a.test/big"));
  EXPECT_EQ(engine::url_host("https://a.test:8080/x"), "a.test");
  EXPECT_EQ(engine::url_host("https://[::1]:8080/x"), "[::1]");
  EXPECT_EQ(engine::url_host("https://A.test/x"), "a.test");
  EXPECT_EQ(engine::url_host("mailto:x@a.test"), "");
  EXPECT_TRUE(rig->pipeline().record_page(1, Entry{"https://a.test/", 0, std::nullopt, rules::RouteKind::List, "t", 0},
                                          engine::PageItem{json::object(), {}}));
  EXPECT_EQ(slurp(rig.file("pages.jsonl")), "{}\n");
}

}  // namespace
}  // namespace tovrin_mcp::crawl
