/*
 * Checks the JSON size and shape limits against nlohmann::json: a writer with a fixed byte budget,
 * fits_json for a value, a string, a string list and a run-result view, and walks that test
 * nesting depth and node count. Each size check compares against the length of the compact dump,
 * so a budget equal to that length must pass and one byte less must fail.
 */
#include "boundary/json_budget.hpp"

#include <gtest/gtest.h>

#include "support/nested_json.hpp"

namespace tovrin_mcp::boundary {
namespace {

using nlohmann::json;
using test::nested_arrays;

// Budget 5: "abc" leaves 2, and "xyz" needs 3, so the whole write is refused and the 2 remain.
// "de" brings the budget to 0, an empty write still succeeds at 0, and "f" is refused.
TEST(CappedWriter, AcceptsWholeWritesUpToTheBudgetAndRefusesWholeBeyondIt) {
  CappedWriter writer(5);
  EXPECT_EQ(writer.write_bytes("abc"), 3u);
  EXPECT_EQ(writer.remaining(), 2u);
  const auto refused = writer.write_bytes("xyz");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(message(refused.error()), "JSON budget exceeded");
  EXPECT_EQ(writer.remaining(), 2u);
  EXPECT_EQ(writer.write_bytes("de"), 2u);
  EXPECT_EQ(writer.remaining(), 0u);
  EXPECT_EQ(writer.write_bytes(""), 0u);
  EXPECT_FALSE(writer.write_bytes("f").has_value());
}

TEST(FitsJson, EveryFormIsInclusiveToTheByte) {
  const json value = json::parse(R"({"a":[1,2.5,"x\n"],"b":null,"c":{"d":true}})");
  const auto value_size = value.dump().size();
  EXPECT_TRUE(fits_json(value, value_size));
  EXPECT_FALSE(fits_json(value, value_size - 1));

  const std::string text = "tab\there \"quoted\" \x01";
  const auto text_size = json(text).dump().size();
  EXPECT_TRUE(fits_json(std::string_view(text), text_size));
  EXPECT_FALSE(fits_json(std::string_view(text), text_size - 1));

  const std::vector<std::string> lines = {"one", "", "th\"ree"};
  const auto lines_size = json(lines).dump().size();
  EXPECT_TRUE(fits_json(std::span<const std::string>(lines), lines_size));
  EXPECT_FALSE(fits_json(std::span<const std::string>(lines), lines_size - 1));
  const std::vector<std::string> none;
  // An empty list prints as "[]", two bytes, so a budget of 1 fails.
  EXPECT_TRUE(fits_json(std::span<const std::string>(none), 2));
  EXPECT_FALSE(fits_json(std::span<const std::string>(none), 1));

  // Key order differs from the sorted writer but the byte count does not.
  const std::string error = "boom";
  const json whole = {{"ok", false}, {"logs", lines}, {"value", value}, {"error", error}};
  const RunResultView view{.ok = false, .logs = lines, .value = &value, .error = &error};
  EXPECT_TRUE(fits_json(view, whole.dump().size()));
  EXPECT_FALSE(fits_json(view, whole.dump().size() - 1));
  // With no value and no error the view prints only the ok and logs keys, 21 bytes.
  const RunResultView bare{.ok = true, .logs = none};
  EXPECT_TRUE(fits_json(bare, std::string_view(R"({"ok":true,"logs":[]})").size()));
  EXPECT_FALSE(fits_json(bare, std::string_view(R"({"ok":true,"logs":[]})").size() - 1));
}

TEST(FitsJson, HundredMegabyteValuesAreRefusedWithoutBeingWritten) {
  // 100 MiB of 'x' prints with two quotes around it, so its exact size is 104857600 + 2 bytes.
  const json big(std::string(100 << 20, 'x'));
  EXPECT_FALSE(fits_json(big, 1024));
  EXPECT_TRUE(fits_json(big, (100u << 20) + 2));
}

TEST(ValueDepth, CountsLeavesAsALevel) {
  struct Case {
    json value;
    std::uint64_t max;
    bool exceeds;
  };
  // Depth counts every container and leaf on the deepest path: [] alone is 1, [1] is 2, and
  // [1,[2,[3]],4] is 4, for the outer array, [2,[3]], [3] and 3. A maximum of 0 is exceeded even
  // by null.
  const std::vector<Case> cases = {
      // 32 arrays in all, the innermost empty or holding one number.
      {nested_arrays(31, json::array()), 32, false},
      {nested_arrays(31, json::array({1})), 32, true},
      {nested_arrays(30, json::array({1})), 32, false},
      {json::parse(R"({"a":{"b":{}}})"), 3, false},
      {json::parse(R"({"a":{"b":{"c":1}}})"), 3, true},
      {json::parse(R"([1,[2,[3]],4])"), 4, false},
      {json::parse(R"([1,[2,[3]],4])"), 3, true},
      {json(7), 1, false},
      {json::array(), 1, false},
      {json::array({1}), 1, true},
      {json(7), 0, true},
      {json::array(), 0, true},
      {nullptr, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_depth_exceeds(c.value, c.max), c.exceeds) << c.value.dump() << " max " << c.max;
  }
}

TEST(ValueNodes, CountsEveryValueButNoKeys) {
  json flat_4095 = json::array();
  for (int i = 0; i < 4095; ++i) flat_4095.push_back(i);
  json flat_4096 = flat_4095;
  flat_4096.push_back(1);
  struct Case {
    json value;
    std::uint64_t max;
    bool exceeds;
  };
  // Nodes are each container plus each value inside it. 4095 numbers in an array make 4096 nodes,
  // and {"a":1,"b":[2,3]} makes five: the object, 1, the array, 2 and 3.
  const std::vector<Case> cases = {
      {flat_4095, 4096, false},
      {flat_4096, 4096, true},
      {json::parse(R"({"a":1,"b":[2,3]})"), 5, false},
      {json::parse(R"({"a":1,"b":[2,3]})"), 4, true},
      {json(1), 1, false},
      {json::object(), 1, false},
      {json(1), 0, true},
      {json::object(), 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_nodes_exceeds(c.value, c.max), c.exceeds) << "max " << c.max;
  }
}

TEST(ValueShape, HostileNestingIsWalkedWithoutRecursion) {
  // 500000 arrays around the number 1 make 500001 levels and 500001 nodes, so both limits pass at
  // 500001 and depth fails at 500000.
  const json deep = nested_arrays(500000, json(1));
  EXPECT_TRUE(value_depth_exceeds(deep, 32));
  EXPECT_FALSE(value_depth_exceeds(deep, 500001));
  EXPECT_TRUE(value_depth_exceeds(deep, 500000));
  EXPECT_TRUE(value_nodes_exceeds(deep, 4096));
  EXPECT_FALSE(value_nodes_exceeds(deep, 500001));
}

}  // namespace
}  // namespace tovrin_mcp::boundary
