/*
 * Checks how window_output and tab_group_output render browser windows and tab groups as JSON that
 * refers to tabs by PageRegistry page ids. window_output reads the registry and lists only tabs
 * that already have a page id, while tab_group_output binds each unbound tab to a new id in group
 * order and fails with BrokerError::Operation once no id can be made. Objects are compared through
 * compact_json, whose keys come out in alphabetical order.
 */
#include "boundary/tab_outputs.hpp"

#include <gtest/gtest.h>

#include "domain/compact_json.hpp"

namespace tovrin_mcp::boundary {
namespace {

using domain::TabRef;

// Builds a tab whose token's first byte and instance number are both n, so distinct n give
// distinct tabs.
TabRef output_tab(std::uint8_t n) {
  domain::Bytes16 token{};
  token[0] = n;
  return TabRef{domain::TabToken(token), n};
}

TEST(WindowOutputTest, ShowsPagesOfBoundTabsAndCountsAll) {
  PageRegistry registry;
  // Ids are handed out in order of first binding: tab 3 gets 1, tab 1 gets 2.
  ASSERT_EQ(registry.upsert(output_tab(3)), 1u);
  ASSERT_EQ(registry.upsert(output_tab(1)), 2u);
  const browser::WindowRecord window{-7, true, false, {output_tab(1), output_tab(2), output_tab(3)}};
  // Pages follow the window's tab order and skip tab 2, which has no id, while tabCount still
  // counts all three; a negative window id is passed through.
  EXPECT_EQ(domain::compact_json(window_output(window, registry)),
            R"({"active":true,"pages":[2,1],"tabCount":3,"type":"normal","visible":false,"windowId":-7})");
  EXPECT_EQ(registry.next_page_id(), 2u) << "reads the registry only";
}

TEST(WindowOutputTest, EmptyWindow) {
  PageRegistry registry;
  // 9007199254740993 is 2^53 + 1, beyond the integers a double holds exactly, so the output shows
  // the id is kept as an integer.
  const browser::WindowRecord window{9007199254740993, false, true, {}};
  EXPECT_EQ(
      domain::compact_json(window_output(window, registry)),
      R"({"active":false,"pages":[],"tabCount":0,"type":"normal","visible":true,"windowId":9007199254740993})");
}

browser::TabGroupRecord group_of(std::vector<TabRef> tabs) {
  domain::Bytes16 id{};
  id[0] = 0xab;
  id[15] = 0x01;
  return browser::TabGroupRecord{browser::TabGroupId(id), "Research", browser::TabGroupColor::Grey, true,
                                 std::move(tabs)};
}

TEST(TabGroupOutputTest, GivesUnboundTabsNewIdsInGroupOrder) {
  PageRegistry registry;
  ASSERT_EQ(registry.upsert(output_tab(9)), 1u);
  // Tabs 5 and 4 are unbound and get 2 and 3 in the order they appear; tab 9 keeps its existing id
  // 1.
  const auto group = group_of({output_tab(5), output_tab(9), output_tab(4)});
  const auto first = tab_group_output(group, registry);
  ASSERT_TRUE(first);
  EXPECT_EQ(
      domain::compact_json(*first),
      R"({"collapsed":true,"color":"grey","groupId":"AB000000000000000000000000000001","pages":[2,1,3],)"
      R"("title":"Research"})");
  // A second render reuses the bindings made by the first and creates no new ids.
  const auto second = tab_group_output(group, registry);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(registry.next_page_id(), 3u);
}

TEST(TabGroupOutputTest, ColourNamesAreLowerCase) {
  const std::pair<browser::TabGroupColor, const char*> cases[] = {
      {browser::TabGroupColor::Grey, "grey"},     {browser::TabGroupColor::Blue, "blue"},
      {browser::TabGroupColor::Red, "red"},       {browser::TabGroupColor::Yellow, "yellow"},
      {browser::TabGroupColor::Green, "green"},   {browser::TabGroupColor::Pink, "pink"},
      {browser::TabGroupColor::Purple, "purple"}, {browser::TabGroupColor::Cyan, "cyan"},
      {browser::TabGroupColor::Orange, "orange"},
  };
  for (const auto& [color, name] : cases) {
    PageRegistry registry;
    // An empty group and an empty title are both rendered without error.
    auto group = group_of({});
    group.color = color;
    group.title = "";
    const auto out = tab_group_output(group, registry);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["color"], name);
    EXPECT_EQ((*out)["title"], "");
  }
}

TEST(TabGroupOutputTest, FailsWithOperationWhenNoIdCanBeMade) {
  // Starting after 4294967294 leaves one id, 4294967295; tab 1 takes it and tab 2 then cannot be
  // given one.
  auto registry = PageRegistry::starting_after(4294967294u);
  const auto out = tab_group_output(group_of({output_tab(1), output_tab(2)}), registry);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), broker::BrokerError::Operation);
  EXPECT_EQ(registry.page_for(output_tab(1)), 4294967295u) << "ids bound before the failure stay";
}

}  // namespace
}  // namespace tovrin_mcp::boundary
