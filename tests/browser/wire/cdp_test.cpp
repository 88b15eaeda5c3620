/*
 * Tests the raw CDP wire code: method name and session id checks, and request encoding for the
 * browser, page, session and close-scope targets. It also covers the strict JSON reader with its
 * limits, the protocol-error shape, answer decoding checked against the request it answers, and
 * building a page request from command text. Requests come from request() with a fixed nonzero
 * scope id and answer metadata from cdp_answer_meta, so each case changes one field. Reader
 * refusals are compared by kind: Syntax, Limit, NonFinite or DuplicateKey.
 */
#include "browser/wire/cdp.hpp"
#include "browser/wire/operations.hpp"
#include "test_bytes.hpp"

#include <gtest/gtest.h>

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

// Hex of scope(), bytes 0xA0 to 0xAF in order, as they appear in encoded metadata. kZeros16 is a
// 16-byte field left zero.
const std::string kScopeHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const std::string kZeros16 = "00000000000000000000000000000000";

domain::Bytes16 scope() {
  domain::Bytes16 out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
  return out;
}

domain::Bytes16 session() {
  domain::Bytes16 out{};
  out.fill(0x5E);
  return out;
}

// Every request gets the same nonzero scope id, which encode_request requires.
CdpRequest request(CdpTarget target, std::string method, json params) {
  CdpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.params = std::move(params);
  r.scope_id = scope();
  return r;
}

CdpRequest page_request() {
  return request(cdp_target::Page{tab_ref(5)}, "Page.navigate", json{{"url", "https://x/"}});
}

std::expected<json, cdp::JsonRefusal> parse(std::string_view text) {
  return cdp::parse_json(tranche::as_bytes(text));
}

// ---- Method names and session ids -------------------------------------------------------------

TEST(CdpMethod, Validation) {
  struct Method {
    std::string name;
    bool accepted;
  };
  // A method is two ASCII identifiers joined by one dot. Each starts with a letter and continues
  // with letters, digits or underscores. The whole name may be up to 256 bytes: A. plus 254 b
  // passes and A. plus 255 b fails.
  const std::vector<Method> methods = {
      {"Page.navigate", true},
      {"Target.getTargets", true},
      {"DOM.getBoxModel_2", true},
      {"a.b", true},
      {"A1.b_", true},
      {"", false},
      {".navigate", false},
      {"Page.", false},
      {"Page", false},
      {"Page.navigate.now", false},
      {"Page..navigate", false},
      {"Page.get-frame", false},
      {"1Page.navigate", false},
      {"Page.2navigate", false},
      {"_Page.navigate", false},
      {"Page._navigate", false},
      {"Page.navi gate", false},
      {"P\xC3\xA4ge.navigate", false},
      {"A." + std::string(254, 'b'), true},
      {"A." + std::string(255, 'b'), false},
  };
  for (const Method& m : methods) EXPECT_EQ(cdp::validate_method(m.name), m.accepted) << m.name;
}

// A session id is exactly 32 hex digits in either case, decoded in order into 16 bytes, and must
// not be all zero.
TEST(CdpSessionId, Parsing) {
  const auto mixed = cdp::parse_session_id("0123456789abcdefABCDEF0123456789");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (domain::Bytes16{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF, 0x01,
                                     0x23, 0x45, 0x67, 0x89}));
  EXPECT_FALSE(cdp::parse_session_id("0123456789abcdefABCDEF012345678"));
  EXPECT_FALSE(cdp::parse_session_id("0123456789abcdefABCDEF01234567890"));
  EXPECT_FALSE(cdp::parse_session_id("0123456789abcdefABCDEF012345678g"));
  EXPECT_FALSE(cdp::parse_session_id("0123456789abcdefABCDEF01234567 8"));
  EXPECT_FALSE(cdp::parse_session_id(std::string(32, '0')));
  EXPECT_TRUE(cdp::parse_session_id(std::string(31, '0') + "1"));
}

