/*
 * Checks validate_run_result, which turns a parsed JSON run envelope into either the typed result
 * or one RunEnvelopeError, measured against kRunEnvelopeLimits. The tests fix which error wins
 * when several apply: shape before algebra, the log line count before any byte size, value depth
 * before value bytes and nodes, and the error and value byte limits before the whole result's.
 * Byte sizes are taken on the serialized JSON text, quotes and escapes included, and the worked
 * sizes below show that each limit is inclusive. error_of folds every call into an optional error
 * so that table rows compare directly.
 */
#include "boundary/run_result.hpp"

#include <gtest/gtest.h>

#include "support/nested_json.hpp"

namespace tovrin_mcp::boundary {
namespace {

using nlohmann::json;
using test::nested_arrays;

// A constexpr copy of the shipped limits; tests that need a tighter limit copy it into a mutable
// RunEnvelopeLimits and change one field.
constexpr auto kLimits = kRunEnvelopeLimits;

// Returns nullopt for an accepted envelope and the error otherwise, which lets table rows hold
// std::nullopt as the expected outcome.
std::optional<RunEnvelopeError> error_of(json envelope, const RunEnvelopeLimits& limits = kLimits) {
  auto result = validate_run_result(std::move(envelope), limits);
  if (result) return std::nullopt;
  return result.error();
}

TEST(RunEnvelopeError, TextsAndNames) {
  const std::vector<std::pair<RunEnvelopeError, std::string_view>> texts = {
      {RunEnvelopeError::CodeBytesExceeded, "code bytes exceeded"},
      {RunEnvelopeError::InvalidResultShape, "invalid result shape"},
      {RunEnvelopeError::InvalidResultAlgebra, "invalid result algebra"},
      {RunEnvelopeError::LogEntriesExceeded, "log entries exceeded"},
      {RunEnvelopeError::ValueDepthExceeded, "value depth exceeded"},
      {RunEnvelopeError::ValueNodesExceeded, "value nodes exceeded"},
      {RunEnvelopeError::LogsBytesExceeded, "logs bytes exceeded"},
      {RunEnvelopeError::ErrorBytesExceeded, "error bytes exceeded"},
      {RunEnvelopeError::ValueBytesExceeded, "value bytes exceeded"},
      {RunEnvelopeError::ResultBytesExceeded, "result bytes exceeded"},
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The cast ties each enumerator to its position in this table, so the numbering 0 to 9 and the
    // message text are checked together.
    EXPECT_EQ(static_cast<std::size_t>(texts[i].first), i);
    EXPECT_EQ(message(texts[i].first), texts[i].second);
  }
  // debug_name gives the enumerator's own spelling, unlike message, which gives the lower-case
  // text.
  EXPECT_EQ(debug_name(RunEnvelopeError::ValueNodesExceeded), "ValueNodesExceeded");
}

TEST(ValidateRunResult, ShapeAndAlgebra) {
  using enum RunEnvelopeError;
  // The rows pin the algebra: with ok true, error must be absent or null; with ok false, error
  // must be a string and value may not appear at all, not even as null. Extra keys, a missing ok
  // or logs, or a wrongly typed field are shape errors.
  const std::vector<std::pair<std::string_view, std::optional<RunEnvelopeError>>> cases = {
      {R"([])", InvalidResultShape},
      {R"("ok")", InvalidResultShape},
      {R"(null)", InvalidResultShape},
      {R"({"ok":true,"logs":[]})", std::nullopt},
      {R"({"ok":true,"logs":[],"value":null})", std::nullopt},
      {R"({"ok":true,"logs":[],"error":null})", std::nullopt},
      {R"({"ok":true,"logs":[],"error":"x"})", InvalidResultAlgebra},
      {R"({"ok":false,"logs":[],"error":"x"})", std::nullopt},
      {R"({"ok":false,"logs":[]})", InvalidResultAlgebra},
      {R"({"ok":false,"logs":[],"error":null})", InvalidResultAlgebra},
      {R"({"ok":false,"logs":[],"error":"x","value":null})", InvalidResultAlgebra},
      {R"({"ok":true,"logs":[],"result":1})", InvalidResultShape},
      {R"({"ok":false,"logs":[],"error":"x","stack":"s"})", InvalidResultShape},
      {R"({"ok":true})", InvalidResultShape},
      {R"({"logs":[]})", InvalidResultShape},
      {R"({"ok":"true","logs":[]})", InvalidResultShape},
      {R"({"ok":true,"logs":"x"})", InvalidResultShape},
      {R"({"ok":true,"logs":[1]})", InvalidResultShape},
      {R"({"ok":false,"logs":[],"error":5})", InvalidResultShape},
      // Shape is checked before algebra.
      {R"({"ok":true,"logs":[],"error":5})", InvalidResultShape},
  };
  for (const auto& [text, expected] : cases) {
    // Streaming the input text names the failing row in the test output.
    EXPECT_EQ(error_of(json::parse(text)), expected) << text;
  }
}

TEST(ValidateRunResult, AcceptedEnvelopeKeepsWhatItCarried) {
  // A value given as null is kept as an engaged optional holding JSON null, so "value":null and no
  // value stay distinct.
  auto accepted = validate_run_result(json::parse(R"({"ok":true,"logs":["a","b"],"value":null})"), kLimits);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->ok);
  EXPECT_EQ(accepted->logs, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(accepted->value.has_value());
  EXPECT_TRUE(accepted->value->is_null());
  EXPECT_FALSE(accepted->error.has_value());

  // An explicit "error":null on a successful run leaves error empty rather than holding a null.
  auto bare = validate_run_result(json::parse(R"({"ok":true,"logs":[],"error":null})"), kLimits);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->value.has_value());
  EXPECT_FALSE(bare->error.has_value());

