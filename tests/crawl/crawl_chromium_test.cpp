// The crawl's browser side in real crawl tabs: the stand-in browser backed
// by a headless Chromium, reached through the service's raw CDP road, and
// the test site.

#include <algorithm>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "crawl/engine.hpp"
#include "crawl_fixture.hpp"
#include "support/temp_tree.hpp"
#include "support/wait.hpp"
#include "tool/background_road.hpp"
#include "visual/chromium_world.hpp"

namespace tovrin_mcp::crawl {
namespace engine {
void PrintTo(const FetchError& error, std::ostream* out) {
  *out << "class " << static_cast<int>(error.kind) << " \"" << error.text << "\"";
}
}  // namespace engine
namespace {

using nlohmann::json;
using tovrin_mcp::test::TestSite;

// JSON values in a value, as the answer reader counts them (keys do not).
std::size_t values_in(const json& value) {
  std::size_t count = 1;
  if (value.is_structured()) {
    for (const json& element : value) count += values_in(element);
  }
  return count;
}

// Passes every command on and keeps the largest drain answer and event.
class MeasuringBrowser final : public background::CdpRoad {
 public:
  explicit MeasuringBrowser(std::shared_ptr<background::CdpRoad> inner) : inner_(std::move(inner)) {}

  asio::awaitable<CdpOutcome> raw(domain::Bytes16 scope, browser::CdpTarget target, std::string method,
                                  json params) override {
    if (method == "Page.navigate") {
      const std::lock_guard lock(mutex_);
      ++navigations_[params.value("url", std::string())];
    }
    const bool drain = method == "TovrinMcp.drainEvents";
    const bool body = method == "Fetch.getResponseBody" || method == "Network.getResponseBody" || method == "IO.read";
    CdpOutcome outcome = co_await inner_->raw(scope, std::move(target), std::move(method), std::move(params));
    if (body && outcome) {
      const std::lock_guard lock(mutex_);
      for (const char* key : {"body", "data"}) {
        if (const auto text = outcome->find(key); text != outcome->end() && text->is_string()) {
          largest_body_ = std::max(largest_body_, text->get_ref<const std::string&>().size());
        }
      }
    }
    if (drain && outcome) {
      const std::lock_guard lock(mutex_);
      largest_answer_ = std::max(largest_answer_, values_in(*outcome));
      if (const auto events = outcome->find("events"); events != outcome->end() && events->is_array()) {
        for (const json& event : *events) largest_event_ = std::max(largest_event_, values_in(event));
      }
    }
    co_return outcome;
  }
  asio::awaitable<void> close_scope(domain::Bytes16 scope) override { return inner_->close_scope(scope); }
  std::optional<std::size_t> open_request_limit() const override { return inner_->open_request_limit(); }
  asio::awaitable<std::expected<domain::TabRef, std::string>> resolve_page(std::uint32_t page) override {
    return inner_->resolve_page(page);
  }
  asio::awaitable<std::expected<std::string, std::string>> capture(domain::Bytes16 scope, domain::Bytes16 session,
                                                                   json metrics, bool full_page) override {
    return inner_->capture(scope, session, std::move(metrics), full_page);
  }

  std::pair<std::size_t, std::size_t> largest() const {
    const std::lock_guard lock(mutex_);
    return {largest_answer_, largest_event_};
  }
  // The most bytes of a body one answer brought.
  std::size_t largest_body() const {
    const std::lock_guard lock(mutex_);
    return largest_body_;
  }
  // How many times a URL was navigated to.
  std::size_t navigations(const std::string& url) const {
    const std::lock_guard lock(mutex_);
    const auto found = navigations_.find(url);
    return found == navigations_.end() ? 0 : found->second;
  }

 private:
  std::shared_ptr<background::CdpRoad> inner_;
  mutable std::mutex mutex_;
  std::size_t largest_answer_ = 0;
  std::size_t largest_event_ = 0;
  std::size_t largest_body_ = 0;
  std::map<std::string, std::size_t> navigations_;
};

// A loaded machine may take long over a page; every wait here ends with
// the event it waits for, so these bounds cost nothing when it is fast.
constexpr std::chrono::milliseconds kPatientLoad = std::chrono::minutes(3);
constexpr std::chrono::milliseconds kPatientTask = std::chrono::minutes(5);

class CrawlChromiumTest : public visual::test::VisualChromiumTest {
 protected:
  template <typename T>
  static T run(asio::awaitable<T> task) {
    return tovrin_mcp::test::await_on(world().io, std::move(task), kPatientTask);
  }

  void SetUp() override {
    VisualChromiumTest::SetUp();
    if (HasFatalFailure()) return;
    // Commands in sessions of no page answer for a tab of the browser's own.
    static const bool opened = open_page("/crawl/anchor.html", "<p>anchor</p>") != 0;
    ASSERT_TRUE(opened);
  }