// ---- Requests ---------------------------------------------------------------------------------

TEST(CdpRequest, GoldenRequests) {
  const auto page = cdp::encode_request(page_request());
  ASSERT_TRUE(page);
  // Page metadata: target kind 02 and three zero bytes, the scope id, the tab token and number 5,
  // and a zero session id. Then come the method length 0x000d = 13, two zero bytes and the method
  // text, while the params go in the body.
  EXPECT_EQ(page->metadata, hex("02 000000" + kScopeHex + std::string(test::kTokenHex) + "0000000000000005" +
                                kZeros16 + "000d 0000") +
                                text_bytes("Page.navigate"));
  EXPECT_EQ(page->body, text_bytes(R"({"url":"https://x/"})"));

  const auto browser =
      cdp::encode_request(request(cdp_target::Browser{}, "Target.getTargets", json::object()));
  ASSERT_TRUE(browser);
  // The browser target is kind 01 with the tab and session fields zero. 0x0011 = 17 is the length
  // of Target.getTargets, and empty object params still produce the body {}.
  EXPECT_EQ(browser->metadata,
            hex("01 000000" + kScopeHex + kZeros16 + "0000000000000000" + kZeros16 + "0011 0000") +
                text_bytes("Target.getTargets"));
  EXPECT_EQ(browser->body, text_bytes("{}"));

  const auto attached = cdp::encode_request(request(cdp_target::Session{session()}, "Runtime.evaluate",
                                                    json{{"b", 1}, {"a", json::array({true})}}));
  ASSERT_TRUE(attached);
  // The session target is kind 03 and carries the session id's 0x5E bytes with the tab zero;
  // 0x0010 = 16 is the method length.
  EXPECT_EQ(attached->metadata, hex("03 000000" + kScopeHex + kZeros16 + "0000000000000000" +
                                    "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e 0010 0000") +
                                    text_bytes("Runtime.evaluate"));
  // Compact, keys in sorted order.
  EXPECT_EQ(attached->body, text_bytes(R"({"a":[true],"b":1})"));

  // Close scope is kind 04 with no method, null params and an empty body.
  const auto close = cdp::encode_request(request(cdp_target::CloseScope{}, "", nullptr));
  ASSERT_TRUE(close);
  EXPECT_EQ(close->metadata,
            hex("04 000000" + kScopeHex + kZeros16 + "0000000000000000" + kZeros16 + "0000 0000"));
  EXPECT_TRUE(close->body.empty());
}

TEST(CdpRequest, RefusedRequests) {
  struct Rule {
    std::string name;
    CdpRequest request;
    bool sent;
  };
  // Refused requests: a zero scope id, a page tab with a zero token or number, an all-zero session
  // id, and browser or page params that are not a JSON object. So are an invalid method, close
  // scope with any method or params, params whose serialized form exceeds kMaxParamsBytes, and a
  // string that is not UTF-8.
  CdpRequest zero_scope = page_request();
  zero_scope.scope_id = {};
  const std::string at_limit(cdp::kMaxParamsBytes - 8, 'v');  // {"a":"..."} is 8 bytes more
  std::vector<Rule> rules;
  rules.push_back({"zero scope id", zero_scope, false});
  rules.push_back({"page token all zero",
                   request(cdp_target::Page{tab_ref(5, 0)}, "Page.navigate", json::object()), false});
  rules.push_back(
      {"page tab number 0", request(cdp_target::Page{tab_ref(0)}, "Page.navigate", json::object()), false});
  rules.push_back({"session id all zero",
                   request(cdp_target::Session{domain::Bytes16{}}, "Page.enable", json::object()), false});
  rules.push_back(
      {"browser params an array", request(cdp_target::Browser{}, "Target.getTargets", json::array()), false});
  rules.push_back(
      {"browser params null", request(cdp_target::Browser{}, "Target.getTargets", nullptr), false});
  rules.push_back({"page params a number", request(cdp_target::Page{tab_ref(5)}, "Page.reload", 1), false});
  rules.push_back({"invalid method", request(cdp_target::Browser{}, "Target", json::object()), false});
  rules.push_back({"close with a method", request(cdp_target::CloseScope{}, "Page.close", nullptr), false});
  rules.push_back({"close with params", request(cdp_target::CloseScope{}, "", json::object()), false});
  rules.push_back(
      {"params of exactly 2 MiB", request(cdp_target::Browser{}, "A.b", json{{"a", at_limit}}), true});
  rules.push_back(
      {"params over 2 MiB", request(cdp_target::Browser{}, "A.b", json{{"a", at_limit + "v"}}), false});
  rules.push_back(
      {"params with a string not UTF-8", request(cdp_target::Browser{}, "A.b", json{{"a", "\xFF"}}), false});
  for (const Rule& rule : rules)
    EXPECT_EQ(cdp::encode_request(rule.request).has_value(), rule.sent) << rule.name;

  // The accepted body lands exactly on kMaxParamsBytes, so that limit is inclusive.
  const auto largest = cdp::encode_request(request(cdp_target::Browser{}, "A.b", json{{"a", at_limit}}));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->body.size(), cdp::kMaxParamsBytes);
  EXPECT_EQ(operation_info(PortOperation::RawCdp).refused_request, BrowserError::Operation);
}

// ---- The JSON reader --------------------------------------------------------------------------

std::string nested_text(std::size_t depth, char open = '[', char close = ']') {
  // depth opening brackets followed by as many closing ones, so depth 64 gives 64 nested
  // containers in 128 bytes.
  return std::string(depth, open) + std::string(depth, close);
}

// Builds depth nested objects as depth - 1 wrappers of the form {"k": around an innermost {};
// depth must be at least 1.
std::string nested_objects(std::size_t depth) {
  std::string out;
  for (std::size_t i = 1; i < depth; ++i) out += R"({"k":)";
  out += "{}";
  out += std::string(depth - 1, '}');
  return out;
}

// A JSON array of count zeros, which is count + 1 values.
std::string array_of(std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "0" : ",0";
  return out + "]";
}

TEST(CdpJson, DepthLimit) {
  // Each container is one level, and 64 levels is the most accepted. A scalar inside counts one
  // more, so 63 arrays around 1 pass and 64 do not.
  EXPECT_TRUE(parse(nested_text(64)));
  EXPECT_EQ(parse(nested_text(65)).error(), cdp::JsonRefusal::Limit);
  EXPECT_TRUE(parse(nested_objects(64)));
  EXPECT_EQ(parse(nested_objects(65)).error(), cdp::JsonRefusal::Limit);
  // A scalar is a value at its own depth.
  EXPECT_TRUE(parse(std::string(63, '[') + "1" + std::string(63, ']')));
  EXPECT_EQ(parse(std::string(64, '[') + "1" + std::string(64, ']')).error(), cdp::JsonRefusal::Limit);
  // Refused at the limit, long before the end of a hostile text.
  EXPECT_EQ(parse(std::string(1000000, '[')).error(), cdp::JsonRefusal::Limit);
}

TEST(CdpJson, ValueBudget) {
  // The array is a value too: 65535 elements make 65536.
  const auto full = parse(array_of(65535));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 65535u);
  // 65536 elements plus the array make 65537 values, one over the budget.
  EXPECT_EQ(parse(array_of(65536)).error(), cdp::JsonRefusal::Limit);
  // Keys do not count.
  std::string object = "{";
  for (int i = 0; i < 65535; ++i) object += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":0";
  object += "}";
  const auto keyed = parse(object);
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->size(), 65535u);
}

