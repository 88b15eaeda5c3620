/*
 * Tests the family wire format. Requests for family indexes 0 to 15 are compact JSON text behind a
 * fixed header, with members sorted by byte order. Replies are an 8-byte header plus a JSON
 * object, which decode_response turns into FamilySuccess or FamilyError. The request tests check
 * the operation code and class derived from the family and mutating flag, argument refusals, the
 * 16-level nesting cap and the 262144-byte text cap. The reply tests check header matching, strict
 * JSON reading with a 16 MiB cap and a 128-level cap, number normalization and the exact shape of
 * error objects.
 */
#include "browser/wire/families.hpp"
#include "test_bytes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovrin_mcp::browser {
namespace {

using json = nlohmann::json;
using test::Bytes;
using test::hex;
using test::text_bytes;

// Metadata that every request in this file expects when the third argument to encode_request or
// prepare_request is 3.
const Bytes kHeader3 = hex("00 03 00 000000 0000");

// An object nested `depth` containers deep: {"a":{"a":...{}}}.
json nested(std::size_t depth) {
  // Starts from {} and wraps it depth − 1 times, so nested(1) is {} and nested(16) has 16 object
  // levels.
  json value = json::object();
  for (std::size_t i = 1; i < depth; ++i) value = json{{"a", std::move(value)}};
  return value;
}

TEST(FamilyOperation, CodeAndClassFormula) {
  struct Case {
    std::uint8_t family;
    bool mutating;
    std::uint16_t code;
    std::uint32_t operation_class;
  };
  // The rows fit code = 0x850 + 2 × family + (mutating ? 1 : 0). For example, family 5 mutating
  // gives 0x850 + 10 + 1 = 0x85B. The class is 3 for reads and 7 for mutations whatever the
  // family.
  const Case cases[] = {{0, false, 0x850, 3},
                        {0, true, 0x851, 7},
                        {5, true, 0x85B, 7},
                        {15, false, 0x86E, 3},
                        {15, true, 0x86F, 7}};
  for (const Case& c : cases) {
    EXPECT_EQ(families::operation_code(c.family, c.mutating), c.code);
    EXPECT_EQ(families::operation_class(c.mutating), c.operation_class);
    // prepare_request adds the routing fields to the encoded bytes: version 1 and a 30000 ms
    // deadline for every family.
    const auto prepared = families::prepare_request(c.family, c.mutating, 3, json::object());
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->operation, c.code);
    EXPECT_EQ(prepared->version, 1);
    EXPECT_EQ(prepared->operation_class, c.operation_class);
    EXPECT_EQ(prepared->deadline_ms, 30000u);
    // A mutation's lost answer leaves its outcome in doubt, and it runs the dispatch callback.
    EXPECT_EQ(prepared->outcome_unknown, c.mutating);
    EXPECT_EQ(prepared->mutation, c.mutating);
    EXPECT_EQ(prepared->metadata, kHeader3);
    EXPECT_EQ(prepared->body, text_bytes("{}"));
  }
}

TEST(FamilyRequest, CompactTextWithMembersInByteOrder) {
  const json arguments =
      json::parse(R"({"b": 1, "a": [true, null, 2.5], "B": "x\n", "\u00e9": {}, "z": -3})");
  const auto encoded = families::encode_request(2, false, 3, arguments);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->metadata, kHeader3);
  // Members come out sorted by raw UTF-8 bytes: B (0x42) before a, b and z, and é (0xC3 0xA9)
  // last. Whitespace is dropped and the newline is written back as \n.
  EXPECT_EQ(encoded->body,
            text_bytes("{\"B\":\"x\\n\",\"a\":[true,null,2.5],\"b\":1,\"z\":-3,\"\xC3\xA9\":{}}"));
  // The mutating flag does not change the bytes.
  const auto mutating = families::encode_request(2, true, 3, arguments);
  ASSERT_TRUE(mutating);
  EXPECT_EQ(mutating->body, encoded->body);
}

TEST(FamilyRequest, RefusedArguments) {
  // Family 16 is one past the highest accepted family, 15. A third argument of 0 is refused,
  // arguments must be a JSON object, and strings must be valid UTF-8, which a lone 0xFF byte is
  // not.
  EXPECT_FALSE(families::encode_request(16, false, 1, json::object()));
  EXPECT_FALSE(families::encode_request(0, false, 0, json::object()));
  EXPECT_FALSE(families::encode_request(0, false, 1, json::array()));
  EXPECT_FALSE(families::encode_request(0, false, 1, json("text")));
  EXPECT_FALSE(families::encode_request(0, false, 1, json{{"a", std::string("\xFF")}}));
  EXPECT_FALSE(families::prepare_request(0, true, 0, json::object()));
}

