// The history tool through the router, against a scripted browser.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool/history.hpp"
#include "tool/structures_fixture.hpp"

namespace tovrin_mcp::tool::test {
namespace {

using browser::HistoryEntry;
using nlohmann::json;

using HistoryTest = StructuresTest;

// maxResults defaults to 100 and is accepted only as an integer from 1 to 1000. Each accepted case
// queues one empty reply, so history_sizes must list exactly the accepted sizes in call order.
// That proves refusals never reach the browser.
TEST_F(HistoryTest, MaxResultsRangeFromOneToAThousandAndDefaultToAHundred) {
  const struct {
    json arguments;
    std::optional<std::uint16_t> sent;  // nothing: refused with -32602
  } cases[] = {
      {json::object(), 100},
      {{{"maxResults", 1}}, 1},
      {{{"maxResults", 1000}}, 1000},
      {{{"maxResults", 0}}, std::nullopt},
      {{{"maxResults", 1001}}, std::nullopt},
      {{{"maxResults", 70000}}, std::nullopt},  // not a 16-bit value at all
      {{{"maxResults", -1}}, std::nullopt},
      {{{"maxResults", "5"}}, std::nullopt},
      {{{"maxResults", 5.5}}, std::nullopt},
      {{{"maxResults", nullptr}}, std::nullopt},
  };
  std::vector<std::uint16_t> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    if (c.sent) {
      browser_->answers.history_query.push(std::vector<HistoryEntry>{});
      EXPECT_EQ(call("history", c.arguments)["isError"], false);
      expected.push_back(*c.sent);
    } else {
      EXPECT_EQ(call("history", c.arguments), invalid());
    }
  }
  EXPECT_EQ(browser_->history_sizes(), expected);
}

TEST_F(HistoryTest, EntriesBecomeLinesAndItemsInReplyOrder) {
  browser_->answers.history_query.push(std::vector<HistoryEntry>{
      {"https://b.test/?q=\"x\"", "B \u00e9", 1767225600000, 3, 1},
      {"https://a.test/", "", -5, 0, 4294967295u},
  });
  // One text line per entry: lastVisitTime, then the URL as a JSON string, so inner quotes are
  // escaped. The title stays out of the text. Structured items pass the values through unchanged,
  // including a negative time and the maximum 32-bit typedCount.
  EXPECT_EQ(call("history", json::object()),
            text_result("1767225600000 \"https://b.test/?q=\\\"x\\\"\"\n-5 \"https://a.test/\"",
                        {{"entries",
                          {{{"lastVisitTime", 1767225600000},
                            {"title", "B \u00e9"},
                            {"typedCount", 1},
                            {"url", "https://b.test/?q=\"x\""},
                            {"visitCount", 3}},
                           {{"lastVisitTime", -5},
                            {"title", ""},
                            {"typedCount", 4294967295u},
                            {"url", "https://a.test/"},
                            {"visitCount", 0}}}}}));
}

TEST_F(HistoryTest, NoEntriesSaySo) {
  browser_->answers.history_query.push(std::vector<HistoryEntry>{});
  // An empty reply still yields an empty array next to the placeholder text.
  EXPECT_EQ(call("history", json::object()),
            text_result("(no history entries)", {{"entries", json::array()}}));
}

TEST_F(HistoryTest, FailuresGiveTheirKindsText) {
  browser_->answers.history_query.push(std::unexpected(browser::BrowserError::Cancelled));
  EXPECT_EQ(call("history", json::object()), failure("request cancelled before completion"));
}

TEST(HistoryItemLinesTest, MissingValuesPrintAsNull) {
  // A missing field prints as null, and a non-object item prints as "null null". A non-array input
  // produces no lines.
  EXPECT_EQ(canonical_history::history_item_lines(json{{{"url", "u"}}, json::object(), json(3)}),
            (std::vector<std::string>{"null \"u\"", "null null", "null null"}));
  EXPECT_TRUE(canonical_history::history_item_lines(json::object()).empty());
}

}  // namespace
}  // namespace tovrin_mcp::tool::test
