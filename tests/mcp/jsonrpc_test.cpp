#include "mcp/jsonrpc.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/tool_result.hpp"

namespace tovrin_mcp::mcp {
namespace {

using nlohmann::json;

TEST(JsonRpcTest, ClassifiesByMethodAndId) {
  auto request = parse_message(R"({"jsonrpc":"2.0","id":"a","method":"ping","params":{"x":1}})");
  ASSERT_TRUE(request && std::holds_alternative<Request>(*request));
  EXPECT_EQ(std::get<Request>(*request).id, "a");
  EXPECT_EQ(std::get<Request>(*request).method, "ping");
  EXPECT_EQ(std::get<Request>(*request).params, (json{{"x", 1}}));

  auto without_params = parse_message(R"({"jsonrpc":"2.0","id":-3,"method":"ping"})");
  ASSERT_TRUE(without_params && std::holds_alternative<Request>(*without_params));
  EXPECT_TRUE(std::get<Request>(*without_params).params.is_null());

  auto note = parse_message(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(note && std::holds_alternative<Notification>(*note));

  auto response = parse_message(R"({"jsonrpc":"2.0","id":4,"error":{"code":1,"message":"m"}})");
  ASSERT_TRUE(response && std::holds_alternative<Response>(*response));
}

// A member the server reads named twice, in the message or in its params,
// is refused with the message's id when that is readable: which value counts
// would otherwise be the reader's choice.
TEST(JsonRpcTest, RepeatedMembersAreRefusedWithTheIdWhenReadable) {
  const std::string in_message = "Invalid Request: repeated member name";
  const std::string in_params = "Invalid Request: repeated member name in params";
  struct Case {
    std::string line;
    json id;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","method":"tools/list"})", 1, in_message},
      {R"({"jsonrpc":"2.0","id":1,"method":5,"method":"ping"})", 1, in_message},
      {R"({"jsonrpc":"1.0","jsonrpc":"2.0","id":2,"method":"ping"})", 2, in_message},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{"a":1},"params":[7]})", 4, in_message},
      {R"({"jsonrpc":"2.0","id":5,"result":{},"result":{}})", 5, in_message},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","method":"x"})", nullptr, in_message},
      // An id given twice is not readable, whichever value came last.
      {R"({"jsonrpc":"2.0","id":{"x":1},"id":"s","method":"ping"})", nullptr, in_message},
      {R"({"jsonrpc":"2.0","id":"s","id":"s","method":"ping"})", nullptr, in_message},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"a","name":"b"}})", 6, in_params},
      {R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"a","task":{},"task":null}})", "c",
       in_params},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"requestId":2}})", nullptr,
       in_params},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"a":1,"a":2}})", 7, in_params},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto message = parse_message(c.line);
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().error, (RpcError{kInvalidRequest, c.message}));
    EXPECT_EQ(message.error().id, c.id);
  }

  // Members the server does not read, and keys deeper than params, are not
  // its concern; repeated keys inside a tool's arguments are the tool's.
  const std::vector<std::string> taken = {
      R"({"x":1,"x":2,"jsonrpc":"2.0","id":3,"method":"ping"})",
      R"({"x":{"jsonrpc":"1.0","jsonrpc":"2.0"},"jsonrpc":"2.0","id":3,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"t","_meta":{"k":1,"k":2}}})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"t","arguments":{"a":1,"a":2}}})",
      R"({"jsonrpc":"2.0","id":3,"method":"ping","params":[1,1]})",
  };
  for (const auto& line : taken) {
    SCOPED_TRACE(line);
    const auto message = parse_message(line);
    ASSERT_TRUE(message && std::holds_alternative<Request>(*message));
    EXPECT_EQ(std::get<Request>(*message).id, 3);
  }
}

