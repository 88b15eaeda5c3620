// The tab_groups tool through the router, against a scripted browser.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool/structures_fixture.hpp"

namespace tovrin_mcp::tool::test {
namespace {

using browser::TabGroupColor;
using browser::TabGroupRecord;
using browser::TabGroupRequestKind;
using browser::TabGroupsSuccess;
using nlohmann::json;

// The same group id in lower case and in upper case; replies always echo the upper-case form.
constexpr std::string_view kGroupHex = "00112233445566778899aabbccddeeff";
constexpr std::string_view kGroupHexUpper = "00112233445566778899AABBCCDDEEFF";

// The title, colour and collapsed flag have defaults, so each test sets only what it checks; every
// record carries the same fixed group id.
TabGroupRecord group(std::vector<domain::TabRef> tabs, std::string title = "Research",
                     TabGroupColor color = TabGroupColor::Red, bool collapsed = false) {
  TabGroupRecord record;
  record.id = *browser::TabGroupId::from_str(kGroupHex);
  record.title = std::move(title);
  record.color = color;
  record.collapsed = collapsed;
  record.tabs = std::move(tabs);
  return record;
}

// A reply listing groups, as list, create and update return it.
TabGroupsSuccess groups_reply(std::vector<TabGroupRecord> groups) {
  TabGroupsSuccess reply;
  reply.groups = std::move(groups);
  return reply;
}

// A reply naming only the affected tabs, as close and ungroup return it.
TabGroupsSuccess tabs_reply(std::vector<domain::TabRef> tabs) {
  TabGroupsSuccess reply;
  reply.affected_tabs = std::move(tabs);
  return reply;
}

// Builds the page array 1 to count; with 1025 it is a create request long enough to be refused.
json many_pages(std::uint32_t count) {
  json pages = json::array();
  for (std::uint32_t i = 1; i <= count; ++i) pages.push_back(i);
  return pages;
}

// Titles are limited by bytes, not characters: 400 of these make 1200 bytes, over the 1024-byte
// limit, while a 1024-byte title of 't' passes.
std::string euros(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "\u20ac";  // three bytes each
  return text;
}

using TabGroupsTest = StructuresTest;

TEST_F(TabGroupsTest, ArgumentBreachesAreRefusedBeforeAnythingIsSent) {
  const std::string kCollapsed = "tab_groups collapsed is only valid with action=update";
  const std::string kTitle = "tab_groups title must be at most 1024 bytes";
  const std::string kInvalid = "invalid tool arguments";
  // Rules shown by the cases: action names are case-sensitive and must be known. list takes
  // neither pages nor collapsed. create needs pages and a title, with no duplicate pages and no
  // page 0. collapsed is allowed only with update, and this is reported even when pages are also
  // missing. update needs a groupId and at least one change, and takes no pages. A groupId must be
  // 32 hex digits and not all zero. Colours are lower case from a fixed set, so "gray" is refused.
  // ungroup takes pages without repeats and no title. close takes only a groupId.
  const struct {
    json arguments;
    std::string message;
  } cases[] = {
      {{{"action", "List"}}, kInvalid},
      {{{"action", "remove"}}, kInvalid},
      {{{"action", "list"}, {"pages", {1}}}, kInvalid},
      {{{"action", "list"}, {"collapsed", false}}, kInvalid},
      // The title's length is checked before the action's rules, whatever the action.
      {{{"title", std::string(1025, 'x')}}, kTitle},
      {{{"action", "create"}, {"pages", {1}}, {"title", euros(400)}}, kTitle},
      {{{"action", "create"}, {"pages", {1}}}, kInvalid},
      {{{"action", "create"}, {"title", "t"}}, kInvalid},
      {{{"action", "create"}, {"pages", many_pages(1025)}, {"title", "t"}}, kInvalid},
      {{{"action", "create"}, {"pages", {1, 1}}, {"title", "t"}}, kInvalid},
      {{{"action", "create"}, {"pages", {0}}, {"title", "t"}}, kInvalid},
      {{{"action", "create"}, {"pages", {1}}, {"title", "t"}, {"collapsed", false}}, kCollapsed},
      // Even when the page count is wrong too.
      {{{"action", "create"}, {"title", "t"}, {"collapsed", true}}, kCollapsed},
      {{{"action", "update"}, {"groupId", kGroupHex}}, kInvalid},
      {{{"action", "update"}, {"groupId", kGroupHex}, {"title", "t"}, {"pages", {1}}}, kInvalid},
      {{{"action", "update"}, {"title", "t"}}, kInvalid},
      {{{"action", "update"}, {"groupId", std::string(31, 'a')}, {"title", "t"}}, kInvalid},
      {{{"action", "update"}, {"groupId", std::string(33, 'a')}, {"title", "t"}}, kInvalid},
      {{{"action", "update"}, {"groupId", std::string(32, '0')}, {"title", "t"}}, kInvalid},
      {{{"action", "update"}, {"groupId", std::string(32, 'g')}, {"title", "t"}}, kInvalid},
      {{{"action", "update"}, {"groupId", kGroupHex}, {"color", "Red"}}, kInvalid},
      {{{"action", "update"}, {"groupId", kGroupHex}, {"color", "gray"}}, kInvalid},
      {{{"action", "ungroup"}}, kInvalid},
      {{{"action", "ungroup"}, {"pages", {1}}, {"title", "t"}}, kInvalid},
      {{{"action", "ungroup"}, {"pages", {2, 3, 2}}}, kInvalid},
      {{{"action", "close"}}, kInvalid},
      {{{"action", "close"}, {"groupId", kGroupHex}, {"color", "red"}}, kInvalid},
      {{{"action", "close"}, {"groupId", kGroupHex}, {"pages", {1}}}, kInvalid},
      // Refused while reading the record.
      {{{"pages", {-1}}}, kInvalid},
      {{{"collapsed", "yes"}}, kInvalid},
  };
  // Every case gets the -32602 error with its own message.
  for (const auto& c : cases) {
    // The dump is cut to 200 characters so the 1025-page and 1025-byte cases stay readable in the
    // trace.
    SCOPED_TRACE(c.arguments.dump().substr(0, 200));
    EXPECT_EQ(call("tab_groups", c.arguments), invalid(c.message));
  }
  // No case reached the browser.
  EXPECT_TRUE(browser_->operations().empty());
}

TEST_F(TabGroupsTest, AcceptedEdgesReachTheBrowserAsGiven) {
  bind_pages({1});
  const std::string title(1024, 't');
  // Scripted answers are used in call order, one per call.
  browser_->answers.development_tab_groups.push(groups_reply({group({tab(1)}, title)}));
  browser_->answers.development_tab_groups.push(groups_reply({group({tab(1)})}));
  // A title of exactly 1024 bytes is within the limit.
  ASSERT_EQ(call("tab_groups", {{"action", "create"}, {"pages", {1}}, {"title", title}})["isError"], false);
  // collapsed=false alone counts as the one change an update needs, so false is not treated as
  // "not given".
  ASSERT_EQ(
      call("tab_groups", {{"action", "update"}, {"groupId", kGroupHex}, {"collapsed", false}})["isError"],
      false);

  const auto requests = browser_->group_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].kind, TabGroupRequestKind::Create);
  EXPECT_EQ(requests[0].title, title);
  EXPECT_EQ(requests[0].color, std::nullopt);  // sent as "no colour given"
  EXPECT_EQ(requests[1].kind, TabGroupRequestKind::Update);
  // The request came in lower case, yet its id equals the one parsed from upper case, so parsing
  // the hex ignores case.
  EXPECT_EQ(requests[1].group_id, browser::TabGroupId::from_str(kGroupHexUpper));
  EXPECT_EQ(requests[1].collapsed, false);
  EXPECT_EQ(requests[1].title, std::nullopt);
  // An update sends no pages.
  EXPECT_TRUE(requests[1].pages.empty());
}

