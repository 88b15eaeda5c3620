/*
 * Tests the Evaluate operation's wire codec from three sides: request encoding with its argument
 * limits and deadline clamp, decoding of tagged value bodies into JSON, and decoding of answer
 * metadata into outcome variants. The Tagged builder writes bodies byte by byte through
 * tranche::Writer, so tests can declare counts that the following values do not match. The
 * nested_arrays, nested_null and nulls helpers build bodies that sit exactly at or one past the
 * depth and node limits. The answer tests pair hand-built 12-byte metadata with a body and an
 * expected generation, and they expect the decoder to accept only consistent combinations.
 */
#include "browser/wire/evaluate.hpp"
#include "browser/wire/operations.hpp"
#include "test_bytes.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tovrin_mcp::browser {
namespace {

using nlohmann::json;
using test::Bytes;
using test::hex;
using test::tab_ref;
using test::text_bytes;
using test::operator+;

// ---- Request --------------------------------------------------------------------------------

TEST(EvaluateRequest, GoldenMetadataAndBody) {
  const auto request = evaluate::encode_request(tab_ref(1), 7, "1 + 1");
  ASSERT_TRUE(request);
  // The expected metadata carries the 7 as a big-endian 32-bit field, then the token bytes, then
  // an eight-byte field holding 1. The script text is sent unchanged as the body.
  EXPECT_EQ(request->metadata, hex("01 000000 00000007" + std::string(test::kTokenHex) + "0000000000000001"));
  EXPECT_EQ(request->body, text_bytes("1 + 1"));
}

TEST(EvaluateRequest, RefusedArguments) {
  // A script of exactly kMaxScriptBytes bytes is accepted and one more byte is refused, so the
  // limit is inclusive. An empty script is allowed and yields an empty body. A zero in the second
  // argument, or a zero in either tab_ref field, is refused.
  const std::string largest(evaluate::kMaxScriptBytes, 'x');
  EXPECT_TRUE(evaluate::encode_request(tab_ref(1), 7, largest));
  EXPECT_FALSE(evaluate::encode_request(tab_ref(1), 7, largest + "x"));
  const auto empty = evaluate::encode_request(tab_ref(1), 7, "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->body.empty());
  EXPECT_FALSE(evaluate::encode_request(tab_ref(1), 0, "1"));
  EXPECT_FALSE(evaluate::encode_request(tab_ref(1, 0), 7, "1"));
  EXPECT_FALSE(evaluate::encode_request(tab_ref(0), 7, "1"));
  EXPECT_EQ(operation_info(PortOperation::Evaluate).refused_request, BrowserError::InvalidEvaluate);
}

TEST(EvaluateRequest, RequestedDeadline) {
  // Larger requests are clamped down to 30000 ms, and smaller ones pass through unchanged.
  EXPECT_EQ(evaluate::requested_deadline_ms(45000), 30000u);
  EXPECT_EQ(evaluate::requested_deadline_ms(30000), 30000u);
  EXPECT_EQ(evaluate::requested_deadline_ms(12000), 12000u);
  // 0 asks for nothing; the transport gives its default of 30000 ms.
  EXPECT_EQ(evaluate::requested_deadline_ms(0), 0u);
}

// ---- Tagged values --------------------------------------------------------------------------

// Builds tagged bodies.
class Tagged {
 public:
  // Each value starts with one tag byte. Numbers are followed by their raw 64-bit pattern, and
  // strings by a u32 length and their bytes. Arrays and objects are followed by a u32 count, and
  // the caller must then append that many children itself. Object keys are written without a tag.
  Tagged& null() { return tag(evaluate::kTagNull); }
  Tagged& boolean(bool value) { return tag(value ? evaluate::kTagTrue : evaluate::kTagFalse); }
  // bit_cast keeps the exact bit pattern, so negative zero reaches the body as it is. bits() lets
  // tests also write NaN and infinity patterns directly.
  Tagged& number(double value) { return bits(std::bit_cast<std::uint64_t>(value)); }
  Tagged& bits(std::uint64_t value) {
    tag(evaluate::kTagNumber);
    w_.u64(value);
    return *this;
  }
  Tagged& string(std::string_view text) {
    tag(evaluate::kTagString);
    return raw_string(text);
  }
  Tagged& raw_string(std::string_view text) {
    w_.u32(static_cast<std::uint32_t>(text.size())).text(text);
    return *this;
  }
  Tagged& array(std::uint32_t count) {
    tag(evaluate::kTagArray);
    w_.u32(count);
    return *this;
  }
  Tagged& object(std::uint32_t count) {
    tag(evaluate::kTagObject);
    w_.u32(count);
    return *this;
  }
  Tagged& key(std::string_view text) { return raw_string(text); }
  Tagged& tag(std::uint8_t value) {
    w_.u8(value);
    return *this;
  }
  // take() moves out of the writer, so a Tagged should not be written to after it is taken.
  [[nodiscard]] Bytes take() { return std::move(w_).take(); }

 private:
  tranche::Writer w_;
};

// Builds a chain of arrays in which each holds the next and the innermost is empty. For example,
// nested_arrays(32) puts that empty array at depth 32.
Bytes nested_arrays(int arrays) {
  Tagged t;
  for (int i = 0; i < arrays; ++i) t.array(i + 1 < arrays ? 1 : 0);
  return t.take();
}

// Builds arrays that each hold one child, ending in a null one level below the last array. For
// example, nested_null(31) puts the null at depth 32.
Bytes nested_null(int arrays) {
  Tagged t;
  for (int i = 0; i < arrays; ++i) t.array(1);
  return t.null().take();
}

// Builds one array of count nulls, which costs count + 1 nodes.
Bytes nulls(std::uint32_t count) {
  Tagged t;
  t.array(count);
  for (std::uint32_t i = 0; i < count; ++i) t.null();
  return t.take();
}

// The tags here are 00 null, 01 false, 02 true, 03 number, 04 string, 05 array and 06 object. Each
// key is a u32 length and its bytes, with no tag. 3ff8000000000000 is 1.5, and 68c3a9 is "hé" in
// UTF-8.
TEST(TaggedValue, GoldenBodyDecodes) {
  const Bytes body =
      hex("06 00000003"
          "   00000001 61  05 00000004  00  01  02  03 3ff8000000000000"
          "   00000001 62  04 00000003 68c3a9"
          "   00000001 63  06 00000000");
  const auto value = evaluate::decode_tagged_value(body);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, json::parse(R"({"a":[null,false,true,1.5],"b":"hé","c":{}})"));
  // Comparing the dump as well checks that key order and the 1.5 formatting survive decoding.
  EXPECT_EQ(value->dump(), R"({"a":[null,false,true,1.5],"b":"hé","c":{}})");
}

TEST(TaggedValue, NumbersAreFiniteDoubles) {
  const auto three = evaluate::decode_tagged_value(Tagged().number(3).take());
  ASSERT_TRUE(three);
  // Even an integral value decodes as a float, never as a JSON integer.
  EXPECT_TRUE(three->is_number_float());
  EXPECT_EQ(three->get<double>(), 3.0);

  struct Number {
    std::string name;
    std::uint64_t bits;
    bool accepted;
  };
  // Negative zero, every NaN and both infinities are refused. Subnormals of either sign and the
  // largest finite double are accepted.
  const std::vector<Number> numbers = {
      {"positive zero", 0x0000000000000000ull, true},
      {"negative zero", 0x8000000000000000ull, false},
      {"quiet NaN", 0x7FF8000000000000ull, false},
      {"negative NaN", 0xFFF8000000000001ull, false},
      {"signalling NaN", 0x7FF0000000000001ull, false},
      {"infinity", 0x7FF0000000000000ull, false},
      {"negative infinity", 0xFFF0000000000000ull, false},
      {"smallest subnormal", 0x0000000000000001ull, true},
      {"negative subnormal", 0x8000000000000001ull, true},
      {"largest double", 0x7FEFFFFFFFFFFFFFull, true},
      {"-2.25", 0xC002000000000000ull, true},
  };
  for (const Number& n : numbers) {
    EXPECT_EQ(evaluate::decode_tagged_value(Tagged().bits(n.bits).take()).has_value(), n.accepted) << n.name;
    // Inside an object too.
    EXPECT_EQ(evaluate::decode_tagged_value(Tagged().object(1).key("k").bits(n.bits).take()).has_value(),
              n.accepted)
        << n.name;
  }
}

// The depth limit is 32 levels, counting every value, including a leaf. A null under 31 arrays is
// accepted, while one under 32 is refused. An empty array at depth 32 is accepted, while one at
// depth 33 is refused.
TEST(TaggedValue, DepthLimit) {
  EXPECT_TRUE(evaluate::decode_tagged_value(nested_null(31)));  // the null is at depth 32
  EXPECT_FALSE(evaluate::decode_tagged_value(nested_null(32)));
  EXPECT_TRUE(evaluate::decode_tagged_value(nested_arrays(32)));
  EXPECT_FALSE(evaluate::decode_tagged_value(nested_arrays(33)));
  // Objects count the same way.
  Tagged deep_objects;
  for (int i = 0; i < 32; ++i) deep_objects.object(1).key("k");
  EXPECT_FALSE(evaluate::decode_tagged_value(deep_objects.null().take()));
  Tagged objects;
  for (int i = 0; i < 31; ++i) objects.object(1).key("k");
  EXPECT_TRUE(evaluate::decode_tagged_value(objects.null().take()));
}

// Every value costs one node, and a body may hold at most 65536 nodes.
TEST(TaggedValue, NodeBudget) {
  // The array itself is a node: 65535 elements fill the budget of 65536.
  EXPECT_TRUE(evaluate::decode_tagged_value(nulls(65535)));
  EXPECT_FALSE(evaluate::decode_tagged_value(nulls(65536)));
  // A declared count past the budget is refused before any element is read.
  EXPECT_FALSE(evaluate::decode_tagged_value(Tagged().array(0xFFFFFFFF).take()));

  // An inner array may use only what the nodes before it left.
  Tagged inner_full;
  // The outer array plus the inner array plus 65534 nulls make exactly 65536 nodes. The next case
  // makes 65537.
  inner_full.array(1).array(65534);
  for (int i = 0; i < 65534; ++i) inner_full.null();
  EXPECT_TRUE(evaluate::decode_tagged_value(inner_full.take()));
  Tagged inner_over;
  inner_over.array(1).array(65535);
  for (int i = 0; i < 65535; ++i) inner_over.null();
  EXPECT_FALSE(evaluate::decode_tagged_value(inner_over.take()));

  // The running count catches what the per-array check cannot: after
  // [[65533 nulls], []] the budget is spent, and one more null is the 65537th node.
  auto siblings = [](std::uint32_t outer) {
    // The nodes are the outer array, the inner array, 65533 nulls and the empty array, for 65536
    // in total. With outer = 3, the trailing null is the 65537th node.
    Tagged t;
    t.array(outer).array(65533);
    for (int i = 0; i < 65533; ++i) t.null();
    t.array(0);
    if (outer == 3) t.null();
    return t.take();
  };
  EXPECT_TRUE(evaluate::decode_tagged_value(siblings(2)));
  EXPECT_FALSE(evaluate::decode_tagged_value(siblings(3)));

  // An object's entries cost a key and a value each.
  auto entries = [](std::uint32_t count) {
    // Object entries cost two nodes each, so 32767 entries plus the object make 65535 nodes, while
    // 32768 entries make 65537.
    Tagged t;
    t.object(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      char key[12];
      // Keys are zero-padded to six digits, so byte order matches numeric order and the keys
      // strictly increase as the decoder requires.
      std::snprintf(key, sizeof key, "%06u", i);
      t.key(key).null();
    }
    return t.take();
  };
  const auto full = evaluate::decode_tagged_value(entries(32767));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 32767u);
  EXPECT_FALSE(evaluate::decode_tagged_value(entries(32768)));

