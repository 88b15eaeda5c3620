// A windows list of 64 windows with 16 tabs each (1024 tabs, as many as one
// reply may carry) through the whole server, beside the bare browser
// operation the server makes for it: the same request by the browser client
// in this process, against the same stand-in browser. A tools/call ping of the
// server gives the cost of a request that reaches no browser.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include "domain/json.hpp"

#include "browser/connect/pairing_state.hpp"
#include "browser/ipc_browser.hpp"
#include "child.hpp"
#include "server_rig.hpp"

namespace {

namespace fs = std::filesystem;
namespace browser = tovrin_mcp::browser;
using tovrin_bench::Child;

constexpr int kWindows = 64;
constexpr int kTabsPerWindow = 16;

using tovrin_bench::kInitialize;

// The stand-in's 64 windows of 16 tabs; the server and the in-process client
// both talk to it.
nlohmann::json windows_fixture() {
  nlohmann::json windows = nlohmann::json::array();
  nlohmann::json tabs = nlohmann::json::array();
  for (int w = 1; w <= kWindows; ++w) {
    windows.push_back({{"id", w}, {"active", w == 1}, {"visible", true}});
    for (int t = 0; t < kTabsPerWindow; ++t) {
      const int n = (w - 1) * kTabsPerWindow + t + 1;
      char token[33];
      std::snprintf(token, sizeof token, "%032x", n);
      tabs.push_back(
          {{"token", token},
           {"number", n},
           {"window", w},
           {"url", "https://example.com/window/" + std::to_string(w) + "/tab/" + std::to_string(t)}});
    }
  }
  return nlohmann::json{{"windows", windows}, {"tabs", tabs}};
}

bench_rig::StandInBrowser& stand_in() {
  static bench_rig::StandInBrowser b("windows", windows_fixture());
  return b;
}

// One request per iteration to a started server: `request` is the message
// after its id; every answer must hold `expected`.
void round_trips(benchmark::State& state, std::string_view request, std::string_view expected) {
  Child server({TOVRIN_STDIO_BINARY, "--browser-socket", stand_in().socket()}, true);
  server.send(kInitialize);
  server.receive();
  int id = 1;
  for (auto _ : state) {
    server.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) + std::string(request) + "\n");
    if (server.receive().find(expected) == std::string::npos) {
      state.SkipWithError("an answer missed what it should hold");
      return;
    }
  }
}

void BM_WindowsListThroughServer(benchmark::State& state) {
  round_trips(state, R"(,"method":"tools/call","params":{"name":"windows","arguments":{"action":"list"}}})",
              R"(,"windowId":64})");
  state.SetItemsProcessed(state.iterations() * kWindows * kTabsPerWindow);
}
BENCHMARK(BM_WindowsListThroughServer)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The browser client on a runtime of two threads, connected once.
class Client {
 public:
  Client() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto config = browser::IpcBrowserConfig::unrestricted_development(
        browser::PeerEndpoint::explicit_path(stand_in().socket()), browser::development_pairing_seed());
    client_ = browser::IpcBrowser::with_runtime(std::move(config), io_.get_executor(), pool_);
  }
  ~Client() {
    client_.reset();
    work_.reset();
    for (auto& thread : threads_) thread.join();
    pool_.join();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  browser::BrowserResult<browser::WindowsSuccess> list() {
    std::optional<browser::BrowserResult<browser::WindowsSuccess>> result;
    auto task = [](Client* self, decltype(result)* out) -> asio::awaitable<void> {
      out->emplace(
          co_await self->client_->development_windows(self->context_, browser::WindowsRequestKind::List, 0));
    };
    asio::co_spawn(io_, task(this, &result), asio::use_future).get();
    return std::move(*result);
  }

 private:
  asio::io_context io_{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  asio::thread_pool pool_{1};
  browser::CallContext context_;
  std::shared_ptr<browser::IpcBrowser> client_;
};

void BM_WindowsListBareOperation(benchmark::State& state) {
  Client client;
  for (auto _ : state) {
    auto reply = client.list();
    if (!reply || reply->windows.size() != static_cast<std::size_t>(kWindows)) {
      state.SkipWithError("the windows list failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kWindows * kTabsPerWindow);
}
BENCHMARK(BM_WindowsListBareOperation)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A request through the server that asks no browser.
void BM_Ping(benchmark::State& state) {
  round_trips(state, R"(,"method":"ping"})", R"("result":{})");
}
BENCHMARK(BM_Ping)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
