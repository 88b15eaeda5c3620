/*
 * Tests for snapshot diffs. format_diff compares the previous DiffBaseline, if any, with the
 * current one and returns text plus structured JSON. Lines are matched by diff_key, so a snapshot
 * that only renumbers its references is "no change". When there is no previous baseline, or it
 * names a different document, the whole current snapshot is rendered as additions. Truncated or
 * oversized input skips the line diff. render_diff lays out DiffLine records under
 * kDiffOutputBudget, and the helpers build baselines, numbered snapshot lines and a line splitter.
 */
#include "boundary/diff.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::boundary {
namespace {

using nlohmann::json;

// Every baseline gets the same tab token, instance 7, epoch 3 and generation 11, so two baselines
// from here differ only in text and URL unless a test changes a field.
DiffBaseline baseline(std::string text, std::string url = "https://example.test/") {
  DiffBaseline b;
  b.url = std::move(url);
  b.text = std::move(text);
  domain::Bytes16 token{};
  token.fill(0xAB);
  b.tab = {domain::TabToken(token), 7};
  b.epoch = 3;
  b.generation = 11;
  return b;
}

// Lines "line 0 [ref=eN]" ... with references counted from `first_ref`.
std::string numbered_lines(int count, int first_ref = 1) {
  // Reference numbers run from first_ref, and every line, including the last, ends with "\n".
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "  - button \"item " + std::to_string(i) + "\" [ref=e" + std::to_string(first_ref + i) + "]\n";
  }
  return text;
}

// This splits on "\n" and keeps empty pieces: text ending in "\n" yields an empty last element,
// and "" yields one empty element.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from <= text.size()) {
    const auto end = text.find('\n', from);
    lines.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return lines;
}

// A marker is "[ref=e", zero or more digits, then "]", and it collapses to "[ref]". A non-digit
// before "]" or a missing "]" leaves the text unchanged. In the nested row only the inner,
// well-formed marker is replaced.
TEST(DiffKey, ReplacesOnlyWellFormedReferenceMarkers) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"button [ref=e12]", "button [ref]"},
      {"button [ref=e]", "button [ref]"},
      {"button [ref=e12a]", "button [ref=e12a]"},
      {"button [ref=e12", "button [ref=e12"},
      {"a [ref=e1] b [ref=e22]", "a [ref] b [ref]"},
      {"[ref=e[ref=e5]]", "[ref=e[ref]]"},
      {"no marker", "no marker"},
      {"", ""},
  };
  for (const auto& [line, key] : cases) EXPECT_EQ(diff_key(line), key) << line;
  // Two lines differing only in reference number share a key, which is what makes renumbered
  // snapshots compare equal.
  EXPECT_EQ(diff_key("link [ref=e4]"), diff_key("link [ref=e400]"));
}

