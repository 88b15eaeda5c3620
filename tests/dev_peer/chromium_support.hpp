#pragma once

// The stand-in browser backed by a headless Chromium, reached through the
// browser client over a real socket, and the local test site it loads pages
// from. One Chromium serves every test of the program (the program runs as
// one test of its own): each test works in tabs it opens itself.

#include "browser/ipc_browser.hpp"
#include "chromium/browser.hpp"
#include "dev_peer.hpp"
#include "model/fixture.hpp"
#include "model/model.hpp"
#include "support/site.hpp"
#include "support/temp_tree.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tovrin_mcp::dev_peer::chromium::test {

using namespace std::chrono_literals;
namespace browser = tovrin_mcp::browser;
using Json = nlohmann::json;

// Everything one program's tests share.
struct World {
  World();
  ~World();

  tovrin_mcp::test::TempTree dir{"tovrin-chr-"};
  tovrin_mcp::test::TestSite site;
  std::unique_ptr<model::BrowserModel> model;
  std::unique_ptr<ChromiumBrowser> chromium;
  std::string failure;  // why Chromium did not start
  std::unique_ptr<DevPeer> peer;
  asio::io_context io{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  asio::thread_pool pool{2};
  std::shared_ptr<browser::IpcBrowser> client;
};

class ChromiumTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static World& world() { return *world_; }
  static tovrin_mcp::test::TestSite& site() { return world_->site; }
  static browser::IpcBrowser& client() { return *world_->client; }

  template <typename T>
  static browser::BrowserResult<T> run(browser::BrowserTask<T> task) {
    return tovrin_mcp::test::await_on(world_->io, std::move(task), 60s);
  }

  // A new foreground tab showing the site's `path`.
  static browser::TabCreateSuccess open(const std::string& path);
  static browser::AxSnapshotSuccess snapshot(const domain::TabRef& tab, std::uint32_t generation,
                                             std::uint8_t mode = 1);
  // The number N of the [ref=eN] handle on the first snapshot line containing `needle`; 0 when none.
  static std::uint32_t ref_of(const std::string& text, std::string_view needle);
  static browser::CdpSuccess cdp(const domain::Bytes16& scope, browser::CdpTarget target, const std::string& method,
                                 Json params = Json::object());
  // The value of a successful raw-CDP command (fails the test otherwise).
  static Json result_of(const browser::CdpSuccess& success);
  static Json evaluate_value(const domain::TabRef& tab, std::uint32_t generation, const std::string& script);
  static domain::Bytes16 new_scope();

 private:
  static inline World* world_ = nullptr;
};

}  // namespace tovrin_mcp::dev_peer::chromium::test
