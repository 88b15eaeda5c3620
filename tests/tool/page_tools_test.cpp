// The navigate, wait, snapshot, diff, read and grep tools through the router:
// what each asks the browser, its argument refusals, and how the page
// registry, the latest-snapshot record and the diff baselines move.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tool/page_fixture.hpp"

namespace tovrin_mcp::tool::test {
namespace {

using broker::BrokerError;
using browser::BrowserError;
using nlohmann::json;

// ---- Argument refusals, before any lock or browser call ----

TEST_F(PageToolTest, RefusedWordsAreInvalidArgumentsWithoutABrowserCall) {
  // Each entry is a tool name and its arguments. Words are matched with case, so "Back", "Full",
  // "Markdown", "AX" and "Text" are refused. So are back or reload with a url, html as a format, a
  // blank or numeric wait value, and text with no value.
  const std::pair<std::string, json> refused[] = {
      {"navigate", {{"page", 1}, {"action", "Back"}}},
      {"navigate", {{"page", 1}, {"action", "back"}, {"url", "https://p.test/"}}},
      {"navigate", {{"page", 1}, {"action", "reload"}, {"url", "x"}}},
      {"snapshot", {{"page", 1}, {"mode", "Full"}}},
      {"read", {{"page", 1}, {"format", "Markdown"}}},
      {"read", {{"page", 1}, {"format", "html"}}},
      {"grep", {{"page", 1}, {"pattern", "x"}, {"over", "AX"}}},
      {"wait", {{"page", 1}, {"for", "Text"}, {"value", "x"}}},
      {"wait", {{"page", 1}, {"for", "text"}, {"value", ""}}},
      {"wait", {{"page", 1}, {"for", "selector"}, {"value", 3}}},
      {"wait", {{"page", 1}, {"for", "text"}}},
  };
  for (const auto& [tool, arguments] : refused) {
    SCOPED_TRACE(tool + " " + arguments.dump());
    const auto outcome = call(tool, arguments);
    // These refusals come back as an error value rather than a tool result, so has_value is false
    // instead of is_error being true.
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), invalid_tool_arguments());
  }
  // No case reaches the browser, because the arguments are checked before any page is resolved.
  EXPECT_TRUE(browser_->operations().empty());
}

TEST_F(PageToolTest, RefusalsOfMeaningAreToolFailures) {
  // A url action without a url; an invalid pattern before the page is looked
  // at (page 9 is unknown).
  auto outcome = call("navigate", {{"page", 1}});
  // With no action the tool takes action url, so a page alone is missing its url.
  EXPECT_TRUE(is_error(outcome));
  EXPECT_EQ(text_of(outcome), "navigate: url is required for action=\"url\".");
  // An empty url counts as missing and gets the same text.
  outcome = call("navigate", {{"page", 1}, {"action", "url"}, {"url", ""}});
  EXPECT_EQ(text_of(outcome), "navigate: url is required for action=\"url\".");
  outcome = call("grep", {{"page", 9}, {"pattern", "("}, {"over", "ax"}});
  EXPECT_TRUE(is_error(outcome));
  EXPECT_EQ(text_of(outcome), "invalid regex pattern");
  // Both failures are tool results (is_error) and still send nothing to the browser.
  EXPECT_TRUE(browser_->operations().empty());
}

TEST_F(PageToolTest, UnknownPagesFailWithTheUnknownPageText) {
  // Every page-taking tool fails the same way for an unregistered page, act included and grep over
  // both sources.
  for (const auto& [tool, arguments] : std::vector<std::pair<std::string, json>>{
           {"navigate", {{"page", 9}, {"url", "https://p.test/"}}},
           {"snapshot", {{"page", 9}}},
           {"diff", {{"page", 9}}},
           {"read", {{"page", 9}}},
           {"grep", {{"page", 9}, {"pattern", "x"}}},
           {"grep", {{"page", 9}, {"pattern", "x"}, {"over", "ax"}}},
           {"wait", {{"page", 9}}},
           {"act", {{"page", 9}, {"kind", "click_at"}, {"x", 1}, {"y", 2}}},
           {"act", {{"page", 9}, {"kind", "click"}, {"ref", "e1"}}},
       }) {
    SCOPED_TRACE(tool + " " + arguments.dump());
    const auto outcome = call(tool, arguments);
    EXPECT_TRUE(is_error(outcome));
    EXPECT_EQ(text_of(outcome), kUnknownPageText);
  }
  // The lookup fails in the registry, so no tool asks the browser.
  EXPECT_TRUE(browser_->operations().empty());
}

