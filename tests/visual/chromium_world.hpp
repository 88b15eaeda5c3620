#pragma once

// The visual tooling against the stand-in browser backed by a headless
// Chromium: a broker over the browser client, the connection's tool context
// and visual state, and local pages served by the test site. One Chromium
// serves every test of the program (the program runs as one test); each test
// works in tabs it opens itself.

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "boundary/tool_context.hpp"
#include "broker/broker.hpp"
#include "browser/ipc_browser.hpp"
#include "chromium/browser.hpp"
#include "dev_peer.hpp"
#include "model/model.hpp"
#include "support/site.hpp"
#include "support/temp_tree.hpp"
#include "support/wait.hpp"
#include "tool/service.hpp"
#include "visual/raw.hpp"
#include "visual/visual_state.hpp"

namespace tovrin_mcp::visual::test {

// A white page with a red 120x80 box at (30, 50).
inline constexpr const char* kBoxPage =
    R"(<!doctype html><html><body style="margin:0;background:#fff">)"
    R"(<div id="box" style="position:absolute;left:30px;top:50px;width:120px;height:80px;background:#f00"></div>)"
    R"(</body></html>)";

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct World {
  World();
  ~World();

  tovrin_mcp::test::TempTree dir{"tovrin-vis-"};
  tovrin_mcp::test::TestSite site;
  std::unique_ptr<dev_peer::model::BrowserModel> model;
  std::unique_ptr<dev_peer::chromium::ChromiumBrowser> chromium;
  std::string failure;  // why Chromium did not start
  std::unique_ptr<dev_peer::DevPeer> peer;
  asio::io_context io{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  asio::thread_pool pool{2};
  std::shared_ptr<browser::IpcBrowser> client;
  std::shared_ptr<broker::Broker> broker;
  std::optional<tool::TovrinMcpService> service;
  boundary::ToolContext* tools = nullptr;  // the service's
};

class VisualChromiumTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static World& world() { return *world_; }
  static tovrin_mcp::test::TestSite& site() { return world_->site; }
  static dev_peer::chromium::ChromiumBrowser& chromium() { return *world_->chromium; }
  static const tool::TovrinMcpService& service() { return *world_->service; }

  // A fresh visual state for each test: each starts without a scope.
  VisualContext ctx() { return VisualContext{*world_->broker, *world_->tools, *state_, {}, &failure_text}; }
  VisualState& state() { return *state_; }

  template <typename T>
  static T run(asio::awaitable<T> task) {
    return tovrin_mcp::test::await_on(world_->io, std::move(task), 60s);
  }

  // Serves `html` at `path` and opens it in a new tab bound to a page id.
  static std::uint32_t open_page(const std::string& path, const std::string& html);
  // The raw CDP methods the stand-in received since the last call.
  static std::vector<std::string> commands();

 private:
  static std::string_view failure_text(broker::BrokerError error);
  static World* world_;
  std::unique_ptr<VisualState> state_ = std::make_unique<VisualState>();
};

}  // namespace tovrin_mcp::visual::test