  const Bytes ten = nulls(10);
  // After decoding the array, nodes() reports 11: the array and its ten nulls.
  evaluate::TaggedDecoder decoder(ten);
  ASSERT_TRUE(decoder.value(1));
  EXPECT_EQ(decoder.nodes(), 11u);
}

TEST(TaggedValue, ObjectKeysStrictlyIncrease) {
  struct Keys {
    std::vector<std::string> keys;
    bool accepted;
  };
  // Keys must strictly increase in unsigned byte order across every adjacent pair. A prefix sorts
  // before its extensions, an empty key may come first, and duplicates are refused. The last row
  // fails only at its final pair.
  const std::vector<Keys> table = {
      {{"a", "b"}, true},         {{"b", "a"}, false},
      {{"a", "a"}, false},        {{"a", "ab"}, true},
      {{"ab", "a"}, false},       {{"", "a"}, true},
      {{"", ""}, false},          {{"Z", "a"}, true},  // byte order: upper case first
      {{"z", "\xC3\xA9"}, true},                       // bytes compare unsigned: 0x7A before 0xC3
      {{"\xC3\xA9", "z"}, false}, {{"a", "b", "c", "b"}, false},
  };
  for (const Keys& k : table) {
    Tagged t;
    t.object(static_cast<std::uint32_t>(k.keys.size()));
    for (const std::string& key : k.keys) t.key(key).null();
    EXPECT_EQ(evaluate::decode_tagged_value(t.take()).has_value(), k.accepted)
        << k.keys.front() << "," << k.keys.back();
  }
}