  void TearDown() override {
    if (engine_) {
      engine_->fetcher().pump_stop = true;
      if (pump_.valid()) pump_.wait();
      run(shutdown_scope(engine_->fetcher()));
    }
    VisualChromiumTest::TearDown();
  }

  // An engine on the site (its host allowed) with its pump running; extra
  // configuration members are merged in.
  Engine& start(json extra = json::object()) {
    json config{{"startUrls", json::array({site().url("/")})}, {"allowedDomains", json::array({"127.0.0.1"})},
                {"randomizeDelay", false}, {"obeyRobots", false}};
    config.update(extra);
    job_ = std::make_shared<Job>(1, "chromium", tree_.path("out"));
    measured_ = std::make_shared<MeasuringBrowser>(tool::background_road(service()));
    auto created = Engine::create(measured_, job_, test::config_from(config.dump()));
    EXPECT_TRUE(created) << (created ? "" : created.error());
    engine_ = std::move(*created);
    pump_ = tovrin_mcp::test::start_on(world().io, pump(engine_->fetcher()));
    return *engine_;
  }

  // A load with no page timeout of its own to speak of.
  engine::FetchResult fetch(const std::string& path, std::size_t tab = 0, bool file_fetch = false) {
    return run(fetch_within(engine_->fetcher(), kPatientLoad, engine_->fetcher().tabs().at(tab), site().url(path), file_fetch));
  }

  // An engine that crawls `paths` of the site in their order (one route
  // class for all, one tab), each page failing for good at its first
  // failure and offering no links; with `debug`, its debug log kept.
  Engine& start_in_order(const std::vector<std::string>& paths, int page_timeout_ms, bool debug = false) {
    json urls = json::array();
    for (const std::string& path : paths) urls.push_back(site().url(path));
    return start({{"startUrls", std::move(urls)},
                  {"debug", debug},
                  {"pageTimeoutMs", page_timeout_ms},
                  {"retry", {{"times", 0}}},
                  {"discovery", {{"followLinks", false}}},
                  {"output", {{"html", "none"}, {"text", false}}}});
  }

  // The records the crawl wrote, by URL.
  std::map<std::string, json> records() const {
    std::map<std::string, json> pages;
    for (const std::string& line : test::lines_of(tree_.path("out") + "/pages.jsonl")) {
      const json page = json::parse(line);
      pages[page["url"]] = page;
    }
    return pages;
  }

  std::vector<json> skipped() const {
    std::vector<json> out;
    for (const std::string& line : test::lines_of(tree_.path("out") + "/skipped.jsonl")) {
      out.push_back(json::parse(line));
    }
    return out;
  }

  static void serve(const std::string& path, std::string html, bool chunked = false,
                    std::string content_type = "text/html; charset=utf-8") {
    site().route(path, [html = std::move(html), chunked, content_type](const TestSite::Request&) {
      TestSite::Response response;
      response.body = html;
      response.chunked = chunked;
      response.content_type = content_type;
      return response;
    });
  }

