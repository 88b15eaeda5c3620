// The windows tool through the router, against a scripted browser.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool/structures_fixture.hpp"

namespace tovrin_mcp::tool::test {
namespace {

using browser::WindowRecord;
using browser::WindowsRequestKind;
using browser::WindowsSuccess;
using nlohmann::json;

// Builds a visible window whose tabs are the fixture's tab(n) for each small number n.
WindowRecord window(std::int64_t id, std::vector<std::uint8_t> tabs, bool active = false) {
  WindowRecord record;
  record.window_id = id;
  record.active = active;
  record.visible = true;
  for (const std::uint8_t n : tabs) record.tabs.push_back(tab(n));
  return record;
}

WindowsSuccess reply(std::vector<WindowRecord> windows) {
  WindowsSuccess success;
  success.windows = std::move(windows);
  return success;
}

// The expected JSON for one window. pages holds page ids, not tab numbers; type and visible are
// fixed to match window().
json window_object(std::int64_t id, json pages, std::size_t tab_count, bool active = false) {
  return {{"active", active}, {"pages", std::move(pages)}, {"tabCount", tab_count},
          {"type", "normal"}, {"visible", true},           {"windowId", id}};
}

using WindowsTest = StructuresTest;

// windowId must be a positive integer and is allowed only for close. A null windowId on list is
// accepted elsewhere in this file, so only a real value is refused here.
TEST_F(WindowsTest, ArgumentBreachesAreRefusedBeforeTheBrowserIsAsked) {
  const json cases[] = {
      json::object(),  // the action is required
      {{"action", nullptr}},
      {{"action", "List"}},
      {{"action", "open"}},
      {{"action", "list"}, {"windowId", 1}},
      {{"action", "create"}, {"windowId", 1}},
      {{"action", "close"}},
      {{"action", "close"}, {"windowId", 0}},
      {{"action", "close"}, {"windowId", -5}},
      {{"action", "close"}, {"windowId", 1.5}},
      {{"action", "close"}, {"windowId", "1"}},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.dump());
    EXPECT_EQ(call("windows", arguments), invalid());
  }
  // Validation must come before any browser call, so none may have been made.
  EXPECT_TRUE(browser_->operations().empty());
}

// A list makes the registry agree with the tabs of all windows: pages of tabs
// in no window are retired, pages of listed tabs kept, and listed tabs
// without one get fresh ids in window order.
TEST_F(WindowsTest, ListReconcilesTheRegistryWithEveryWindowsTabs) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> bound;  // get page ids 1, 2, ... before the list
    std::vector<WindowRecord> windows;
    std::string text;
    json pages;                           // "pages" of each window object, in order
    std::vector<boundary::PageId> gone;   // retired by the list
    // Case "removed, kept and fresh": pages 1 to 3 are on tabs 1 to 3, and the reply lists tab 3,
    // then tabs 4 and 1. Tab 2 is in no window, so page 2 is retired. Tabs 3 and 1 keep pages 3
    // and 1, tab 4 gets the fresh page 4, and the pages read [[3],[4,1]].
    std::vector<boundary::PageId> alive;  // bound after the list
  } cases[] = {
      {"fresh ids in window order",
       {},
       {window(1, {1, 2}, true), window(2, {3})},
       "2 windows",
       json{{1, 2}, {3}},
       {},
       {1, 2, 3}},
      {"removed, kept and fresh",
       {1, 2, 3},
       {window(1, {3}), window(5, {4, 1})},
       "2 windows",
       json{{3}, {4, 1}},
       {2},
       {1, 3, 4}},
      {"one window", {1}, {window(9, {1})}, "1 window", json{{1}}, {}, {1}},
      {"no window retires everything", {1, 2}, {}, "0 windows", json::array(), {1, 2}, {}},
      {"an empty window", {1}, {window(3, {})}, "1 window", json{json::array()}, {1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh browser and service for each case, so the page ids and registry start over.
    browser_ = std::make_shared<StructuresBrowser>();
    service_ = make_service(browser_);
    for (const std::uint8_t n : c.bound) bind_pages({n});
    // Every bound page gets a diff baseline, so the test can see that retiring a page also drops
    // its baseline.
    with_session([&](boundary::CompatibilitySession& session) {
      for (boundary::PageId page = 1; page <= c.bound.size(); ++page) {
        session.advance_diff_baseline(page, boundary::DiffBaseline{"https://a.test/", "- a", tab(1)});
      }
    });
    // Queues the reply for the next windows request sent to the browser.
    browser_->answers.development_windows.push(reply(c.windows));

    const json result = call("windows", {{"action", "list"}});
    ASSERT_EQ(result["isError"], false) << result.dump();
    EXPECT_EQ(result["content"][0]["text"], c.text);
    json pages = json::array();
    for (const auto& object : result["structuredContent"]["windows"]) pages.push_back(object["pages"]);
    EXPECT_EQ(pages, c.pages);
    for (const auto page : c.gone) {
      EXPECT_EQ(resolve(page), std::nullopt) << page;
      with_session([&](boundary::CompatibilitySession& session) {
        EXPECT_EQ(session.diff_baseline(page), nullptr) << page;
      });
    }
    for (const auto page : c.alive) EXPECT_NE(resolve(page), std::nullopt) << page;
    ASSERT_EQ(browser_->windows_calls().size(), 1u);
    EXPECT_EQ(browser_->windows_calls()[0].kind, WindowsRequestKind::List);
    // A list sends window id 0.
    EXPECT_EQ(browser_->windows_calls()[0].window_id, 0);
  }
}

TEST_F(WindowsTest, ListObjectsCarryTheWindowsFlagsAndCounts) {
  bind_pages({2});
  // The reply's window id -3 is passed through as given. Tab 2 keeps page 1 and tab 4 gets page 2,
  // and the null windowId counts as absent.
  browser_->answers.development_windows.push(reply({window(-3, {2, 4}, true)}));
  EXPECT_EQ(call("windows", {{"action", "list"}, {"windowId", nullptr}}),
            text_result("1 window", {{"windows", {window_object(-3, {1, 2}, 2, true)}}}));
}

TEST_F(WindowsTest, CreateBindsTheNewWindowsTabsAndLeavesOtherPagesAlone) {
  bind_pages({1});
  browser_->answers.development_windows.push(reply({window(7, {5, 6}, true)}));
  // The existing page 1 stays on tab 1, and the new tabs 5 and 6 get pages 2 and 3 in order.
  EXPECT_EQ(call("windows", {{"action", "create"}}),
            text_result("1 window", {{"window", window_object(7, {2, 3}, 2, true)}}));
  EXPECT_EQ(resolve(1), tab(1));
  EXPECT_EQ(resolve(2), tab(5));
  EXPECT_EQ(browser_->windows_calls().at(0).kind, WindowsRequestKind::Create);
}

TEST_F(WindowsTest, CloseRetiresThePagesOfTheClosedWindowsTabs) {
  bind_pages({1, 2, 3});
  with_session([](boundary::CompatibilitySession& session) {
    session.advance_diff_baseline(2, boundary::DiffBaseline{"https://b.test/", "- b", tab(2)});
  });
  // The reply names the window; its id, not the argument, is reported.
  browser_->answers.development_windows.push(reply({window(4, {2, 9, 1})}));
  // Tabs 2 and 1 had pages, which are retired and reported in reply order as closedPages. Tab 9
  // had none and is given none, yet tabCount still counts it as 3. Page 3 is untouched, and page 2
  // loses its diff baseline.
  EXPECT_EQ(
      call("windows", {{"action", "close"}, {"windowId", 4}}),
      text_result("1 window",
                  {{"closedPages", {2, 1}}, {"closedWindowId", 4}, {"window", window_object(4, {2, 1}, 3)}}));
  EXPECT_EQ(browser_->windows_calls().at(0).kind, WindowsRequestKind::Close);
  EXPECT_EQ(browser_->windows_calls().at(0).window_id, 4);
  EXPECT_EQ(resolve(1), std::nullopt);
  EXPECT_EQ(resolve(2), std::nullopt);
  EXPECT_EQ(resolve(3), tab(3));
  with_session([](boundary::CompatibilitySession& session) {
    EXPECT_EQ(session.diff_baseline(2), nullptr);
    EXPECT_EQ(session.registry().page_for(tab(9)), std::nullopt);
  });
}

TEST_F(WindowsTest, ExhaustedPageIdsFailListAndCreate) {
  with_session([](boundary::CompatibilitySession& session) {
    // The next id handed out is kLastPageId, so tab 1 takes it and tab 2 finds no id left. The
    // list then fails with the generic operation text.
    session.registry() = boundary::PageRegistry::starting_after(boundary::kLastPageId - 1);
  });
  browser_->answers.development_windows.push(reply({window(1, {1, 2})}));
  EXPECT_EQ(call("windows", {{"action", "list"}}), failure("browser operation failed"));
  // The id bound before the failure stays bound.
  EXPECT_EQ(resolve(boundary::kLastPageId), tab(1));

  browser_->answers.development_windows.push(reply({window(2, {3})}));
  // Create fails the same way, and none of its tabs get a page.
  EXPECT_EQ(call("windows", {{"action", "create"}}), failure("browser operation failed"));
  with_session([](boundary::CompatibilitySession& session) {
    EXPECT_EQ(session.registry().page_for(tab(3)), std::nullopt);
  });
}

TEST_F(WindowsTest, BrowserFailuresGiveTheirKindsTextAndLeaveTheRegistry) {
  bind_pages({1});
  // Each BrowserError kind maps to its own fixed text. A failed close, even one whose outcome is
  // unknown, leaves page 1 bound.
  browser_->answers.development_windows.push(std::unexpected(browser::BrowserError::TransportOutcomeUnknown));
  EXPECT_EQ(call("windows", {{"action", "close"}, {"windowId", 1}}),
            failure("browser connection interrupted and operation outcome unknown; do not retry blindly. "
                    "Snapshot the page before continuing."));
  browser_->answers.development_windows.push(std::unexpected(browser::BrowserError::Unavailable));
  EXPECT_EQ(call("windows", {{"action", "list"}}),
            failure("development browser unavailable. Start the Tovrin MCP development build and retry."));
  EXPECT_EQ(resolve(1), tab(1));
}

}  // namespace
}  // namespace tovrin_mcp::tool::test
