#pragma once

// The visual tooling against the stand-in browser backed by a headless
// Chromium (the Chromium rig): a broker over the browser client, the
// connection's tool context and visual state, and local pages served by the
// test site.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boundary/tool_context.hpp"
#include "broker/broker.hpp"
#include "support/chromium_rig.hpp"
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

// The rig with the server's side over its client.
struct World : tovrin_mcp::test::ChromiumRig {
  World();
  ~World();

  std::shared_ptr<broker::Broker> broker;
  std::optional<tool::TovrinMcpService> service;
  boundary::ToolContext* tools = nullptr;  // the service's
};

class VisualChromiumTest : public tovrin_mcp::test::ChromiumSuite<World> {
 protected:
  void SetUp() override;
  void TearDown() override;

  static dev_peer::chromium::ChromiumBrowser& chromium() { return *world().chromium; }
  static const tool::TovrinMcpService& service() { return *world().service; }

  // A fresh visual state for each test: each starts without a scope.
  VisualContext ctx() { return VisualContext{*world().broker, *world().tools, *state_, {}, &failure_text}; }
  VisualState& state() { return *state_; }

  template <typename T>
  static T run(asio::awaitable<T> task) {
    return tovrin_mcp::test::await_on(world().io, std::move(task), 60s);
  }

  // Serves `html` at `path` and opens it in a new tab bound to a page id.
  static std::uint32_t open_page(const std::string& path, const std::string& html);
  // The raw CDP methods the stand-in received since the last call.
  static std::vector<std::string> commands();

 private:
  static std::string_view failure_text(broker::BrokerError error);
  std::unique_ptr<VisualState> state_ = std::make_unique<VisualState>();
};

}  // namespace tovrin_mcp::visual::test