  tovrin_mcp::test::TempTree tree_{"crawl-chromium"};
  std::shared_ptr<Job> job_;
  std::shared_ptr<MeasuringBrowser> measured_;
  std::shared_ptr<Engine> engine_;
  std::future<void> pump_;
};

std::string reason_of(const json& record) {
  return record.value("reason", std::string());
}

TEST_F(CrawlChromiumTest, APageComesBackWithItsDocumentAndTheRequestsItWasRefused) {
  // Many subresources with the debug log on: every drain answer stays well
  // inside the answer reader's budget.
  std::string html = "<!doctype html><html><head><link rel=\"icon\" href=\"/favicon.ico\">"
                     "<script src=\"/track/beacon.js\"></script></head><body><img src=\"/crawl/blocked.png\">";
  for (int i = 0; i < 40; ++i) html += "<iframe src=\"/crawl/frame.html?n=" + std::to_string(i) + "\"></iframe>";
  html += "</body></html>";
  serve("/crawl/page.html", html);
  serve("/crawl/frame.html", "<p>frame</p>");
  Engine& engine =
      start({{"debug", true}, {"policy", {{"denyRequests", {"/track/"}}, {"blockResourceTypes", {"Image"}}}}});
  const auto fetched = fetch("/crawl/page.html");
  ASSERT_TRUE(fetched) << fetched.error().text;
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(fetched->url, site().url("/crawl/page.html"));
  EXPECT_EQ(fetched->body, html);
  EXPECT_EQ(fetched->size, html.size());
  EXPECT_EQ(engine::header(fetched->headers, "content-type"), "text/html; charset=utf-8");
  std::vector<std::string> reasons;
  std::uint64_t counted = 0;
  for (const json& record : fetched->blocked) {
    reasons.push_back(reason_of(record));
    counted += reason_of(record) != "favicon";
  }
  EXPECT_NE(std::ranges::find(reasons, "denied_request_pattern"), reasons.end());
  EXPECT_NE(std::ranges::find(reasons, "blocked_resource_type"), reasons.end());
  EXPECT_EQ(engine.scheduler().with_state([](Shared& s) { return s.stats.blocked_requests; }), counted);
  // Only the denied script is journalled.
  const auto journalled = skipped();
  ASSERT_EQ(journalled.size(), 1u);
  EXPECT_EQ(reason_of(journalled[0]), "denied_request_pattern");
  EXPECT_EQ(journalled[0]["source"], site().url("/crawl/page.html"));

  const auto [answer, event] = measured_->largest();
  EXPECT_LE(answer, 65'536u);
  EXPECT_LE(event * engine::kDrainMax, 65'536u) << "the largest event holds " << event << " values";
  RecordProperty("largest_drain_values", std::to_string(answer));
  RecordProperty("largest_event_values", std::to_string(event));
}

TEST_F(CrawlChromiumTest, ARobotsFileThatRedirectsOffsiteIsRefused) {
  site().route("/moved/robots.txt", [](const TestSite::Request&) {
    TestSite::Response response;
    response.status = 301;
    response.headers.emplace_back("Location", "http://localhost:" + std::to_string(site().port()) + "/robots.txt");
    return response;
  });
  Engine& engine = start({{"policy", {{"deny", {"robots"}}}}});
  // Its own robots.txt passes although the policy refuses the page.
  const auto own = fetch("/robots.txt", 0, true);
  ASSERT_TRUE(own) << own.error().text;
  EXPECT_EQ(own->status, 200);
  const auto moved = fetch("/moved/robots.txt", 0, true);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, engine::FailureClass::Permanent);
  EXPECT_NE(moved.error().text.find("ERR_BLOCKED_BY_CLIENT"), std::string::npos) << moved.error().text;
  // The refusal is recorded once the browser took it, which may be after
  // the navigation answered.
  ASSERT_TRUE(tovrin_mcp::test::eventually([&] { return skipped().size() == 1; }, kPatientLoad));
  EXPECT_EQ(engine.scheduler().with_state([](Shared& s) { return s.stats.blocked_requests; }), 1u);
  const auto journalled = skipped();
  EXPECT_EQ(reason_of(journalled[0]), "offsite");
  EXPECT_EQ(journalled[0]["kind"], "request");
  // As a page, robots.txt is the policy's.
  const auto page = fetch("/robots.txt");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind, engine::FailureClass::Permanent);
}

TEST_F(CrawlChromiumTest, BodiesWithoutALengthAreReadAfterTheLoadInTheirCharset) {
  serve("/crawl/latin1-chunked", std::string("<p>caf\xE9 cr\xE8me</p>"), true, "text/html; charset=iso-8859-1");
  serve("/crawl/no-charset", "<p>plain text page</p>", true, "text/html");
  start();
  const auto latin1 = fetch("/crawl/latin1-chunked");
  ASSERT_TRUE(latin1) << latin1.error().text;
  EXPECT_EQ(latin1->body, std::string("<p>caf\xE9 cr\xE8me</p>"));
  EXPECT_FALSE(latin1->body_error);
  const auto plain = fetch("/crawl/no-charset");
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(plain->body, "<p>plain text page</p>");
  const auto chunked = fetch("/chunked");
  ASSERT_TRUE(chunked) << chunked.error().text;
  EXPECT_TRUE(chunked->body && !chunked->body->empty());
}

TEST_F(CrawlChromiumTest, ABodyOverTheLimitIsNotTransferred) {
  Engine& engine = start({{"waitUntil", "domcontentloaded"}});
  ASSERT_TRUE(run(ensure_scope(engine.fetcher())));
  const std::uint64_t limit = engine.fetcher().body_limit;
  EXPECT_EQ(limit, 11'639'193u);  // the stand-in's 16 MiB less 1 MiB, times 0.74
  // Most of it a comment, which the page parses quickly.
  std::string html = "<!doctype html><p>big</p><!--";
  html += std::string(limit + 1 - html.size() - 3, 'x') + "-->";
  serve("/crawl/big", html);
  const auto big = fetch("/crawl/big");
  ASSERT_TRUE(big) << big.error().text;
  EXPECT_FALSE(big->body);
  EXPECT_EQ(big->body_error, "body exceeds the 11.6 MB raw-CDP transfer limit of this browser");
  EXPECT_EQ(big->size, limit + 1);
}

// A gzip-encoded page declares the length of what it sends, not of what it
// decodes to: a 100 KB response of 100 MB once came over whole. Shown here
// with the stand-in's limit of 11.6 MB and a body of 12.6 MB.
TEST_F(CrawlChromiumTest, AnEncodedBodyIsBoundByWhatItDecodesTo) {
  Engine& engine = start({{"waitUntil", "domcontentloaded"}});
  ASSERT_TRUE(run(ensure_scope(engine.fetcher())));
  const std::uint64_t limit = engine.fetcher().body_limit;
  const auto big = fetch("/crawl/gzip?kb=12288");
  ASSERT_TRUE(big) << big.error().text;
  EXPECT_EQ(engine::header(big->headers, "content-encoding"), "gzip");
  EXPECT_FALSE(big->body);
  EXPECT_EQ(big->body_error, "body exceeds the 11.6 MB raw-CDP transfer limit of this browser");
  EXPECT_GT(big->size, limit);
  EXPECT_LT(measured_->largest_body(), std::size_t{1} << 20);
  // A small one comes whole, decoded.
  const auto small = fetch("/crawl/gzip?kb=4");
  ASSERT_TRUE(small) << small.error().text;
  ASSERT_TRUE(small->body);
  EXPECT_EQ(small->body->size(), 4096u);
  EXPECT_TRUE(small->body->starts_with("<!doctype html><title>Encoded</title>"));
}

// A sitemap of 10 MB once took longer to render than the page timeout, and
// was left out without a word: robots.txt files and sitemaps are read as
// bodies, piece by piece, never rendered, up to a bound. Shown with 3 MiB:
// the navigation is held while the body is read, and a loaded machine
// took over 30 s over 10 MB.
TEST_F(CrawlChromiumTest, RobotsFilesAndSitemapsAreReadAsBodiesWithinTheirBound) {
  Engine& engine = start();
  const auto tab = engine.fetcher().tabs()[0];
  const auto large = run(fetch_within(engine.fetcher(), kPatientLoad, tab, site().url("/crawl/gzip?kb=3072&type=xml"), true));
  ASSERT_TRUE(large) << large.error().text;
  ASSERT_TRUE(large->body);
  EXPECT_FALSE(large->body_error);
  EXPECT_GE(large->body->size(), 3u * 1024 * 1024 - 64);
  EXPECT_GT(engine::read_sitemap(*large->body).locs.size(), 45'000u);
  EXPECT_LE(measured_->largest_body(), engine::kFileChunkBytes * 4 / 3 + 4);
  // Past the bound (a small one here): what came first, and why no more.
  const auto cut = run(fetch_within(engine.fetcher(), kPatientLoad, tab, site().url("/crawl/gzip?kb=64&type=xml"), true, 16384));
  ASSERT_TRUE(cut) << cut.error().text;
  ASSERT_TRUE(cut->body);
  EXPECT_EQ(cut->body->size(), 16384u);
  EXPECT_EQ(cut->body_error, "body passes the 16384-byte bound of this file");
  // A missing one is no failure: its status tells.
  const auto missing = fetch("/crawl/no-sitemap.xml", 0, true);
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_EQ(missing->status, 404);
  // The tab goes on with pages.
  serve("/crawl/after-files.html", "<p>after</p>");
  const auto page = fetch("/crawl/after-files.html");
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(page->body, "<p>after</p>");
}

TEST_F(CrawlChromiumTest, DownloadsTimeoutsAndRedirects) {
  serve("/crawl/target.html", "<p>target</p>");
  site().route("/crawl/export", [](const TestSite::Request&) {
    TestSite::Response response;
    response.content_type = "text/csv";
    response.headers.emplace_back("Content-Disposition", "attachment; filename=\"export.csv\"");
    response.body = "a,b\n1,2\n";
    return response;
  });
  Engine& engine = start();
  // The crawl refuses a .csv document as a page; a download under another
  // name is a download.
  const auto csv = fetch("/download/report.csv");
  ASSERT_FALSE(csv);
  EXPECT_EQ(csv.error(),
            (engine::FetchError{engine::FailureClass::Permanent, "navigation failed: net::ERR_BLOCKED_BY_CLIENT"}));
  const auto download = fetch("/crawl/export");
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error(),
            (engine::FetchError{engine::FailureClass::Permanent, "the URL started a download"}));
  const auto slow = run(fetch_within(engine.fetcher(), std::chrono::milliseconds(3000), engine.fetcher().tabs()[0],
                                            site().url("/slow?ms=8000"), false));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), (engine::FetchError{engine::FailureClass::Retryable, "page load timed out"}));
  EXPECT_TRUE(engine.fetcher().scope_ready);
  const auto redirected = fetch("/redirect?to=/crawl/target.html&status=301");
  ASSERT_TRUE(redirected) << redirected.error().text;
  EXPECT_EQ(redirected->url, site().url("/crawl/target.html"));
  EXPECT_EQ(redirected->status, 200);
  EXPECT_EQ(redirected->body, "<p>target</p>");
}

