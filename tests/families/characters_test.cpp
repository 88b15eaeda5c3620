/*
 * Checks the character classifiers one code point at a time, and the walkers that decode whole
 * UTF-8 texts. One table drives both kinds of check: each code point is tested directly and then
 * encoded with utf8 and walked inside other text. A second test covers empty and ill-formed input
 * and the http_prefix length.
 */
#include "families/characters.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovrin_mcp::families::characters {
namespace {

// Picks 1 to 4 bytes by the size of the code point. For example, 0x3000 is below 0x10000, so it
// takes three bytes: 0xE0|3 = E3, then 0x80|0 = 80 twice, the same bytes written by hand in
// TextsWalkedWhole.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // Two-byte path, for example 0x85 becomes C2 85.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(Characters, WhiteSpaceAndControlCodePoints) {
  struct Case {
    char32_t c;
    bool space;
    bool control;
  };
  // 0x09, 0x0D and 0x85 count as both space and control. 0x180E, 0x200B and 0xFEFF count as
  // neither. 0x1F600 exercises the four-byte encoding.
  const Case cases[] = {
      {0x00, false, true},   {0x08, false, true},   {0x09, true, true},    {0x0D, true, true},
      {0x0E, false, true},   {0x1F, false, true},   {0x20, true, false},   {0x21, false, false},
      {0x7E, false, false},  {0x7F, false, true},   {0x84, false, true},   {0x85, true, true},
      {0x9F, false, true},   {0xA0, true, false},   {0xA1, false, false},  {0x1680, true, false},
      {0x180E, false, false}, {0x1FFF, false, false}, {0x2000, true, false}, {0x200A, true, false},
      {0x200B, false, false}, {0x2027, false, false}, {0x2028, true, false}, {0x2029, true, false},
      {0x202F, true, false}, {0x205F, true, false}, {0x3000, true, false},  {0xFEFF, false, false},
      {0x1F600, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(white_space(c.c), c.space);
    EXPECT_EQ(control(c.c), c.control);
    // The walkers decode the code point from its UTF-8 bytes.
    const std::string text = "a" + utf8(c.c) + "b";
    // Wrapping in "a" and "b" puts the decoded code point between plain ASCII, so a walker must
    // step over a multi-byte sequence correctly to reach the end.
    EXPECT_EQ(no_space_or_control(text), !c.space && !c.control);
    EXPECT_EQ(no_control(text), !c.control);
    // The bare encoding has a non-space only when the code point itself is not white space.
    EXPECT_EQ(has_non_space(utf8(c.c)), !c.space);
  }
}

TEST(Characters, TextsWalkedWhole) {
  EXPECT_TRUE(no_space_or_control(""));
  EXPECT_FALSE(has_non_space(""));
  // Three bytes that encode U+3000, a space, so the whole text is white space; adding an x makes
  // it true.
  EXPECT_FALSE(has_non_space(" \t\xE3\x80\x80"));
  EXPECT_TRUE(has_non_space(" \t\xE3\x80\x80x"));
  // Not well-formed UTF-8: a lone continuation byte, a cut sequence, an encoded surrogate.
  for (const std::string bad : {"a\x80", "a\xC3", "\xED\xA0\x80", "ok\xFF"}) {
    // Each walker answers false on bytes that do not decode. Even has_non_space answers false with
    // a valid x after them, so one bad sequence fails the whole text.
    EXPECT_FALSE(no_space_or_control(bad));
    EXPECT_FALSE(no_control(bad));
    EXPECT_FALSE(has_non_space(bad + "x"));
  }
  EXPECT_EQ(http_prefix("http://x"), 7u);
  EXPECT_EQ(http_prefix("https://"), 8u);
  EXPECT_EQ(http_prefix("HTTP://x"), 0u);
  EXPECT_EQ(http_prefix("http:/x"), 0u);
}

}  // namespace
}  // namespace tovrin_mcp::families::characters