// JSON.stringify writes an unpaired surrogate as its escape; the text is
// valid JSON and reads as U+FFFD, wherever it stands.
TEST(JsonRpcTest, EscapedUnpairedSurrogatesReadAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string escaped;  // the text of a JSON string, between its quotes
    std::string read;
  };
  const std::vector<Case> cases = {
      {R"(\ud83d)", fffd},
      {R"(\uD83D)", fffd},
      {R"(\ude00)", fffd},
      {R"(x\ud83d\ude00y)", "x\xF0\x9F\x98\x80y"},      // a pair stays a pair
      {R"(\ude00\ud83d)", fffd + fffd},                  // the wrong order is two
      {R"(\ud83d\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80"},
      {R"(\ud83d\u0041)", fffd + "A"},
      {R"(\ud83d\n)", fffd + "\n"},
      {R"(\\ud83d)", R"(\ud83d)"},                       // an escaped backslash, then text
      {R"(\\\ud83d)", "\\" + fffd},
      {R"(cut \ud83d)", "cut " + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    const std::string line = R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"run",)"
                             R"("arguments":{"code":")" + c.escaped + R"(","k)" + c.escaped + R"(":1}}})";
    const auto message = parse_message(line);
    ASSERT_TRUE(message && std::holds_alternative<Request>(*message)) << (message ? "" : message.error().error.message);
    const Request& request = std::get<Request>(*message);
    EXPECT_EQ(request.id, 42);
    EXPECT_EQ(request.params["arguments"]["code"], c.read);
    EXPECT_TRUE(request.params["arguments"].contains("k" + c.read));
  }
  // In a member name and in the id too.
  const auto named = parse_message(R"({"jsonrpc":"2.0","id":"\udc00","method":"ping"})");
  ASSERT_TRUE(named && std::holds_alternative<Request>(*named));
  EXPECT_EQ(std::get<Request>(*named).id, fffd);
  // Other broken escapes are still parse errors.
  for (const char* line : {R"({"jsonrpc":"2.0","id":1,"method":"\ud83"})", R"({"jsonrpc":"2.0","id":1,"method":"\x"})",
                           R"({"jsonrpc":"2.0","id":1,"method":"ping"}\ud83d)"}) {
    SCOPED_TRACE(line);
    const auto message = parse_message(line);
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().error.code, kParseError);
  }
  EXPECT_EQ(find_repeated_keys(R"({"\ud800":1,"\udbff":2})").size(), 1u);
}

TEST(JsonRpcTest, RefusesWhatIsNotAMessageWithItsAnswer) {
  struct Case {
    std::string line;
    int code;
    json id;
  };
  const std::vector<Case> cases = {
      {"", kParseError, nullptr},
      {"   ", kParseError, nullptr},
      {"ping", kParseError, nullptr},
      {"{", kParseError, nullptr},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"} x)", kParseError, nullptr},  // text after the value
      {"{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"p\xffng\"}", kParseError, nullptr},  // not UTF-8
      {"null", kInvalidRequest, nullptr},
      {"42", kInvalidRequest, nullptr},
      {R"("text")", kInvalidRequest, nullptr},
      {R"([])", kInvalidRequest, nullptr},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequest, nullptr},  // batches are not taken
      {R"({"id":1,"method":"ping"})", kInvalidRequest, 1},                           // no version
      {R"({"jsonrpc":2.0,"id":"v","method":"ping"})", kInvalidRequest, "v"},         // version not a string
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", kInvalidRequest, 3},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", kInvalidRequest, nullptr},  // id of the wrong type
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":2.5,"method":"ping"})", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","method":["ping"]})", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":4,"method":5})", kInvalidRequest, 4},
      {R"({"jsonrpc":"2.0","id":1})", kInvalidRequest, 1},  // neither method nor result
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto message = parse_message(c.line);
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().error.code, c.code);
    EXPECT_EQ(message.error().error.message, c.code == kParseError ? "Parse error" : "Invalid Request");
    EXPECT_EQ(message.error().id, c.id);
  }
  EXPECT_EQ(overlong_line(1024).error, (RpcError{kInvalidRequest, "Invalid Request: line longer than 1024 bytes"}));
  EXPECT_TRUE(overlong_line(1024).id.is_null());
}

// `levels` arrays around `inner`, as text.
std::string nested(std::size_t levels, std::string_view inner = "0") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(JsonRpcTest, NestingIsBoundedWhileReadingAndTheIdStaysReadable) {
  const std::string deep_message = "Invalid Request: nested more than 128 levels deep";
  struct Case {
    std::string what;
    std::string line;
    bool refused;
    json id;
  };
  const std::vector<Case> cases = {
      // The message object is the first level.
      {"at the bound", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + nested(kMaxMessageDepth - 1) + "}",
       false, 1},
      {"one over, id first",
       R"({"jsonrpc":"2.0","id":2,"method":"ping","params":)" + nested(kMaxMessageDepth) + "}", true, 2},
      {"far over, id last",
       R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":)" + nested(100000) + R"(},"id":"x"})",
       true, "x"},
      {"objects over the bound",
       R"({"jsonrpc":"2.0","id":3,"method":"ping","params":)" + [] {
         std::string text;
         for (std::size_t i = 0; i < 1000; ++i) text += R"({"a":)";
         return text + "0" + std::string(1000, '}');
       }() + "}",
       true, 3},
      {"too deep and not a message", nested(5000), true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto message = parse_message(c.line);
    if (!c.refused) {
      ASSERT_TRUE(message.has_value());
      EXPECT_EQ(std::get<Request>(*message).id, c.id);
      continue;
    }
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().error, (RpcError{kInvalidRequest, deep_message}));
    EXPECT_EQ(message.error().id, c.id);
  }
  // A text that is too deep names no repeated keys.
  EXPECT_TRUE(find_repeated_keys(R"({"a":1,"a":)" + nested(kMaxMessageDepth) + "}").empty());
}