TEST_F(CrawlChromiumTest, AClosedTargetHasTheScopeBuiltAgain) {
  serve("/crawl/again.html", "<p>again</p>");
  Engine& engine = start();
  ASSERT_TRUE(fetch("/crawl/again.html"));
  const std::string target = engine.fetcher().tabs()[0]->target();
  ASSERT_TRUE(run(engine.fetcher().browser_command("Target.closeTarget", json{{"targetId", target}})));
  // The answer may come before the target is gone.
  ASSERT_TRUE(tovrin_mcp::test::eventually(
      [&] { return !run(engine.fetcher().browser_command("Target.getTargetInfo", json{{"targetId", target}})); },
      kPatientLoad));
  // The page is not charged for the lost scope: it loads again in a new one.
  const auto again = fetch("/crawl/again.html");
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->body, "<p>again</p>");
  EXPECT_EQ(engine.fetcher().scope_generation, 2u);
  EXPECT_NE(engine.fetcher().tabs()[0]->target(), target);
}

TEST_F(CrawlChromiumTest, ALoneSurrogateInAPageReadsAsAReplacementCharacterInItsRecord) {
  Engine& engine = start({{"extract", "return document.title;"}});
  const auto fetched = fetch("/crawl/surrogates.html");
  ASSERT_TRUE(fetched) << fetched.error().text;
  const Entry entry{site().url("/crawl/surrogates.html"), 0, std::nullopt, rules::RouteKind::Detail, "/crawl/:page", 0};
  const auto item = run(page_item(engine.fetcher(), engine.fetcher().tabs()[0], entry, *fetched, engine.clock().now()));
  ASSERT_TRUE(item) << item.error();
  const json& record = item->record;
  EXPECT_EQ(record["title"], "Odd \xEF\xBF\xBD title");
  // The extract's result is read the same way.
  EXPECT_EQ(record["data"], record["title"]);
  EXPECT_EQ(record["forms"][0]["fields"][0]["name"], "q\xEF\xBF\xBD");
  // Its links are offered, the GET form's target among them.
  EXPECT_EQ(item->offers, (std::vector<std::string>{site().url("/crawl/b.html"),
                                                    site().url("/crawl/search?q%EF%BF%BD=")}));
}

