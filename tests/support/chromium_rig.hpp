#pragma once

// The stand-in browser backed by a headless Chromium on a socket of its own,
// the local test site it loads pages from, and the browser client reaching
// it over that socket on two io threads. One rig serves every test of a
// program (the program runs as one test of its own): each test works in tabs
// it opens itself.

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "browser/ipc_browser.hpp"
#include "chromium/browser.hpp"
#include "dev_peer.hpp"
#include "model/model.hpp"
#include "support/site.hpp"
#include "support/temp_tree.hpp"

namespace tovrin_mcp::test {

struct ChromiumRig {
  // Starts Chromium (TOVRIN_CHROMIUM names another program than the
  // "chromium" of PATH), the stand-in and the client; when Chromium or the
  // socket does not start, `client` stays empty and `failure` says why.
  ChromiumRig();
  ~ChromiumRig();
  ChromiumRig(const ChromiumRig&) = delete;
  ChromiumRig& operator=(const ChromiumRig&) = delete;

  // Whether everything started, with the reason when not.
  ::testing::AssertionResult started() const;

  TempTree dir{"tovrin-chr-"};
  TestSite site;
  std::unique_ptr<dev_peer::model::BrowserModel> model;
  std::unique_ptr<dev_peer::chromium::ChromiumBrowser> chromium;
  std::string failure;  // why Chromium did not start
  std::unique_ptr<dev_peer::DevPeer> peer;
  asio::io_context io{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  asio::thread_pool pool{2};
  std::shared_ptr<browser::IpcBrowser> client;
};

// A test suite sharing one `World` (a ChromiumRig, or a type built on one)
// with every suite of the program; each test first checks that it started.
template <typename World>
class ChromiumSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (world_ == nullptr) world_ = new World();
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(world_->started()); }

  static World& world() { return *world_; }
  static TestSite& site() { return world_->site; }

 private:
  static inline World* world_ = nullptr;
};

}  // namespace tovrin_mcp::test