TEST(TaggedValue, MalformedBodies) {
  // Each body breaks one rule: a tag outside 00 to 06, bytes after the value, a truncated field,
  // invalid UTF-8, a surrogate encoded in UTF-8, a count larger than the elements present, or a
  // length or count past a limit. 00200001 is 2 MiB plus one byte, so it is refused from the
  // length alone. 00008000 entries would need 65537 nodes.
  const std::vector<std::pair<std::string, Bytes>> bodies = {
      {"empty", {}},
      {"unknown tag 7", hex("07")},
      {"tag 255", hex("ff")},
      {"trailing byte", hex("00 00")},
      {"two values", hex("02 01")},
      {"number cut short", hex("03 3ff80000000000")},
      {"string length cut short", hex("04 000000")},
      {"string shorter than declared", hex("04 00000003 6162")},
      {"string not UTF-8", hex("04 00000002 c328")},
      {"string with a surrogate", hex("04 00000003 eda080")},
      {"string over 2 MiB declared", hex("04 00200001")},
      {"array shorter than declared", hex("05 00000002 00")},
      {"array count cut short", hex("05 0000")},
      {"object key cut short", hex("06 00000001 00000005 61")},
      {"object key not UTF-8", hex("06 00000001 00000001 ff 00")},
      {"object without its value", hex("06 00000001 00000001 61")},
      {"object entry count past the budget", hex("06 00008000")},
  };
  for (const auto& [name, body] : bodies) EXPECT_FALSE(evaluate::decode_tagged_value(body)) << name;
  // A string of exactly 2 MiB is the largest.
  std::string large(evaluate::kMaxStringBytes, 's');
  EXPECT_TRUE(evaluate::decode_tagged_value(Tagged().string(large).take()));
  large.push_back('s');
  EXPECT_FALSE(evaluate::decode_tagged_value(Tagged().string(large).take()));
}