TEST_F(CrawlChromiumTest, AnExtractThatNeverEndsTimesOutWithinThePageTimeout) {
  serve("/crawl/plain.html", "<p>plain</p>");
  // A promise that never settles in one tab, a loop that never ends in the other.
  Engine& engine = start({{"concurrency", 2},
                          {"pageTimeoutMs", 2000},
                          {"output", {{"text", false}}},
                          {"extract", "if (location.search === '?loop') { for (;;) {} }\nawait new Promise(() => {});"}});
  for (const std::size_t tab : {0u, 1u}) {
    const std::string path = tab == 0 ? "/crawl/plain.html" : "/crawl/plain.html?loop";
    const auto fetched = fetch(path, tab);
    ASSERT_TRUE(fetched) << fetched.error().text;
    const Entry entry{site().url(path), 0, std::nullopt, rules::RouteKind::Detail, "/crawl/:page", 0};
    EXPECT_FALSE(engine.fetcher().tabs()[tab]->stuck);
    const auto item = run(page_item(engine.fetcher(), engine.fetcher().tabs()[tab], entry, *fetched, engine.clock().now()));
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(item->record["data"], json({{"error", "script timed out after 2000 ms (pageTimeoutMs)"}})) << path;
    EXPECT_TRUE(engine.fetcher().tabs()[tab]->stuck) << path;
  }
}

// A page that opens dialogs without end keeps its renderer busy: the next
// page of the same tab would never load, and every page after it would
// fail, until the tab is replaced. The pages get the longest page timeout a
// crawl may have: the dialog pages fail by it however long it is, and the
// innocent ones, in a tab set up afresh, took over 5 s on a loaded machine.
TEST_F(CrawlChromiumTest, ATabWhosePageKeepsOpeningDialogsIsReplacedBeforeItsNextPage) {
  serve("/crawl/innocent.html", "<p>innocent</p>");
  // One route class for all four, so that they are crawled in this order.
  Engine& engine = start_in_order({"/crawl/dialogs.html?when=parse", "/crawl/innocent.html?when=after-parse",
                                   "/crawl/dialogs.html?when=load", "/crawl/innocent.html?when=after-load"},
                                  25000);
  const auto ended = run(engine.crawl());
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(*ended, "finished");
  auto pages = records();
  for (const char* path : {"/crawl/innocent.html?when=after-parse", "/crawl/innocent.html?when=after-load"}) {
    ASSERT_TRUE(pages.contains(site().url(path))) << path << " " << engine.snapshot("running")["recentErrors"];
    EXPECT_EQ(pages[site().url(path)]["status"], 200);
    // Recorded at its first load: it never waited out its time in the
    // dialogs' tab to be loaded again in a new one.
    EXPECT_EQ(measured_->navigations(site().url(path)), 1u) << path;
  }
  // The dialog pages themselves fail: one never loads, the other never lets
  // a script of the crawl run.
  EXPECT_EQ(engine.snapshot("running")["recentErrors"],
            json::array({site().url("/crawl/dialogs.html?when=parse") + ": page load timed out",
                         site().url("/crawl/dialogs.html?when=load") +
                             ": script timed out after 25000 ms (pageTimeoutMs)"}));
}

