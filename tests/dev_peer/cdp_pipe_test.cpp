// Chromium's side of the DevTools pipe played by the test: the messages as
// Chromium writes them, lone surrogates and broken answers among them.

#include "chromium/cdp_pipe.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace tovrin_mcp::dev_peer::chromium {
namespace {

using namespace std::string_literals;

struct Seen {
  std::string method;
  std::string session;
  Json params;
};

TEST(CdpPipe, EventsAndAnswersAreReadAsChromiumWritesThem) {
  int commands[2];
  int messages[2];
  ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(messages, O_CLOEXEC), 0);
  asio::io_context io;
  auto pipe = std::make_shared<CdpPipe>(io.get_executor(), commands[1], messages[0]);
  std::vector<Seen> seen;
  pipe->start([&](const RawEvent& event) { seen.push_back({std::string(event.method), std::string(event.session),
                                                           event.parse().params}); },
              [] {});
  std::vector<CdpReply> replies(2);
  int answered = 0;
  for (int i = 0; i < 2; ++i) {
    pipe->send("Runtime.evaluate", Json::object(), "", [&, i](CdpReply reply) {
      replies[static_cast<std::size_t>(i)] = std::move(reply);
      ++answered;
    });
  }
  const std::string written =
      // A console line with a lone surrogate, on a session.
      R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"type":"string","value":"l\ud800"}]},"sessionId":"5A"})"s +
      '\0' +
      // Another order of the members, and a string that ends like a session.
      R"({"sessionId":"6B","method":"Page.x","params":{"k":"v"}})"s + '\0' +
      R"({"method":"Target.y","params":{"k":"v\",\"sessionId\":\"AB\"}"}})"s + '\0' +
      // A lone surrogate in an answer, and an answer that is no JSON at all.
      R"({"id":1,"result":{"value":"a\udc00b"}})"s + '\0' + R"({"id":2,"result":{"value":)"s + '\0';
  ASSERT_EQ(::write(messages[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
  while (answered < 2 || seen.size() < 3) io.run_one();

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "Runtime.consoleAPICalled");
  EXPECT_EQ(seen[0].session, "5A");
  EXPECT_EQ(seen[0].params.at("args").at(0).at("value"), "l\xEF\xBF\xBD");
  EXPECT_EQ(seen[1].method, "Page.x");
  EXPECT_EQ(seen[1].session, "6B");
  EXPECT_EQ(seen[1].params, Json::parse(R"({"k":"v"})"));
  EXPECT_EQ(seen[2].method, "Target.y");
  EXPECT_EQ(seen[2].session, "");
  EXPECT_EQ(seen[2].params.at("k"), "v\",\"sessionId\":\"AB\"}");
  EXPECT_FALSE(replies[0].error);
  EXPECT_EQ(replies[0].body.at("value"), "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(replies[1].error);
  EXPECT_EQ(replies[1].message(), "Chromium sent an answer that is not JSON");
  pipe->close();
  ::close(commands[0]);
  ::close(messages[1]);
}

// Messages that begin like an event but go on in another form are read
// whole: the frame is not taken for more than it shows.
TEST(CdpPipe, MessagesOfAnotherFormAreReadWhole) {
  int commands[2];
  int messages[2];
  ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(messages, O_CLOEXEC), 0);
  asio::io_context io;
  auto pipe = std::make_shared<CdpPipe>(io.get_executor(), commands[1], messages[0]);
  std::vector<Seen> seen;
  pipe->start([&](const RawEvent& event) { seen.push_back({std::string(event.method), std::string(event.session),
                                                           event.parse().params}); },
              [] {});
  std::optional<CdpReply> reply;
  pipe->send("Runtime.evaluate", Json::object(), "", [&](CdpReply answer) { reply = std::move(answer); });
  const std::string written =
      // A member after the session.
      R"({"method":"A.b","params":{},"sessionId":"AB","x":{}})"s + '\0' +
      // An answer whose first member is a method.
      R"({"method":"A.c","params":{},"id":1,"result":{"v":2}})"s + '\0' +
      // No method.
      R"({"method":"","params":{}})"s + '\0' +
      // Braces and quotes inside the params' strings.
      R"({"method":"A.d","params":{"k":"}\"},{"},"sessionId":"CD"})"s + '\0' +
      R"({"method":"A.e","params":{"k":["]"]}})"s + '\0';
  ASSERT_EQ(::write(messages[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
  // Chromium's end closes: the pipe reads to the end, then fails what is still open.
  ::close(messages[1]);
  io.run();

  ASSERT_TRUE(reply);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "A.b");
  EXPECT_EQ(seen[0].session, "AB");
  EXPECT_EQ(seen[1].method, "A.d");
  EXPECT_EQ(seen[1].session, "CD");
  EXPECT_EQ(seen[1].params.at("k"), "}\"},{");
  EXPECT_EQ(seen[2].method, "A.e");
  EXPECT_EQ(seen[2].session, "");
  EXPECT_FALSE(reply->error);
  EXPECT_EQ(reply->body, Json::parse(R"({"v":2})"));
  ::close(commands[0]);
}

}  // namespace
}  // namespace tovrin_mcp::dev_peer::chromium
