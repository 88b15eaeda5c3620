/*
 * Tests of the parsers that turn tool argument words into enums. Each parser must accept exactly
 * its listed words, case-sensitive and with no padding, and must refuse everything else with the
 * same invalid-arguments RpcError. The file also pins the integer values and to_word spellings of
 * several enums. It checks that navigation actions other than url refuse a URL, and it checks how
 * wait_target combines its "for" word with an optional JSON value, including the default wait and
 * its cap.
 */
#include "tool/tool_vocabulary.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using namespace tovrin_mcp::tool;

// Every refusal in this file must equal this error exactly: the JSON-RPC invalid-params code
// together with this message.
const tovrin_mcp::mcp::RpcError kInvalid{-32602, "invalid tool arguments"};

// Each vocabulary: its words in order, then near misses that must be refused.
template <class Enum>
void expect_vocabulary(std::expected<Enum, tovrin_mcp::mcp::RpcError> (*parse)(std::string_view),
                       std::initializer_list<std::pair<const char*, Enum>> words,
                       std::initializer_list<const char*> refused) {
  // Accepted words are checked in the given order. ASSERT returns from this helper at the first
  // word that fails to parse, so *parsed is never read from an error; the calling test then goes
  // on with the next vocabulary.
  for (const auto& [word, value] : words) {
    auto parsed = parse(word);
    ASSERT_TRUE(parsed.has_value()) << word;
    EXPECT_EQ(*parsed, value) << word;
  }
  // A refused word must give the shared kInvalid error, not just any error.
  for (const char* word : refused) {
    auto parsed = parse(word);
    ASSERT_FALSE(parsed.has_value()) << '"' << word << '"';
    EXPECT_EQ(parsed.error(), kInvalid) << word;
  }
}

TEST(ToolVocabulary, OptionWordsAreExactAndCaseSensitive) {
  // The refusals include a leading space, a trailing space and the empty string, so the parser
  // must do no trimming.
  expect_vocabulary<TabsAction>(&tabs_action,
                                {{"list", TabsAction::List},
                                 {"active", TabsAction::Active},
                                 {"new", TabsAction::New},
                                 {"close", TabsAction::Close}},
                                {"List", "LIST", "", "list ", " list", "open", "create"});
  expect_vocabulary<TabGroupsAction>(&tab_groups_action,
                                     {{"list", TabGroupsAction::List},
                                      {"create", TabGroupsAction::Create},
                                      {"update", TabGroupsAction::Update},
                                      {"ungroup", TabGroupsAction::Ungroup},
                                      {"close", TabGroupsAction::Close}},
                                     {"Create", "group", "", "active"});
  // "gray" is refused, so only the spelling "grey" is accepted. "9" is refused, so a numeric code
  // is never taken for a word.
  expect_vocabulary<TabGroupColor>(&tab_group_color,
                                   {{"grey", TabGroupColor::Grey},
                                    {"blue", TabGroupColor::Blue},
                                    {"red", TabGroupColor::Red},
                                    {"yellow", TabGroupColor::Yellow},
                                    {"green", TabGroupColor::Green},
                                    {"pink", TabGroupColor::Pink},
                                    {"purple", TabGroupColor::Purple},
                                    {"cyan", TabGroupColor::Cyan},
                                    {"orange", TabGroupColor::Orange}},
                                   {"Red", "gray", "", "none", "9"});
  // "new" is a tabs word but not a windows word, so each vocabulary is separate.
  expect_vocabulary<WindowsAction>(
      &windows_action,
      {{"list", WindowsAction::List}, {"create", WindowsAction::Create}, {"close", WindowsAction::Close}},
      {"new", "Close", ""});
  expect_vocabulary<SnapshotMode>(&snapshot_mode,
                                  {{"full", SnapshotMode::Full}, {"interactive", SnapshotMode::Interactive}},
                                  {"Full", "compact", ""});
  expect_vocabulary<ReadFormat>(&read_format,
                                {{"markdown", ReadFormat::Markdown},
                                 {"text", ReadFormat::Text},
                                 {"links", ReadFormat::Links},
                                 {"console", ReadFormat::Console}},
                                {"Markdown", "html", "md", ""});
  expect_vocabulary<GrepOver>(&grep_over, {{"ax", GrepOver::Ax}, {"content", GrepOver::Content}},
                              {"AX", "Content", "text", ""});
}

