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

}  // namespace
}  // namespace tovrin_mcp::domain
