#include "domain/utf8.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::domain {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"", true},
      {"plain ascii text, longer than eight bytes", true},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // ä € 😀
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xC0\x80", false},                             // overlong NUL
      {"\xE0\x80\xAF", false},                         // overlong three-byte
      {"\xED\xA0\x80", false},                         // surrogate
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"abcdefgh\xC3", false},                         // cut short after an ASCII run
      {"\x80", false},
      {"\xFF", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(valid_utf8(text), ok) << testing::PrintToString(text);
}

TEST(Utf8, LossyReplacesEachBadByte) {
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b\xC3\xA4"),
            "a\xEF\xBF\xBD"
            "b\xC3\xA4");
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// As the Encoding standard decodes: a lead byte with the continuation bytes
// that still fitted it is one U+FFFD, and the byte that broke it starts anew.
TEST(Utf8, DecodeReplacingGivesOneReplacementPerIllFormedSequence) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},
      {"a\xC3\xA4\xF0\x9F\x98\x80", "a\xC3\xA4\xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},  // cut short at the end
      {"\xF0\x9F\x98"
       "a",
       "\xEF\xBF\xBD"
       "a"},                                         // cut short by a byte that is not a continuation
      {"\xF0\x9F\xC3\xA4", "\xEF\xBF\xBD\xC3\xA4"},  // ... or by the lead of the next character
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // C0 leads nothing
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: the second byte is out of range
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [text, decoded] : cases) {
    EXPECT_EQ(utf8_decode_replacing(text), decoded) << testing::PrintToString(text);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \t\r\n x y \v\f", "x y"},
      {"\xC2\xA0\xE3\x80\x80" "a\xE2\x80\xA8\xC2\x85", "a"},  // U+00A0 U+3000 ... U+2028 U+0085
      {"\xE2\x80\x8Bz\xE2\x80\x8B", "\xE2\x80\x8Bz\xE2\x80\x8B"},  // U+200B is not white space
      {"\xC3\xA9 ", "\xC3\xA9"},
      {" \xFF ", "\xFF"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [text, trimmed] : cases) {
    EXPECT_EQ(trim_white_space(text), trimmed) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace tovrin_mcp::domain