TEST_F(TabGroupsTest, CreateResolvesPagesAndReportsTheGroupWithFreshIdsForUnseenTabs) {
  // Page 1 is bound to tab(1) and page 2 to tab(2).
  bind_pages({1, 2});
  // The browser put a tab the connection has not seen into the group too.
  browser_->answers.development_tab_groups.push(groups_reply({group({tab(2), tab(1), tab(7)})}));
  // The reply's tabs are reported in the browser's order, 2, 1, then 7. tab(7) has no page yet, so
  // it takes the next free id, 3. A groupId given with create is passed on and echoed in upper
  // case.
  EXPECT_EQ(call("tab_groups", {{"action", "create"},
                                {"pages", {2, 1}},
                                {"title", "Research"},
                                {"color", "red"},
                                {"groupId", kGroupHex}}),
            text_result("tab groups updated", {{"group",
                                                {{"collapsed", false},
                                                 {"color", "red"},
                                                 {"groupId", kGroupHexUpper},
                                                 {"pages", {2, 1, 3}},
                                                 {"title", "Research"}}}}));
  const auto requests = browser_->group_requests();
  ASSERT_EQ(requests.size(), 1u);
  // Pages are resolved in the order given, 2 then 1.
  EXPECT_EQ(requests[0].pages, (std::vector<domain::TabRef>{tab(2), tab(1)}));
  EXPECT_EQ(requests[0].color, TabGroupColor::Red);
  EXPECT_EQ(requests[0].group_id, browser::TabGroupId::from_str(kGroupHex));
  // create sends no collapsed value.
  EXPECT_EQ(requests[0].collapsed, std::nullopt);
  // The new binding made while writing the reply stays in the registry.
  EXPECT_EQ(resolve(3), tab(7));
}

