#include "domain/record_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrin_mcp::domain::record {
namespace {

using nlohmann::json;

struct Inner {
  std::uint32_t a = 0;
  std::string b;
};

struct Outer {
  std::uint64_t version = 0;
  Inner inner;
  std::vector<Inner> list;
  std::uint64_t sequence = 0;
};

constexpr Field kInnerFields[] = {
    {"a", Presence::Required, assign<&Inner::a, read_u32>},
    {"b", Presence::Required, assign<&Inner::b, read_string>},
};
constexpr Table kInner{"Inner", kInnerFields, UnknownKeys::Ignore};

Result<std::vector<Inner>> read_inner_list(const json& value, Context& context) {
  return read_list<Inner, read_nested<Inner, kInner>>(value, context);
}

constexpr Field kOuterFields[] = {
    {"version", Presence::Required, assign<&Outer::version, read_u64>},
    {"inner", Presence::Required, assign<&Outer::inner, read_nested<Inner, kInner>>},
    {"list", Presence::Defaulted, assign<&Outer::list, read_inner_list>},
    {"sequence", Presence::Defaulted, assign<&Outer::sequence, read_u64>},
};
constexpr Table kOuter{"Outer", kOuterFields, UnknownKeys::Ignore};

std::string read_text(std::string_view text) {
  auto parsed = parse_noting_repeats(text);
  if (!parsed) return "parse: " + parsed.error();
  Context context(parsed->repeated);
  auto read = read_record<Outer>(parsed->value, kOuter, context);
  return read ? std::string() : read.error();
}

TEST(RecordReader, RepeatedKeysOfARecordAreRefusedWhereverTheRecordSits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version":2,"inner":{"a":1,"b":"x"}})", ""},
      {R"({"version":2,"version":3,"inner":{"a":1,"b":"x"}})", "duplicate field `version`"},
      {R"({"version":2,"inner":{"a":1,"b":"x","a":2}})", "duplicate field `a`"},
      {R"({"version":2,"inner":{"a":1,"b":"x"},"list":[{"a":1,"b":"x"},{"b":"y","b":"z","a":3}]})",
       "duplicate field `b`"},
      // Keys a record ignores may repeat, and so may keys of other objects.
      {R"({"version":2,"extra":1,"extra":2,"inner":{"a":1,"b":"x","c":{"k":1,"k":2}}})", ""},
      {R"({"version":2,"inner":{"a":1,"b":"x"},"list":[{"a":1,"b":"x","/~":0,"/~":1}]})", ""},
      {R"({"version":2})", "missing field `inner`"},
      {R"({"version":2,"inner":[1]})", "invalid length 1, expected struct Inner with 2 elements"},
      {R"([2,[1,"x"]])", ""},
      {R"([2,[1,"x"],[],7,8])", "invalid length 5, expected fewer elements in array"},
      {R"({"version":2,)", "parse: "},
  };
  for (const auto& [text, expected] : cases) {
    const std::string got = read_text(text);
    if (expected == "parse: ") {
      EXPECT_TRUE(got.starts_with("parse: ") && got.size() > 8) << got;
    } else {
      EXPECT_EQ(got, expected) << text;
    }
  }
}

TEST(RecordReader, DescribesValuesAsTheTextsNameThem) {
  const std::vector<std::pair<json, std::string>> cases = {
      {nullptr, "null"},
      {false, "boolean `false`"},
      {json(7u), "integer `7`"},
      {json(-7), "integer `-7`"},
      {0.5, "floating point `0.5`"},
      {-0.0, "floating point `-0.0`"},
      {1e-7, "floating point `0.0000001`"},
      {1e21, "floating point `1000000000000000000000.0`"},
      {123.456, "floating point `123.456`"},
      {"a\"b\\c\n\t\x01\x7f\xC2\x85\xC3\xA9", R"(string "a\"b\\c\n\t\u{1}\u{7f}\u{85})"
                                              "\xC3\xA9\""},
      {json::array(), "sequence"},
      {json::object(), "map"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(describe(value), expected) << value.dump();

  const std::vector<std::string_view> none;
  const std::vector<std::string_view> one = {"a"};
  EXPECT_EQ(unknown_field("x", none), "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_field("x", one), "unknown field `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `a`");
}

}  // namespace
}  // namespace tovrin_mcp::domain::record
