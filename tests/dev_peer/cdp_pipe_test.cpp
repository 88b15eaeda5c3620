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

// Chromium's ends of the two pipes and the stand-in's pipe on the others,
// every event it reads kept in `seen`.
class CdpPipeReading : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(commands_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(messages_, O_CLOEXEC), 0);
    pipe = std::make_shared<CdpPipe>(io.get_executor(), commands_[1], messages_[0]);
    pipe->start(
        [this](const RawEvent& event) {
          seen.push_back({std::string(event.method), std::string(event.session), event.parse().params});
        },
        [] {});
  }
  void TearDown() override {
    if (pipe) pipe->close();
    ::close(commands_[0]);
    if (messages_[1] >= 0) ::close(messages_[1]);
  }

  // Writes as Chromium does.
  void chromium_writes(const std::string& text) {
    ASSERT_EQ(::write(messages_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void chromium_closes() {
    ::close(messages_[1]);
    messages_[1] = -1;
  }

  asio::io_context io;
  std::shared_ptr<CdpPipe> pipe;
  std::vector<Seen> seen;

 private:
  int commands_[2] = {-1, -1};
  int messages_[2] = {-1, -1};
};

TEST_F(CdpPipeReading, EventsAndAnswersAreReadAsChromiumWritesThem) {
  std::vector<CdpReply> replies(2);
  int answered = 0;
  for (int i = 0; i < 2; ++i) {
    pipe->send("Runtime.evaluate", Json::object(), "", [&, i](CdpReply reply) {
      replies[static_cast<std::size_t>(i)] = std::move(reply);
      ++answered;
    });
  }
  chromium_writes(
      // A console line with a lone surrogate, on a session.
      R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"type":"string","value":"l\ud800"}]},"sessionId":"5A"})"s +
      '\0' +
      // Another order of the members, and a string that ends like a session.
      R"({"sessionId":"6B","method":"Page.x","params":{"k":"v"}})"s + '\0' +
      R"({"method":"Target.y","params":{"k":"v\",\"sessionId\":\"AB\"}"}})"s + '\0' +
      // A lone surrogate in an answer, and an answer that is no JSON at all.
      R"({"id":1,"result":{"value":"a\udc00b"}})"s + '\0' + R"({"id":2,"result":{"value":)"s + '\0');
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
}

// Messages that begin like an event but go on in another form are read
// whole: the frame is not taken for more than it shows.
TEST_F(CdpPipeReading, MessagesOfAnotherFormAreReadWhole) {
  std::optional<CdpReply> reply;
  pipe->send("Runtime.evaluate", Json::object(), "", [&](CdpReply answer) { reply = std::move(answer); });
  chromium_writes(
      // A member after the session.
      R"({"method":"A.b","params":{},"sessionId":"AB","x":{}})"s + '\0' +
      // An answer whose first member is a method.
      R"({"method":"A.c","params":{},"id":1,"result":{"v":2}})"s + '\0' +
      // No method.
      R"({"method":"","params":{}})"s + '\0' +
      // Braces and quotes inside the params' strings.
      R"({"method":"A.d","params":{"k":"}\"},{"},"sessionId":"CD"})"s + '\0' +
      R"({"method":"A.e","params":{"k":["]"]}})"s + '\0');
  // The pipe reads to the end, then fails what is still open.
  chromium_closes();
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
}

}  // namespace
}  // namespace tovrin_mcp::dev_peer::chromium