// The enums' integer values are pinned here, so reordering or inserting members fails this test.
TEST(ToolVocabulary, WireCodes) {
  EXPECT_EQ(static_cast<int>(TabGroupsAction::Close), 4);
  EXPECT_EQ(static_cast<int>(WindowsAction::List), 1);
  EXPECT_EQ(static_cast<int>(TabGroupColor::Orange), 8);
  EXPECT_EQ(static_cast<int>(ReadFormat::Console), 4);
  EXPECT_EQ(static_cast<int>(SnapshotMode::Interactive), 2);
  // to_word gives back the same spelling the matching parser accepts.
  EXPECT_EQ(to_word(TabGroupColor::Grey), "grey");
  EXPECT_EQ(to_word(SnapshotMode::Interactive), "interactive");
  EXPECT_EQ(to_word(GrepOver::Ax), "ax");
  EXPECT_EQ(to_word(WaitCondition::Selector), "selector");
}

TEST(ToolVocabulary, NavigationActionRefusesAUrlWhereNoneBelongs) {
  struct Case {
    const char* action;
    bool has_url;
    std::optional<NavigationKind> kind;
  };
  // Only "url" may carry a URL, and at this level "url" is accepted without one too. back, forward
  // and reload are refused as soon as a URL is present.
  const Case cases[] = {
      {"url", true, NavigationKind::Url},
      {"url", false, NavigationKind::Url},
      {"back", false, NavigationKind::Back},
      {"forward", false, NavigationKind::Forward},
      {"reload", false, NavigationKind::Reload},
      {"back", true, std::nullopt},
      {"forward", true, std::nullopt},
      {"reload", true, std::nullopt},
      {"Reload", false, std::nullopt},
      {"URL", true, std::nullopt},
      {"", false, std::nullopt},
      {"go", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // The parser sees only whether a URL was given, not the URL itself.
    auto kind = canonical_navigation_action(c.action, c.has_url);
    if (c.kind) {
      ASSERT_TRUE(kind.has_value()) << c.action << " " << c.has_url;
      EXPECT_EQ(*kind, *c.kind);
    } else {
      ASSERT_FALSE(kind.has_value()) << c.action << " " << c.has_url;
      EXPECT_EQ(kind.error(), kInvalid);
    }
  }
}

TEST(ToolVocabulary, WaitTarget) {
  struct Case {
    const char* for_word;
    const char* value;  // JSON text, or nullptr for no value
    std::optional<WaitTarget> target;
  };
  // A time wait defaults to 2000 ms and is capped at 30000: 45000 and the largest unsigned 64-bit
  // value both become 30000. Floats, strings, arrays and the negative -3 all fall back to the
  // default rather than being refused. text and selector need a non-empty JSON string, which they
  // carry with 0 ms.
  const Case cases[] = {
      {"time", nullptr, WaitTarget{WaitCondition::Time, "", 2000}},
      {"time", "0", WaitTarget{WaitCondition::Time, "", 0}},
      {"time", "1500", WaitTarget{WaitCondition::Time, "", 1500}},
      {"time", "30000", WaitTarget{WaitCondition::Time, "", 30000}},
      {"time", "45000", WaitTarget{WaitCondition::Time, "", 30000}},
      {"time", "18446744073709551615", WaitTarget{WaitCondition::Time, "", 30000}},
      // Only a JSON integer counts; everything else waits the default.
      {"time", "1500.0", WaitTarget{WaitCondition::Time, "", 2000}},
      {"time", "1.5e3", WaitTarget{WaitCondition::Time, "", 2000}},
      {"time", "1.5", WaitTarget{WaitCondition::Time, "", 2000}},
      {"time", "-3", WaitTarget{WaitCondition::Time, "", 2000}},
      {"time", R"("100")", WaitTarget{WaitCondition::Time, "", 2000}},
      {"time", "[100]", WaitTarget{WaitCondition::Time, "", 2000}},
      {"text", R"("Saved")", WaitTarget{WaitCondition::Text, "Saved", 0}},
      {"selector", R"("#main .row")", WaitTarget{WaitCondition::Selector, "#main .row", 0}},
      {"text", R"("")", std::nullopt},
      {"text", "5", std::nullopt},
      {"text", nullptr, std::nullopt},
      {"selector", R"("")", std::nullopt},
      {"selector", R"(["#a"])", std::nullopt},
      {"Time", nullptr, std::nullopt},
      {"TEXT", R"("a")", std::nullopt},
      {"", nullptr, std::nullopt},
      {"sleep", "5", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<json> value;
    // A null c.value means no value at all (nullopt), which is not the same as a JSON null.
    if (c.value) value = json::parse(c.value);
    auto target = wait_target(c.for_word, value);
    // The label names both inputs, so a failing row can be found in the table.
    const std::string label = std::string(c.for_word) + " " + (c.value ? c.value : "<none>");
    if (c.target) {
      ASSERT_TRUE(target.has_value()) << label;
      EXPECT_EQ(*target, *c.target) << label;
    } else {
      ASSERT_FALSE(target.has_value()) << label;
      EXPECT_EQ(target.error(), kInvalid) << label;
    }
  }
}

}  // namespace
