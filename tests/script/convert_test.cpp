/*
 * Checks how engine values and JSON convert into each other. to_json reads a value the way
 * JSON.stringify would, and it answers an error where stringify would throw or loop. to_js builds
 * fresh plain objects from JSON. parse_json_text reads text up to a nesting bound and maps lone
 * surrogates and oversized integers the way the engine holds them. Each test evaluates script in
 * one test Engine and converts the result.
 */
#include "script/convert.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_support.hpp"

namespace tovrin_mcp::script {
namespace {

using nlohmann::json;
using test::Engine;

// One script expression and the JSON that its value must convert to.
struct ToJsonCase {
  std::string code;
  json expected;
};

TEST(ConvertTest, EngineValuesReadAsJsonStringifyReadsThem) {
  // Covers integers at the exact edge (2 ** 53 and beyond become floats), values that stringify
  // drops or turns into null, boxed primitives, proxies and Dates. It also covers toJSON called
  // with its key, which is empty at the top level and gives "at ".
  const std::vector<ToJsonCase> cases = {
      {"1", 1},
      {"-0", 0},
      {"1.5", 1.5},
      {"2 ** 53 - 1", 9007199254740991},
      {"-(2 ** 53 - 1)", -9007199254740991},
      {"2 ** 53", 9007199254740992.0},
      {"-(2 ** 53)", -9007199254740992.0},
      {"1e21", 1e21},
      {"NaN", nullptr},
      {"-Infinity", nullptr},
      {"undefined", nullptr},
      {"(function () {})", nullptr},
      {"Symbol('s')", nullptr},
      {"[undefined, function () {}, Symbol('s'), null]", json::array({nullptr, nullptr, nullptr, nullptr})},
      {"({b: 1, a: undefined, f() {}, [Symbol('k')]: 2, c: 'x'})", json{{"b", 1}, {"c", "x"}}},
      {"[new Number(3), new String('s'), new Boolean(false)]", json::array({3, "s", false})},
      {"({toJSON(key) { return 'at ' + key; }})", "at "},
      {"({inner: {toJSON(key) { return key; }}})", json{{"inner", "inner"}}},
      {"new Proxy([1, 2], {})", json::array({1, 2})},
      {"'\\ud800x\\ud83d\\ude00'", "\xEF\xBF\xBDx\xF0\x9F\x98\x80"},
      {"({'\\udc00': 1})", json{{"\xEF\xBF\xBD", 1}}},
      {"new Date(0)", "1970-01-01T00:00:00.000Z"},
  };
  Engine engine;
  for (const auto& c : cases) {
    auto value = engine.eval(c.code);
    ASSERT_TRUE(value.has_value()) << c.code << ": " << value.error();
    auto converted = to_json(engine.ctx(), value->get());
    ASSERT_TRUE(converted.has_value()) << c.code << ": " << converted.error();
    EXPECT_EQ(*converted, c.expected) << c.code;
    // Integers and floats are told apart, not only compared as numbers.
    EXPECT_EQ(converted->dump(), c.expected.dump()) << c.code;
  }
}

// Each expression evaluates fine but has no JSON form: a BigInt, alone or nested, a
// self-referencing object, a throwing getter and a throwing toJSON. to_json must answer an error
// rather than throw or loop.
TEST(ConvertTest, BigIntsCyclesAndThrowingGettersAreRefused) {
  const std::vector<std::string> refused = {
      "10n",
      "[1, 2n]",
      "(() => { const a = {}; a.self = a; return a; })()",
      "({get x() { throw new Error('no'); }})",
      "({toJSON() { throw new Error('no'); }})",
  };
  Engine engine;
  for (const auto& code : refused) {
    auto value = engine.eval(code);
    ASSERT_TRUE(value.has_value()) << code;
    auto converted = to_json(engine.ctx(), value->get());
    EXPECT_FALSE(converted.has_value()) << code;
  }
}

TEST(ConvertTest, JsonValuesBecomeFreshEngineValuesInKeyOrder) {
  Engine engine;
  // "__proto__" is an ordinary data key here, and to_js must make it an own property, not the
  // prototype.
  const json value = {{"b", 1}, {"a", json::array({true, nullptr, "x\0y"})}, {"n", 2.5}, {"__proto__", 3}};
  auto made = to_js(engine.ctx(), value);
  ASSERT_TRUE(made.has_value()) << made.error();
  const Value global(engine.ctx(), JS_GetGlobalObject(engine.ctx()));
  // release() hands the value over to the global property, so script can reach it as `made`.
  ASSERT_EQ(JS_SetPropertyStr(engine.ctx(), global.get(), "made", made->release()), 1);

  auto keys =
      engine.eval("JSON.stringify([Object.keys(made), Object.getPrototypeOf(made) === Object.prototype])");
  ASSERT_TRUE(keys.has_value());
  // Object.keys shows the insertion order. That order follows the sorted keys of the JSON object,
  // so "__proto__" comes first, and the prototype stays Object.prototype.
  EXPECT_EQ(string_from_js(engine.ctx(), keys->get()), R"([["__proto__","a","b","n"],true])");
  auto back = engine.eval("made");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(to_json(engine.ctx(), back->get()), value);
}

// Returns `levels` opening brackets followed by as many closing ones, so 2 gives "[[]]".
std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(ConvertTest, JsonTextsAreReadWithinTheirNestingBound) {
  // Exactly kMaxJsonNesting levels are read. One level more is refused with the fixed bound text.
  EXPECT_TRUE(parse_json_text(nested_arrays(kMaxJsonNesting)).has_value());
  auto deep = parse_json_text(nested_arrays(kMaxJsonNesting + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "JSON nests deeper than 128 levels");

  auto broken = parse_json_text("{\"a\":");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();

  // Unpaired surrogate escapes become U+FFFD; pairs and escaped backslashes stay.
  EXPECT_EQ(parse_json_text(R"(["\ud800","\udc00\ud83d\ude00","\\ud800","\ud800\u0041"])"),
            json::array({"\xEF\xBF\xBD", "\xEF\xBF\xBD\xF0\x9F\x98\x80", "\\ud800",
                         "\xEF\xBF\xBD"
                         "A"}));
  // Integers beyond what the engine holds exactly are floats, as it holds them.
  const auto big = parse_json_text("[9007199254740992,-9007199254740992,9007199254740991]");
  ASSERT_TRUE(big.has_value());
  // 9007199254740992 is 2 ** 53, one past the largest integer the engine holds exactly, so both
  // signs become floats while 2 ** 53 - 1 stays an integer.
  EXPECT_TRUE(big->at(0).is_number_float());
  EXPECT_TRUE(big->at(1).is_number_float());
  EXPECT_TRUE(big->at(2).is_number_integer());
  EXPECT_EQ(*big, json::parse("[9007199254740992.0,-9007199254740992.0,9007199254740991]"));
}

}  // namespace
}  // namespace tovrin_mcp::script
