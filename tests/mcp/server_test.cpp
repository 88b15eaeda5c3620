/*
 * Exercises a JSON-RPC server that speaks MCP over pipes, driving it as a client would. Most tests
 * use a Harness whose io_context runs on its own threads, with a TestHandler shared between test
 * and server that counts calls and holds, gates or releases them. The tests cover the handshake
 * (initialize must come first, though ping is answered before it), protocol version choice,
 * default methods, tool-call errors, concurrency, cancellation, malformed lines, line framing and
 * end-of-input teardown. BackPressureTest instead polls its loop on the test thread, so what the
 * server has read and written is settled between steps. The remaining tests check teardown with a
 * call still held and start-up on bad descriptors.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "mcp/harness.hpp"
#include "mcp/test_handler.hpp"
#include "support/wait.hpp"

namespace tovrin_mcp::mcp::test {
namespace {

using nlohmann::json;

// The error member of a JSON-RPC answer. Answers are compared whole, so an error with any member
// other than code and message fails the comparison.
json error_of(int code, std::string_view message) {
  return {{"code", code}, {"message", message}};
}

// Each test gets a new TestHandler, so counts such as calls() are never carried over from another
// test.
class ServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<TestHandler> handler_ = std::make_shared<TestHandler>();
};

TEST_F(ServerTest, InitializeAnswersWithServerInfoAndToolsCapabilityOnly) {
  Harness client(handler_);
  client.send(initialize_request(1, "2025-06-18"));
  const json answer = client.read_json();
  // The whole answer is compared, so any capability besides tools, or any extra result member,
  // fails the test.
  EXPECT_EQ(answer, (json{{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"result",
                           {{"protocolVersion", "2025-06-18"},
                            {"capabilities", {{"tools", json::object()}}},
                            {"serverInfo", {{"name", "test-server"}, {"version", "1.2.3"}}},
                            {"instructions", "Test instructions."}}}}));
  // Only now is the start known to have succeeded: the answered initialize is what completes
  // Server::start.
  EXPECT_TRUE(client.started().has_value());
}

TEST_F(ServerTest, ProtocolVersionIsTheRequestedOneWhenKnownElseTheDefault) {
  // Known versions are echoed back. Anything else falls back to "2025-11-25": a later date such as
  // "2099-01-01", an empty string, the number 42 and null all do.
  const std::vector<std::pair<json, std::string>> cases = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2026-07-28"}, {"2099-01-01", "2025-11-25"},
      {"", "2025-11-25"},           {42, "2025-11-25"},           {nullptr, "2025-11-25"},
  };
  for (const auto& [requested, chosen] : cases) {
    SCOPED_TRACE(requested.dump());
    EXPECT_EQ(choose_protocol_version(requested), chosen);
  }
  // On the wire, and again for a second initialize during serving.
  Harness client(handler_);
  client.send(initialize_request(1, "2099-01-01"));
  EXPECT_EQ(client.read_json()["result"]["protocolVersion"], "2025-11-25");
  // A second initialize during serving is answered again with the version it asks for, not
  // refused.
  client.send(initialize_request(2, "2024-11-05"));
  const json again = client.read_json();
  EXPECT_EQ(again["id"], 2);
  EXPECT_EQ(again["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(again["result"]["serverInfo"]["name"], "test-server");
}

TEST_F(ServerTest, PingBeforeInitializeIsAnsweredAndTheHandshakeStillSucceeds) {
  Harness client(handler_);
  client.send(request("p1", "ping"));
  EXPECT_EQ(client.read_json(), (json{{"jsonrpc", "2.0"}, {"id", "p1"}, {"result", json::object()}}));
  // A line that is no message is answered and the handshake goes on.
  client.send_line("this line is not JSON");
  // A parse error has no readable id, so it is answered under a null id.
  EXPECT_EQ(client.read_json(), (json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", error_of(-32700, "Parse error")}}));
  client.send(request(2, "ping"));
  EXPECT_EQ(client.read_json()["id"], 2);
  // The handshake still succeeds after a ping, an unreadable line and another ping.
  client.initialize();
  client.send(request(3, "ping"));
  EXPECT_EQ(client.read_json(), (json{{"jsonrpc", "2.0"}, {"id", 3}, {"result", json::object()}}));
}

TEST_F(ServerTest, ServingDoesNotWaitForTheInitializedNotification) {
  Harness client(handler_);
  client.initialize();
  client.send(request(1, "tools/list"));
  EXPECT_EQ(client.read_json()["id"], 1);
  // The notification arrives only after tools/list has already been answered, and serving goes on
  // unchanged afterwards.
  client.send(notification("notifications/initialized"));
  client.send(request(2, "tools/list"));
  EXPECT_EQ(client.read_json()["id"], 2);
}

TEST_F(ServerTest, AnyOtherFirstMessageFailsTheStartNamingIt) {
  // Each case pairs the first line sent with the message as the server reads it. The error text
  // holds that message's dump, so keys appear in nlohmann's sorted order and an escaped lone
  // surrogate appears as U+FFFD.
  const std::vector<std::pair<std::string, json>> firsts = {
      {request(1, "tools/list").dump(), request(1, "tools/list")},
      {notification("notifications/initialized").dump(), notification("notifications/initialized")},
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", json{{"jsonrpc", "2.0"}, {"id", 9}, {"result", json::object()}}},
      // An escaped unpaired surrogate is named as the server read it.
      {R"({"jsonrpc":"2.0","id":"\udc00","method":"tools/list"})", request("\xEF\xBF\xBD", "tools/list")},
  };
  for (const auto& [first, named] : firsts) {
    SCOPED_TRACE(first);
    // A failed start ends the session, so each case needs a new Harness.
    Harness client(handler_);
    client.send_line(first);
    auto started = client.started();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, ServeError::Kind::UnexpectedMessage);
    EXPECT_EQ(started.error().message(), "expect initialized request, but received: " + named.dump());
    // Nothing is written, and the output is closed.
    EXPECT_FALSE(client.read_line().has_value());
  }
}

TEST_F(ServerTest, InputEndingBeforeInitializeFailsTheStart) {
  Harness client(handler_);
  client.send(request(1, "ping"));
  EXPECT_EQ(client.read_json()["id"], 1);
  // Input ends after the ping has been answered but before any initialize, so the start fails with
  // ConnectionClosed rather than UnexpectedMessage.
  client.close_input();
  auto started = client.started();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind, ServeError::Kind::ConnectionClosed);
  EXPECT_EQ(started.error().message(), "connection closed: initialize request");
}

TEST_F(ServerTest, ToolsListReturnsTheHandlersToolsWithoutCursor) {
  Harness client(handler_);
  client.initialize();
  client.send(request(1, "tools/list", {{"cursor", "abc"}}));
  const json answer = client.read_json();
  // The cursor is ignored. The result is compared whole, so it holds the handler's tools and no
  // nextCursor.
  EXPECT_EQ(answer["result"], (json{{"tools", handler_->list_tools()}}));
}

TEST_F(ServerTest, MethodsLeftToTheLibraryGetTheirDefaultAnswers) {
  Harness client(handler_);
  client.initialize();
  const std::vector<std::pair<std::string, json>> results = {
      {"ping", json::object()},
      {"completion/complete", {{"completion", {{"values", json::array()}}}}},
      {"prompts/list", {{"prompts", json::array()}}},
      {"resources/list", {{"resources", json::array()}}},
      {"resources/templates/list", {{"resourceTemplates", json::array()}}},
  };
  const std::vector<std::string> refused = {
      "prompts/get", "resources/read", "resources/subscribe", "resources/unsubscribe", "logging/setLevel",
      "tasks/get",   "tasks/list",     "tasks/result",        "tasks/cancel",          "no/such/Method",
  };
  // Ids go up with each request, so every answer is matched to its own method. The streams ends
  // with a check that calls() stayed 0, which shows none of these methods reached the handler.
  int id = 100;
  for (const auto& [method, result] : results) {
    client.send(request(++id, method));
    EXPECT_EQ(client.read_json(), (json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}})) << method;
  }
  for (const auto& method : refused) {
    // A refused method gets -32601 with the method name itself as the message.
    client.send(request(++id, method, json::object()));
    EXPECT_EQ(client.read_json(), (json{{"jsonrpc", "2.0"}, {"id", id}, {"error", error_of(-32601, method)}}))
        << method;
  }
  EXPECT_EQ(handler_->calls(), 0);
}

TEST_F(ServerTest, ToolCallsLearnWhichArgumentObjectsRepeatAKey) {
  Harness client(handler_);
  client.initialize();
  client.send_line(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"repeated_keys","arguments":)"
      R"({"a":1,"a":2,"b":{"c":[{"d":0,"d":1}]},"e":{"f":1,"f":1}}}})");
  // Pointers name the objects inside arguments that repeat a key: "" is arguments itself, "/b/c/0"
  // is the object at index 0 of c, and "/e" is e. Each is named once, in document order.
  EXPECT_EQ(client.read_json()["result"]["structuredContent"]["pointers"], (json{"", "/b/c/0", "/e"}));
  // Repetitions outside the arguments are not the tool's business: below
  // params they are left alone, in params and in the message they refuse
  // the request before any tool runs.
  client.send_line(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"repeated_keys",)"
      R"("arguments":{"x":1},"_meta":{"k":1,"k":2}}})");
  EXPECT_EQ(client.read_json()["result"]["structuredContent"]["pointers"], json::array());
  // Taken after the first two calls, so the check at the end shows that the two refused requests
  // never reached the handler.
  const int calls = handler_->calls();
  client.send_line(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","name":"repeated_keys"}})");
  EXPECT_EQ(client.read_json(),
            (json{{"jsonrpc", "2.0"},
                  {"id", 3},
                  {"error", error_of(-32600, "Invalid Request: repeated member name in params")}}));
  client.send_line(R"({"jsonrpc":"2.0","id":4,"method":"ping","method":"tools/list"})");
  EXPECT_EQ(client.read_json(),
            (json{{"jsonrpc", "2.0"}, {"id", 4}, {"error", error_of(-32600, "Invalid Request: repeated member name")}}));
  EXPECT_EQ(handler_->calls(), calls);
}

TEST_F(ServerTest, AnEscapedUnpairedSurrogateIsAnsweredUnderItsId) {
  Harness client(handler_);
  client.initialize();
  client.send_line(R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"echo",)"
                   R"("arguments":{"code":"return \"\ud83d\""}}})");
  // The lone high surrogate in the arguments reads as U+FFFD, and the call is still answered under
  // its id 42.
  const json answer = client.read_json();
  EXPECT_EQ(answer["id"], 42);
  EXPECT_EQ(answer["result"]["structuredContent"]["code"], "return \"\xEF\xBF\xBD\"");
}

TEST_F(ServerTest, ToolCallAnswersWithTheResultShape) {
  Harness client(handler_);
  client.initialize();
  client.send(call_request(1, "echo", {{"b", 2}, {"a", "x"}}));
  // echo answers with its arguments twice: as text, dumped with sorted keys ("a" before "b"), and
  // as structured content.
  EXPECT_EQ(client.read_json(), (json{{"jsonrpc", "2.0"},
                                      {"id", 1},
                                      {"result",
                                       {{"content", {{{"type", "text"}, {"text", R"({"a":"x","b":2})"}}}},
                                        {"structuredContent", {{"a", "x"}, {"b", 2}}},
                                        {"isError", false}}}}));
  // Absent and null arguments both reach the tool as an empty object.
  client.send(call_request(2, "echo"));
  EXPECT_EQ(client.read_json()["result"]["structuredContent"], json::object());
  client.send(request(3, "tools/call", {{"name", "echo"}, {"arguments", nullptr}}));
  EXPECT_EQ(client.read_json()["result"]["structuredContent"], json::object());
}

TEST_F(ServerTest, JsonRpcErrorsCarryTheirCodesAndMessages) {
  Harness client(handler_);
  client.initialize();
  struct Case {
    json params;
    json error;
    // Whether the handler is called is read from the difference in calls() around each request.
    // Task and parameter errors are settled by the server itself.
    bool reaches_handler;
  };
  const std::vector<Case> cases = {
      // The handler's own answers pass through unchanged.
      {{{"name", "no_such_tool"}}, error_of(-32601, "tools/call"), true},
      {{{"name", "bad_args"}, {"arguments", {{"x", 1}}}}, error_of(-32602, "invalid tool arguments"), true},
      // A handler that throws has a bug, and the client still gets an answer.
      {{{"name", "throw"}}, error_of(-32603, "internal error"), true},
      // Task-based invocation is settled before the handler runs the call.
      {{{"name", "echo"}, {"task", {{"ttl", 1000}}}},
       error_of(-32602, "Tool does not support task-based invocation"),
       false},
      {{{"name", "no_such_tool"}, {"task", json::object()}},
       error_of(-32603, "Task processing not implemented"),
       false},
      {{{"name", "tasky"}, {"task", json::object()}},
       error_of(-32603, "Task processing not implemented"),
       false},
      // Parameters that cannot be read.
      {json::array({1}), error_of(-32602, "tools/call params must be an object"), false},
      {{{"arguments", json::object()}}, error_of(-32602, "tools/call params need a string \"name\""), false},
      {{{"name", 7}}, error_of(-32602, "tools/call params need a string \"name\""), false},
      {{{"name", "echo"}, {"arguments", json::array()}},
       error_of(-32602, "tools/call \"arguments\" must be an object"),
       false},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const int before = handler_->calls();
    client.send(request(++id, "tools/call", c.params));
    EXPECT_EQ(client.read_json(), (json{{"jsonrpc", "2.0"}, {"id", id}, {"error", c.error}}));
    EXPECT_EQ(handler_->calls() - before, c.reaches_handler ? 1 : 0);
  }
  // A task field of null is no task request.
  client.send(request(++id, "tools/call", {{"name", "echo"}, {"task", nullptr}}));
  EXPECT_TRUE(client.read_json().contains("result"));
}

TEST_F(ServerTest, SlowCallDoesNotBlockFastOnes) {
  Harness client(handler_);
  client.initialize();
  client.send(call_request("slow", "gate"));
  // Blocks until the gate call is inside the handler. Without this wait, "fast" could be answered
  // first simply because "slow" had not started yet.
  ASSERT_NO_THROW(asio::co_spawn(client.context(), handler_->waiting().wait(), asio::use_future).get());
  client.send(call_request("fast", "echo", {{"n", 1}}));
  EXPECT_EQ(client.read_json()["id"], "fast");
  client.send(request("list", "tools/list"));
  EXPECT_EQ(client.read_json()["id"], "list");
  // Only now can "slow" finish. Its answer therefore comes after the two that were sent later.
  handler_->open_gate();
  const json slow = client.read_json();
  EXPECT_EQ(slow["id"], "slow");
  EXPECT_EQ(slow["result"]["content"][0]["text"], "gate passed");
}

TEST_F(ServerTest, ConcurrentCallsAnswerAsTheyFinishNotAsTheyCame) {
  Harness client(handler_);
  client.initialize();
  // All 60 calls are held inside the handler at the same time. That only happens if the server
  // runs calls side by side rather than one after another.
  constexpr int kCalls = 60;
  for (int i = 0; i < kCalls; ++i) client.send(call_request(i, "hold", {{"key", i}}));
  // All of them run at once...
  ASSERT_TRUE(handler_->wait_for_held(kCalls, 30s));
  // ...and each answers as soon as it may, the last one first.
  for (int i = kCalls - 1; i >= 0; --i) {
    handler_->release(i);
    const json answer = client.read_json();
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_EQ(answer["id"], i);
    EXPECT_EQ(answer["result"]["structuredContent"]["key"], i);
  }
}

TEST_F(ServerTest, CancelledNotificationSetsTheFlagAndTheCallStillAnswers) {
  Harness client(handler_);
  client.initialize();
  // The ids 7 and "7" differ in type, so they are two separate requests with separate cancellation
  // states.
  client.send(call_request(7, "wait_cancel"));
  client.send(call_request("7", "wait_cancel"));
  // Both calls wait.
  ASSERT_TRUE(tovrin_mcp::test::eventually([&] { return handler_->waiting_cancellations().size() == 2; }, 30s));
  // Unknown ids and malformed cancellations change nothing.
  client.send(notification("notifications/cancelled", {{"requestId", 8}}));
  client.send(notification("notifications/cancelled", {{"requestId", nullptr}}));
  client.send(notification("notifications/cancelled"));
  client.send(notification("notifications/cancelled", {{"requestId", 7}, {"reason", "user"}}));
  const json first = client.read_json();
  EXPECT_EQ(first, (json{{"jsonrpc", "2.0"},
                         {"id", 7},
                         {"result",
                          {{"content", {{{"type", "text"}, {"text", "cancelled"}}}},
                           {"structuredContent", json::object()},
                           {"isError", false}}}}));
  // The call with the string id "7" has a state of its own.
  auto states = handler_->waiting_cancellations();
  // Only the numeric id 7 was cancelled, so exactly one of the two states is flagged.
  EXPECT_EQ(std::count_if(states.begin(), states.end(), [](auto& s) { return s->is_cancelled(); }), 1);
  // It has not answered: a ping sent now is answered next.
  client.send(request("probe", "ping"));
  EXPECT_EQ(client.read_json()["id"], "probe");
  client.send(notification("notifications/cancelled", {{"requestId", "7"}}));
  const json second = client.read_json();
  EXPECT_EQ(second["id"], "7");
  EXPECT_EQ(second["result"]["content"][0]["text"], "cancelled");
  // A cancellation for a call that has answered changes nothing.
  client.send(notification("notifications/cancelled", {{"requestId", 7}}));
  client.send(request(1, "ping"));
  EXPECT_EQ(client.read_json()["id"], 1);
}

TEST_F(ServerTest, LinesThatAreNotMessagesAreAnsweredAndServingGoesOn) {
  ServerOptions options;
  // With a 1024-byte bound, the 2000-character id below makes an overlong line.
  options.max_line_bytes = 1024;
  Harness client(handler_, options);
  client.initialize();
  const json long_ping = request(std::string(2000, 'x'), "ping");
  // The id is padded so the dump is exactly 1024 bytes. The quotes of the empty id are already
  // counted in the dump's size, so adding 1024 minus that size in 'y's reaches the bound exactly.
  // The line is taken, which shows the bound excludes the line feed and is inclusive.
  json at_limit = request("", "ping");
  at_limit["id"] = std::string(1024 - at_limit.dump().size(), 'y');
  ASSERT_EQ(at_limit.dump().size(), 1024u);

  const auto refusal = [](json id, int code, std::string_view message) {
    return json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"error", error_of(code, message)}};
  };
  struct Case {
    std::string line;
    std::optional<json> answer;  // nothing: the line gets no answer
  };
  const std::vector<Case> cases = {
      {"not json at all", refusal(nullptr, -32700, "Parse error")},
      {"{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": ", refusal(nullptr, -32700, "Parse error")},  // cut short
      {"", std::nullopt},
      {" \t\r", std::nullopt},
      {R"({"some": "object"})", refusal(nullptr, -32600, "Invalid Request")},
      {R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])", refusal(nullptr, -32600, "Invalid Request")},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", refusal(3, -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", refusal(nullptr, -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", refusal(nullptr, -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0","id":4,"method":5})", refusal(4, -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", std::nullopt},  // a response: nothing to answer
      {R"({"jsonrpc":"2.0","id":"deep","method":"ping","params":)" + std::string(200, '[') +
           std::string(200, ']') + "}",
       refusal("deep", -32600, "Invalid Request: nested more than 128 levels deep")},
      {long_ping.dump(), refusal(nullptr, -32600, "Invalid Request: line longer than 1024 bytes")},
      {at_limit.dump(), json{{"jsonrpc", "2.0"}, {"id", at_limit["id"]}, {"result", json::object()}}},
      {request(6, "ping").dump(), json{{"jsonrpc", "2.0"}, {"id", 6}, {"result", json::object()}}},
  };
  // A multiset, because the two parse errors give the same answer and both must be counted.
  std::multiset<std::string> expected;
  for (const auto& c : cases) {
    client.send_line(c.line);
    if (c.answer) expected.insert(c.answer->dump());
  }
  // Answers to requests run beside the reading, so they may come in any order.
  std::multiset<std::string> answers;
  // Reads exactly as many lines as answers are expected. Anything extra would show up as the
  // answer to "last" being wrong.
  for (std::size_t i = 0; i < expected.size(); ++i) answers.insert(client.read_json().dump());
  EXPECT_EQ(answers, expected);
  // Every line before this ping has been dealt with when it is read, and the
  // refusals are written as the lines are read: the next line is its answer.
  client.send(request("last", "ping"));
  EXPECT_EQ(client.read_json()["id"], "last");
}

TEST_F(ServerTest, OverlongLinesAreAnsweredAlsoWhenTheInputEndsInOne) {
  ServerOptions options;
  options.max_line_bytes = 1024;
  Harness client(handler_, options);
  client.initialize();
  // A line far over the bound, split across many writes, and one ending the input.
  for (int i = 0; i < 64; ++i) client.write_raw(std::string(64 * 1024, 'z'));
  client.write_raw("\n");
  EXPECT_EQ(client.read_json()["error"]["code"], -32600);
  // A 4096-byte line with no line feed, followed by end of input, is still refused. Only after
  // that does the session end cleanly.
  client.write_raw(std::string(4096, 'q'));
  client.close_input();
  EXPECT_EQ(client.read_json()["error"]["code"], -32600);
  EXPECT_TRUE(client.ended().has_value());
  EXPECT_FALSE(client.read_line().has_value());
}

TEST_F(ServerTest, LinesSplitAcrossWritesAndCrLfEndingsAreRead) {
  Harness client(handler_);
  client.initialize();
  const std::string line = request(1, "ping").dump();
  client.write_raw(line.substr(0, 5));
  // The server has read the first part before the rest is written.
  ASSERT_TRUE(client.input_drained(30s));
  client.write_raw(line.substr(5) + "\r\n");
  EXPECT_EQ(client.read_json()["id"], 1);
  client.write_raw(request(2, "ping").dump() + "\n" + request(3, "ping").dump() + "\n");
  // Both lines arrive in one write, and their answers may come in either order.
  std::set<int> ids{client.read_json()["id"].get<int>(), client.read_json()["id"].get<int>()};
  EXPECT_EQ(ids, (std::set<int>{2, 3}));
}

TEST_F(ServerTest, NotificationsAndResponsesInterleaveOnlyAtLineBoundaries) {
  Harness client(handler_);
  client.initialize();
  // Lines far larger than a pipe's buffer force partial writes.
  constexpr int kNotifiers = 4;
  constexpr int kPerNotifier = 10;
  constexpr int kEchoes = 20;
  for (int i = 0; i < kNotifiers; ++i) {
    // Each notify call sends 10 notifications of 200000 bytes each, and each echo carries 100000
    // bytes. Both are far larger than a pipe's buffer, so writes are partial. A line that mixed
    // bytes from two messages would fail to parse.
    client.send(call_request("n" + std::to_string(i), "notify", {{"count", kPerNotifier}, {"size", 200000}}));
  }
  for (int i = 0; i < kEchoes; ++i) {
    client.send(call_request(i, "echo", {{"pad", std::string(100000, 'e')}}));
  }
  int notifications = 0;
  int responses = 0;
  while (responses < kNotifiers + kEchoes) {
    auto line = client.read_line();
    ASSERT_TRUE(line.has_value());
    const json message = json::parse(*line, nullptr, false);
    ASSERT_FALSE(message.is_discarded()) << line->substr(0, 200);
    if (message.contains("method")) {
      EXPECT_EQ(message["method"], "notifications/test/blob");
      EXPECT_EQ(message["params"]["blob"].get_ref<const std::string&>().size(), 200000u);
      ++notifications;
    } else {
      ASSERT_TRUE(message.contains("result")) << line->substr(0, 200);
      // String ids belong to the notify calls, which answer "sent". Integer ids belong to the
      // echoes.
      if (message["id"].is_string()) {
        EXPECT_EQ(message["result"]["content"][0]["text"], "sent");
      }
      ++responses;
    }
  }
  // The loop stops at the last response, so seeing all 40 notifications means each notify call
  // wrote its notifications before its own answer.
  EXPECT_EQ(notifications, kNotifiers * kPerNotifier);
}

TEST_F(ServerTest, EndOfInputEndsTheSessionCleanly) {
  Harness client(handler_);
  client.initialize();
  client.send(request(1, "ping"));
  EXPECT_EQ(client.read_json()["id"], 1);
  client.close_input();
  EXPECT_TRUE(client.ended().has_value());
  // The output is closed too.
  EXPECT_FALSE(client.read_line().has_value());
  // Checks that the server's threads end once input is closed and the calls have answered.
  client.join();
}

TEST_F(ServerTest, ALastLineWithoutLineFeedIsStillAnswered) {
  Harness client(handler_);
  client.initialize();
  // No line feed follows. End of input alone ends this last line, and it is still answered before
  // the session ends.
  client.write_raw(request(1, "ping").dump());
  client.close_input();
  EXPECT_EQ(client.read_json()["id"], 1);
  EXPECT_TRUE(client.ended().has_value());
  EXPECT_FALSE(client.read_line().has_value());
}

TEST_F(ServerTest, EndOfInputCancelsRunningCallsWhichStillAnswer) {
  Harness client(handler_);
  client.initialize();
  client.send(call_request(1, "wait_cancel"));
  // Waits until the call is held in the handler, so closing the input finds it running.
  ASSERT_NO_THROW(asio::co_spawn(client.context(), handler_->waiting().wait(), asio::use_future).get());
  client.close_input();
  EXPECT_TRUE(client.ended().has_value());
  const json answer = client.read_json();
  // Closing the input cancelled the call, and its answer was still written before the output
  // closed.
  EXPECT_EQ(answer["result"]["content"][0]["text"], "cancelled");
  EXPECT_FALSE(client.read_line().has_value());
  client.join();
}

TEST_F(ServerTest, ClientThatStopsReadingEndsTheSessionAndNotificationsFail) {
  Harness client(handler_);
  client.initialize();
  client.send(call_request(1, "echo"));
  EXPECT_EQ(client.read_json()["id"], 1);
  // The peer the handler kept from the echo call. It is used after the session ends to send a late
  // notification.
  auto peer = handler_->first_peer();
  ASSERT_TRUE(peer);
  client.close_output();
  // The next answer cannot be written: the client is gone, which ends the
  // session as the end of input would.
  client.send(request(2, "ping"));
  EXPECT_TRUE(client.ended().has_value());
  // The input must be closed as well before join can finish.
  client.close_input();
  client.join();
  // The client stored for later notifications now refuses them.
  asio::io_context later;
  std::string method = "notifications/test/late";
  auto sent = asio::co_spawn(later, peer->notify(std::move(method), json::object()), asio::use_future);
  later.run();
  auto outcome = sent.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), SendError::ConnectionClosed);
  EXPECT_EQ(message(outcome.error()), "MCP connection closed");
}

// A client that writes requests and reads no answers. The loop runs on this
// thread, step by step, until nothing is left to do: when it stops, the
// server waits for the client and for nothing else, so what it has read and
// answered by then is settled.
class BackPressureTest : public ::testing::Test {
 protected:
  // Passed as max_unwritten_bytes: the number of answer bytes the server may hold unwritten before
  // it stops reading input.
  static constexpr std::size_t kBound = 16 * 1024;

  void SetUp() override {
    // With SIGPIPE ignored, writing to a closed pipe returns an error instead of ending the test
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    std::array<int, 2> in{};
    std::array<int, 2> out{};
    ASSERT_EQ(::pipe2(in.data(), O_CLOEXEC), 0);
    // The output pipe is non-blocking, so lines() gets an error instead of blocking when the pipe
    // is empty, and its read loop stops.
    ASSERT_EQ(::pipe2(out.data(), O_CLOEXEC | O_NONBLOCK), 0);
    to_server_ = in[1];
    from_server_ = out[0];
    // The output pipe holds one page; what it cannot take waits in the server.
    const int pipe_bytes = ::fcntl(out[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(pipe_bytes, 0);
    pipe_bytes_ = static_cast<std::size_t>(pipe_bytes);
    ServerOptions options;
    options.max_unwritten_bytes = kBound;
    asio::co_spawn(
        io_,
        [this, in = in[0], out = out[1], options]() -> asio::awaitable<void> {
          // Runs only as far as poll() takes it. server_ is set only if start succeeded, which
          // SetUp then asserts.
          auto started = co_await Server::start(io_.get_executor(), handler_, in, out, options);
          ::close(in);
          ::close(out);
          if (started) server_.emplace(std::move(*started));
        },
        asio::detached);
    // After settling, the initialize answer must be the only line written.
    write(initialize_request(0).dump() + "\n");
    settle();
    ASSERT_TRUE(server_.has_value());
    ASSERT_EQ(lines().size(), 1u);
  }

  // The input is closed first, so the server sees end of input while the loop is settled, before
  // the output pipe closes.
  void TearDown() override {
    ::close(to_server_);
    settle();
    ::close(from_server_);
  }

  // Runs the loop until it has nothing to do.
  void settle() {
    // poll() runs only handlers that are ready and never blocks. The loop ends when one pass runs
    // none.
    while (io_.poll() > 0) {
    }
  }

  void write(const std::string& bytes) {
    ASSERT_EQ(::write(to_server_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The whole lines the server has written so far.
  std::vector<std::string> lines() {
    // Drains whatever the server has written so far. Reading stops on empty (EAGAIN) or at end of
    // file.
    std::array<char, 65536> chunk{};
    for (;;) {
      const ssize_t n = ::read(from_server_, chunk.data(), chunk.size());
      if (n <= 0) break;
      pending_.append(chunk.data(), static_cast<std::size_t>(n));
    }
    std::vector<std::string> out;
    // Only whole lines are returned. A partial line stays in pending_ until a later call completes
    // it.
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      out.push_back(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
    return out;
  }

  asio::io_context io_;
  std::shared_ptr<TestHandler> handler_ = std::make_shared<TestHandler>();
  std::optional<Server> server_;
  std::size_t pipe_bytes_ = 0;
  int to_server_ = -1;
  int from_server_ = -1;
  std::string pending_;
};

TEST_F(BackPressureTest, InputWaitsWhileUnreadAnswersPassTheBoundAndGoesOnAsTheyDrain) {
  // 400 tools/list requests in one write: far more answer than the pipe and
  // the bound hold together.
  constexpr int kRequests = 400;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += request(i, "tools/list").dump() + "\n";
  write(requests);
  settle();

  // Reading stopped once the answers waiting passed the bound: at most one
  // answer over it, and far from all of them.
  const std::size_t answer = encode_result(0, json{{"tools", handler_->list_tools()}}).size() + 1;
  // lists() counts the answers built so far. The one extra for the line above is subtracted.
  const auto first_stop = static_cast<std::size_t>(handler_->lists() - 1);  // the line above built one too
  EXPECT_LT(first_stop, static_cast<std::size_t>(kRequests));
  EXPECT_GT(first_stop * answer, kBound);
  // Together with the line above, this brackets the stop point. For example, with a 500-byte
  // answer and a 4096-byte pipe, first_stop must be at least 33 (33 × 500 > 16384) and at most 41
  // (40 × 500 ≤ 20480).
  EXPECT_LE((first_stop - 1) * answer, kBound + pipe_bytes_);

  // As the client reads, the server reads again, never holding more than the
  // bound and one answer; every answer comes, once and in order.
  std::vector<std::string> answers;
  int rounds = 0;
  // The round cap makes a stalled server fail the test instead of looping forever.
  while (answers.size() < static_cast<std::size_t>(kRequests) && rounds++ < 10 * kRequests) {
    for (auto& line : lines()) answers.push_back(std::move(line));
    settle();
    const auto built = static_cast<std::size_t>(handler_->lists() - 1);
    // Answers built but not yet read by the client are either in the pipe or waiting in the
    // server. They may exceed the bound and the pipe by at most one answer.
    EXPECT_LE((built - answers.size()) * answer, kBound + pipe_bytes_ + answer);
  }
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kRequests));
  // Answers arrive in request order: the i-th line has id i.
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(json::parse(answers[i])["id"], i);
  // Every request was answered exactly once, plus the one answer built at the start of the test.
  EXPECT_EQ(handler_->lists(), kRequests + 1);
}

TEST(ServerTeardownTest, StoppingTheRuntimeDropsCallsStillRunning) {
  // The process exits without waiting for calls that ignore their
  // cancellation: stopping and destroying the io_context must release them.
  auto handler = std::make_shared<TestHandler>();
  {
    Harness client(handler);
    client.initialize();
    client.send(call_request(1, "ignore_cancel"));
    ASSERT_NO_THROW(asio::co_spawn(client.context(), handler->waiting().wait(), asio::use_future).get());
    client.close_input();
    EXPECT_TRUE(client.ended().has_value());
    // The call ignores its cancellation, so the io_context is stopped here before join. Destroying
    // the harness then releases the call; the handler counted it once.
    client.context().stop();
    client.join();
  }
  EXPECT_EQ(handler->calls(), 1);
}

TEST(ServerSetupTest, BadDescriptorsFailTheStart) {
  auto handler = std::make_shared<TestHandler>();
  asio::io_context context;
  auto future = asio::co_spawn(
      context,
      [handler]() -> asio::awaitable<std::expected<void, ServeError>> {
        auto executor = co_await asio::this_coro::executor;
        // -1 for both descriptors makes the transport's set-up fail. The message carries the
        // system's text for EBADF.
        auto server = co_await Server::start(executor, handler, -1, -1);
        // Reduces the Server to success or its error, so only the outcome leaves the coroutine.
        if (server) co_return std::expected<void, ServeError>{};
        co_return std::unexpected(server.error());
      },
      asio::use_future);
  // Runs until the coroutine has finished, so the future is ready for get().
  context.run();
  auto result = future.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ServeError::Kind::Setup);
  EXPECT_EQ(result.error().message(), "failed to set up the MCP transport: Bad file descriptor");
}

}  // namespace
}  // namespace tovrin_mcp::mcp::test