// ---- Answers --------------------------------------------------------------------------------

Bytes answer_meta(std::uint32_t generation, std::uint8_t result_kind, std::uint8_t body_kind,
                  std::size_t body_length, std::uint16_t reserved = 0) {
  // Writes the 12-byte answer metadata: a u32 generation, a u8 result kind, a u8 body kind, u16
  // reserved bytes and a u32 body length.
  tranche::Writer w;
  w.u32(generation).u8(result_kind).u8(body_kind).u16(reserved).u32(static_cast<std::uint32_t>(body_length));
  return std::move(w).take();
}

TEST(EvaluateAnswer, DecodesEachResultKind) {
  // Result kind 1 with body kind 1 carries one tagged value. Here it is the string "true" (tag
  // 04), so the result is a JSON string, not a boolean.
  const auto value =
      evaluate::decode_success(hex("00000007 01 01 0000 00000009"), hex("04 00000004 74727565"), 7);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->generation, 7u);
  ASSERT_TRUE(std::holds_alternative<EvaluateValue>(value->outcome));
  EXPECT_EQ(std::get<EvaluateValue>(value->outcome).value, json("true"));

  // Undefined uses result kind 0 with body kind 0 and no body. Unserializable uses kind 3 the same
  // way. An exception uses kind 2 with body kind 2, and its body is the message text.
  const auto undefined = evaluate::decode_success(hex("00000007 00 00 0000 00000000"), {}, 7);
  ASSERT_TRUE(undefined);
  EXPECT_TRUE(std::holds_alternative<EvaluateUndefined>(undefined->outcome));

  const auto unserializable = evaluate::decode_success(answer_meta(7, 3, 0, 0), {}, 7);
  ASSERT_TRUE(unserializable);
  EXPECT_TRUE(std::holds_alternative<EvaluateUnserializable>(unserializable->outcome));

  const Bytes message = text_bytes("ReferenceError: x is not defined");
  const auto thrown = evaluate::decode_success(answer_meta(7, 2, 2, message.size()), message, 7);
  ASSERT_TRUE(thrown);
  ASSERT_TRUE(std::holds_alternative<EvaluateException>(thrown->outcome));
  EXPECT_EQ(std::get<EvaluateException>(thrown->outcome).message, "ReferenceError: x is not defined");
}