TEST(FamilyRequest, DepthSixteenAcceptedSeventeenRefused) {
  // Scalars have depth 0 and each object or array adds one level, so an object holding an array is
  // 2 deep.
  EXPECT_EQ(families::nesting_depth(json(1)), 0u);
  EXPECT_EQ(families::nesting_depth(json{{"a", 1}, {"b", "x"}}), 1u);
  EXPECT_EQ(families::nesting_depth(json{{"a", json::array()}}), 2u);
  EXPECT_EQ(families::nesting_depth(nested(16)), 16u);
  EXPECT_TRUE(families::encode_request(0, false, 1, nested(16)));
  EXPECT_FALSE(families::encode_request(0, false, 1, nested(17)));
  // Arrays count as levels too.
  json arrays = json::array();
  // Starting from [] and wrapping it 15 times gives 16 array levels; the enclosing object makes
  // 17, one over the limit.
  for (int i = 1; i < 16; ++i) arrays = json::array({std::move(arrays)});
  EXPECT_FALSE(families::encode_request(0, false, 1, json{{"a", arrays}}));
  EXPECT_EQ(families::nesting_depth(json{{"a", arrays}}), 17u);
}

TEST(FamilyRequest, TextSizeLimit) {
  // {"a":"..."} is 8 bytes around the string.
  const auto sized = [](std::size_t total) { return json{{"a", std::string(total - 8, 'x')}}; };
  // Exactly 262144 bytes is accepted and one more is refused, so the limit is inclusive.
  const auto at_limit = families::encode_request(0, false, 1, sized(262144));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->body.size(), 262144u);
  EXPECT_FALSE(families::encode_request(0, false, 1, sized(262145)));
}

// ---- Replies --------------------------------------------------------------------

Bytes reply_header(std::uint8_t operation, std::uint8_t status) {
  // 8-byte reply header: byte 1 names the operation and byte 2 the status (0 success, 1 family
  // error); the other bytes are zero.
  return Bytes{0, operation, status, 0, 0, 0, 0, 0};
}

TEST(FamilyReply, SuccessNormalizesIntegralNumbers) {
  // Leading spaces and a trailing CR, LF and tab are allowed around the object. Floats with
  // integral values become integers: 3.0 and 1e3 unsigned, -2.0 signed, -0.0 unsigned 0. The
  // values 0.5, 1e300 and 2^53 stay float, while 2^53 − 1 is still converted, inside arrays and
  // nested objects too.
  const auto decoded = families::decode_response(
      reply_header(3, 0),
      text_bytes(
          " {\"n\": 3.0, \"h\": 0.5, \"k\": 1e3, \"m\": -2.0, \"z\": -0.0, \"big\": 1e300, "
          "\"edge\": 9007199254740991.0, \"past\": 9007199254740992.0, \"list\": [4.0, {\"x\": 7.0}]}\r\n\t"),
      3);
  ASSERT_TRUE(decoded);
  const json& object = std::get<FamilySuccess>(*decoded).object;
  EXPECT_TRUE(object["n"].is_number_unsigned());
  EXPECT_EQ(object["n"], 3);
  EXPECT_TRUE(object["h"].is_number_float());
  EXPECT_TRUE(object["k"].is_number_unsigned());
  EXPECT_EQ(object["k"], 1000);
  EXPECT_TRUE(object["m"].is_number_integer() && !object["m"].is_number_unsigned());
  EXPECT_EQ(object["m"], -2);
  EXPECT_TRUE(object["z"].is_number_unsigned());
  EXPECT_EQ(object["z"], 0);
  EXPECT_TRUE(object["big"].is_number_float());
  EXPECT_TRUE(object["edge"].is_number_unsigned());
  EXPECT_TRUE(object["past"].is_number_float());
  EXPECT_TRUE(object["list"][0].is_number_unsigned());
  EXPECT_TRUE(object["list"][1]["x"].is_number_unsigned());
}

