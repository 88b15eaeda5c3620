// The server process against the stand-in browser on a private socket: many
// calls on one session, and input that ends while calls are still in flight.
// Under the sanitizer presets the server is built with them, so a memory or
// threading error in it shows as a report on standard error and a failed exit.

#include <gtest/gtest.h>

#include "domain/json.hpp"

#include <memory>
#include <string>
#include <vector>

#include "dev_peer.hpp"
#include "model/fixture.hpp"
#include "model/model.hpp"
#include "support/process.hpp"
#include "support/temp_tree.hpp"

namespace tovrin_mcp::stdio {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string line_of(const json& message) {
  return message.dump() + "\n";
}

json call_tabs_list(int id) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", "tabs"}, {"arguments", {{"action", "list"}}}}}};
}

const json kInitialize = {{"jsonrpc", "2.0"},
                          {"id", 0},
                          {"method", "initialize"},
                          {"params",
                           {{"protocolVersion", "2025-06-18"},
                            {"capabilities", json::object()},
                            {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}};
const json kInitialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};

class ServingTest : public ::testing::Test {
 protected:
  // The stand-in with its model of a browser, or with every request held
  // unanswered.
  void start_peer(bool answer) {
    auto fixture = dev_peer::model::load_fixture_file(TOVRIN_DEV_PEER_DEFAULT_FIXTURE);
    ASSERT_TRUE(fixture) << fixture.error();
    model_ = std::make_unique<dev_peer::model::BrowserModel>(std::move(*fixture));
    start_peer_with(dev_peer::Config{}, answer);
  }

  void start_peer_with(dev_peer::Config config, bool answer) {
    config.catalog = dev_peer::model::BrowserModel::catalog();
    config.record_frames = true;
    peer_ = std::make_unique<dev_peer::DevPeer>(config);
    if (answer) {
      model_->install(*peer_);
    } else {
      for (const auto& entry : config.catalog) {
        peer_->on(entry.operation, [](const dev_peer::Request&) { return dev_peer::Reply::never(); });
      }
    }
    ASSERT_FALSE(peer_->listen(socket_));
  }

  // The server, initialized.
  std::unique_ptr<test::ChildProcess> start_server() {
    test::ProcessOptions options;
    options.unset_env.push_back("TOVRIN_MCP_PAIRING_SEED_FILE");
    auto server = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{TOVRIN_STDIO_BINARY, "--browser-socket", socket_}, options);
    server->write(line_of(kInitialize) + line_of(kInitialized));
    const auto answer = server->read_line();
    EXPECT_TRUE(answer && answer->find("\"serverInfo\"") != std::string::npos) << answer.value_or("(none)");
    return server;
  }

  test::TempTree dir_{"tovrin-serve-"};
  std::string socket_ = dir_.path("socket");
  std::unique_ptr<dev_peer::model::BrowserModel> model_;
  std::unique_ptr<dev_peer::DevPeer> peer_;
};

// Every answer is the tool's own result for its id.
void expect_tab_list(const std::optional<std::string>& line, int id) {
  ASSERT_TRUE(line.has_value()) << "no answer for " << id;
  const json answer = json::parse(*line);
  EXPECT_EQ(answer["id"], id) << *line;
  EXPECT_EQ(answer["result"]["isError"], false) << *line;
}

TEST_F(ServingTest, ManyCallsOnOneSessionAreAllAnsweredAndTheServerEndsCleanly) {
  start_peer(/*answer=*/true);
  auto server = start_server();
  constexpr int kSpaced = 150;
  constexpr int kPipelined = 150;
  // One at a time: each call goes out once the one before has answered.
  for (int id = 1; id <= kSpaced; ++id) {
    server->write(line_of(call_tabs_list(id)));
    expect_tab_list(server->read_line(), id);
    if (HasFailure()) break;
  }
  // All at once: the calls overlap on the connection.
  std::string burst;
  for (int id = kSpaced + 1; id <= kSpaced + kPipelined; ++id) burst += line_of(call_tabs_list(id));
  server->write(burst);
  std::vector<bool> answered(kSpaced + kPipelined + 1, false);
  for (int i = 0; i < kPipelined && !HasFailure(); ++i) {
    const auto line = server->read_line();
    ASSERT_TRUE(line.has_value());
    const json answer = json::parse(*line);
    const int id = answer["id"];
    ASSERT_GT(id, kSpaced);
    ASSERT_FALSE(answered[static_cast<std::size_t>(id)]) << "answered twice: " << id;
    answered[static_cast<std::size_t>(id)] = true;
    EXPECT_EQ(answer["result"]["isError"], false) << *line;
  }
  const auto ended = server->wait();
  EXPECT_EQ(ended.exit_status, 0) << ended.err;
  EXPECT_EQ(ended.err, "");
  EXPECT_EQ(ended.out, "");
}

// Input that ends with a call in flight drops the call, closes the connection
// and ends the process normally.
TEST_F(ServingTest, InputEndingWithACallInFlightExitsNormally) {
  struct Case {
    const char* what;
    bool silent_peer;  // the connection never gets past its handshake
  };
  for (const Case c : {Case{"connecting", true}, Case{"waiting on the browser's answer", false}}) {
    SCOPED_TRACE(c.what);
    dev_peer::Config config;
    config.silent = c.silent_peer;
    start_peer_with(config, /*answer=*/false);
    auto server = start_server();
    server->write(line_of(call_tabs_list(1)));
    // The call has reached the stand-in: as a connection, or as a request.
    const bool reached = peer_->wait_until(
        [&](const dev_peer::Log& log) {
          if (c.silent_peer) return log.connections > 0;
          for (const auto& frame : log.frames) {
            if (frame.get_if<ipc::v7::RequestStart>() != nullptr) return true;
          }
          return false;
        },
        60s);
    ASSERT_TRUE(reached);
    const auto ended = server->wait();
    EXPECT_EQ(ended.exit_status, 0) << ended.err;
    EXPECT_EQ(ended.err, "");
    peer_.reset();
  }
}

}  // namespace
}  // namespace tovrin_mcp::stdio