TEST_F(CrawlChromiumTest, DialogsAreAnsweredAndTabsLoadSideBySide) {
  serve("/crawl/confirm.html",
        "<!doctype html><title>none</title><script>document.title = confirm('go?') ? 'yes' : 'no';</script>");
  serve("/crawl/other.html", "<p>other</p>");
  Engine& engine = start({{"concurrency", 2}});
  const auto load_confirm = [&]() -> asio::awaitable<void> {
    const auto fetched =
        co_await fetch_within(engine.fetcher(), kPatientLoad, engine.fetcher().tabs()[0], site().url("/crawl/confirm.html"), false);
    EXPECT_TRUE(fetched) << fetched.error().text;
  };
  auto first = tovrin_mcp::test::start_on(world().io, load_confirm());
  const auto other = fetch("/crawl/other.html", 1);
  ASSERT_TRUE(other) << other.error().text;
  EXPECT_EQ(other->body, "<p>other</p>");
  ASSERT_EQ(first.wait_for(kPatientTask), std::future_status::ready);
  first.get();
  const auto title = run(isolated_eval(engine.fetcher(), engine.fetcher().tabs()[0], "document.title"));
  ASSERT_TRUE(title) << title.error();
  EXPECT_EQ(*title, "no");
  const auto thrown = run(isolated_eval(engine.fetcher(), engine.fetcher().tabs()[0], "(() => { throw new Error('boom'); })()"));
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().find("boom"), std::string::npos) << thrown.error();
}

// A link that leads nowhere fails its own page: the scope stays as it was,
// so the pages loading beside it in the other tab are not cut off.
TEST_F(CrawlChromiumTest, BrokenLinksCostOnlyTheirOwnPages) {
  // A port nothing listens on once it is closed.
  std::uint16_t closed_port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = acceptor.local_endpoint().port();
  }
  json urls = json::array();
  for (int i = 0; i < 12; ++i) {
    serve("/crawl/ok" + std::to_string(i) + ".html", "<p>fine</p>");
    urls.push_back(site().url("/crawl/ok" + std::to_string(i) + ".html"));
    if (i % 2 == 0) {
      urls.push_back("http://127.0.0.1:" + std::to_string(closed_port) + "/crawl/broken" + std::to_string(i) + ".html");
    }
  }
  Engine& engine = start({{"startUrls", urls},
                          {"concurrency", 2},
                          {"perDomainConcurrency", 2},
                          {"retry", {{"times", 0}}},
                          {"discovery", {{"followLinks", false}}},
                          {"output", {{"html", "none"}, {"text", false}}}});
  const auto ended = run(engine.crawl());
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(*ended, "finished");
  const auto pages = records();
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(pages.contains(site().url("/crawl/ok" + std::to_string(i) + ".html")))
        << i << " " << engine.snapshot("running")["recentErrors"];
  }
  const json snapshot = engine.snapshot("running");
  EXPECT_EQ(snapshot["stats"]["errors"], 6) << snapshot["recentErrors"];
  for (const json& error : snapshot["recentErrors"]) {
    EXPECT_NE(error.get<std::string>().find(": navigation failed: net::ERR_CONNECTION_REFUSED"), std::string::npos)
        << error;
  }
  EXPECT_EQ(engine.fetcher().scope_generation, 1u);
}

// A page whose beforeunload handler never returns holds its tab: the next
// page's navigation never even asks for its document. That page is not
// charged for it: the tab is replaced and the page loads in the new one.
TEST_F(CrawlChromiumTest, APageThatHoldsItsTabAtUnloadCostsTheNextPageNothing) {
  // One route class for all four, so that they are crawled in this order.
  site().route("/crawl/unload.html", [](const TestSite::Request& request) {
    TestSite::Response response;
    response.body = "<!doctype html><title>unload " + request.param("n") +
                    "</title><p>stays</p><script>addEventListener('beforeunload', () => { for (;;) {} });</script>";
    return response;
  });
  serve("/crawl/innocent.html", "<p>innocent</p>");
  Engine& engine = start_in_order({"/crawl/unload.html?n=1", "/crawl/innocent.html?n=1", "/crawl/unload.html?n=2",
                                   "/crawl/innocent.html?n=2"},
                                  10000, true);
  const auto ended = run(engine.crawl());
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(*ended, "finished");
  const auto pages = records();
  EXPECT_EQ(pages.size(), 4u) << engine.snapshot("running")["recentErrors"];
  for (const char* path : {"/crawl/unload.html?n=1", "/crawl/innocent.html?n=1", "/crawl/unload.html?n=2",
                           "/crawl/innocent.html?n=2"}) {
    ASSERT_TRUE(pages.contains(site().url(path))) << path << " " << engine.snapshot("running")["recentErrors"];
    EXPECT_EQ(pages.at(site().url(path))["status"], 200) << path;
  }
  EXPECT_EQ(engine.snapshot("running")["stats"]["errors"], 0);
  // Each innocent page was held up (its first navigation never asked for
  // its document) and loaded again, in a new tab.
  const std::string log = test::slurp(tree_.path("out") + "/debug.log");
  for (const char* path : {"/crawl/innocent.html?n=1", "/crawl/innocent.html?n=2"}) {
    EXPECT_NE(log.find("the tab's last page held up " + site().url(path) + "; loading again in a new tab"),
              std::string::npos)
        << path;
    EXPECT_EQ(measured_->navigations(site().url(path)), 2u) << path;
  }
}

