#include "domain/compact_json.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace tovrin_mcp::domain {
namespace {

using nlohmann::json;

std::string replace_dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(CompactJson, MatchesTheLibraryWriterForEveryKindOfValue) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const std::vector<json> values = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      0.0,
      -0.0,
      3.0,
      -2.5,
      0.1,
      1e21,
      1e100,
      1.5e-7,
      5e-324,
      std::numeric_limits<double>::max(),
      123456789012345680.0,
      "",
      controls,
      "quote \" backslash \\ slash / del \x7f",
      "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8",
      json::array(),
      json::object(),
      json::parse(R"({"b":[1,2.5,{"c":null}],"a":{"":[[],{}]},"é":"x"})"),
      json::binary({1, 2, 255}),
      json::binary({}, 7),
  };
  for (const auto& value : values) {
    EXPECT_EQ(compact_json(value), value.dump()) << value.dump();
  }
}

// Plain runs are scanned eight bytes at a time: a byte that needs a closer
// look must be caught at every offset within and across those words.
TEST(CompactJson, EveryByteThatNeedsACloserLookIsCaughtAtEveryOffset) {
  const std::vector<std::string> specials = {
      std::string(1, '\0'), "\x1f", "\"", "\\", "\n", "\x7f", " ", "~",
      "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xed\xa0\x80"};
  for (const auto& special : specials) {
    for (std::size_t at = 0; at <= 24; ++at) {
      std::string text(at, 'a');
      text += special;
      text += std::string(24, 'b');
      EXPECT_EQ(compact_json(json(text)), replace_dump(json(text))) << "offset " << at;
    }
  }
}

// The same around the 8-, 16- and 32-byte marks, at the very end of the
// text, and with a second special byte soon after the first, so a run that
// restarts after an escape or a multi-byte sequence is checked too.
TEST(CompactJson, EveryByteClassNearWordBoundariesMatchesTheLibrary) {
  const std::vector<std::string> specials = {
      std::string(1, '\0'), "\x01", "\x08", "\t", "\x0c", "\r", "\x1f", "\"", "\\", "\x7f", "/",
      "\xc2\x80", "\xdf\xbf", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf",
      "\x80", "\xbf", "\xc0\xaf", "\xc1", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf5",
      "\xff", "\xe2\x80", "\xf0\x9f\x98"};
  const std::vector<std::size_t> tails = {0, 1, 7, 8, 9};
  for (const auto& special : specials) {
    for (std::size_t at = 0; at <= 40; ++at) {
      for (const std::size_t tail : tails) {
        for (const std::string& second : {std::string(), std::string("\""), std::string("\xc3\xa9")}) {
          std::string text(at, 'a');
          text += special;
          text += std::string(tail, 'b');
          text += second;
          text += "c";
          const std::string expected = replace_dump(json(text));
          ASSERT_EQ(compact_json(json(text)), expected) << expected;
          std::string appended = "x";
          append_json_string(text, appended);
          ASSERT_EQ(appended, "x" + expected) << expected;
        }
      }
    }
  }
}

TEST(CompactJson, NonFiniteFloatsAreNull) {
  EXPECT_EQ(compact_json(json(std::nan(""))), "null");
  EXPECT_EQ(compact_json(json(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(compact_json(json::array({-std::numeric_limits<double>::infinity()})), "[null]");
}

TEST(CompactJson, FloatDigitsMatchTheLibraryOnRandomBitPatterns) {
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = random();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    const json number(value);
    ASSERT_EQ(compact_json(number), number.dump()) << bits;
  }
}

TEST(CompactJson, InvalidUtf8IsReplacedAsTheLibraryReplaces) {
  const std::vector<std::string> texts = {
      "\x80",
      "a\xFF"
      "b",
      "\xC0\xAF",
      "\xC3",
      "\xE2\x82",
      "\xE2\x82"
      "A",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xF0\x9F\x98",
      "\xE0\x80\x80",
      "\xF0\x9F\x98\x80\x80",
      "\xC3\xA9\xC3",
      "ok\xE2\x82\xE2\x82\xAC\n",
  };
  for (const auto& text : texts) {
    EXPECT_EQ(compact_json(json(text)), replace_dump(json(text)))
        << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

TEST(CompactJson, AppendedStringsAreTheLibrarysBytes) {
  std::string controls;
  for (int byte = 0; byte < 0x20; ++byte) controls += static_cast<char>(byte);
  const std::vector<std::string> texts = {
      "", "plain", controls + "\x7f", "\"\\/", std::string(40, 'a') + "\\" + std::string(7, 'b'),
      "caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80", "\xFF", "\xC3\xA9\xC3", "ok\xE2\x82\xE2\x82\xAC\n",
      std::string(5000, 'x') + "\"" + std::string(5000, 'y'),
  };
  for (const auto& text : texts) {
    std::string out = "[1,";
    append_json_string(text, out);
    EXPECT_EQ(out, "[1," + replace_dump(json(text))) << replace_dump(json(text)).substr(0, 80);
  }
}

TEST(CompactJson, DeepNestingNeedsNoCallStack) {
  constexpr int kDepth = 200000;
  json value = json::array();
  for (int i = 0; i < kDepth; ++i) {
    json outer = json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  const auto text = compact_json(value);
  ASSERT_EQ(text.size(), 2u * (kDepth + 1));
  EXPECT_EQ(text.substr(0, 3), "[[[");
  EXPECT_EQ(text.substr(text.size() - 3), "]]]");
}

// Counts what it is offered and refuses everything past its budget.
class CountingSink final : public JsonSink {
 public:
  explicit CountingSink(std::size_t budget) : budget_(budget) {}
  bool write(std::string_view piece) override {
    offered += piece.size();
    if (piece.size() > budget_) return false;
    budget_ -= piece.size();
    return true;
  }
  std::size_t offered = 0;

 private:
  std::size_t budget_;
};

TEST(CompactJson, StopsSoonAfterTheSinkRefuses) {
  const json big(std::string(64 << 20, 'x'));
  CountingSink sink(1000);
  EXPECT_FALSE(write_compact_json(big, sink));
  EXPECT_LT(sink.offered, 16u * 1024);

  json many = json::array();
  for (int i = 0; i < 100000; ++i) many.push_back("line");
  CountingSink small(10);
  EXPECT_FALSE(write_compact_json(many, small));
  EXPECT_LT(small.offered, 16u * 1024);
}

}  // namespace
}  // namespace tovrin_mcp::domain