// The repeated-key check of a tool call whose arguments nest
// {"a":1,"a": ...} many times: the one pass over the line refuses it at the
// depth bound and notes each object once, however long the line.
TEST(JsonRpcTest, RepeatedKeysNestedManyTimesAreReadInOnePass) {
  const auto line = [](std::size_t levels) {
    std::string text = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"t","arguments":)";
    for (std::size_t i = 0; i < levels; ++i) text += R"({"a":1,"a":)";
    return text + "0" + std::string(levels, '}') + "}}";
  };
  // Within the bound every level is reported, each once, by its own pointer.
  const auto within = parse_message(line(kMaxMessageDepth - 3));
  ASSERT_TRUE(within.has_value());
  const auto& repeated = std::get<Request>(*within).repeated_keys;
  ASSERT_EQ(repeated.size(), kMaxMessageDepth - 3);
  EXPECT_EQ(repeated.front().to_string(), "/params/arguments");
  EXPECT_EQ(repeated.back().to_string(), "/params/arguments" + [] {
    std::string tail;
    for (std::size_t i = 1; i < kMaxMessageDepth - 3; ++i) tail += "/a";
    return tail;
  }());
  // Far beyond it: refused, with its id.
  const auto beyond = parse_message(line(8000));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().id, 9);
  EXPECT_EQ(beyond.error().error.code, kInvalidRequest);
}

TEST(JsonRpcTest, FindsObjectsThatRepeatAKey) {
  struct Case {
    const char* text;
    std::vector<std::string> pointers;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", {}},
      {R"({"a":1,"a":2})", {""}},
      {R"({"a":1,"a":2,"a":3,"b":1,"b":2})", {""}},  // each object once
      {R"({"a":{"x":1,"x":1},"b":[0,{"y":1,"y":2}]})", {"/a", "/b/1"}},
      {R"([{"k":1},{"k":1,"k":1}])", {"/1"}},
      {R"({"a/b":{"~":1,"~":2}})", {"/a~1b"}},  // tokens are escaped
      {R"({"a":{"x":1},"b":{"x":1}})", {}},     // the same key in two objects
      // A repeated key whose value repeats a key too: the outer object first.
      {R"({"a":{"x":1},"a":{"y":1,"y":2}})", {"", "/a"}},
      {R"({"a":1,"a":)", {}},                   // not JSON
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> found;
    for (const auto& pointer : find_repeated_keys(c.text)) found.push_back(pointer.to_string());
    EXPECT_EQ(found, c.pointers);
  }
  // Only tool calls are scanned.
  auto call = parse_message(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{"a":1,"a":2}}})");
  ASSERT_TRUE(call && std::holds_alternative<Request>(*call));
  ASSERT_EQ(std::get<Request>(*call).repeated_keys.size(), 1u);
  EXPECT_EQ(std::get<Request>(*call).repeated_keys[0].to_string(), "/params/arguments");
  EXPECT_EQ(std::get<Request>(*call).params["arguments"], (json{{"a", 2}}));
  auto ping = parse_message(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":{"b":1,"b":2}}})");
  ASSERT_TRUE(ping && std::holds_alternative<Request>(*ping));
  EXPECT_TRUE(std::get<Request>(*ping).repeated_keys.empty());
}