// A document past the body limit whose end never comes: the load stops once
// the limit is passed, and the page comes back with the body-limit outcome,
// long before its time is up. The limit is a small one, so that the bytes
// before it are read well within the page's time however busy the machine;
// only a load that waits for the end would run out that time.
TEST_F(CrawlChromiumTest, ABodyPastTheLimitStopsItsLoadAtOnce) {
  Engine& engine = start({{"pageTimeoutMs", 25000}});
  ASSERT_TRUE(run(ensure_scope(engine.fetcher())));
  constexpr std::uint64_t limit = 256 * 1024;
  engine.fetcher().body_limit = limit;
  site().route("/crawl/endless.html", [](const TestSite::Request&) {
    TestSite::Response response;
    response.body = "<!doctype html><p>big</p><!--" + std::string(limit + (1u << 20), 'x');
    response.chunked = true;
    response.chunk_size = 64 * 1024;
    response.unfinished = true;
    return response;
  });
  const auto big = run(crawl::fetch(engine.fetcher(), site().url("/crawl/endless.html"), engine.fetcher().tabs()[0], false));
  ASSERT_TRUE(big) << big.error().text;
  EXPECT_FALSE(big->body);
  EXPECT_EQ(big->body_error, engine.fetcher().body_limit_message());
  EXPECT_GT(big->size, limit);
}

