#include "browser/wire/tranche.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tovrin_mcp::browser::tranche {
namespace {

using tovrin_mcp::test::text_bytes;

TEST(Utf8, AcceptsWellFormedText) {
  for (const std::string_view text :
       {"", "plain ascii long enough to take the eight byte path", "caf\xC3\xA9", "\xE2\x82\xAC 5",
        "\xF0\x9F\x98\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xF4\x8F\xBF\xBF", "\x7F"}) {
    EXPECT_TRUE(valid_utf8(text)) << text;
  }
}

TEST(Utf8, RefusesMalformedText) {
  for (const std::string_view text : {
           std::string_view("\x80"),              // lone continuation
           std::string_view("ab\xC3"),            // ends inside a sequence
           std::string_view("abcdefgh\xE2\x82"),  // ends inside, after the ASCII fast path
           std::string_view("\xC0\xAF"),          // overlong slash
           std::string_view("\xC1\xBF"),          // overlong
           std::string_view("\xE0\x9F\xBF"),      // overlong three-byte form
           std::string_view("\xED\xA0\x80"),      // surrogate
           std::string_view("\xF0\x8F\xBF\xBF"),  // overlong four-byte form
           std::string_view("\xF4\x90\x80\x80"),  // above U+10FFFF
           std::string_view("\xF5\x80\x80\x80"),  // invalid lead
           std::string_view("\xFF"),              //
           std::string_view("\xE2\x28\xA1"),      // bad continuation
       }) {
    EXPECT_FALSE(valid_utf8(text)) << testing::PrintToString(text);
  }
}

TEST(Utf8, SingleTextLimit) {
  EXPECT_TRUE(utf8(as_bytes(std::string(16384, 'a'))));
  EXPECT_FALSE(utf8(as_bytes(std::string(16385, 'a'))));
  EXPECT_EQ(*utf8(as_bytes("x\xC3\xA9")), "x\xC3\xA9");
  EXPECT_FALSE(utf8(as_bytes("\xC3")));
}

TEST(SplitStrings, ExactLimitsPassOneMoreByteRefuses) {
  const std::string url(16384, 'u');
  const std::string title(4096, 't');
  const Bytes head(10, 0);
  auto buffer = [&](std::string_view a, std::string_view b) {
    Bytes out = head;
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  const Bytes ok = buffer(url, title);
  const auto pair = split_strings(ok, 10, url.size(), title.size());
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, url);
  EXPECT_EQ(pair->second, title);

  EXPECT_FALSE(split_strings(buffer(url + "u", title), 10, url.size() + 1, title.size()));
  EXPECT_FALSE(split_strings(buffer(url, title + "t"), 10, url.size(), title.size() + 1));
}

TEST(SplitStrings, LengthsMustAddUpExactly) {
  const Bytes data = text_bytes("....abcXYZ");
  EXPECT_TRUE(split_strings(data, 4, 3, 3));
  EXPECT_FALSE(split_strings(data, 4, 3, 2));   // one byte left over
  EXPECT_FALSE(split_strings(data, 4, 3, 4));   // one byte short
  EXPECT_FALSE(split_strings(data, 11, 0, 0));  // start past the end
  EXPECT_FALSE(split_strings(data, 4, 0xFFFFFFFFull, 3));
  const auto empty = split_strings(data, 10, 0, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, "");
  EXPECT_EQ(empty->second, "");
}

TEST(SplitStrings, TextEndingInsideASequenceRefuses) {
  // "é" split across the URL and the title: each half is malformed.
  const Bytes data = text_bytes("\xC3\xA9");
  EXPECT_TRUE(split_strings(data, 0, 2, 0));
  EXPECT_FALSE(split_strings(data, 0, 1, 1));
}

// The texts are checked in one pass over both; the answer must be the one
// of checking each on its own, for sequences good and bad placed at every
// position of an eight-byte word and split at every byte.
TEST(SplitStrings, OnePassAgreesWithCheckingEachText) {
  const std::vector<std::string> sequences{
      "a",                 // ASCII
      "\xC3\xA9",          // two bytes
      "\xE2\x82\xAC",      // three bytes
      "\xF0\x9F\x98\x80",  // four bytes
      "\xF4\x8F\xBF\xBF",  // U+10FFFF
      "\xEF\xBF\xBD",      // U+FFFD
      "\xC0\x80",          // overlong two bytes
      "\xC1\xBF",          // overlong two bytes
      "\xE0\x80\x80",      // overlong three bytes
      "\xF0\x80\x80\x80",  // overlong four bytes
      "\xED\xA0\x80",      // high surrogate
      "\xED\xBF\xBF",      // low surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // no such lead byte
      "\xFF",              // no such lead byte
      "\x80",              // lone continuation byte
      "\xC3",              // truncated two bytes
      "\xE2\x82",          // truncated three bytes
      "\xF0\x9F\x98",      // truncated four bytes
      "\xC3\xA9\xA9",      // one continuation byte too many
  };
  const auto one_by_one = [](const std::string& first, const std::string& second) {
    return valid_utf8(first) && valid_utf8(second);
  };
  for (const auto& sequence : sequences) {
    for (std::size_t before = 0; before <= 8; ++before) {
      const std::string text = std::string(before, 'x') + sequence + std::string(8, 'y');
      for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        const std::string first = text.substr(0, cut);
        const std::string second = text.substr(cut);
        const auto split = split_strings(text_bytes(text), 0, first.size(), second.size());
        ASSERT_EQ(split.has_value(), one_by_one(first, second))
            << testing::PrintToString(text) << " cut at " << cut;
        if (split) {
          EXPECT_EQ(split->first, first);
          EXPECT_EQ(split->second, second);
        }
      }
    }
  }
}