// ---- snapshot ----

TEST_F(PageToolTest, SnapshotDepthAndModeAsSent) {
  // Each case pairs extra arguments with the request the fake browser records. Mode 1 is full and
  // 2 is interactive. Depth defaults to 100, loses its fraction and is kept within 1..100, so 7.9
  // goes as 7, 0.4 and -3 as 1, and 250 as 100.
  const std::pair<json, std::string> cases[] = {
      {json::object(), "snapshot mode=1 depth=100"},
      {{{"depth", 0}}, "snapshot mode=1 depth=1"},
      {{{"depth", 0.4}}, "snapshot mode=1 depth=1"},
      {{{"depth", -3}}, "snapshot mode=1 depth=1"},
      {{{"depth", 7.9}}, "snapshot mode=1 depth=7"},
      {{{"depth", 250}}, "snapshot mode=1 depth=100"},
      {{{"mode", "interactive"}, {"depth", 37.9}}, "snapshot mode=2 depth=37"},
  };
  for (const auto& [extra, asked] : cases) {
    SCOPED_TRACE(extra.dump());
    // Each pass queues its own answer, because every snapshot call consumes one.
    browser_->answers.snapshot_ax.push(snapshot_answer(5, "- button \"Go\" [ref=e1]\n", 1));
    json arguments = extra;
    arguments["page"] = 1;
    const auto outcome = call("snapshot", arguments);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(browser_->asked().back(), asked);
    const json& s = *outcome->structured;
    // The reported depth is the clamped number read back from the recorded request, not the one
    // asked for.
    EXPECT_EQ(s["depth"], std::stoi(asked.substr(asked.rfind('=') + 1)));
    EXPECT_EQ(s["mode"], asked.find("mode=2") != std::string::npos ? "interactive" : "full");
  }
}

TEST_F(PageToolTest, SnapshotPublishesItsRecordAndReportsPageAndText) {
  // Generation 6, a third argument of 2 and snapshot id 7; all three reappear in the
  // latest-snapshot record below.
  auto answer = snapshot_answer(6, "- link \"A\" [ref=e1]\n- link \"B\" [ref=e2]\n", 2, 7);
  answer.url = "https://p.test/a";
  answer.title = "A page";
  browser_->answers.snapshot_ax.push(answer);
  const auto outcome = call("snapshot", {{"page", 1}});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(is_error(outcome));
  // The snapshot text is returned unchanged as the tool's text content.
  EXPECT_EQ(text_of(outcome), answer.text);
  EXPECT_EQ(*outcome->structured, (json{{"page", 1},
                                        {"mode", "full"},
                                        {"depth", 100},
                                        {"url", "https://p.test/a"},
                                        {"title", "A page"},
                                        {"text", answer.text}}));
  // A successful snapshot becomes the page's latest record, and the generation in its answer
  // becomes the page's stored generation.
  EXPECT_EQ(latest(), (boundary::LatestSnapshot{1, tab(1), 6, snapshot_id(7), 2}));
  EXPECT_EQ(generation(1), 6u);
}

TEST_F(PageToolTest, SnapshotRecoversAnUnknownGenerationAndRetriesOnce) {
  // Page 2 is bound with no known generation, so the tool first asks the tab list for it.
  bind(2, tab(2), std::nullopt);
  browser_->answers.query_tabs.push(std::vector{tab_record(2, 8)});
  // The snapshot at generation 8 finds the document changed. The tool asks the tab list again,
  // gets 9 and sends once more.
  browser_->answers.snapshot_ax.push(std::unexpected(BrowserError::DocumentChanged));
  browser_->answers.query_tabs.push(std::vector{tab_record(2, 9)});
  browser_->answers.snapshot_ax.push(snapshot_answer(9, "- text\n", 0));
  const auto outcome = call("snapshot", {{"page", 2}});
  EXPECT_FALSE(is_error(outcome)) << text_of(outcome);
  const auto calls = browser_->calls();
  // The four calls run in order: query_tabs, snapshot_ax at 8, query_tabs, then snapshot_ax at 9.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].generation, 8u);
  EXPECT_EQ(calls[3].generation, 9u);
  EXPECT_EQ(latest()->generation, 9u);
}