TEST(EvaluateAnswer, MalformedAnswersAreRefused) {
  const Bytes null_body = hex("00");
  const Bytes longest_message(4096, 'm');
  // Exception messages may be up to 4096 bytes long, and they must be valid UTF-8.
  EXPECT_TRUE(evaluate::decode_success(answer_meta(7, 2, 2, 4096), longest_message, 7));
  const Bytes too_long_message(4097, 'm');
  const Bytes golden = answer_meta(7, 1, 1, 1);

  struct Answer {
    std::string name;
    Bytes metadata;
    Bytes body;
  };
  // Each result kind fixes its body kind and whether a body is present. The generation must equal
  // the expected one and be nonzero. The reserved bytes must be zero, the body length must match
  // the body, and the metadata must be exactly 12 bytes.
  const std::vector<Answer> answers = {
      {"undefined with a body", answer_meta(7, 0, 0, 1), null_body},
      {"undefined with body kind 1", answer_meta(7, 0, 1, 0), {}},
      {"unserializable with a body", answer_meta(7, 3, 0, 1), null_body},
      {"value with body kind 0", answer_meta(7, 1, 0, 1), null_body},
      {"value with body kind 2", answer_meta(7, 1, 2, 1), null_body},
      {"value without a body", answer_meta(7, 1, 1, 0), {}},
      {"value that is not one tagged value", answer_meta(7, 1, 1, 2), hex("00 00")},
      {"exception with body kind 1", answer_meta(7, 2, 1, 1), text_bytes("e")},
      {"exception of 4097 bytes", answer_meta(7, 2, 2, 4097), too_long_message},
      {"exception not UTF-8", answer_meta(7, 2, 2, 2), hex("c328")},
      {"result kind 4", answer_meta(7, 4, 0, 0), {}},
      {"another generation", answer_meta(8, 1, 1, 1), null_body},
      {"generation 0", answer_meta(0, 1, 1, 1), null_body},
      {"reserved bytes", answer_meta(7, 1, 1, 1, 1), null_body},
      {"body length differs", answer_meta(7, 1, 1, 2), null_body},
      {"metadata of 13 bytes", golden + hex("00"), null_body},
      {"metadata of 11 bytes", Bytes(golden.begin(), golden.end() - 1), null_body},
  };
  for (const Answer& a : answers) EXPECT_FALSE(evaluate::decode_success(a.metadata, a.body, 7)) << a.name;
  // Generation 0 is refused even when 0 is the expected generation.
  EXPECT_FALSE(evaluate::decode_success(answer_meta(0, 0, 0, 0), {}, 0));

  // A body over 2 MiB is refused whatever it holds.
  Tagged big;
  // The tag byte, four length bytes and kMaxBodyBytes - 4 characters make kMaxBodyBytes + 1 bytes.
  big.string(std::string(evaluate::kMaxBodyBytes - 4, 's'));
  const Bytes big_body = big.take();
  EXPECT_EQ(big_body.size(), evaluate::kMaxBodyBytes + 1);
  EXPECT_FALSE(evaluate::decode_success(answer_meta(7, 1, 1, big_body.size()), big_body, 7));

  // The script may have run.
  EXPECT_EQ(malformed_answer_error(PortOperation::Evaluate), BrowserError::TransportOutcomeUnknown);
  // A malformed Evaluate answer is reported as an unknown outcome, and the connection is dropped.
  EXPECT_TRUE(malformed_answer_evicts(PortOperation::Evaluate));
}

}  // namespace
}  // namespace tovrin_mcp::browser