TEST(CdpJson, DuplicateKeysAndNumbers) {
  // Duplicate keys are refused at any depth, whatever the repeated values are. The same key in
  // sibling objects or at different levels is allowed.
  EXPECT_EQ(parse(R"({"a":1,"a":2})").error(), cdp::JsonRefusal::DuplicateKey);
  EXPECT_EQ(parse(R"({"x":{"a":1,"b":2,"a":3}})").error(), cdp::JsonRefusal::DuplicateKey);
  EXPECT_EQ(parse(R"({"a":{},"a":[]})").error(), cdp::JsonRefusal::DuplicateKey);
  // Keys in any order: a repeat of the largest, or of one before it.
  EXPECT_EQ(parse(R"({"b":1,"a":2,"b":3})").error(), cdp::JsonRefusal::DuplicateKey);
  EXPECT_EQ(parse(R"({"c":1,"a":2,"b":3,"a":4})").error(), cdp::JsonRefusal::DuplicateKey);
  // Out-of-order keys with no repeat pass. nlohmann::json keeps objects sorted by key, so equality
  // ignores the order in the text.
  EXPECT_EQ(parse(R"({"c":1,"a":2,"d":3,"b":4})"), (nlohmann::json{{"a", 2}, {"b", 4}, {"c", 1}, {"d", 3}}));
  EXPECT_TRUE(parse(R"([{"a":1},{"a":2}])"));
  EXPECT_TRUE(parse(R"({"a":{"a":{"a":1}}})"));
  // Numbers that overflow a double are NonFinite, while NaN and Infinity are not JSON at all and
  // fail as Syntax.
  EXPECT_EQ(parse("1e400").error(), cdp::JsonRefusal::NonFinite);
  EXPECT_EQ(parse("[-1e999]").error(), cdp::JsonRefusal::NonFinite);
  EXPECT_EQ(parse("NaN").error(), cdp::JsonRefusal::Syntax);
  EXPECT_EQ(parse("Infinity").error(), cdp::JsonRefusal::Syntax);

  // Integers keep their kind: 2^64 - 1 stays unsigned and the int64 minimum stays signed. 2^64
  // falls back to a float, and 7 still dumps as 7.
  const auto numbers = parse("[18446744073709551615,-9223372036854775808,1.5,18446744073709551616,7]");
  ASSERT_TRUE(numbers);
  EXPECT_TRUE((*numbers)[0].is_number_unsigned());
  EXPECT_EQ((*numbers)[0].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE((*numbers)[1].is_number_integer());
  EXPECT_EQ((*numbers)[1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE((*numbers)[2].is_number_float());
  EXPECT_TRUE((*numbers)[3].is_number_float());  // past 64 bits
  EXPECT_EQ((*numbers)[4].dump(), "7");
}

// Long arrays are assembled aside and joined when they close: every length
// around the point where that starts reads back in order, nested long arrays
// inside the elements held aside included, and a fault in such an element
// still refuses the whole text.
TEST(CdpJson, LongArrays) {
  // Element i holds an inner array of i % 70 numbers, so some inner arrays are long themselves.
  // Keys i, inner and s are written in sorted order so that dump() can reproduce the text byte for
  // byte.
  const auto element = [](std::size_t i) {
    std::string inner = "[";
    for (std::size_t k = 0; k < i % 70; ++k) inner += (k == 0 ? "" : ",") + std::to_string(k);
    return R"({"i":)" + std::to_string(i) + R"(,"inner":)" + inner + R"(],"s":"e)" + std::to_string(i) + "\"}";
  };
  // The counts straddle 32 and 64 elements, and 0 checks an empty array between two other members.
  for (const std::size_t count : {0U, 1U, 31U, 32U, 33U, 64U, 65U, 100U, 1000U}) {
    std::string text = R"({"dropped":0,"events":[)";
    for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "" : ",") + element(i);
    text += R"(],"remaining":0})";
    const auto read = parse(text);
    ASSERT_TRUE(read) << count;
    EXPECT_EQ(*read, json::parse(text)) << count;
    EXPECT_EQ(read->dump(), text) << count;
  }
  // Forty good elements are followed by one faulty element, and the whole text must be refused for
  // that element's reason. The last case leaves the array unclosed after a bare 1.
  std::string text = "[";
  for (std::size_t i = 0; i < 40; ++i) text += element(i) + ",";
  EXPECT_EQ(parse(text + R"({"a":1,"a":2}])").error(), cdp::JsonRefusal::DuplicateKey);
  EXPECT_EQ(parse(text + "[1e400]]").error(), cdp::JsonRefusal::NonFinite);
  EXPECT_EQ(parse(text + "[1,]]").error(), cdp::JsonRefusal::Syntax);
  EXPECT_EQ(parse(text + "1").error(), cdp::JsonRefusal::Syntax);
}

TEST(CdpJson, Grammar) {
  // Leading and trailing space, tab, CR and LF are allowed, and the parsed value dumps compact
  // with sorted keys.
  const auto spaced = parse(" \t\r\n{\"b\":1,\"a\":[true,null,\"x\"]} \n\t\r");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->dump(), R"({"a":[true,null,"x"],"b":1})");
  EXPECT_TRUE(parse("\"\\u00e9\\ud83d\\ude00\""));
  // clang-format off
  const std::vector<std::string> refused = {
      "",
      " ",
      "{}x",
      "{}{}",
      "{} \f",
      "\xEF\xBB\xBF{}",
      " \t\xEF\xBB\xBF\"abc\"",  // the parser would skip a mark behind whitespace too
      "\n\xEF\xBB\xBF{}",
      "/* c */ {}",
      "{} // c",
      "[1,]",
      "{\"a\":1,}",
      "{'a':1}",
      "[01]",
      "[1.]",
      "[.5]",
      "[+1]",
      "\"\xC3\x28\"",
      "\"a\nb\"",
      "\"\\ud800\"",
      "\"\\x41\"",
      std::string("{}\0", 3),
      std::string("{}\0\0\0", 5),
      std::string("[1\0]", 4),
      std::string("\"a\0\"", 4),
      "tru",
      "{\"a\"}",
  };
  // clang-format on
  for (const std::string& text : refused) {
    // Every listed text must fail as Syntax. Only space, tab, CR and LF count as whitespace, and a
    // byte-order mark is refused anywhere. Also refused: comments, trailing commas, single quotes,
    // leading zeros, bare decimal points, plus signs and invalid UTF-8. So are raw control
    // characters in strings, unknown escapes, NUL bytes after or inside a value, cut-off literals
    // and keys without values.
    const auto result = parse(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), cdp::JsonRefusal::Syntax) << text;
  }
  // message gives the text for each refusal kind other than Syntax.
  EXPECT_EQ(cdp::message(cdp::JsonRefusal::Limit), "CDP JSON limit");
  EXPECT_EQ(cdp::message(cdp::JsonRefusal::NonFinite), "non-finite JSON number");
  EXPECT_EQ(cdp::message(cdp::JsonRefusal::DuplicateKey), "duplicate JSON object key");
}

