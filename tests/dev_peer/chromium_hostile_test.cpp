// Pages that work against their reader: text no UTF-8 holds, a console
// flood, a JavaScript dialog that holds the page. What does not need the
// page keeps answering, and what does answers as soon as it can tell.

#include "dev_peer/chromium_support.hpp"

#include "support/expected.hpp"

#include <algorithm>

namespace tovrin_mcp::dev_peer::chromium::test {
namespace {

using browser::BrowserError;
using browser::cdp_target::Browser;
using browser::cdp_target::CloseScope;
using tovrin_mcp::test::error_of;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool listed(const std::vector<browser::TabRecord>& records, const domain::TabRef& tab) {
  return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.tab == tab; });
}

TEST_F(ChromiumTest, LoneSurrogatesReadAsReplacementCharacters) {
  const auto tab = open("/surrogates.html");
  const std::string broken = "high " + std::string(kReplacement) + " and low " + std::string(kReplacement) + " alone";
  const auto shot = snapshot(tab.tab, 1);
  EXPECT_NE(shot.text.find(broken), std::string::npos) << shot.text;
  EXPECT_NE(ref_of(shot.text, "button \"Odd " + std::string(kReplacement) + "\""), 0u) << shot.text;
  auto text = run(client().read_content({}, tab.tab, 1, 2, 0, ""));
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->content.find(broken), std::string::npos) << text->content;
  auto console = run(client().read_content({}, tab.tab, 1, 4, 0, ""));
  ASSERT_TRUE(console) << console.error();
  EXPECT_EQ(console->content, "[log] lone " + std::string(kReplacement) + "\n");
  EXPECT_EQ(evaluate_value(tab.tab, 1, "'a\\ud800b'"), "a" + std::string(kReplacement) + "b");
  run(client().close_tab({}, tab.tab));
}

// 200,000 console lines: the tabs keep being listed while they pour in, and
// the tab closes. A smaller flood shows what the console keeps: the latest
// lines within its bound.
TEST_F(ChromiumTest, AConsoleFloodLeavesTheStandInAnswering) {
  const auto tab = open("/index.html");
  const std::string flood = site().url("/console?lines=60000");
  ASSERT_TRUE(run(client().commit_navigation({}, tab.tab, 1, 1, 1, flood)));
  for (int i = 0; i < 3; ++i) {
    auto records = run(client().query_tabs({}, 1));
    ASSERT_TRUE(records) << records.error();
    EXPECT_TRUE(listed(*records, tab.tab));
    ASSERT_TRUE(run(client().list_tabs({})));
  }
  ASSERT_TRUE(run(client().close_tab({}, tab.tab)));
  auto records = run(client().query_tabs({}, 1));
  ASSERT_TRUE(records) << records.error();
  EXPECT_FALSE(listed(*records, tab.tab));

  const auto counted = open("/console?lines=12000");
  auto written = run(client().wait_for_condition({}, counted.tab, counted.generation, browser::WaitCondition::Text,
                                                 30000, 0, "Written"));
  ASSERT_TRUE(written) << written.error();
  ASSERT_TRUE(written->satisfied);
  // The page's text says "Written" before Chromium has sent all its console
  // events; the read's answer comes after them, which on a busy machine can
  // outlast one read's deadline.
  auto console = run(client().read_content({}, counted.tab, counted.generation, 4, 0, ""));
  for (int retry = 0; retry < 5 && error_of(console) == BrowserError::DeadlineExceeded; ++retry) {
    console = run(client().read_content({}, counted.tab, counted.generation, 4, 0, ""));
  }
  ASSERT_TRUE(console) << console.error();
  EXPECT_EQ(console->item_count, 10000u);
  EXPECT_TRUE(console->content.starts_with("[log] line 2000\n")) << console->content.substr(0, 100);
  EXPECT_TRUE(console->content.ends_with("[log] line 11999\n"));
  run(client().close_tab({}, counted.tab));
}

TEST_F(ChromiumTest, AnOpenAlertHoldsOnlyWhatNeedsThePage) {
  // A new tab whose page alerts while it loads is there at once.
  const auto opened = open("/alert.html");
  ASSERT_TRUE(run(client().act({}, opened.tab, opened.generation, {}, browser::act::DialogDismiss{})));
  run(client().close_tab({}, opened.tab));

  const auto tab = open("/index.html");
  // The page loads no further while its alert is open: the navigation says so.
  EXPECT_EQ(error_of(run(client().commit_navigation({}, tab.tab, 1, 1, 3, site().url("/alert.html")))),
            BrowserError::DialogPending);
  auto records = run(client().query_tabs({}, 1));
  ASSERT_TRUE(records) << records.error();
  const auto mine = std::find_if(records->begin(), records->end(), [&](const auto& r) { return r.tab == tab.tab; });
  ASSERT_NE(mine, records->end());
  EXPECT_EQ(mine->url, site().url("/alert.html"));
  const std::uint32_t generation = mine->generation;
  ASSERT_TRUE(run(client().list_tabs({})));
  EXPECT_EQ(error_of(run(client().snapshot_ax({}, tab.tab, generation, 1, 100))), BrowserError::DialogPending);
  EXPECT_EQ(error_of(run(client().evaluate({}, tab.tab, generation, "return 1;", 10000))),
            BrowserError::DialogPending);

  ASSERT_TRUE(run(client().act({}, tab.tab, generation, {}, browser::act::DialogAccept{})));
  auto loaded = run(client().wait_for_condition({}, tab.tab, generation, browser::WaitCondition::Text, 10000, 0,
                                                "Loaded after the alert"));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->satisfied);

  // A script that opens one gets its answer when the dialog shows.
  EXPECT_EQ(error_of(run(client().evaluate({}, tab.tab, generation, "alert('again'); return 1;", 10000))),
            BrowserError::DialogPending);
  // Closing such a tab closes it in Chromium too.
  ASSERT_TRUE(run(client().close_tab({}, tab.tab)));
  const auto scope = new_scope();
  const Json targets = result_of(cdp(scope, Browser{}, "Target.getTargets"));
  for (const auto& info : targets.value("targetInfos", Json::array())) {
    EXPECT_NE(info.value("url", ""), site().url("/alert.html"));
  }
  cdp(scope, CloseScope{}, "");
}

}  // namespace
}  // namespace tovrin_mcp::dev_peer::chromium::test