TEST(FormatDiff, NothingChangedOrOnlyReferenceNumbers) {
  const auto previous = baseline(numbered_lines(100, 1));
  // The same 100 lines numbered from 1 and from 500 both count as unchanged. An unchanged reply
  // carries only page and changed.
  for (const auto& text : {numbered_lines(100, 1), numbered_lines(100, 500)}) {
    const auto out = format_diff(4, &previous, baseline(text));
    EXPECT_EQ(out.text, "no change since last snapshot");
    EXPECT_EQ(out.structured, (json{{"page", 4}, {"changed", false}}));
  }
  const auto empty = baseline("");
  EXPECT_EQ(format_diff(4, &empty, baseline("")).text, "no change since last snapshot");
  // Line endings: "\r\n" and a missing final newline do not make a change.
  std::string crlf;
  for (const char c : numbered_lines(100, 1)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(format_diff(4, &previous, baseline(crlf)).text, "no change since last snapshot");
  auto unterminated = numbered_lines(100, 1);
  unterminated.pop_back();
  EXPECT_EQ(format_diff(4, &previous, baseline(unterminated)).text, "no change since last snapshot");
  // A lone "\r" at the end of a line without "\n" stays part of it.
  const auto plain = baseline("a\nb");
  // Output lines begin with " ", "-" or "+", and the text has no trailing newline.
  EXPECT_EQ(format_diff(4, &plain, baseline("a\nb\r")).text, " a\n-b\n+b\r");
}

TEST(FormatDiff, OneChangedLineInTheMiddleHasThreeLinesOfContextEachSide) {
  auto before = numbered_lines(1000);
  auto after_lines = lines_of(numbered_lines(1000, 2000));
  after_lines[500] = "  - heading \"changed\"";
  std::string after;
  for (const auto& line : after_lines) after += line + "\n";
  after.pop_back();  // the last element of lines_of is the empty tail

  const auto previous = baseline(before);
  const auto out = format_diff(9, &previous, baseline(after));
  const auto old_lines = lines_of(before);
  const std::vector<std::string> expected = {
      " " + old_lines[497],   " " + old_lines[498],   " " + old_lines[499],   "-" + old_lines[500],
      "+" + after_lines[500], " " + after_lines[501], " " + after_lines[502], " " + after_lines[503],
  };
  EXPECT_EQ(lines_of(out.text), expected);
  // The renumbered lines count toward neither added nor removed.
  EXPECT_EQ(out.structured, (json{{"page", 9}, {"changed", true}, {"added", 1}, {"removed", 1}}));
  // Context lines show the reference numbers of their own side.
  EXPECT_NE(out.text.find("[ref=e498]"), std::string::npos);
  EXPECT_NE(out.text.find("[ref=e2501]"), std::string::npos);
}

TEST(FormatDiff, AppendedAndRemovedTails) {
  // Context is limited to the lines that exist: the cut example has only two lines, a and b,
  // before the removal.
  const auto previous = baseline("a\nb\nc\nd\ne");
  const auto appended = format_diff(1, &previous, baseline("a\nb\nc\nd\ne\nf\ng"));
  EXPECT_EQ(appended.text, " c\n d\n e\n+f\n+g");
  EXPECT_EQ(appended.structured["removed"], 0);
  EXPECT_EQ(appended.structured["added"], 2);

  const auto cut = format_diff(1, &previous, baseline("a\nb"));
  EXPECT_EQ(cut.text, " a\n b\n-c\n-d\n-e");
  EXPECT_EQ(cut.structured["added"], 0);
  EXPECT_EQ(cut.structured["removed"], 3);

  // Prefix and suffix never overlap: "a a" against "a a a".
  const auto repeated_before = baseline("x\nx");
  // The common prefix covers "x x", so the suffix may not reuse those lines; that leaves exactly
  // one addition.
  const auto repeated = format_diff(1, &repeated_before, baseline("x\nx\nx"));
  EXPECT_EQ(repeated.text, " x\n x\n+x");
  EXPECT_EQ(repeated.structured["added"], 1);
  EXPECT_EQ(repeated.structured["removed"], 0);

  const auto empty = baseline("");
  const auto from_empty = format_diff(1, &empty, baseline("p\nq"));
  // Empty text has no lines, so nothing is marked removed.
  EXPECT_EQ(from_empty.text, "+p\n+q");
}

// Every line differs, so the output stops on a whole line at the budget, while added and removed
// still report all 2000.
TEST(FormatDiff, EverythingChangedStopsAtTheOutputBudget) {
  std::string before;
  std::string after;
  for (int i = 0; i < 2000; ++i) {
    before += "old line " + std::to_string(i) + "\n";
    after += "new line " + std::to_string(i) + "\n";
  }
  const auto previous = baseline(before);
  const auto out = format_diff(2, &previous, baseline(after));
  EXPECT_EQ(out.structured["added"], 2000);
  EXPECT_EQ(out.structured["removed"], 2000);
  EXPECT_EQ(out.structured["truncated"], true);
  EXPECT_LE(out.text.size(), kDiffOutputBudget);
  // Ends at a whole line: the next line would not have fitted.
  const auto shown = lines_of(out.text);
  // Removed lines come first, so the next line that failed to fit is "-old line N", where N is the
  // count shown.
  EXPECT_EQ(shown.front(), "-old line 0");
  const std::string next = "-old line " + std::to_string(shown.size());
  EXPECT_GT(out.text.size() + 1 + next.size(), kDiffOutputBudget);
}

TEST(FormatDiff, LongLinesAreCutOnACharacterBoundary) {
  const auto previous = baseline("start");
  // A null previous renders everything as additions. 600 bytes becomes the sign, 496 bytes and a
  // 3-byte marker, for 500 bytes in all.
  const auto ascii = format_diff(1, nullptr, baseline(std::string(600, 'a')));
  EXPECT_EQ(ascii.text, "+" + std::string(496, 'a') + "\xE2\x80\xA6");

  // "é" is two bytes; the 497th byte of "+" followed by them would split one.
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";
  const auto cut = format_diff(1, nullptr, baseline(accented));
  // 496 bytes is 248 whole two-byte characters, so the cut lands on a boundary and the line is 1 +
  // 496 + 3 = 500 bytes.
  EXPECT_EQ(cut.text.size(), 1 + 496 + 3);
  EXPECT_EQ(cut.text.substr(cut.text.size() - 3), "\xE2\x80\xA6");
  EXPECT_EQ(cut.text.substr(1, 496), accented.substr(0, 496));

  // 500 bytes in all is kept whole.
  const auto exact = format_diff(1, &previous, baseline(std::string(499, 'b')));
  EXPECT_EQ(exact.text, "-start\n+" + std::string(499, 'b'));
}

TEST(FormatDiff, FallbacksRenderTheWholeCurrentSnapshot) {
  const auto current = baseline("x\ny", "https://after.test/");
  // No previous baseline.
  auto out = format_diff(5, nullptr, current);
  EXPECT_EQ(out.text, "+x\n+y");
  EXPECT_EQ(out.structured, (json{{"page", 5}, {"changed", true}, {"added", 2}, {"removed", 0}}));

  // Truncated input.
  auto truncated = baseline("x");
  truncated.truncated = true;
  out = format_diff(5, &truncated, current);
  EXPECT_EQ(out.structured["lineDiffSkipped"], true);
  EXPECT_FALSE(out.structured.contains("urlChanged"));

  // A different document, in any of the fields that identify it.
  std::vector<DiffBaseline> others(5, baseline("x\ny", "https://before.test/"));
  others[1].url = "https://after.test/";
  others[1].generation = 12;
  others[2].url = "https://after.test/";
  others[2].epoch = 4;
  others[3].url = "https://after.test/";
  others[3].tab.instance = 8;
  others[4].url = "https://after.test/";
  // The helper fills every byte of the token the same way, so zeroing byte 15 makes the tokens
  // differ.
  auto other_token = others[4].tab.token.bytes();
  other_token[15] = 0;
  others[4].tab.token = domain::TabToken(other_token);
  for (const auto& other : others) {
    out = format_diff(5, &other, current);
    EXPECT_EQ(out.text, "+x\n+y");
    EXPECT_EQ(out.structured["urlChanged"], true);
    EXPECT_EQ(out.structured["afterUrl"], "https://after.test/");
    EXPECT_FALSE(out.structured.contains("lineDiffSkipped"));
  }
  EXPECT_EQ(format_diff(5, others.data(), current).structured["beforeUrl"], "https://before.test/");

  // Empty URLs are left out.
  const auto no_url_before = baseline("x", "");
  const auto no_url_after = baseline("x\ny", "");
  auto shifted = no_url_before;
  // With both URLs empty, a change of generation alone still marks another document.
  shifted.generation = 99;
  out = format_diff(5, &shifted, no_url_after);
  EXPECT_EQ(out.structured["urlChanged"], true);
  EXPECT_FALSE(out.structured.contains("beforeUrl"));
  EXPECT_FALSE(out.structured.contains("afterUrl"));
}

TEST(FormatDiff, InputOverTheLimitsSkipsTheLineDiff) {
  const auto small = baseline("a");
  std::string many;
  // 20001 lines is one over the line limit. The trailing newline adds no line, so added is 20001.
  for (int i = 0; i < 20001; ++i) many += "l\n";
  auto out = format_diff(1, &small, baseline(many));
  EXPECT_EQ(out.structured["lineDiffSkipped"], true);
  EXPECT_EQ(out.structured["added"], 20001);
  EXPECT_EQ(out.structured["removed"], 0);
  EXPECT_EQ(out.structured["truncated"], true);

  const auto many_before = baseline(many);
  out = format_diff(1, &many_before, baseline("a"));
  EXPECT_EQ(out.structured["lineDiffSkipped"], true);
  // An oversized previous baseline also skips the diff and renders the current text as additions.
  EXPECT_EQ(out.text, "+a");

  std::string exactly_20000;
  for (int i = 0; i < 20000; ++i) exactly_20000 += "l\n";
  out = format_diff(1, &small, baseline(exactly_20000));
  EXPECT_FALSE(out.structured.contains("lineDiffSkipped"));

  // 2097153 bytes is one over the byte limit. It is a single line, so added is 1 and the line is
  // cut to 496 bytes plus the marker.
  const auto big = baseline(std::string(2097153, 'z'));
  out = format_diff(1, &small, big);
  EXPECT_EQ(out.structured["lineDiffSkipped"], true);
  EXPECT_EQ(out.structured["added"], 1);
  EXPECT_EQ(out.text, "+" + std::string(496, 'z') + "\xE2\x80\xA6");

  const auto at_limit = baseline(std::string(2097152, 'z'));
  out = format_diff(1, &small, at_limit);
  EXPECT_FALSE(out.structured.contains("lineDiffSkipped"));
}

TEST(RenderDiff, BudgetCountsSeparatorsAndKeepsCounts) {
  // 40 lines of 499 bytes plus a sign: 40 * 500 + 39 separators > 20000.
  const std::string body(499, 'q');
  std::vector<DiffLine> lines(40, DiffLine{'+', body});
  // The counts are passed in, not derived from the lines: the third argument, 7, is reported as
  // removed and the fourth, 40, as added.
  const auto out = render_diff(3, lines, 7, 40, false, false, nullptr);
  EXPECT_EQ(lines_of(out.text).size(), 39u);  // 39 * 500 + 38 = 19538; one more is 20039
  EXPECT_EQ(out.structured["truncated"], true);
  EXPECT_EQ(out.structured["added"], 40);
  EXPECT_EQ(out.structured["removed"], 7);

  // With no lines the text is empty and the truncated key is absent, not false.
  const auto none = render_diff(3, {}, 0, 0, false, false, nullptr);
  EXPECT_EQ(none.text, "");
  EXPECT_FALSE(none.structured.contains("truncated"));
}

}  // namespace
}  // namespace tovrin_mcp::boundary