TEST(CdpJson, InputSizeLimit) {
  // kMaxAnswerBytes + 1 bytes, a single 0 followed by spaces, is refused as Limit. Dropping one
  // space leaves a valid value that fits exactly.
  Bytes text(cdp::kMaxAnswerBytes + 1, ' ');
  text[0] = '0';
  EXPECT_EQ(cdp::parse_json(text).error(), cdp::JsonRefusal::Limit);
  text.pop_back();
  EXPECT_TRUE(cdp::parse_json(text));
}

// ---- Protocol errors --------------------------------------------------------------------------

TEST(CdpProtocolError, Shape) {
  // A protocol error is an object with exactly code, a number of any kind including 1.5, and
  // message, a string. It may also hold data of any value, and null data is accepted too.
  const auto plain = cdp::protocol_error(json::parse(R"({"code":-32601,"message":"'X.y' wasn't found"})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->code, json(-32601));
  EXPECT_EQ(plain->message, "'X.y' wasn't found");
  EXPECT_FALSE(plain->data);
  const auto with_data = cdp::protocol_error(json::parse(R"({"code":1.5,"data":{"k":[1]},"message":""})"));
  ASSERT_TRUE(with_data);
  EXPECT_EQ(with_data->code, json(1.5));
  ASSERT_TRUE(with_data->data);
  EXPECT_EQ(*with_data->data, json::parse(R"({"k":[1]})"));
  EXPECT_TRUE(cdp::protocol_error(json::parse(R"({"code":1,"message":"m","data":null})")));

  // Refused: code as a string or null, a message that is not a string, a missing member, any extra
  // member, and values that are not objects.
  const std::vector<std::string> refused = {
      R"({"code":"-32601","message":"m"})",
      R"({"code":1,"message":2})",
      R"({"code":1})",
      R"({"message":"m"})",
      R"({"code":1,"message":"m","extra":0})",
      R"({"code":null,"message":"m"})",
      R"([1,"m"])",
      R"("error")",
  };
  for (const std::string& text : refused) EXPECT_FALSE(cdp::protocol_error(json::parse(text))) << text;
}

// ---- Answers ----------------------------------------------------------------------------------

Bytes cdp_answer_meta(std::uint8_t kind, std::uint32_t generation, const domain::TabRef& tab,
                      std::size_t body_length, std::uint8_t reserved = 0) {
  // 36 bytes: result kind, a zero byte, the reserved byte, another zero byte, the generation, the
  // 24-byte tab (16-byte token plus 8-byte number) and the u32 body length.
  tranche::Writer w;
  w.u8(kind).u8(0).u8(reserved).u8(0).u32(generation).tab(tab).u32(static_cast<std::uint32_t>(body_length));
  return std::move(w).take();
}

// Zero token and zero number: the tab field of an answer that names no tab.
const domain::TabRef kNoTab = tab_ref(0, 0);

TEST(CdpAnswer, GoldenPageAnswer) {
  const Bytes body = text_bytes(R"({"frameId":"F1","loaderId":"L"})");
  // Kind 0 is a command result. The generation is 3, and 0x1f = 31 is the byte length of the body.
  const Bytes meta = hex("00 000000 00000003" + std::string(test::kTokenHex) + "0000000000000005 0000001f");
  ASSERT_EQ(meta.size(), 36u);
  const auto ok = cdp::decode_success(meta, body, page_request());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->generation, 3u);
  EXPECT_EQ(ok->tab, tab_ref(5));
  ASSERT_TRUE(std::holds_alternative<CdpCommandResult>(ok->result));
  EXPECT_EQ(std::get<CdpCommandResult>(ok->result).value, json::parse(body));
}

TEST(CdpAnswer, TargetRules) {
  const Bytes body = text_bytes("{}");
  const CdpRequest page = page_request();
  const CdpRequest browser = request(cdp_target::Browser{}, "Target.getTargets", json::object());
  const CdpRequest close = request(cdp_target::CloseScope{}, "", nullptr);
  const CdpRequest attached = request(cdp_target::Session{session()}, "Page.enable", json::object());

  struct Answer {
    std::string name;
    const CdpRequest* request;
    Bytes metadata;
    bool accepted;
  };
  // An answer's target must fit its request. A page answer echoes the request's tab exactly with a
  // nonzero generation. Browser and close-scope answers carry generation 0 and a fully zero tab. A
  // session answer carries a nonzero generation and a full tab, which may be any tab since the
  // request names only the session.
  const std::vector<Answer> answers = {
      {"page", &page, cdp_answer_meta(0, 3, tab_ref(5), 2), true},
      {"page: another tab number", &page, cdp_answer_meta(0, 3, tab_ref(6), 2), false},
      {"page: another token", &page, cdp_answer_meta(0, 3, tab_ref(5, 9), 2), false},
      {"page: generation 0", &page, cdp_answer_meta(0, 0, tab_ref(5), 2), false},
      {"browser", &browser, cdp_answer_meta(0, 0, kNoTab, 2), true},
      {"browser: a generation", &browser, cdp_answer_meta(0, 1, kNoTab, 2), false},
      {"browser: a tab number", &browser, cdp_answer_meta(0, 0, tab_ref(1, 0), 2), false},
      {"browser: a token", &browser, cdp_answer_meta(0, 0, tab_ref(0), 2), false},
      {"close scope", &close, cdp_answer_meta(0, 0, kNoTab, 2), true},
      {"close scope: a tab", &close, cdp_answer_meta(0, 3, tab_ref(5), 2), false},
      {"session: the session's tab", &attached, cdp_answer_meta(0, 4, tab_ref(9), 2), true},
      {"session: generation 0", &attached, cdp_answer_meta(0, 0, tab_ref(9), 2), false},
      {"session: token all zero", &attached, cdp_answer_meta(0, 4, tab_ref(9, 0), 2), false},
      {"session: tab number 0", &attached, cdp_answer_meta(0, 4, tab_ref(0), 2), false},
  };
  for (const Answer& a : answers) {
    const auto result = cdp::decode_success(a.metadata, body, *a.request);
    EXPECT_EQ(result.has_value(), a.accepted) << a.name;
    if (result) {
      // Only page and session answers report a tab.
      EXPECT_EQ(result->tab.has_value(), a.request != &browser && a.request != &close) << a.name;
    }
  }
  const auto session_answer = cdp::decode_success(cdp_answer_meta(0, 4, tab_ref(9), 2), body, attached);
  ASSERT_TRUE(session_answer);
  EXPECT_EQ(session_answer->tab, tab_ref(9));
  // Closing a scope still answers with a JSON body.
  EXPECT_FALSE(cdp::decode_success(cdp_answer_meta(0, 0, kNoTab, 0), {}, close));
}

TEST(CdpAnswer, ProtocolErrorAnswers) {
  const CdpRequest page = page_request();
  // A kind 1 body is decoded as a protocol error with the strict shape, while kind 0 takes any
  // JSON value.
  auto answer = [&](std::uint8_t kind, std::string_view text) {
    return cdp::decode_success(cdp_answer_meta(kind, 3, tab_ref(5), text.size()), text_bytes(text), page);
  };
  const auto error = answer(1, R"({"code":-32000,"message":"Cannot navigate"})");
  ASSERT_TRUE(error);
  ASSERT_TRUE(std::holds_alternative<CdpProtocolError>(error->result));
  EXPECT_EQ(std::get<CdpProtocolError>(error->result).message, "Cannot navigate");
  EXPECT_TRUE(answer(1, R"({"code":-32000,"data":"d","message":"m"})"));
  // An extra member such as stack is refused, as are code given as a string and a repeated message
  // key.
  EXPECT_FALSE(answer(1, R"({"code":-32000,"message":"m","stack":""})"));
  EXPECT_FALSE(answer(1, R"({"code":"-32000","message":"m"})"));
  EXPECT_FALSE(answer(1, R"({"code":-32000,"message":"m","message":"n"})"));
  // The same body as a result is just a value.
  const auto as_result = answer(0, R"({"code":"x","other":1})");
  ASSERT_TRUE(as_result);
  EXPECT_TRUE(std::holds_alternative<CdpCommandResult>(as_result->result));
}

TEST(CdpAnswer, MalformedAnswersAreRefused) {
  const CdpRequest page = page_request();
  const Bytes body = text_bytes("{}");
  // Refused cases: a kind other than 0 or 1, a nonzero reserved byte, a body length that does not
  // match, and metadata not exactly 36 bytes. So are an empty body and any body the JSON reader
  // refuses.
  const Bytes good = cdp_answer_meta(0, 3, tab_ref(5), 2);
  const std::vector<std::tuple<std::string, Bytes, Bytes>> cases = {
      {"result kind 2", cdp_answer_meta(2, 3, tab_ref(5), 2), body},
      {"reserved byte", cdp_answer_meta(0, 3, tab_ref(5), 2, 1), body},
      {"body length differs", cdp_answer_meta(0, 3, tab_ref(5), 3), body},
      {"metadata of 37 bytes", good + hex("00"), body},
      {"metadata of 35 bytes", Bytes(good.begin(), good.end() - 1), body},
      {"empty body", cdp_answer_meta(0, 3, tab_ref(5), 0), {}},
      {"body not JSON", cdp_answer_meta(0, 3, tab_ref(5), 2), text_bytes("{]")},
      {"body with trailing text", cdp_answer_meta(0, 3, tab_ref(5), 4), text_bytes("{}{}")},
      {"body 65 levels deep", cdp_answer_meta(0, 3, tab_ref(5), 130), text_bytes(nested_text(65))},
      {"body with a repeated key", cdp_answer_meta(0, 3, tab_ref(5), 13), text_bytes(R"({"a":1,"a":1})")},
      {"body with an infinite number", cdp_answer_meta(0, 3, tab_ref(5), 5), text_bytes("1e999")},
  };
  for (const auto& [name, metadata, content] : cases) {
    EXPECT_FALSE(cdp::decode_success(metadata, content, page)) << name;
  }
  // Nesting of 64 levels, 128 bytes, is still accepted in an answer body.
  EXPECT_TRUE(cdp::decode_success(cdp_answer_meta(0, 3, tab_ref(5), 128), text_bytes(nested_text(64)), page));
  // The command may have run.
  EXPECT_EQ(malformed_answer_error(PortOperation::RawCdp), BrowserError::TransportOutcomeUnknown);
  EXPECT_TRUE(malformed_answer_evicts(PortOperation::RawCdp));
}

// ---- Page commands from text ------------------------------------------------------------------

TEST(CdpJsonForPage, Params) {
  // Empty text gives empty object params. Otherwise the text must parse as a JSON object through
  // the strict reader, so arrays, null, bad syntax, repeated keys and whitespace alone are
  // refused.
  const auto empty = cdp::cdp_json_for_page(scope(), tab_ref(5), "Page.reload", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->params, json::object());
  EXPECT_EQ(empty->method, "Page.reload");
  EXPECT_EQ(empty->scope_id, scope());
  ASSERT_TRUE(std::holds_alternative<cdp_target::Page>(empty->target));
  EXPECT_EQ(std::get<cdp_target::Page>(empty->target).tab, tab_ref(5));

  const auto given = cdp::cdp_json_for_page(scope(), tab_ref(5), "Page.navigate", R"({"url":"https://x/"})");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->params, json::parse(R"({"url":"https://x/"})"));
  // The built request carries the given scope and page target and encodes as it is.
  EXPECT_TRUE(cdp::encode_request(*given));

  EXPECT_FALSE(cdp::cdp_json_for_page(scope(), tab_ref(5), "Page.reload", "[1]"));
  EXPECT_FALSE(cdp::cdp_json_for_page(scope(), tab_ref(5), "Page.reload", "{bad"));
  EXPECT_FALSE(cdp::cdp_json_for_page(scope(), tab_ref(5), "Page.reload", "null"));
  EXPECT_FALSE(cdp::cdp_json_for_page(scope(), tab_ref(5), "Page.reload", R"({"a":1,"a":2})"));
  EXPECT_FALSE(cdp::cdp_json_for_page(scope(), tab_ref(5), "Page.reload", " "));
  // The method is checked when the request is encoded, not here.
  const auto unchecked = cdp::cdp_json_for_page(scope(), tab_ref(5), "not a method", "{}");
  ASSERT_TRUE(unchecked);
  EXPECT_FALSE(cdp::encode_request(*unchecked));
}

}  // namespace
}  // namespace tovrin_mcp::browser