TEST_F(TabGroupsTest, ListNamesEveryColourInLowerCase) {
  std::vector<TabGroupRecord> groups;
  // Colour codes 0 to 8, one group each, and only the last collapsed. Group code holds tab code+1.
  // None are bound, so the tabs take ids 1 to 9 in listing order, which gives the last group page
  // 9.
  for (std::uint8_t code = 0; code <= 8; ++code) {
    groups.push_back(
        group({tab(static_cast<std::uint8_t>(code + 1))}, "g", static_cast<TabGroupColor>(code), code == 8));
  }
  browser_->answers.development_tab_groups.push(groups_reply(groups));
  // An empty argument object means list, its default action.
  const json result = call("tab_groups", json::object());
  ASSERT_EQ(result["isError"], false);
  EXPECT_EQ(result["content"][0]["text"], "tab groups updated");
  std::vector<std::string> colors;
  // The colours are collected in code order, so the expected vector is the code-to-name mapping,
  // spelled "grey".
  for (const auto& object : result["structuredContent"]["groups"]) colors.push_back(object["color"]);
  EXPECT_EQ(colors, (std::vector<std::string>{"grey", "blue", "red", "yellow", "green", "pink", "purple",
                                              "cyan", "orange"}));
  EXPECT_EQ(result["structuredContent"]["groups"][8]["collapsed"], true);
  EXPECT_EQ(result["structuredContent"]["groups"][8]["pages"], json({9}));
  EXPECT_EQ(browser_->group_requests().at(0).kind, TabGroupRequestKind::List);
}

TEST_F(TabGroupsTest, UnknownOrRetiredPageIsStaleAndNothingIsSent) {
  bind_pages({1, 2});
  // Page 2 is retired, so it no longer resolves.
  with_session([](boundary::CompatibilitySession& session) { session.registry().remove(2); });
  // {1, 3} fails even though page 1 is live, because 3 was never bound; {2} fails because 2 is
  // retired. One bad page refuses the whole call.
  for (const json& pages : {json{1, 3}, json{2}}) {
    EXPECT_EQ(call("tab_groups", {{"action", "ungroup"}, {"pages", pages}}),
              failure("page id is stale or unknown; call tabs list and use a current page id"));
  }
  EXPECT_TRUE(browser_->operations().empty());
}