TEST_F(PageToolTest, SnapshotRefusedTwiceAsUnauthorizedIsAnUnknownPage) {
  // The first refusal leads to a tab-list query and a second snapshot. A second refusal becomes
  // the unknown-page text.
  browser_->answers.snapshot_ax.push(std::unexpected(BrowserError::AuthorizationDenied));
  browser_->answers.query_tabs.push(std::vector{tab_record(1, 5)});
  browser_->answers.snapshot_ax.push(std::unexpected(BrowserError::AuthorizationDenied));
  EXPECT_EQ(text_of(call("snapshot", {{"page", 1}})), kUnknownPageText);
  // Another failure is not retried and keeps its text.
  browser_->answers.snapshot_ax.push(std::unexpected(BrowserError::RendererTimeout));
  EXPECT_EQ(text_of(call("snapshot", {{"page", 1}})), "page read timed out");
  // The recorded operations show one recovery round for the refusal and none for the timeout.
  EXPECT_EQ(browser_->operations(),
            (std::vector<std::string>{"snapshot_ax", "query_tabs", "snapshot_ax", "snapshot_ax"}));
}

// A navigation that lands while a snapshot of the same page waits for the
// browser moves the page on: the snapshot is refused at its commit and does
// not replace what the registry knows.
TEST_F(PageToolTest, SnapshotOverrunByANavigationIsNotPublished) {
  browser_->answers.snapshot_ax.push(snapshot_answer(5, "- old [ref=e1]\n", 1, 1));
  ASSERT_FALSE(is_error(call("snapshot", {{"page", 1}})));
  ASSERT_TRUE(latest().has_value());

  // With hold set, the fake browser keeps the snapshot's answer back until release, leaving the
  // call suspended.
  browser_->hold = true;
  browser_->answers.snapshot_ax.push(snapshot_answer(5, "- stale [ref=e1]\n", 1, 2));
  std::optional<ToolOutcome> held;
  asio::co_spawn(io_, call_async("snapshot", {{"page", 1}}),
                 [&](std::exception_ptr, ToolOutcome outcome) { held = std::move(outcome); });
  while (!browser_->holding()) io_.run_one();

  // The navigation answers generation 6 and runs to completion while the snapshot is still held.
  browser_->answers.commit_navigation.push(navigation_answer(6, "https://p.test/next"));
  std::optional<ToolOutcome> navigated;
  asio::co_spawn(io_, call_async("navigate", {{"page", 1}, {"url", "https://p.test/next"}}),
                 [&](std::exception_ptr, ToolOutcome outcome) { navigated = std::move(outcome); });
  while (!navigated) io_.run_one();
  EXPECT_EQ(text_of(*navigated), "navigated -> https://p.test/next");
  // The held snapshot has not finished, so the navigation committed first.
  EXPECT_FALSE(held.has_value());
  browser_->release();
  // run drains the released snapshot, and restart lets later calls use io_ again after run has
  // returned.
  io_.run();
  io_.restart();

  ASSERT_TRUE(held.has_value());
  // The page moved to 6 under the held snapshot, so it ends with the changed text. The navigation
  // already cleared the latest record, and nothing fills it again.
  EXPECT_EQ(text_of(*held), kChangedText);
  EXPECT_FALSE(latest().has_value());
  EXPECT_EQ(generation(1), 6u);
}

// ---- diff ----