TEST(WriterAndFields, BigEndianRoundTrip) {
  domain::Bytes16 token{};
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xA0 + i);
  const domain::TabRef tab{domain::TabToken(token), 0x0102030405060708ull};
  Writer w;
  w.u8(0xAB)
      .u16(0x1234)
      .u32(0xDEADBEEF)
      .u64(0x0011223344556677ull)
      .i64(-2)
      .f64(-0.0)
      .zeros(2)
      .tab(tab)
      .text("hi");
  const Bytes out = std::move(w).take();
  ASSERT_EQ(out.size(), 1u + 2 + 4 + 8 + 8 + 8 + 2 + 24 + 2);
  EXPECT_EQ(out[1], 0x12);
  EXPECT_EQ(out[2], 0x34);
  EXPECT_EQ(out[3], 0xDE);
  EXPECT_EQ(out[23], 0x80);  // sign bit of -0.0, written first

  const Fields f(out);
  EXPECT_EQ(f.u8(0), 0xAB);
  EXPECT_EQ(f.u16(1), 0x1234);
  EXPECT_EQ(f.u32(3), 0xDEADBEEFu);
  EXPECT_EQ(f.u64(7), 0x0011223344556677ull);
  EXPECT_EQ(f.i64(15), -2);
  EXPECT_TRUE(std::signbit(f.f64(23)));
  EXPECT_TRUE(f.zero(31, 2));
  EXPECT_EQ(f.tab(33), tab);
  EXPECT_EQ(as_text(f.from(57)), "hi");
  EXPECT_THROW((void)f.u32(56), std::out_of_range);
}

TEST(Reader, TakesSlicesWithoutPassingTheEnd) {
  const Bytes data = text_bytes("abcdef");
  Reader r(data);
  EXPECT_EQ(as_text(*r.take(2)), "ab");
  EXPECT_FALSE(r.take(5));
  EXPECT_EQ(r.position(), 2u);
  EXPECT_EQ(as_text(*r.take(4)), "cdef");
  EXPECT_TRUE(r.at_end());
  EXPECT_TRUE(r.take(0));
  EXPECT_FALSE(r.take(1));
}

}  // namespace
}  // namespace tovrin_mcp::browser::tranche
