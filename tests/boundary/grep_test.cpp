/*
 * Tests for grep over page text. compile_grep_regex builds a case-insensitive, Unicode-aware,
 * unanchored GrepRegex within pattern-length and compiled-size limits. grep_limit turns the
 * optional requested limit into a match cap. grep_output tests each line with the regex and
 * returns the matching lines as text and JSON. Matching lines are cut to 500 bytes, and for "ax"
 * text a trailing reference handle is kept across the cut. The list stops at the cap or at a
 * 5000-byte budget that counts separators, and then sets truncated.
 */
#include "boundary/grep.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tovrin_mcp::boundary {
namespace {

using nlohmann::json;

// This returns the compiled regex and records a failure for any pattern the tests expect to
// compile.
GrepRegex compiled(std::string_view pattern) {
  auto regex = compile_grep_regex(pattern);
  EXPECT_TRUE(regex.has_value()) << pattern;
  return std::move(*regex);
}

std::string repeated_lines(int count, const std::string& line) {
  std::string text;
  for (int i = 0; i < count; ++i) text += line + "\n";
  return text;
}

TEST(CompileGrepRegex, PatternLengthAndCompileLimits) {
  // 4096 bytes is the longest pattern accepted.
  EXPECT_TRUE(compile_grep_regex(std::string(4096, 'a')).has_value());
  EXPECT_FALSE(compile_grep_regex(std::string(4097, 'a')).has_value());
  // The refused patterns cover syntax errors, a raw high byte, and nested or large repetitions
  // whose compiled size exceeds the limit. All of them give the same message.
  for (const std::string_view refused :
       {"(", "[a-", "a{2,1}", "\\pL{1000}", "(?:\\pL|\\pN){300}", "(a{100}){100}", "\xFF"}) {
    const auto regex = compile_grep_regex(refused);
    ASSERT_FALSE(regex.has_value()) << refused;
    EXPECT_EQ(message(regex.error()), "invalid regex pattern");
  }
  // Ordinary patterns that compile to a fair size are fine.
  EXPECT_TRUE(compile_grep_regex("\\pL{100}").has_value());
  EXPECT_TRUE(compile_grep_regex("(?:button|link|textbox) \"[^\"]*\" \\[ref=e\\d+\\]").has_value());
}

TEST(CompileGrepRegex, CaseInsensitiveUnicodeAndUnanchored) {
  const auto upper = compiled("HELLO");
  EXPECT_TRUE(upper.search("say hello world"));
  EXPECT_FALSE(upper.search("say help"));
  const auto accented = compiled("ÉCOLE");
  EXPECT_TRUE(accented.search("une école"));
  // "." matches a whole multibyte character, so a three-byte sequence counts as one.
  const auto dot = compiled("^.$");
  EXPECT_TRUE(dot.search("\xE2\x80\xA6"));
}

TEST(GrepLimit, DefaultsRoundsDownAndClamps) {
  // No limit gives 50. Fractions round toward zero. Negatives, -0.5 and NaN give 0. Anything above
  // 200, including infinity, clamps to 200.
  const std::vector<std::pair<std::optional<double>, std::uint64_t>> cases = {
      {std::nullopt, 50}, {10.9, 10},   {-5.0, 0},
      {-0.5, 0},          {0.0, 0},     {1000.0, 200},
      {200.0, 200},       {200.5, 200}, {std::numeric_limits<double>::infinity(), 200},
      {std::nan(""), 0},
  };
  for (const auto& [limit, expected] : cases) {
    EXPECT_EQ(grep_limit(limit), expected) << (limit ? *limit : -1.0);
  }
}

TEST(GrepOutput, LimitDecidesTruncation) {
  const auto regex = compiled("match");
  // The "\r" before "\n" on "match 3" is dropped from the line, as the "3$" check below shows.
  const std::string five = "match 1\nskip\nmatch 2\nmatch 3\r\nmatch 4\nmatch 5";
  // Here limit 2 stops at two of five matches. count is the number returned, and truncated is true
  // because matches remained.
  auto out = grep_output(3, "content", regex, five, 2);
  EXPECT_EQ(out.text, "match 1\nmatch 2");
  EXPECT_EQ(out.structured, (json{{"page", 3},
                                  {"over", "content"},
                                  {"count", 2},
                                  {"matches", {"match 1", "match 2"}},
                                  {"truncated", true}}));

  // Exactly two matches with limit 2 is not truncated, and the trailing newline adds no empty
  // line.
  out = grep_output(3, "content", regex, "match 1\nmatch 2\n", 2);
  EXPECT_EQ(out.structured["count"], 2);
  EXPECT_FALSE(out.structured.contains("truncated"));

  // A zero limit with matches present gives "no matches" but still sets truncated.
  out = grep_output(3, "content", regex, five, 0);
  EXPECT_EQ(out.text, "no matches");
  EXPECT_EQ(out.structured["count"], 0);
  EXPECT_EQ(out.structured["matches"], json::array());
  EXPECT_EQ(out.structured["truncated"], true);

  // "over" echoes the second argument, and a reply with no matches and no cut has no truncated
  // key.
  out = grep_output(3, "ax", regex, "nothing here\nat all", 50);
  EXPECT_EQ(out.text, "no matches");
  EXPECT_EQ(out.structured, (json{{"page", 3}, {"over", "ax"}, {"count", 0}, {"matches", json::array()}}));

  // "\r" before "\n" is not part of the line.
  out = grep_output(3, "content", compiled("3$"), five, 50);
  EXPECT_EQ(out.text, "match 3");
}

TEST(GrepOutput, SnapshotLinesKeepTheirLastReferenceHandle) {
  const std::string handle = "[ref=e4242]";
  // The line is 2000 bytes: 9 bytes of "- link \"" and a closing quote, 1980 filler bytes, and the
  // 11-byte handle at the end.
  const std::string line = "- link \"" + std::string(2000 - 9 - handle.size(), 'x') + "\"" + handle;
  ASSERT_EQ(line.size(), 2000u);
  const auto regex = compiled("link");

  const auto ax = grep_output(1, "ax", regex, line, 50);
  const auto shaped = ax.structured["matches"][0].get<std::string>();
  // For "ax", the head is cut to 497 - 11 = 486 bytes, then the marker and handle are added, for
  // 486 + 3 + 11 = 500 bytes.
  EXPECT_EQ(shaped, line.substr(0, 497 - handle.size()) + "\xE2\x80\xA6" + handle);
  EXPECT_EQ(shaped.size(), 500u);

  const auto content = grep_output(1, "content", regex, line, 50);
  // For "content", handles get no special treatment, so the line is 497 bytes plus the marker.
  EXPECT_EQ(content.structured["matches"][0], line.substr(0, 497) + "\xE2\x80\xA6");

  // Without a closing bracket at the end the line is cut like any other.
  const auto open = grep_output(1, "ax", regex, line + " ", 50);
  EXPECT_EQ(open.structured["matches"][0], line.substr(0, 497) + "\xE2\x80\xA6");

  // A tail of 497 bytes or more leaves no head.
  const std::string long_tail = "[ref=e1 " + std::string(489, 't') + "]";
  ASSERT_EQ(long_tail.size(), 498u);
  const auto tail_only = grep_output(1, "ax", regex, "link " + std::string(600, 'y') + long_tail, 50);
  EXPECT_EQ(tail_only.structured["matches"][0], "\xE2\x80\xA6" + long_tail);

  // A tail of 500 bytes or more is not kept.
  const std::string huge_tail = "[ref=e1 " + std::string(491, 't') + "]";
  const auto no_tail = grep_output(1, "ax", regex, "link " + std::string(600, 'y') + huge_tail, 50);
  EXPECT_EQ(no_tail.structured["matches"][0], "link " + std::string(492, 'y') + "\xE2\x80\xA6");

  // The head is cut on a character boundary.
  std::string accented = "link ";
  for (int i = 0; i < 400; ++i) accented += "\xC3\xA9";
  const auto utf8 = grep_output(1, "ax", regex, accented + handle, 50);
  const auto head_limit = 497 - handle.size();  // 486: odd offset falls inside "é"
  const auto kept = utf8.structured["matches"][0].get<std::string>();
  // 486 bytes would end inside a two-byte character after the 5-byte "link ", so the head backs
  // off to 485.
  EXPECT_EQ(kept, accented.substr(0, head_limit - 1) + "\xE2\x80\xA6" + handle);
}

TEST(GrepOutput, ByteBudgetCountsSeparators) {
  const auto regex = compiled("q");
  // With 400-byte lines, 12 * 400 + 11 separators = 4811 fits, but a 13th line makes 5212, which
  // exceeds the 5000-byte budget before the 200 cap is reached.
  const auto out = grep_output(1, "content", regex, repeated_lines(20, std::string(400, 'q')), 200);
  EXPECT_EQ(out.structured["count"], 12);  // 12 * 400 + 11 = 4811; a 13th makes 5212
  EXPECT_EQ(out.structured["truncated"], true);
  EXPECT_EQ(out.text.size(), 4811u);

  // 5000 bytes exactly fit: nine lines of 500 bytes, one of 491, nine separators.
  const std::string nine = repeated_lines(9, std::string(500, 'q'));
  // 9 * 500 + 491 + 9 separators = 5000 fits exactly. One more byte, 492, makes 5001 and drops the
  // last line.
  const auto exact = grep_output(1, "content", regex, nine + std::string(491, 'q'), 200);
  EXPECT_EQ(exact.structured["count"], 10);
  EXPECT_EQ(exact.text.size(), 5000u);
  EXPECT_FALSE(exact.structured.contains("truncated"));
  const auto over = grep_output(1, "content", regex, nine + std::string(492, 'q'), 200);
  EXPECT_EQ(over.structured["count"], 9);
  EXPECT_EQ(over.structured["truncated"], true);
}

}  // namespace
}  // namespace tovrin_mcp::boundary
