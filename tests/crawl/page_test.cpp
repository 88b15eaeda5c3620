/*
 * Tests the page helpers of the crawl engine, then page records built through an EngineRig. The
 * helpers cover UTF-8-aware truncation, the content-type test, script slice sizes, sitemap
 * parsing, the finish reason, generated JavaScript, retry verdicts and reading the browser
 * connection from an error text. The record tests build a record with page_record from a fixed
 * Entry, Fetched response and extraction. They check key order, links, documents and offers,
 * redaction, caps on very long URLs and non-HTML responses. They also check, through record_page
 * and the rig's snapshot, that a page is counted only once its line is written.
 */
#include "crawl/page.hpp"

#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "crawl/engine.hpp"
#include "crawl_fixture.hpp"
#include "domain/compact_json.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_tree.hpp"

namespace tovrin_mcp::crawl::engine {
namespace {

using nlohmann::json;

TEST(CrawlPage, TruncateCutsAtACharacterStart) {
  struct Case {
    std::string text;
    std::uint64_t max;
    std::string want;
  };
  // Each case gives the text, the byte cap and the expected prefix.
  const std::array cases{
      Case{"a\xC3\xA9", 2, "a"},         // byte 2 is inside é: back to byte 1
      Case{"a\xC3\xA9", 3, "a\xC3\xA9"},  // fits
      Case{"a\xC3\xA9", 0, "a\xC3\xA9"},  // 0: no cap
      Case{"\xC3\xA9z", 1, ""},          // no character starts before byte 1
      Case{"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      Case{"abcdef", 3, "abc"},
  };
  // truncate backs up from the cap to the nearest UTF-8 character start at or before it. With the
  // four-byte emoji and a cap of 4, byte 4 is the start of 'x', so the whole emoji is kept.
  for (const Case& c : cases) EXPECT_EQ(truncate(c.text, c.max), c.want) << c.text << " / " << c.max;
}

TEST(CrawlPage, WhatCountsAsAPage) {
  // A missing Content-Type counts as a page, while an empty header value does not.
  EXPECT_TRUE(is_html(std::nullopt));
  EXPECT_TRUE(is_html("text/html; charset=utf-8"));
  EXPECT_TRUE(is_html("application/xhtml+xml"));
  EXPECT_TRUE(is_html("application/xml"));
  EXPECT_FALSE(is_html("application/json"));
  EXPECT_FALSE(is_html("TEXT/HTML"));  // the test is case-sensitive
  EXPECT_FALSE(is_html(""));
}

TEST(CrawlPage, ScriptSlicesStayWithinAThirdOfTheBodyLimit) {
  // slice_units takes the requested units and the body limit. A request of 0 takes a third of the
  // limit, 3000 / 3 = 1000. Other requests are capped at that third, so 1001 becomes 1000 and 10
  // stays 10.
  EXPECT_EQ(slice_units(0, 3000), 1000u);
  EXPECT_EQ(slice_units(10, 3000), 10u);
  EXPECT_EQ(slice_units(1000, 3000), 1000u);
  EXPECT_EQ(slice_units(1001, 3000), 1000u);
}

TEST(CrawlPage, SitemapsGiveTheirLocationsInOrderWithAmpersandsRead) {
  // Locations are trimmed of surrounding whitespace. url and loc tags match in any case, and an
  // empty loc is kept as an empty string.
  const Sitemap pages = read_sitemap(
      "<urlset><url><loc>\n  https://a.test/x?a&amp;b=1  </loc></url>"
      "<URL><LOC>https://a.test/y</LOC></URL><loc></loc><loc>https://a.test/z&amp;amp;</loc></urlset>");
  EXPECT_FALSE(pages.index);
  // &amp; is decoded only once, so "&amp;amp;" reads as "&amp;" rather than "&".
  EXPECT_EQ(pages.locs, (std::vector<std::string>{"https://a.test/x?a&b=1", "https://a.test/y", "",
                                                  "https://a.test/z&amp;"}));
  const Sitemap index = read_sitemap("<sitemapindex><sitemap><loc>https://a.test/s1.xml</loc></sitemap>"
                                     "<sitemap><loc>https://a.test/s2.xml</loc></sitemap></sitemapindex>");
  EXPECT_TRUE(index.index);
  EXPECT_EQ(index.locs.size(), 2u);
  EXPECT_FALSE(read_sitemap("<SITEMAPINDEX>").index);  // the marker is case-sensitive
}

TEST(CrawlPage, TheFinishReasonIsTheFirstInTabOrder) {
  using Reasons = std::vector<std::optional<std::string>>;
  // With no tab, or with no tab reporting a reason, the crawl counts as finished. Otherwise the
  // lowest-numbered tab's reason wins.
  EXPECT_EQ(finish_reason(Reasons{}), "finished");
  EXPECT_EQ(finish_reason(Reasons{std::nullopt, std::nullopt}), "finished");
  // Tab 0 ran out of work, tab 1 saw the stop.
  EXPECT_EQ(finish_reason(Reasons{std::nullopt, "stopped"}), "stopped");
  EXPECT_EQ(finish_reason(Reasons{"max_duration", "browser_lost"}), "max_duration");
}

TEST(CrawlPage, ScriptsTakeTheirValuesAsJsonLiterals) {
  // The selector holds both quote kinds and a closing script tag. The check shows it is embedded
  // as a JSON string literal, with the double quotes escaped.
  const std::string selector = R"(input[name="a'b"]</script>)";
  const std::string links = links_script(selector, false);
  EXPECT_NE(links.find(R"(const restrict = "input[name=\"a'b\"]</script>";)"), std::string::npos);
  EXPECT_NE(links.find("const followGetForms = false;"), std::string::npos);
  EXPECT_NE(links_script(std::nullopt, true).find("const restrict = null;"), std::string::npos);

  // The record's one script: the extraction, and the rendered HTML and the
  // text only when asked for, each cut as asked.
  const std::string record = record_script(selector, false, 7, 9);
  EXPECT_NE(record.find(links), std::string::npos);
  EXPECT_NE(record.find("out.h = (document.documentElement ? document.documentElement.outerHTML : '').slice(0, 7);"),
            std::string::npos);
  EXPECT_NE(record.find("out.t = (document.body ? document.body.innerText : '').slice(0, 9);"), std::string::npos);
  const std::string bare = record_script(std::nullopt, true, std::nullopt, std::nullopt);
  EXPECT_EQ(bare.find("out.h"), std::string::npos);
  EXPECT_EQ(bare.find("out.t"), std::string::npos);

  // The fields object prints keys in sorted order, so "#pass" comes before "#user" and the
  // expected text is fixed.
  const std::string fill = login_fill_script(json({{"#user", "a\"b"}, {"#pass", "x\\y"}}));
  EXPECT_NE(fill.find(R"(const fields = {"#pass":"x\\y","#user":"a\"b"};)"), std::string::npos);
  // Without a submit selector, the script gets null for it and the first field's selector to fall
  // back on.
  EXPECT_NE(login_submit_script(std::nullopt, "#user").find("const submit = null;\n  const first = \"#user\";"),
            std::string::npos);
  EXPECT_NE(login_submit_script("button[type=submit]", "").find(R"(const submit = "button[type=submit]";)"),
            std::string::npos);
  // With a success selector, login counts as done when it matches. Without one, login counts as
  // done when the first field has disappeared.
  EXPECT_EQ(login_check_script("#welcome", "#user"), R"(!!document.querySelector("#welcome"))");
  EXPECT_EQ(login_check_script(std::nullopt, "#user"), R"(!document.querySelector("#user"))");
  // User code is wrapped in an async arrow function that is called at once, so it may use await
  // and return a value.
  EXPECT_EQ(extract_script("return 1;"), "(async () => {\nreturn 1;\n})()");
}

TEST(CrawlPage, RetriesAfterALoad) {
  using namespace std::chrono_literals;
  using Kind = LoadVerdict::Kind;
  const RetryConfig retry;  // twice, 1000 ms, 503 among the codes
  // The header name is written in mixed case to show that Retry-After is found regardless of case.
  const auto response = [](std::uint16_t status, std::optional<std::string> retry_after) {
    Fetched fetched;
    fetched.status = status;
    if (retry_after) fetched.headers.emplace_back("rEtRy-AfTeR", *retry_after);
    return FetchResult(std::move(fetched));
  };
  const auto failure = [](FailureClass kind, std::string text) { return FetchResult(std::unexpected(FetchError{kind, std::move(text)})); };
  struct Case {
    FetchResult fetched;
    std::uint32_t attempts;
    Kind kind;
    std::optional<Milliseconds> delay;
  };
  // Each case gives the result, the attempts already made, the expected verdict and the delay.
  // "300" seconds gives 120000 ms, so the header's delay is capped there. " +5 " is trimmed and
  // gives 5000 ms. A date is not used and falls back to 1000 ms. Without the header, attempt 1
  // doubles the delay to 2000 ms. At attempt 2 the two retries are spent, so a 503 is recorded and
  // a retryable failure is final. A lost connection gives BrowserLost whatever the count.
  const std::vector<Case> cases{
      {response(503, "300"), 0, Kind::Retry, 120000ms},
      {response(503, " +5 "), 0, Kind::Retry, 5000ms},
      {response(503, "Wed, 21 Oct 2015 07:28:00 GMT"), 0, Kind::Retry, 1000ms},
      {response(503, std::nullopt), 1, Kind::Retry, 2000ms},
      {response(503, "1"), 2, Kind::Record, std::nullopt},  // the last attempt is recorded
      {response(404, std::nullopt), 0, Kind::Record, std::nullopt},
      {failure(FailureClass::Retryable, "navigation failed: net::ERR_TIMED_OUT"), 0, Kind::Retry, 1000ms},
      {failure(FailureClass::Retryable, "page load timed out"), 1, Kind::Retry, 2000ms},
      {failure(FailureClass::Retryable, "page load timed out"), 2, Kind::Failed, std::nullopt},
      {failure(FailureClass::Permanent, "the URL started a download"), 0, Kind::Failed, std::nullopt},
      {failure(FailureClass::Retryable, "development browser unavailable: gone"), 0, Kind::BrowserLost, std::nullopt},
      {failure(FailureClass::Retryable, "session is not authorized; reconnect the MCP server and call tabs list again"),
       2, Kind::BrowserLost, std::nullopt},
      // Only asking the browser tells whether this one is gone.
      {failure(FailureClass::Retryable, "browser connection interrupted and operation outcome unknown"), 2,
       Kind::Failed, std::nullopt},
  };
  // The index is printed with each failure because the cases have no names.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const LoadVerdict verdict = judge_load(cases[i].fetched, cases[i].attempts, retry);
    EXPECT_EQ(verdict.kind, cases[i].kind) << "case " << i;
    EXPECT_EQ(verdict.delay, cases[i].delay) << "case " << i;
  }
}

TEST(CrawlPage, WhatAFailureSaysAboutTheBrowserConnection) {
  // Texts about the browser being unavailable, pairing, the profile or authorization mean the
  // connection is gone. Errors returned through the browser mean it is still up. Everything else,
  // including an empty text, is unknown.
  const std::pair<std::string_view, Connection> cases[] = {
      {"development browser unavailable. Start the Tovrin MCP development build and retry.", Connection::Gone},
      {"agent pairing is pending approval in the browser. Open \"Agent access\"", Connection::Gone},
      {"browser profile does not match the paired profile", Connection::Gone},
      {"session is not authorized; reconnect the MCP server and call tabs list again", Connection::Gone},
      {"CDP error: Session with given id not found.", Connection::Up},
      {"CDP error: Cannot navigate to invalid URL", Connection::Up},
      {"navigation failed: net::ERR_CONNECTION_REFUSED", Connection::Up},
      {"the URL started a download", Connection::Up},
      {"browser connection interrupted and operation outcome unknown; do not retry blindly. Snapshot the page "
       "before continuing.",
       Connection::Unknown},
      {"page load timed out", Connection::Unknown},
      {"tab closed", Connection::Unknown},
      {"no isolated world", Connection::Unknown},
      {"", Connection::Unknown},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(connection_of(text), want) << text;
}

// ---- Records ----------------------------------------------------------------

using crawl::test::EngineRig;

// Builds a queue entry at depth 1 with the start URL as referer and a detail route. The record's
// attempts count is this value plus one, so 0 becomes 1 and 2 becomes 3.
Entry entry_of(std::string url, std::uint32_t attempts = 0) {
  return Entry{std::move(url), 1, "https://a.test/", rules::RouteKind::Detail, "/x/:id", attempts};
}

// Header names repeat in different case so that merging and cookie redaction can be checked. The
// token query parameter is there to be redacted. size equals the 9 bytes of the body.
Fetched html_page(std::uint16_t status = 200) {
  Fetched fetched;
  fetched.url = "https://a.test/x?token=abc";
  fetched.status = status;
  fetched.headers = {{"Content-Type", "text/html"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"},
                     {"X-Powered-By", "Thing/1"}, {"Server", "srv"}, {"X-Many", "one"}, {"x-many", "two"}};
  fetched.body = "<p>hi</p>";
  fetched.size = 9;
  return fetched;
}

// Builds an extraction shaped like what the record script returns. The 7 among the scripts is not
// a string and must be dropped, so only one script appears in the evidence.
json extraction_of(json links, std::string robots = "") {
  return json({{"links", std::move(links)},
               {"getForms", json::array({"https://a.test/search?q=1"})},
               {"forms", json::array({json({{"action", "https://a.test/search"}, {"method", "GET"}, {"fields", json::array()}})})},
               {"scripts", json::array({"https://a.test/app.js?session=s1", 7})},
               {"generator", "Gen"},
               {"robots", std::move(robots)},
               {"canonical", ""},
               {"lang", "en"},
               {"title", "Title"}});
}

PageParts parts_of(json extraction) {
  PageParts parts;
  parts.extraction = std::move(extraction);
  // Fixed values keep the record the same on every run.
  parts.captured_at = "2026-01-01T00:00:00.000Z";
  parts.elapsed_ms = 12;
  return parts;
}

// This kConfig limits the crawl to a.test, unlike the one in the output tests.
constexpr std::string_view kConfig = R"({"startUrls":["https://a.test/"],"allowedDomains":["a.test"]})";

TEST(CrawlRecord, KeysInByteOrderAndTheLinksOfAPage) {
  EngineRig rig(kConfig);
  const json links = json::array({"https://a.test/b?utm_source=x", "https://a.test/b", "https://other.test/",
                                  "https://a.test/file.pdf", "https://a.test/a", 42});
  const PageItem item = page_record(rig->context(), entry_of("https://a.test/x?token=abc"), html_page(), parts_of(extraction_of(links)));
  const json& r = item.record;
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.items()) keys.push_back(key);
  // Keys come out in byte order, so compact_json's text starts with "attempts", as the next check
  // shows.
  EXPECT_EQ(keys, (std::vector<std::string>{"attempts", "blocked_requests", "body_error", "captured_at", "content_type",
                                            "data", "depth", "documents", "elapsed_ms", "final_url", "forms", "headers",
                                            "html", "links", "meta", "ok", "referer", "route_kind", "route_template",
                                            "screenshot", "sha256", "size", "status", "technology_evidence", "text",
                                            "title", "url"}));
  EXPECT_EQ(domain::compact_json(r).substr(0, 12), R"({"attempts":)");
  EXPECT_EQ(r["attempts"], 1);
  // An ignored parameter makes no second link; offsite pages are neither
  // links nor documents but still offered for the frontier to judge.
  EXPECT_EQ(r["links"], json({"https://a.test/a", "https://a.test/b", "https://a.test/search?q=1"}));
  EXPECT_EQ(r["documents"], json({"https://a.test/file.pdf"}));
  // Offers keep the page's order, with each URL once after normalising, and the form target last.
  // The offsite page and the PDF are offered too, and the frontier decides on them.
  EXPECT_EQ(item.offers, (std::vector<std::string>{"https://a.test/b", "https://other.test/", "https://a.test/file.pdf",
                                                   "https://a.test/a", "https://a.test/search?q=1"}));
  // Same-named headers are merged under a lower-case name and joined with ", ". Each cookie value
  // is replaced whole.
  EXPECT_EQ(r["headers"]["set-cookie"], "[REDACTED], [REDACTED]");
  EXPECT_EQ(r["headers"]["x-many"], "one, two");
  EXPECT_EQ(r["content_type"], "text/html");
  EXPECT_EQ(r["technology_evidence"], json({{"generator", "Gen"},
                                            {"powered_by", "Thing/1"},
                                            {"scripts", {"https://a.test/app.js?session=%5BREDACTED%5D"}},
                                            {"server", "srv"}}));
  EXPECT_EQ(r["meta"], json({{"canonical", ""}, {"lang", "en"}, {"robots", ""}}));
  // Only the token value is replaced. The brackets come out percent-encoded because the URL is
  // re-serialised.
  EXPECT_EQ(r["url"], "https://a.test/x?token=%5BREDACTED%5D");
  EXPECT_EQ(r["final_url"], "https://a.test/x?token=%5BREDACTED%5D");
  EXPECT_EQ(r["sha256"], "0a4735281db700223af63abc387c351f64ea6961a1ef955631df08d96169e772");
  EXPECT_EQ(r["route_kind"], "detail");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["title"], "Title");
}

TEST(CrawlRecord, WhatIsOfferedAndWhatIsNot) {
  const json links = json::array({"https://a.test/a"});
  {
    EngineRig rig(kConfig);
    const PageItem missing = page_record(rig->context(), entry_of("https://a.test/x"), html_page(404), parts_of(extraction_of(links)));
    // A 404 still lists its links in the record, but nothing from it is offered.
    EXPECT_EQ(missing.record["links"], json({"https://a.test/a", "https://a.test/search?q=1"}));
    EXPECT_EQ(missing.record["ok"], false);
    EXPECT_TRUE(missing.offers.empty());
  }
  // "NoIndex, NoFollow" in the robots meta stops offers only when obeyRobots is set. The record's
  // links are listed either way.
  for (const bool obey : {false, true}) {
    EngineRig rig(obey ? R"({"startUrls":["https://a.test/"],"obeyRobots":true})" : kConfig);
    const PageItem nofollow =
        page_record(rig->context(), entry_of("https://a.test/x"), html_page(), parts_of(extraction_of(links, "NoIndex, NoFollow")));
    EXPECT_EQ(nofollow.record["links"].size(), 2u);
    EXPECT_EQ(nofollow.offers.empty(), obey);
  }
  // With followLinks off, no links are offered, even from a successful page.
  EngineRig rig(R"({"startUrls":["https://a.test/"],"discovery":{"followLinks":false}})");
  EXPECT_TRUE(page_record(rig->context(), entry_of("https://a.test/x"), html_page(), parts_of(extraction_of(links))).offers.empty());
}

// Twenty-five links of 1.9 MB each once made a page line of 48 MB and a
// status of 39 MB: a link too long to crawl is in no list of the record and
// is refused by the frontier, whose record and errors quote only its start.
TEST(CrawlRecord, ALinkTooLongToCrawlIsRefusedAndQuotedOnlyInPart) {
  EngineRig rig(kConfig);
  const std::string longest = "https://a.test/l?q=" + std::string(rules::kMaxUrlBytes - 19, 'x');
  ASSERT_EQ(longest.size(), rules::kMaxUrlBytes);
  std::vector<std::string> huge;
  json links = json::array({longest});
  for (int i = 0; i < 5; ++i) {
    // Each huge URL is 20 bytes of prefix plus 100000 'y', 100020 bytes in all, well over the
    // limit.
    huge.push_back("https://a.test/h" + std::to_string(i) + "?q=" + std::string(100'000, 'y'));
    links.push_back(huge.back());
  }
  Fetched fetched = html_page();
  fetched.url = huge[0];  // a redirect to one of them
  json extraction = extraction_of(links);
  extraction["canonical"] = huge[1];
  extraction["scripts"] = json::array({huge[2]});
  const PageItem item = page_record(rig->context(), entry_of("https://a.test/x"), fetched, parts_of(extraction));
  EXPECT_EQ(item.record["links"], json({longest, "https://a.test/search?q=1"}));
  // Seven offers: the longest one that fits, the five huge ones and the search target. The huge
  // ones reach the frontier only to be refused and logged as skipped.
  EXPECT_EQ(item.offers.size(), 7u);
  // A quoted URL keeps its first 256 bytes, followed by "... (" and its full length in bytes.
  const std::string quoted = "https://a.test/h0?q=" + std::string(256 - 20, 'y') + "... (100020 bytes)";
  EXPECT_EQ(item.record["final_url"], quoted);
  EXPECT_EQ(item.record["meta"]["canonical"].get<std::string>().size(), quoted.size());
  EXPECT_EQ(item.record["technology_evidence"]["scripts"][0].get<std::string>().size(), quoted.size());

  EXPECT_TRUE(rig->pipeline().record_page(1, entry_of("https://a.test/x"), item));
  // The huge URLs appear only quoted, so the written line stays under twice the URL limit.
  EXPECT_LT(crawl::test::slurp(rig.file("pages.jsonl")).size(), 2 * rules::kMaxUrlBytes);
  const json snapshot = rig->snapshot("running");
  EXPECT_EQ(snapshot["frontier"], 2);  // the longest one that fits, and the search form's target
  EXPECT_EQ(snapshot["stats"]["skipped"], json({{"url_too_long", 5}}));
  const auto skipped = crawl::test::lines_of(rig.file("skipped.jsonl"));
  ASSERT_EQ(skipped.size(), 5u);
  const json first = json::parse(skipped[0]);
  EXPECT_EQ(first["reason"], "url_too_long");
  EXPECT_EQ(first["url"], quoted);
  // A page error names the page by the start of its URL too.
  rig->pipeline().record_error(entry_of(huge[3]), "navigation failed: net::ERR_FAILED " + std::string(10'000, 'z'));
  const std::string error = rig->snapshot("running")["recentErrors"][0];
  EXPECT_LT(error.size(), 256 + kErrorTextBytes + 64);
  EXPECT_TRUE(error.starts_with("https://a.test/h3?q=yyy")) << error.substr(0, 40);
}

TEST(CrawlRecord, ANonHtmlResponse) {
  // headers is turned off in the output settings, so the record's headers are null.
  EngineRig rig(R"({"startUrls":["https://a.test/"],"output":{"headers":false}})");
  Fetched fetched;
  fetched.url = "https://a.test/data.json";
  fetched.status = 200;
  fetched.headers = {{"content-type", "application/json"}};
  fetched.body_error = "body too large";
  const json extraction = json({{"links", json::array()}, {"getForms", json::array()}, {"forms", json::array()},
                                {"scripts", json::array()}});
  // The entry has made two attempts, so the record shows 3.
  const json r = page_record(rig->context(), entry_of("https://a.test/data.json", 2), fetched, parts_of(extraction)).record;
  EXPECT_EQ(r["links"], json::array());
  EXPECT_EQ(r["documents"], json::array());
  EXPECT_EQ(r["forms"], json::array());
  // A non-HTML extraction has no meta values or generator, so they come out null, while the title
  // is an empty string. sha256 is null alongside the body_error.
  EXPECT_EQ(r["meta"], json({{"canonical", nullptr}, {"lang", nullptr}, {"robots", nullptr}}));
  EXPECT_EQ(r["technology_evidence"]["generator"], nullptr);
  EXPECT_EQ(r["technology_evidence"]["scripts"], json::array());
  EXPECT_EQ(r["title"], "");
  EXPECT_EQ(r["headers"], nullptr);
  EXPECT_EQ(r["sha256"], nullptr);
  EXPECT_EQ(r["body_error"], "body too large");
  EXPECT_EQ(r["attempts"], 3);
}

// A record that cannot be written is no page error: nothing is counted, the
// page stays pending (no done line follows) and the crawl halts naming the
// file.
TEST(CrawlRecord, APageIsCountedOnlyOnceItsLineIsWritten) {
  // The item is built in its own rig so that the rig under test starts with empty files and zero
  // counts.
  const PageItem item = [] {
    EngineRig scratch(kConfig);
    return page_record(scratch->context(), entry_of("https://a.test/x"), html_page(),
                       parts_of(extraction_of(json::array())));
  }();
  const std::string line = domain::compact_json(item.record) + "\n";
  {
    EngineRig rig(kConfig);
    {
      // Room for the mark in done.jsonl, not for the record.
      const tovrin_mcp::test::FileSizeLimit limit(line.size() - 1);
      EXPECT_FALSE(rig->pipeline().record_page(1, entry_of("https://a.test/x"), item));
    }
    EXPECT_EQ(crawl::test::slurp(rig.file("pages.jsonl")), "");
    const json snapshot = rig->snapshot("running");
    EXPECT_EQ(snapshot["stats"]["items"], 0);
    EXPECT_EQ(snapshot["stats"]["errors"], 0);
    EXPECT_EQ(snapshot["recentErrors"], json::array());
    // The write failure halts the crawl with the file's name and the system's text for EFBIG,
    // instead of counting a page error.
    EXPECT_EQ(rig->scheduler().halt_reason(), "cannot write " + rig.file("pages.jsonl") + ": File too large");
    // Once halted, record_page refuses again and still writes nothing.
    EXPECT_FALSE(rig->pipeline().record_page(1, entry_of("https://a.test/x"), item));
    EXPECT_EQ(crawl::test::slurp(rig.file("pages.jsonl")), "");
  }

  EngineRig rig(kConfig);
  // In a fresh rig the same item is written and counted. The 9 bytes come from the response's
  // size, and depthMax comes from the entry's depth of 1.
  EXPECT_TRUE(rig->pipeline().record_page(1, entry_of("https://a.test/x"), item));
  EXPECT_EQ(crawl::test::lines_of(rig.file("pages.jsonl")).size(), 1u);
  const json snapshot = rig->snapshot("running");
  EXPECT_EQ(snapshot["stats"]["items"], 1);
  EXPECT_EQ(snapshot["stats"]["responses"], 1);
  EXPECT_EQ(snapshot["stats"]["bytes"], 9);
  EXPECT_EQ(snapshot["stats"]["depthMax"], 1);
  EXPECT_EQ(snapshot["stats"]["status"], json({{"200", 1}}));
  EXPECT_EQ(snapshot["frontier"], 1);  // the search form's target, one level deeper
}

// Checks that only six-digit names ending in ".png" count toward the largest screenshot number.
TEST(CrawlRecord, ScreenshotNumbersGoOnAfterTheLargestFile) {
  const tovrin_mcp::test::TempTree tree("shots");
  // A directory that does not exist gives 0, so numbering starts from the beginning.
  EXPECT_EQ(last_screenshot_number(tree.path("none")), 0u);
  tree.file("000007.png", "");
  tree.file("000012.png", "");
  tree.file("12.png", "");
  tree.file("00001x.png", "");
  tree.file("999999.jpg", "");
  // "12.png", "00001x.png" and the ".jpg" are ignored, so the largest of 7 and 12 is 12.
  EXPECT_EQ(last_screenshot_number(tree.base()), 12u);
}

}  // namespace
}  // namespace tovrin_mcp::crawl::engine