TEST_F(PageToolTest, DiffComparesWithThePreviousDiffOnly) {
  const std::string first = "- heading \"H\"\n- textbox \"Email\" [ref=e1]\n";
  const std::string filled = "- heading \"H\"\n- textbox \"Email\" [ref=e1]: a@b.c\n";
  browser_->answers.snapshot_ax.push(snapshot_answer(5, first, 1, 1));
  auto outcome = call("diff", {{"page", 1}});
  ASSERT_TRUE(outcome.has_value());
  // diff asks for a full snapshot at depth 0, unlike snapshot's default of 100.
  EXPECT_EQ(browser_->asked().back(), "snapshot mode=1 depth=0");
  // With no baseline yet, the first diff reports a change and counts nothing removed.
  EXPECT_EQ((*outcome->structured)["changed"], true);
  EXPECT_EQ((*outcome->structured)["removed"], 0);
  EXPECT_EQ((*outcome->structured)["text"], text_of(outcome));

  // A snapshot in between moves neither the baseline nor the outcome.
  browser_->answers.snapshot_ax.push(snapshot_answer(5, filled, 1, 2));
  // This snapshot sees the filled text, yet the next diff still compares with the first diff's
  // text.
  ASSERT_FALSE(is_error(call("snapshot", {{"page", 1}})));
  browser_->answers.snapshot_ax.push(snapshot_answer(5, first, 1, 3));
  outcome = call("diff", {{"page", 1}});
  // The second diff sees the first text again, so nothing changed against its baseline.
  EXPECT_EQ(text_of(outcome), "no change since last snapshot");
  EXPECT_EQ((*outcome->structured)["changed"], false);
  // diff publishes its own snapshot as the latest record, here id 3.
  EXPECT_EQ(latest()->snapshot_id, snapshot_id(3));

  browser_->answers.snapshot_ax.push(snapshot_answer(5, filled, 1, 4));
  outcome = call("diff", {{"page", 1}});
  const std::string text = text_of(outcome);
  // Each line is marked by a leading space, minus or plus, with no trailing newline. The heading
  // is kept, the old textbox removed and the filled one added.
  EXPECT_EQ(text, " - heading \"H\"\n-- textbox \"Email\" [ref=e1]\n+- textbox \"Email\" [ref=e1]: a@b.c");
  EXPECT_EQ((*outcome->structured)["added"], 1);
  EXPECT_EQ((*outcome->structured)["removed"], 1);
}

TEST_F(PageToolTest, DiffNeitherRecoversNorRetries) {
  // Page 2 has an unknown generation, and diff reports an unknown page without querying the tab
  // list.
  bind(2, tab(2), std::nullopt);
  EXPECT_EQ(text_of(call("diff", {{"page", 2}})), kUnknownPageText);
  browser_->answers.snapshot_ax.push(std::unexpected(BrowserError::DocumentChanged));
  // A changed document is reported at once, with no tab query and no second snapshot.
  EXPECT_EQ(text_of(call("diff", {{"page", 1}})), kChangedText);
  EXPECT_EQ(browser_->operations(), (std::vector<std::string>{"snapshot_ax"}));
  int baselines = -1;
  with_session(
      [&](boundary::CompatibilitySession& s) { baselines = static_cast<int>(s.diff_baseline_count()); });
  // Neither failed diff stored a baseline.
  EXPECT_EQ(baselines, 0);
}

// ---- read ----

TEST_F(PageToolTest, ReadFormatsOptionsAndSelector) {
  // Kind 1 is the default format, 2 text, 3 links and 4 console. For the default format,
  // viewportOnly with includeImages sends options 12 and includeLinks sends 3, while null and
  // false set nothing. Text drops the flags, links with a selector sends 1, and console drops both
  // selector and options.
  const std::pair<json, std::string> cases[] = {
      {json::object(), "read kind=1 options=0 selector="},
      {{{"viewportOnly", true}, {"includeImages", true}}, "read kind=1 options=12 selector="},
      {{{"includeLinks", true}, {"selector", "#main"}}, "read kind=1 options=3 selector=#main"},
      {{{"includeLinks", nullptr}, {"viewportOnly", false}}, "read kind=1 options=0 selector="},
      {{{"format", "text"}, {"includeLinks", true}}, "read kind=2 options=0 selector="},
      {{{"format", "links"}, {"selector", "nav"}}, "read kind=3 options=1 selector=nav"},
      {{{"format", "console"}, {"selector", "nav"}, {"viewportOnly", true}},
       "read kind=4 options=0 selector="},
  };
  for (const auto& [extra, asked] : cases) {
    SCOPED_TRACE(extra.dump());
    browser_->answers.read_content.push(content_answer(5, "content"));
    json arguments = extra;
    arguments["page"] = 1;
    const auto outcome = call("read", arguments);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(browser_->asked().back(), asked);
  }
}

TEST_F(PageToolTest, ReadReportsContentLengthAndText) {
  auto answer = content_answer(5, "# Title\n");
  // total_length is reported as contentLength and can exceed the returned text, here 4000 against
  // 8 characters.
  answer.total_length = 4000;
  browser_->answers.read_content.push(answer);
  const auto outcome = call("read", {{"page", 1}});
  EXPECT_EQ(*outcome->structured,
            (json{{"page", 1}, {"contentLength", 4000}, {"writtenToFile", false}, {"text", "# Title\n"}}));
  EXPECT_EQ(text_of(outcome), "# Title\n");
}

