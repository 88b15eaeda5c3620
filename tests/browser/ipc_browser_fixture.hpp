#pragma once

// The browser client against the stand-in browser over a real Unix-domain
// socket: a client io_context run by two threads, a blocking pool, a stand-in
// listening in a private temporary directory, and checks at the end that no
// connection task is left running.

#include "browser/ipc_browser.hpp"
#include "browser/wire/tranche.hpp"
#include "dev_peer.hpp"
#include "domain/operation_codes.hpp"
#include "support/expected.hpp"
#include "support/temp_tree.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tovrin_mcp::browser::test {

using namespace std::chrono_literals;
using dev_peer::DevPeer;
using dev_peer::Reply;
namespace v7 = ipc::v7;

// Every operation of the protocol at its newest version and its class
// (settings at schema 4, the grants at version 2), in code order.
inline std::vector<v7::OperationCatalogEntry> full_catalog() {
  std::vector<v7::OperationCatalogEntry> catalog;
  catalog.reserve(domain::op::kOperations.size());
  for (const domain::op::Operation& row : domain::op::kOperations) {
    catalog.push_back({row.code, row.newest, row.operation_class});
  }
  return catalog;
}

// `catalog` with the entry of `operation` replaced (or removed when `entry` is nothing).
inline std::vector<v7::OperationCatalogEntry> with_entry(std::vector<v7::OperationCatalogEntry> catalog,
                                                         std::uint16_t operation,
                                                         std::optional<v7::OperationCatalogEntry> entry) {
  std::erase_if(catalog, [operation](const auto& e) { return e.operation == operation; });
  if (entry) {
    const auto at = std::find_if(catalog.begin(), catalog.end(),
                                 [operation](const auto& e) { return e.operation > operation; });
    catalog.insert(at, *entry);
  }
  return catalog;
}

inline dev_peer::Config peer_config(std::vector<v7::OperationCatalogEntry> catalog = full_catalog()) {
  dev_peer::Config config;
  config.catalog = std::move(catalog);
  return config;
}

inline v7::PairingSeed test_seed() {
  v7::PairingSeed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 5 + 3);
  return seed;
}

inline ipc::v7::actor::Timing fast_timing() {
  ipc::v7::actor::Timing timing;
  // Only a handshake that hangs meets this bound; tests of the time-out set their own.
  timing.handshake_step = 60s;
  timing.deadline_margin = 20ms;
  timing.grace_period = 300ms;
  return timing;
}

using tovrin_mcp::test::error_of;

// The request starts the stand-in received for `operation`, in order.
inline std::vector<v7::RequestStart> starts_of(const dev_peer::Log& log, std::uint16_t operation) {
  std::vector<v7::RequestStart> out;
  for (const auto& frame : log.frames) {
    if (const auto* start = frame.get_if<v7::RequestStart>(); start && start->operation == operation) {
      out.push_back(*start);
    }
  }
  return out;
}

inline std::size_t request_starts(const dev_peer::Log& log) {
  std::size_t n = 0;
  for (const auto& frame : log.frames) n += frame.get_if<v7::RequestStart>() != nullptr ? 1U : 0U;
  return n;
}

class IpcBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_path_ = dir_.path("socket");
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    browser_.reset();
    work_.reset();
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!io_.stopped() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(io_.stopped()) << "a connection task is still running";
    io_.stop();
    for (auto& thread : threads_) thread.join();
    pool_.join();
    peer_.reset();
  }

  DevPeer& start_peer(dev_peer::Config config = peer_config()) {
    peer_.reset();
    peer_ = std::make_unique<DevPeer>(std::move(config));
    if (const auto error = peer_->listen(socket_path_))
      throw std::runtime_error("listen: " + error.message());
    return *peer_;
  }

  IpcBrowserConfig base_config() {
    IpcBrowserConfig config =
        IpcBrowserConfig::unrestricted_development(PeerEndpoint::explicit_path(socket_path_), test_seed());
    config.timing = fast_timing();
    return config;
  }

  IpcBrowser& make_browser(IpcBrowserConfig config) {
    browser_ = IpcBrowser::with_runtime(std::move(config), io_.get_executor(), pool_);
    return *browser_;
  }
  IpcBrowser& make_browser() { return make_browser(base_config()); }

  // A stand-in with the full catalog and a client for it.
  IpcBrowser& start(dev_peer::Config config = peer_config()) {
    start_peer(std::move(config));
    return make_browser();
  }

  template <typename T>
  T await(asio::awaitable<T> task, std::chrono::milliseconds timeout = 300s) {
    return tovrin_mcp::test::await_on(io_, std::move(task), timeout);
  }

  // A task started with spawn(); get() waits for its result.
  template <typename T>
  struct Pending {
    std::future<void> done;
    std::shared_ptr<std::optional<T>> result;

    T get() {
      if (done.wait_for(300s) != std::future_status::ready) {
        ADD_FAILURE() << "timed out";
        std::abort();
      }
      done.get();
      return std::move(**result);
    }
  };

  template <typename T>
  static asio::awaitable<void> store_shared(asio::awaitable<T> task, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(task));
  }

  // Starts `task` now.
  template <typename T>
  Pending<T> spawn(asio::awaitable<T> task) {
    auto result = std::make_shared<std::optional<T>>();
    auto done = tovrin_mcp::test::start_on(io_, store_shared(std::move(task), result));
    return Pending<T>{std::move(done), std::move(result)};
  }

  static bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60s) {
    return tovrin_mcp::test::eventually(condition, timeout);
  }

  static asio::awaitable<void> sleep(std::chrono::milliseconds d) { return tovrin_mcp::test::sleep_for(d); }

  // Cancels `cancellation` after `d`, from a thread of its own.
  static std::jthread cancel_after(std::shared_ptr<BrowserCancellation> cancellation,
                                   std::chrono::milliseconds d) {
    return std::jthread([cancellation = std::move(cancellation), d] {
      std::this_thread::sleep_for(d);
      cancellation->cancel();
    });
  }

  std::uint64_t generation(const CallContext& ctx = {}) {
    auto connection = await(browser_->get_peer_and_catalog(ctx));
    if (!connection) {
      ADD_FAILURE() << "no connection: " << connection.error();
      return ~std::uint64_t{0};
    }
    return connection->generation;
  }

  asio::io_context io_{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  asio::thread_pool pool_{2};
  tovrin_mcp::test::TempTree dir_{"tovrin-ipcb-"};
  std::string socket_path_;
  std::unique_ptr<DevPeer> peer_;
  std::shared_ptr<IpcBrowser> browser_;
};

}  // namespace tovrin_mcp::browser::test