// The browser closes the group and all its tabs, including one the
// connection never gave a page id: the call still succeeds, and every page
// id of a closed tab is retired with its diff baseline.
TEST_F(TabGroupsTest, CloseRetiresThePagesOfEveryClosedTabItKnew) {
  // Pages 1 to 3 are bound, and pages 1 and 3 get diff baselines.
  bind_pages({1, 2, 3});
  with_session([](boundary::CompatibilitySession& session) {
    session.advance_diff_baseline(1, boundary::DiffBaseline{"https://a.test/", "- a", tab(1)});
    session.advance_diff_baseline(3, boundary::DiffBaseline{"https://c.test/", "- c", tab(3)});
  });
  // The close reply names tab 2, tab 9, which has no page, and tab 1.
  browser_->answers.development_tab_groups.push(tabs_reply({tab(2), tab(9), tab(1)}));
  // closedPages holds only the pages the connection knew, in reply order, 2 then 1; tab 9 is
  // skipped.
  EXPECT_EQ(call("tab_groups", {{"action", "close"}, {"groupId", kGroupHex}}),
            text_result("tab groups updated", {{"closedPages", {2, 1}}, {"groupId", kGroupHexUpper}}));
  EXPECT_EQ(resolve(1), std::nullopt);
  EXPECT_EQ(resolve(2), std::nullopt);
  // Tab 3 was not in the reply, so its page and baseline survive.
  EXPECT_EQ(resolve(3), tab(3));
  with_session([](boundary::CompatibilitySession& session) {
    EXPECT_EQ(session.diff_baseline(1), nullptr);
    EXPECT_NE(session.diff_baseline(3), nullptr);
    // The unseen tab was not given an id on its way out.
    EXPECT_EQ(session.registry().page_for(tab(9)), std::nullopt);
    // The page counter stands where the three bindings left it.
    EXPECT_EQ(session.registry().next_page_id(), 3u);
  });
  // A retired page id is stale from now on.
  EXPECT_EQ(call("tab_groups", {{"action", "ungroup"}, {"pages", {1}}}),
            failure("page id is stale or unknown; call tabs list and use a current page id"));
}

TEST_F(TabGroupsTest, UngroupListsOnlyTabsThatHavePageIds) {
  bind_pages({1, 2});
  // Tab 8 has no page: it is left out of the reply and is not given one.
  browser_->answers.development_tab_groups.push(tabs_reply({tab(2), tab(8), tab(1)}));
  // Pages are reported in the browser's order, not the request's.
  EXPECT_EQ(call("tab_groups", {{"action", "ungroup"}, {"pages", {1, 2}}}),
            text_result("tab groups updated", {{"pages", {2, 1}}}));
  with_session([](boundary::CompatibilitySession& session) {
    EXPECT_EQ(session.registry().page_for(tab(8)), std::nullopt);
  });
}

// The last page id is 4294967295: a group whose tabs need more ids than are
// left fails, keeping the ids it bound.
TEST_F(TabGroupsTest, ExhaustedPageIdsFailTheCallKeepingTheIdsBound) {
  with_session([](boundary::CompatibilitySession& session) {
    // Starting after kLastPageId - 1 leaves exactly one id, kLastPageId, to hand out.
    session.registry() = boundary::PageRegistry::starting_after(boundary::kLastPageId - 1);
  });
  // tab(1) takes the last id, and tab(2) finds none left.
  browser_->answers.development_tab_groups.push(groups_reply({group({tab(1), tab(2)})}));
  // A run-out of ids surfaces as the generic browser failure.
  EXPECT_EQ(call("tab_groups", json::object()), failure("browser operation failed"));
  // The binding made before the failure is kept.
  EXPECT_EQ(resolve(boundary::kLastPageId), tab(1));
}

TEST_F(TabGroupsTest, BrowserFailuresGiveTheirKindsText) {
  bind_pages({1});
  const struct {
    browser::BrowserError error;
    std::string text;
  } cases[] = {
      {browser::BrowserError::TransportOutcomeUnknown,
       "browser connection interrupted and operation outcome unknown; do not retry blindly. Snapshot the "
       "page "
       "before continuing."},
      {browser::BrowserError::TargetClosed, "target closed"},
      {browser::BrowserError::OperationUnsupported, "browser rejected this operation as unsupported"},
  };
  // Each error kind maps to its own text. After every failed close, page 1 still resolves, because
  // a failure retires nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // One scripted error per iteration, used up by that iteration's call.
    browser_->answers.development_tab_groups.push(std::unexpected(c.error));
    EXPECT_EQ(call("tab_groups", {{"action", "close"}, {"groupId", kGroupHex}}), failure(c.text));
  }
  // Nothing was closed as far as the registry knows.
  EXPECT_EQ(resolve(1), tab(1));
}

}  // namespace
}  // namespace tovrin_mcp::tool::test