TEST_F(PageToolTest, ReadRetriesOnlyWhenTheGenerationMoved) {
  // The tab list still shows generation 5: no second read.
  browser_->answers.read_content.push(std::unexpected(BrowserError::DocumentChanged));
  browser_->answers.query_tabs.push(std::vector{tab_record(1, 5)});
  EXPECT_EQ(text_of(call("read", {{"page", 1}})), kChangedText);
  // It shows 6: one more read, at 6.
  browser_->answers.read_content.push(std::unexpected(BrowserError::DocumentChanged));
  browser_->answers.query_tabs.push(std::vector{tab_record(1, 6)});
  browser_->answers.read_content.push(content_answer(6, "new"));
  EXPECT_EQ(text_of(call("read", {{"page", 1}})), "new");
  // The first call does a failed read and a query; the second does a failed read, a query and a
  // successful read.
  EXPECT_EQ(browser_->operations(), (std::vector<std::string>{"read_content", "query_tabs", "read_content",
                                                              "query_tabs", "read_content"}));
  EXPECT_EQ(browser_->calls().back().generation, 6u);
  // The retried read's answer stores generation 6 for the page.
  EXPECT_EQ(generation(1), 6u);
}

TEST_F(PageToolTest, ReadFailuresAndTheGenerationTheyLeave) {
  // An authorization refusal reads as an unknown page but leaves the stored generation at 5.
  browser_->answers.read_content.push(std::unexpected(BrowserError::AuthorizationDenied));
  EXPECT_EQ(text_of(call("read", {{"page", 1}})), kUnknownPageText);
  EXPECT_EQ(generation(1), 5u);
  // An unknown transport outcome fails the call and clears the stored generation to unknown.
  browser_->answers.read_content.push(std::unexpected(BrowserError::TransportOutcomeUnknown));
  EXPECT_TRUE(is_error(call("read", {{"page", 1}})));
  EXPECT_EQ(generation(1), std::nullopt);
  // No recovery: an unknown generation is an unknown page to read and grep.
  EXPECT_EQ(text_of(call("read", {{"page", 1}})), kUnknownPageText);
  EXPECT_EQ(text_of(call("grep", {{"page", 1}, {"pattern", "x"}})), kUnknownPageText);
}

// ---- grep ----

TEST_F(PageToolTest, GrepOverContentReadsTextAndChangesNothing) {
  browser_->answers.read_content.push(content_answer(5, "alpha\nBeta\ngamma\n"));
  // Matching ignores case: "beta|GAMMA" matches the lines "Beta" and "gamma".
  const auto outcome = call("grep", {{"page", 1}, {"pattern", "beta|GAMMA"}});
  // Content grep reads in text format (kind 2) with no options or selector.
  EXPECT_EQ(browser_->asked().back(), "read kind=2 options=0 selector=");
  EXPECT_EQ(text_of(outcome), "Beta\ngamma");
  EXPECT_EQ((*outcome->structured)["over"], "content");
  EXPECT_EQ((*outcome->structured)["count"], 2);
  // Only matching lines and a count are returned: the structured result has no text field, and no
  // snapshot is recorded.
  EXPECT_FALSE(outcome->structured->contains("text"));
  EXPECT_FALSE(latest().has_value());
}

TEST_F(PageToolTest, GrepOverAxPublishesItsSnapshot) {
  browser_->answers.snapshot_ax.push(
      snapshot_answer(7, "- heading \"H\"\n- button \"Save\" [ref=e1]\n- link \"Help\" [ref=e2]\n", 2, 4));
  const auto outcome = call("grep", {{"page", 1}, {"pattern", "save"}, {"over", "ax"}, {"limit", 500}});
  // Grep over ax takes a full snapshot at the default depth of 100, not at diff's depth of 0.
  EXPECT_EQ(browser_->asked().back(), "snapshot mode=1 depth=100");
  // Only the matching line is returned.
  EXPECT_EQ(text_of(outcome), "- button \"Save\" [ref=e1]");
  EXPECT_EQ((*outcome->structured)["over"], "ax");
  EXPECT_EQ(latest(), (boundary::LatestSnapshot{1, tab(1), 7, snapshot_id(4), 2}));
  // Its references are good for act at once.
  browser_->answers.act.push(act_answer(7));
  EXPECT_FALSE(is_error(call("act", {{"page", 1}, {"kind", "click"}, {"ref", "e1"}})));
  // act sends the snapshot id of the record that grep published, 4.
  EXPECT_EQ(browser_->asked().back(), "act kind=1 snapshot=4");
}