TEST(JsonRpcTest, EncodesOneLineMessages) {
  EXPECT_EQ(encode_result(1, json::object()), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(encode_error("x", RpcError{kMethodNotFound, "tools/call"}),
            R"({"error":{"code":-32601,"message":"tools/call"},"id":"x","jsonrpc":"2.0"})");
  EXPECT_EQ(encode_notification("notifications/tovrin/cdpEvents", {{"events", json::array()}}),
            R"({"jsonrpc":"2.0","method":"notifications/tovrin/cdpEvents","params":{"events":[]}})");
  EXPECT_EQ(encode_notification("n", nullptr), R"({"jsonrpc":"2.0","method":"n"})");
  // Line feeds inside strings are escaped, so a message is always one line.
  EXPECT_EQ(encode_result(2, "a\nb"), R"({"id":2,"jsonrpc":"2.0","result":"a\nb"})");
  // Text that is not UTF-8 is repaired instead of failing the answer.
  EXPECT_EQ(to_line(json("a\xff"
                         "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(ToolResultTest, SuccessAndFailureShapes) {
  EXPECT_EQ(to_json(success_result("done", {{"k", 1}})),
            (json{{"content", {{{"type", "text"}, {"text", "done"}}}},
                  {"structuredContent", {{"k", 1}}},
                  {"isError", false}}));
  // Structured content of any JSON type passes through, null included; an
  // empty text is still one text item.
  for (const json& value : {json(nullptr), json::array({1}), json("s")}) {
    const json wire = to_json(success_result("", value));
    EXPECT_EQ(wire["structuredContent"], value);
    EXPECT_EQ(wire["content"], (json{{{"type", "text"}, {"text", ""}}}));
  }
  EXPECT_EQ(to_json(failure_result("")),
            (json{{"content", {{{"type", "text"}, {"text", ""}}}}, {"isError", true}}));
}

TEST(ToolResultTest, ImageItemsMetaAndAbsentFields) {
  ToolResult result;
  result.content.emplace_back(ImageContent{"iVBORw0KGgo=", "image/png"});
  result.content.emplace_back(TextContent{"caption"});
  EXPECT_EQ(to_json(result), (json{{"content",
                                    {{{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}},
                                     {{"type", "text"}, {"text", "caption"}}}}}));
  result.meta = json{{"m", true}};
  EXPECT_EQ(to_json(result)["_meta"], (json{{"m", true}}));
}

ToolResult written_success(std::string text, std::string structured) {
  ToolResult result = success_result(std::move(text), nullptr);
  result.structured.reset();
  result.structured_text = JsonText{std::move(structured)};
  return result;
}

// A result line written piece by piece must be the line of the JSON value.
TEST(ToolResultTest, ResultLinesAreTheBytesOfTheJsonValue) {
  const std::string awkward = "q\"b\\c\n\x01\x1f\x7f caf\xC3\xA9 \xF0\x9F\x98\x80 bad\xFF\xC3!";
  std::vector<ToolResult> results;
  results.push_back(success_result("done", {{"k", 1}}));
  results.push_back(success_result(awkward, {{"b", awkward}, {"a", {1.5, nullptr, true, -3}}}));
  results.push_back(success_result("", json(nullptr)));
  results.push_back(written_success("pages", R"({"pages":[{"page":1,"url":"u"}]})"));
  results.push_back(failure_result(awkward));
  ToolResult mixed;
  mixed.content.emplace_back(ImageContent{"iVBORw0KGgo=", "image/png"});
  mixed.content.emplace_back(TextContent{awkward});
  mixed.content.emplace_back(TextContent{""});
  mixed.meta = json{{"z", awkward}, {"m", true}};
  mixed.is_error = false;
  results.push_back(mixed);
  results.push_back(ToolResult{});
  for (const json& id : {json(7), json(-42), json("id \"\\\n\xC3")}) {
    for (const auto& result : results) {
      EXPECT_EQ(encode_result(id, result), encode_result(id, to_json(result))) << to_line(to_json(result));
    }
  }
}

TEST(ToolResultTest, StructuredTextIsReadBackAsItsValue) {
  ToolResult written = written_success("t", R"({"pages":[{"page":4294967295,"title":"a\"\u0001"}]})");
  const json expected = {{"pages", {{{"page", 4294967295u}, {"title", "a\"\x01"}}}}};
  EXPECT_EQ(to_json(written)["structuredContent"], expected);
  EXPECT_EQ(take_structured(written), expected);
  EXPECT_FALSE(written.structured_text || written.structured);
  ToolResult built = success_result("t", {{"k", 1}});
  EXPECT_EQ(take_structured(built), (json{{"k", 1}}));
  ToolResult none = failure_result("f");
  EXPECT_FALSE(take_structured(none).has_value());
}

}  // namespace
}  // namespace tovrin_mcp::mcp
