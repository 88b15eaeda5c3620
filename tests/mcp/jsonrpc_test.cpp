#include "mcp/jsonrpc.hpp"

#include <string>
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

TEST(JsonRpcTest, RefusesWhatIsNotAMessage) {
  for (const char* line : {
           "", "   ", "ping", "{", "null", "42", R"("text")", R"([])",
           R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
           R"({"id":1,"method":"ping"})",                     // no version
           R"({"jsonrpc":2.0,"id":1,"method":"ping"})",       // version not a string
           R"({"jsonrpc":"2.0","id":true,"method":"ping"})",  // id of the wrong type
           R"({"jsonrpc":"2.0","id":{},"method":"ping"})", R"({"jsonrpc":"2.0","id":2.5,"method":"ping"})",
           R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","method":["ping"]})",
           R"({"jsonrpc":"2.0","id":1})",                   // neither method nor result
           "{\"jsonrpc\":\"2.0\",\"method\":\"p\xffng\"}",  // not UTF-8
       }) {
    EXPECT_FALSE(parse_message(line).has_value()) << line;
  }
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
  auto ping = parse_message(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":1,"a":2}})");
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

}  // namespace
}  // namespace tovrin_mcp::mcp