TEST(FamilyReply, HeaderAndShapeRules) {
  const Bytes object = text_bytes("{\"a\":1}");
  // The operation byte must equal the third argument, status 2 is refused, reserved byte 7 must be
  // zero and a 7-byte header is too short.
  EXPECT_TRUE(families::decode_response(reply_header(3, 0), object, 3));
  EXPECT_FALSE(families::decode_response(reply_header(4, 0), object, 3));
  EXPECT_FALSE(families::decode_response(reply_header(3, 2), object, 3));
  Bytes reserved = reply_header(3, 0);
  reserved[7] = 1;
  EXPECT_FALSE(families::decode_response(reserved, object, 3));
  EXPECT_FALSE(families::decode_response(Bytes(7, 0), object, 3));
  // Refused bodies include arrays, strings, empty text, two values, trailing junk, a missing value
  // and a number overflowing double. A leading vertical tab is refused too, since it is not JSON
  // whitespace.
  for (const char* body : {"[1]", "\"s\"", "", "{} {}", "{}x", "{\"a\":}", "{\"a\":1e400}", "\v{}"}) {
    EXPECT_FALSE(families::decode_response(reply_header(3, 0), text_bytes(body), 3)) << body;
  }
  // A byte-order mark, comments and invalid UTF-8 inside strings are all refused.
  EXPECT_FALSE(families::decode_response(reply_header(3, 0), text_bytes("\xEF\xBB\xBF{}"), 3));
  EXPECT_FALSE(families::decode_response(reply_header(3, 0), text_bytes("{}/**/"), 3));
  EXPECT_FALSE(families::decode_response(reply_header(3, 0), text_bytes("{\"a\":\"\xFF\"}"), 3));
  // Duplicate keys are not refused; the last value wins.
  const auto duplicate = families::decode_response(reply_header(3, 0), text_bytes("{\"a\":1,\"a\":2}"), 3);
  ASSERT_TRUE(duplicate);
  EXPECT_EQ(std::get<FamilySuccess>(*duplicate).object, json({{"a", 2}}));
}

TEST(FamilyReply, BodySizeLimit) {
  // {"a":"..."} of exactly 16 MiB is read; one byte more is not.
  const std::size_t limit = 16777216;
  // The 8 bytes of {"a":""} plus limit − 8 x's make exactly 16777216 bytes. A trailing space,
  // though valid whitespace, pushes the body over the limit.
  std::string text = "{\"a\":\"" + std::string(limit - 8, 'x') + "\"}";
  ASSERT_EQ(text.size(), limit);
  EXPECT_TRUE(families::decode_response(reply_header(1, 0), text_bytes(text), 1));
  text += " ";
  EXPECT_FALSE(families::decode_response(reply_header(1, 0), text_bytes(text), 1));
}

TEST(FamilyReply, NestingIsRefusedWhileReading) {
  const auto deep = [](std::size_t depth) {
    // deep(d) puts {} inside d − 1 arrays, giving d levels; wrapping it in {"a": ...} adds one
    // more.
    return std::string(depth - 1, '[') + "{}" + std::string(depth - 1, ']');
  };
  // A reply object at 128 levels is read; at 129 it is refused.
  const std::string at_limit = "{\"a\":" + deep(127) + "}";
  EXPECT_TRUE(families::decode_response(reply_header(1, 0), text_bytes(at_limit), 1));
  const std::string past_limit = "{\"a\":" + deep(128) + "}";
  EXPECT_FALSE(families::decode_response(reply_header(1, 0), text_bytes(past_limit), 1));
  // Far deeper input is refused without building it.
  const std::string huge(1000000, '[');
  // With no limit argument, parse_json refuses a million open brackets. The second argument sets
  // the maximum depth, so [[1]], which is 2 levels, passes at 2 and fails at 1.
  EXPECT_FALSE(families::parse_json(text_bytes(huge)));
  EXPECT_TRUE(families::parse_json(text_bytes("[[1]]"), 2));
  EXPECT_FALSE(families::parse_json(text_bytes("[[1]]"), 1));
}

TEST(FamilyReply, FamilyErrors) {
  // With status 1 the object becomes a FamilyError of code and message. Member order does not
  // matter and an empty message is allowed.
  const auto error = families::decode_response(
      reply_header(3, 1), text_bytes("{\"message\":\"no such zoom\",\"code\":\"notFound2\"}"), 3);
  ASSERT_TRUE(error);
  EXPECT_EQ(std::get<FamilyError>(*error), (FamilyError{"notFound2", "no such zoom"}));
  EXPECT_TRUE(families::decode_response(reply_header(3, 1), text_bytes(R"({"code":"x","message":""})"), 3));

  // The code must start with a lower-case ASCII letter and hold only ASCII letters and digits, and
  // it must not be empty. The message must be a string, both members are required, no extra member
  // is allowed and the body must be an object.
  for (const char* body : {R"({"code":"NotFound","message":"m"})", R"({"code":"1abc","message":"m"})",
                           R"({"code":"not_found","message":"m"})", R"({"code":"","message":"m"})",
                           R"({"code":"notFound","message":1})", R"({"code":"notFound"})",
                           R"({"code":"notFound","message":"m","extra":true})",
                           R"({"code":"caf\u00e9","message":"m"})", R"(["notFound","m"])"}) {
    EXPECT_FALSE(families::decode_response(reply_header(3, 1), text_bytes(body), 3)) << body;
  }
}

}  // namespace
}  // namespace tovrin_mcp::browser