  auto failed = validate_run_result(json::parse(R"({"ok":false,"logs":["x"],"error":"boom"})"), kLimits);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  // The error string is carried through as given.
  EXPECT_EQ(failed->error, "boom");
}

// The line limit is 1000 entries inclusive, and the count is judged before the size of any line.
TEST(ValidateRunResult, LineCountComesBeforeAnySizeCheck) {
  json logs = json::array();
  for (int i = 0; i < 1000; ++i) logs.push_back("line");
  EXPECT_EQ(error_of(json{{"ok", true}, {"logs", logs}}), std::nullopt);
  logs.push_back("line");
  EXPECT_EQ(error_of(json{{"ok", true}, {"logs", logs}}), RunEnvelopeError::LogEntriesExceeded);
  // Even when the lines are also far too large.
  logs[0] = std::string(2 << 20, 'x');
  // 2 << 20 is 2,097,152 characters in one line, far above the logs byte limit, yet the entry
  // count is still the error reported.
  EXPECT_EQ(error_of(json{{"ok", true}, {"logs", logs}}), RunEnvelopeError::LogEntriesExceeded);
}

TEST(ValidateRunResult, DepthAndNodeLimits) {
  using enum RunEnvelopeError;
  // Wraps any JSON in an otherwise valid successful envelope so only the value is under test.
  const auto with_value = [](json value) {
    return json{{"ok", true}, {"logs", json::array()}, {"value", value}};
  };
  // 32 nested arrays: the innermost empty is depth 32, holding a number 33.
  EXPECT_EQ(error_of(with_value(nested_arrays(31, json::array()))), std::nullopt);
  // One element inside the innermost array is a level deeper than allowed.
  EXPECT_EQ(error_of(with_value(nested_arrays(31, json::array({1})))), ValueDepthExceeded);

  json flat = json::array();
  // 4095 elements pass and a 4096th trips the node limit, so the array itself does not push 4095
  // elements over.
  for (int i = 0; i < 4095; ++i) flat.push_back(i);
  EXPECT_EQ(error_of(with_value(flat)), std::nullopt);
  flat.push_back(0);
  EXPECT_EQ(error_of(with_value(flat)), ValueNodesExceeded);

  // Keys are not nodes.
  json object = json::object();
  // If member names counted, these 4095 members would be far past the node limit; they pass.
  for (int i = 0; i < 4095; ++i) object["k" + std::to_string(i)] = i;
  EXPECT_EQ(error_of(with_value(object)), std::nullopt);

  RunEnvelopeLimits zero = kLimits;
  zero.value_depth = 0;
  // With a depth limit of zero even a scalar top-level value is too deep.
  EXPECT_EQ(error_of(with_value(1), zero), ValueDepthExceeded);
  zero = kLimits;
  zero.value_nodes = 0;
  // A JSON null counts as a node, so a zero node limit refuses it.
  EXPECT_EQ(error_of(with_value(nullptr), zero), ValueNodesExceeded);
  // Without a value neither limit applies.
  EXPECT_EQ(error_of(json{{"ok", true}, {"logs", json::array()}}, zero), std::nullopt);

  // Depth wins over the byte limit and over the node limit.
  json deep_and_big = nested_arrays(40, json::array({std::string(3 << 20, 'x')}));
  // The 5000 extra elements push the node count over as well, and the 3 << 20 character string is
  // over the value byte limit, yet depth is the error reported.
  for (int i = 0; i < 5000; ++i) deep_and_big.push_back(i);
  EXPECT_EQ(error_of(with_value(deep_and_big)), ValueDepthExceeded);
  // The same large string without the nesting gives the byte error, so depth alone decided the row
  // above.
  EXPECT_EQ(error_of(with_value(json::array({std::string(3 << 20, 'x')}))), ValueBytesExceeded);
}

TEST(ValidateRunResult, ByteLimitsAreInclusive) {
  using enum RunEnvelopeError;
  // ["…"] is the line plus four bytes.
  const auto logs_of = [](std::size_t line) {
    return json{{"ok", true}, {"logs", {std::string(line, 'a')}}};
  };
  // A line of 1,048,572 characters plus the four bytes of brackets and quotes measures 1,048,576
  // and is accepted; one character more gives 1,048,577 and is refused.
  EXPECT_EQ(error_of(logs_of(1048576 - 4)), std::nullopt);
  EXPECT_EQ(error_of(logs_of(1048576 - 3)), LogsBytesExceeded);

  // Quotes and escapes count: 1,048,575 newlines measure 2,097,152 bytes,
  // which the error check passes and the whole result does not.
  const json newlines = {{"ok", false}, {"logs", json::array()}, {"error", std::string(1048575, '\n')}};
  // The error limit thus admits 2,097,152 bytes, while the surrounding envelope adds its own keys
  // and brackets and takes the whole result past its limit.
  EXPECT_EQ(error_of(newlines), ResultBytesExceeded);
  const json one_more = {{"ok", false}, {"logs", json::array()}, {"error", std::string(1048576, '\n')}};
  // 1,048,576 newlines escape to 2,097,152 bytes plus two quotes, 2,097,154, over the error limit,
  // which is checked before the result limit.
  EXPECT_EQ(error_of(one_more), ErrorBytesExceeded);

  // A value of exactly value_bytes passes; the result is judged on its own.
  const auto value_of = [](std::size_t chars) {
    return json{{"ok", true}, {"logs", json::array()}, {"value", std::string(chars, 'v')}};
  };
  // 2,097,150 characters plus two quotes measure 2,097,152, exactly the value limit, so the value
  // passes; the wrapper then takes the result over.
  EXPECT_EQ(error_of(value_of(2097152 - 2)), ResultBytesExceeded);
  // 2,097,151 characters measure 2,097,153 bytes, one over the value limit.
  EXPECT_EQ(error_of(value_of(2097152 - 1)), ValueBytesExceeded);
  // {"ok":true,"logs":[],"value":""} is 32 bytes around the characters.
  EXPECT_EQ(error_of(value_of(2097152 - 32)), std::nullopt);
  // 2,097,121 characters plus 32 bytes of wrapper measure 2,097,153, one over the result limit,
  // while one character fewer fits it exactly.
  EXPECT_EQ(error_of(value_of(2097152 - 31)), ResultBytesExceeded);
}

}  // namespace
}  // namespace tovrin_mcp::boundary