// ---- navigate ----

TEST_F(PageToolTest, NavigateKindsInvalidateAndStoreTheNewGeneration) {
  // The actions map to kinds url 1, back 2, forward 3 and reload 4, each with level 3. forward
  // accepts an empty url, which counts as none.
  const std::pair<json, std::string> cases[] = {
      {{{"url", "https://p.test/b"}}, "navigate kind=1 level=3 url=https://p.test/b"},
      {{{"action", "back"}}, "navigate kind=2 level=3 url="},
      {{{"action", "forward"}, {"url", ""}}, "navigate kind=3 level=3 url="},
      {{{"action", "reload"}}, "navigate kind=4 level=3 url="},
  };
  // at holds the page's generation, one higher each case because each navigation lands at at + 1.
  std::uint32_t at = 5;
  for (const auto& [extra, asked] : cases) {
    SCOPED_TRACE(extra.dump());
    // A fresh snapshot comes first, so the case can show that the navigation clears it.
    browser_->answers.snapshot_ax.push(snapshot_answer(at, "- x [ref=e1]\n", 1));
    ASSERT_FALSE(is_error(call("snapshot", {{"page", 1}})));
    browser_->answers.commit_navigation.push(navigation_answer(at + 1, "https://p.test/landed"));
    json arguments = extra;
    arguments["page"] = 1;
    const auto outcome = call("navigate", arguments);
    EXPECT_EQ(browser_->asked().back(), asked);
    EXPECT_EQ(text_of(outcome), "navigated -> https://p.test/landed");
    EXPECT_EQ(*outcome->structured, (json{{"page", 1}, {"url", "https://p.test/landed"}}));
    // The generation from the landed answer is stored.
    EXPECT_EQ(generation(1), at + 1);
    // The old snapshot's references are gone.
    EXPECT_FALSE(latest().has_value());
    ++at;
  }
}

TEST_F(PageToolTest, NavigatePendingAndChangedAreRetriedWithTheRecoveredGeneration) {
  // NavigationPending and DocumentChanged each lead to a tab query and a resend at the generation
  // it reports: 5, then 6, then 7.
  browser_->answers.commit_navigation.push(std::unexpected(BrowserError::NavigationPending));
  browser_->answers.query_tabs.push(std::vector{tab_record(1, 6)});
  browser_->answers.commit_navigation.push(std::unexpected(BrowserError::DocumentChanged));
  browser_->answers.query_tabs.push(std::vector{tab_record(1, 7)});
  browser_->answers.commit_navigation.push(navigation_answer(8, "https://p.test/c"));
  EXPECT_EQ(text_of(call("navigate", {{"page", 1}, {"url", "https://p.test/c"}})),
            "navigated -> https://p.test/c");
  std::vector<std::optional<std::uint32_t>> sent;
  for (const auto& c : browser_->calls()) {
    // Only commit_navigation calls are gathered; the query_tabs calls fall between them.
    if (c.operation == "commit_navigation") sent.push_back(c.generation);
  }
  EXPECT_EQ(sent, (std::vector<std::optional<std::uint32_t>>{5u, 6u, 7u}));
  EXPECT_EQ(generation(1), 8u);
}

TEST_F(PageToolTest, NavigateGivesUpAfterFortyOneSends) {
  // Forty-one failures with forty tab queries between them. The tab list keeps reporting
  // generation 5, yet navigate resends anyway, unlike read.
  for (int i = 0; i < 41; ++i) {
    browser_->answers.commit_navigation.push(std::unexpected(BrowserError::DocumentChanged));
    if (i < 40) browser_->answers.query_tabs.push(std::vector{tab_record(1, 5)});
  }
  EXPECT_EQ(text_of(call("navigate", {{"page", 1}, {"url", "https://p.test/"}})), kChangedText);
  // Both queues are drained exactly: 41 sends and 40 queries, no more.
  EXPECT_EQ(browser_->answers.commit_navigation.pending(), 0u);
  EXPECT_EQ(browser_->answers.query_tabs.pending(), 0u);
}