// A document that declares a length past the limit is not read, yet the
// browser takes in all of it: its bytes are counted as they come too, and
// the load stops once they pass the limit, the page read as far as it
// came. Declared far past what is ever sent: sent at once, and sent a
// piece at a time. The page's time is the longest a crawl may have, so
// that only a load that waits for the body's end runs out of it.
TEST_F(CrawlChromiumTest, ADeclaredBodyPastTheLimitStopsItsLoadOnceItsBytesPassIt) {
  using namespace std::chrono_literals;
  Engine& engine = start({{"pageTimeoutMs", 25000}, {"output", {{"html", "rendered"}}}});
  ASSERT_TRUE(run(ensure_scope(engine.fetcher())));
  constexpr std::uint64_t limit = 16 * 1024;
  engine.fetcher().body_limit = limit;
  struct Case {
    const char* path;
    std::uint64_t declared;
    std::size_t sent;
    std::chrono::milliseconds pace;
  };
  for (const Case& c : {Case{"/crawl/declared-at-once.html", 4'000'000'000, limit + (1u << 20), 0ms},
                        Case{"/crawl/declared-slowly.html", 20'000'000, 2 * limit, 100ms}}) {
    SCOPED_TRACE(c.path);
    site().route(c.path, [c](const TestSite::Request&) {
      TestSite::Response response;
      response.body = "<!doctype html><title>declared</title><p>first words</p><!--" + std::string(c.sent, 'x');
      response.declared_length = c.declared;
      response.chunk_size = 1024;
      response.pace = c.pace;
      return response;
    });
    const auto tab = engine.fetcher().tabs()[0];
    const auto fetched = run(crawl::fetch(engine.fetcher(), site().url(c.path), tab, false));
    ASSERT_TRUE(fetched) << fetched.error().text;
    EXPECT_FALSE(fetched->body);
    EXPECT_EQ(fetched->body_error, engine.fetcher().body_limit_message());
    EXPECT_EQ(fetched->size, c.declared);
    const Entry entry{site().url(c.path), 0, std::nullopt, rules::RouteKind::Detail, "/crawl/:page", 0};
    const auto item = run(page_item(engine.fetcher(), tab, entry, *fetched, engine.clock().now()));
    end_reading(*tab);
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(item->record["title"], "declared");
    EXPECT_EQ(item->record["text"], "first words");
  }
}

// A page that goes on to another page as soon as it has loaded, and two
// that refresh to each other without end: each record comes whole from one
// document, under that document's own address. That is the document that
// loaded, unless its load handler sent the tab on before the crawl could
// hold the document (the handler runs as the load is reported, so which
// comes first is the machine's doing): then the record is wholly the next
// document's.
TEST_F(CrawlChromiumTest, APageThatGoesOnAfterItsLoadIsRecordedFromOneDocument) {
  serve("/crawl/leaving.html",
        "<!doctype html><title>leaving</title><p>first text</p>"
        "<script>addEventListener('load', () => { location.href = '/crawl/arrived.html'; });</script>");
  serve("/crawl/arrived.html", "<!doctype html><title>arrived</title><p>second text</p>");
  // Two documents that refresh to each other without end.
  serve("/crawl/refresh-a.html",
        "<!doctype html><meta http-equiv=\"refresh\" content=\"0;url=/crawl/refresh-b.html\">"
        "<title>refreshing a</title><p>text of a</p>");
  serve("/crawl/refresh-b.html",
        "<!doctype html><meta http-equiv=\"refresh\" content=\"0;url=/crawl/refresh-a.html\">"
        "<title>refreshing b</title><p>text of b</p>");
  Engine& engine = start({{"output", {{"html", "rendered"}}}});
  const auto tab = engine.fetcher().tabs()[0];
  struct Document {
    const char* path;
    const char* title;
    const char* text;
  };
  struct Case {
    const char* path;
    std::vector<Document> documents;  // the one that loaded first
  };
  const Document leaving{"/crawl/leaving.html", "leaving", "first text"};
  const Document arrived{"/crawl/arrived.html", "arrived", "second text"};
  const Document refresh_a{"/crawl/refresh-a.html", "refreshing a", "text of a"};
  const Document refresh_b{"/crawl/refresh-b.html", "refreshing b", "text of b"};
  for (const Case& c : {Case{leaving.path, {leaving, arrived}}, Case{refresh_a.path, {refresh_a, refresh_b}}}) {
    SCOPED_TRACE(c.path);
    const Entry entry{site().url(c.path), 0, std::nullopt, rules::RouteKind::Detail, "/crawl/:page", 0};
    // A document replaced as it was read is not recorded; the crawl loads
    // the page again, and so does the test.
    json record;
    for (int attempt = 0; attempt < 5 && record.is_null(); ++attempt) {
      const auto fetched = fetch(c.path);
      ASSERT_TRUE(fetched) << fetched.error().text;
      const auto item = run(page_item(engine.fetcher(), tab, entry, *fetched, engine.clock().now()));
      end_reading(*tab);
      if (!item && item.error() == engine::kNavigatedAway) continue;
      ASSERT_TRUE(item) << item.error();
      record = item->record;
    }
    ASSERT_FALSE(record.is_null()) << "replaced as it was read in every attempt";
    const auto document = std::find_if(c.documents.begin(), c.documents.end(), [&](const Document& d) {
      return record["final_url"] == site().url(d.path);
    });
    ASSERT_NE(document, c.documents.end()) << record["final_url"];
    EXPECT_EQ(record["title"], document->title);
    EXPECT_EQ(record["text"], document->text);
    EXPECT_NE(record["html"].get<std::string>().find(document->text), std::string::npos);
  }
}

// A page a service worker would answer from its own cache is read from the
// site, as the crawl's interception sees it.
TEST_F(CrawlChromiumTest, APageAServiceWorkerWouldAnswerIsReadFromTheSite) {
  serve("/crawl/sw/page.html",
        "<!doctype html><title>from the site</title><p>site</p>"
        "<script>navigator.serviceWorker.register('/crawl/sw/worker.js')"
        ".then(() => navigator.serviceWorker.ready).then(() => { document.body.dataset.ready = 'yes'; });</script>");
  serve("/crawl/sw/worker.js",
        "self.addEventListener('install', () => self.skipWaiting());"
        "self.addEventListener('activate', (e) => e.waitUntil(clients.claim()));"
        "self.addEventListener('fetch', (e) => e.respondWith(new Response("
        "'<!doctype html><title>from the worker</title>', {headers: {'Content-Type': 'text/html'}})));",
        false, "text/javascript");
  Engine& engine = start();
  const auto tab = engine.fetcher().tabs()[0];
  ASSERT_TRUE(fetch("/crawl/sw/page.html"));
  // The worker is in charge of the page's scope before it is loaded again.
  ASSERT_TRUE(tovrin_mcp::test::eventually(
      [&] {
        const auto ready = run(isolated_eval(engine.fetcher(), tab, "document.body.dataset.ready || ''"));
        return ready && *ready == "yes";
      },
      kPatientLoad));
  end_reading(*tab);
  const auto again = fetch("/crawl/sw/page.html");
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->status, 200);
  ASSERT_TRUE(again->body);
  EXPECT_NE(again->body->find("from the site"), std::string::npos);
}

}  // namespace
}  // namespace tovrin_mcp::crawl
