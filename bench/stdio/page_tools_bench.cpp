// The page tools through the whole server and the stand-in browser process:
// a snapshot of 2 MiB with 4096 element references, a diff of two such
// snapshots that differ in one line, and an act click. Each is measured next
// to its floor in the same run: the same browser operation sent by a browser
// client of its own straight to the same stand-in, so the ratio is what the
// server (MCP framing, tool layer, JSON output) adds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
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

extern char** environ;

#include "child.hpp"
#include "server_rig.hpp"

namespace {

namespace fs = std::filesystem;
namespace browser = tovrin_mcp::browser;
using nlohmann::json;

constexpr int kFields = 4096;
constexpr std::size_t kSnapshotBytes = 2 * 1024 * 1024;
const std::string kToken = "0000000000000000000000000000b001";

using tovrin_bench::Child;

// One page of 4096 text fields, padded with text to a 2 MiB snapshot.
json fixture() {
  json elements = json::array();
  std::size_t bytes = 0;
  for (int i = 1; i <= kFields; ++i) {
    const std::string name = "Field " + std::to_string(i);
    elements.push_back({{"role", "textbox"}, {"name", name}});
    bytes += name.size() + 30;
  }
  // Long lines keep the page under the 20,000 lines a diff compares line by line.
  std::string filler;
  while (filler.size() < 180) filler += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
  while (bytes + filler.size() + 20 < kSnapshotBytes) {
    elements.push_back({{"role", "paragraph"}, {"name", filler}});
    bytes += filler.size() + 16;
  }
  json page = {{"title", "Bench"}, {"elements", elements}, {"snapshot_limit", kSnapshotBytes}};
  return {
      {"tabs",
       {{{"token", kToken}, {"number", 1}, {"url", "https://bench.test/"}, {"ownership", "unrestricted"}}}},
      {"pages", {{"https://bench.test/", page}}}};
}

// The stand-in with the page, the server on it with page 1 bound, and a
// browser client of its own on the same stand-in.
class Rig {
 public:
  Rig() {
    server_ = std::make_unique<Child>(
        std::vector<std::string>{TOVRIN_STDIO_BINARY, "--browser-socket", browser_.socket()}, true);
    server_->send(tovrin_bench::kInitialize);
    server_->receive();
    call("tabs", R"({"action":"list"})");

    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto config = browser::IpcBrowserConfig::unrestricted_development(
        browser::PeerEndpoint::explicit_path(browser_.socket()), browser::development_pairing_seed());
    client_ = browser::IpcBrowser::with_runtime(std::move(config), io_.get_executor(), pool_);
    if (!run(client_->get_peer_and_catalog(context_))) throw std::runtime_error("client connect");
    tovrin_mcp::domain::Bytes16 token{};
    token[14] = 0xb0;
    token[15] = 0x01;
    tab_ = tovrin_mcp::domain::TabRef{tovrin_mcp::domain::TabToken(token), 1};
  }
  ~Rig() {
    server_.reset();
    client_.reset();
    work_.reset();
    for (auto& thread : threads_) thread.join();
    pool_.join();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // One tools/call; the answer line.
  std::string call(std::string_view tool, std::string_view arguments) {
    server_->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(next_id_++) +
                  R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + R"(","arguments":)" +
                  std::string(arguments) + "}}\n");
    return server_->receive();
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    auto wrapper = [](asio::awaitable<T> t, std::optional<T>* out) -> asio::awaitable<void> {
      out->emplace(co_await std::move(t));
    };
    asio::co_spawn(io_, wrapper(std::move(task), &result), asio::use_future).get();
    return std::move(*result);
  }

  browser::IpcBrowser& client() { return *client_; }
  const browser::CallContext& context() const { return context_; }
  const tovrin_mcp::domain::TabRef& tab() const { return tab_; }

 private:
  bench_rig::StandInBrowser browser_{"page", fixture()};
  std::unique_ptr<Child> server_;
  int next_id_ = 1;
  asio::io_context io_{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  asio::thread_pool pool_{1};
  browser::CallContext context_;
  std::shared_ptr<browser::IpcBrowser> client_;
  tovrin_mcp::domain::TabRef tab_;
};

Rig& rig() {
  static Rig instance;
  return instance;
}

bool holds(const std::string& answer, std::string_view what) {
  return answer.find(what) != std::string::npos && answer.find(R"("isError":true)") == std::string::npos;
}

// ---- The floors: the browser operations sent straight to the stand-in ----

void BM_BareSnapshot2MiB(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    auto snapshot = r.run(r.client().snapshot_ax(r.context(), r.tab(), 1, browser::kSnapshotModeFull, 100));
    if (!snapshot || snapshot->reference_count != kFields) state.SkipWithError("snapshot failed");
  }
}
BENCHMARK(BM_BareSnapshot2MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareActClick(benchmark::State& state) {
  auto& r = rig();
  auto snapshot = r.run(r.client().snapshot_ax(r.context(), r.tab(), 1, browser::kSnapshotModeFull, 100));
  if (!snapshot) {
    state.SkipWithError("snapshot failed");
    return;
  }
  for (auto _ : state) {
    auto done = r.run(r.client().act(r.context(), r.tab(), 1, snapshot->snapshot_id, browser::act::Click{2}));
    if (!done) state.SkipWithError("act failed");
  }
}
BENCHMARK(BM_BareActClick)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- The same through the server ----

void BM_ServerSnapshot2MiB(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    if (!holds(r.call("snapshot", R"({"page":1})"), "[ref=e4096]")) state.SkipWithError("snapshot failed");
  }
}
BENCHMARK(BM_ServerSnapshot2MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each diff sees one field changed since the previous one: the act that
// changes it is outside the measured time.
void BM_ServerDiff2MiBOneChange(benchmark::State& state) {
  auto& r = rig();
  r.call("diff", R"({"page":1})");
  static int round = 0;  // every run types a text no earlier run did
  for (auto _ : state) {
    state.PauseTiming();
    r.call("snapshot", R"({"page":1})");
    const std::string typed = r.call("act", R"({"page":1,"kind":"type","ref":"e1","clear":true,"text":"v)" +
                                                std::to_string(round++) + R"("})");
    state.ResumeTiming();
    const std::string diff = r.call("diff", R"({"page":1})");
    if (!holds(typed, "action completed") || !holds(diff, R"("added":1)")) {
      static std::string reason;
      reason = "diff failed: " + typed.substr(0, 200) + " / " +
               diff.substr(diff.size() > 300 ? diff.size() - 300 : 0);
      state.SkipWithError(reason.c_str());
      return;
    }
  }
}
BENCHMARK(BM_ServerDiff2MiBOneChange)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServerActClick(benchmark::State& state) {
  auto& r = rig();
  r.call("snapshot", R"({"page":1})");
  for (auto _ : state) {
    if (!holds(r.call("act", R"({"page":1,"kind":"click","ref":"e2"})"), "action completed")) {
      state.SkipWithError("act failed");
    }
  }
}
BENCHMARK(BM_ServerActClick)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