TEST_F(PageToolTest, NavigateToAClosedTabRemovesThePageAndItsBaseline) {
  browser_->answers.snapshot_ax.push(snapshot_answer(5, "- x\n", 0));
  // A diff comes first, so the page has a baseline to lose.
  ASSERT_FALSE(is_error(call("diff", {{"page", 1}})));
  browser_->answers.commit_navigation.push(std::unexpected(BrowserError::TargetClosed));
  EXPECT_EQ(text_of(call("navigate", {{"page", 1}, {"url", "https://p.test/"}})), "target closed");
  with_session([&](boundary::CompatibilitySession& s) {
    EXPECT_EQ(s.registry().resolve(1), std::nullopt);
    EXPECT_EQ(s.diff_baseline(1), nullptr);
  });
  // The page is gone, so later calls get the unknown-page text.
  EXPECT_EQ(text_of(call("snapshot", {{"page", 1}})), kUnknownPageText);
}

// ---- wait ----

TEST_F(PageToolTest, WaitConditionsTimesAndTimeoutsAsSent) {
  // Condition 1 is time, 2 text and 3 selector. For time, value is milliseconds, default 2000,
  // capped at 30000, and 1.5, -3 and "500" fall back to 2000. timeout defaults to 2000 and stays
  // within 1..30000, so 2.5 goes as 3 and 0.4 as 1. Text and selector send time 0.
  const std::pair<json, std::string> cases[] = {
      {json::object(), "wait condition=1 timeout=2000 time=2000 text="},
      {{{"value", 45000}}, "wait condition=1 timeout=2000 time=30000 text="},
      {{{"value", 1.5}, {"timeout", 0}}, "wait condition=1 timeout=1 time=2000 text="},
      {{{"value", -3}, {"timeout", 2.5}}, "wait condition=1 timeout=3 time=2000 text="},
      {{{"value", "500"}, {"timeout", 99999}}, "wait condition=1 timeout=30000 time=2000 text="},
      {{{"value", 1500}, {"timeout", 0.4}}, "wait condition=1 timeout=1 time=1500 text="},
      {{{"for", "text"}, {"value", "Done"}, {"timeout", 700}},
       "wait condition=2 timeout=700 time=0 text=Done"},
      {{{"for", "selector"}, {"value", "#ok"}}, "wait condition=3 timeout=2000 time=0 text=#ok"},
  };
  for (const auto& [extra, asked] : cases) {
    SCOPED_TRACE(extra.dump());
    // The answer's content is irrelevant here; only the recorded request is checked.
    browser_->answers.wait_for_condition.push(browser::WaitOutcome{1, 5, browser::WaitCondition::Time, true});
    json arguments = extra;
    arguments["page"] = 1;
    ASSERT_TRUE(call("wait", arguments).has_value());
    EXPECT_EQ(browser_->asked().back(), asked);
  }
}

TEST_F(PageToolTest, WaitOutcomesAndTheGenerationTheyStore) {
  // Waited 120 ms, generation 6, matched on text.
  browser_->answers.wait_for_condition.push(browser::WaitOutcome{120, 6, browser::WaitCondition::Text, true});
  auto outcome = call("wait", {{"page", 1}, {"for", "text"}, {"value", "Done"}});
  EXPECT_EQ(text_of(outcome), "matched (text)");
  EXPECT_EQ(*outcome->structured, (json{{"matched", true}, {"waitedMs", 120}}));
  // The generation in a wait answer is stored for the page.
  EXPECT_EQ(generation(1), 6u);

  // Not matched in time is a success, not an error.
  browser_->answers.wait_for_condition.push(
      browser::WaitOutcome{2000, 6, browser::WaitCondition::Text, false});
  outcome = call("wait", {{"page", 1}, {"for", "text"}, {"value", "Never"}});
  EXPECT_FALSE(is_error(outcome));
  EXPECT_EQ(text_of(outcome), "timed out after 2000ms");
  EXPECT_EQ(*outcome->structured, (json{{"matched", false}, {"waitedMs", 2000}}));

  // DocumentChanged: recovered and sent once more.
  browser_->answers.wait_for_condition.push(std::unexpected(BrowserError::DocumentChanged));
  browser_->answers.query_tabs.push(std::vector{tab_record(1, 9)});
  browser_->answers.wait_for_condition.push(
      browser::WaitOutcome{5, 9, browser::WaitCondition::Selector, true});
  EXPECT_EQ(text_of(call("wait", {{"page", 1}, {"for", "selector"}, {"value", "#x"}})), "matched (selector)");
  // The resend went at the recovered generation 9.
  EXPECT_EQ(browser_->calls().back().generation, 9u);
  EXPECT_EQ(generation(1), 9u);
}

}  // namespace
}  // namespace tovrin_mcp::tool::test
