// The browser client against the stand-in browser over a Unix-domain socket:
// a tab query answered with 256 tabs and an accessibility snapshot of 2 MiB
// with 4096 element references, each a full round trip through the client
// (catalog check, submission, the connection's tasks, strict decoding).

#include "browser/ipc_browser.hpp"
#include "browser/wire/tranche.hpp"
#include "dev_peer.hpp"

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace browser = tovrin_mcp::browser;
namespace dev_peer = tovrin_mcp::dev_peer;
namespace v7 = tovrin_mcp::ipc::v7;
using browser::tranche::Writer;

constexpr std::size_t kTabs = 256;
constexpr std::size_t kSnapshotBytes = 2 * 1024 * 1024;
constexpr std::uint32_t kReferences = 4096;

// Five entries of three numbers each; 0x201 and 0x300 are the two operations the rig answers.
std::vector<v7::OperationCatalogEntry> catalog() {
  return {{0x001, 1, 4}, {0x002, 1, 4}, {0x003, 1, 2}, {0x201, 1, 2}, {0x300, 1, 2}};
}

// 256 tabs in token order, each with a URL and a title of typical length.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> tabs_answer() {
  Writer records;
  for (std::size_t i = 0; i < kTabs; ++i) {
    const std::string url = "https://example.test/articles/" + std::to_string(i) + "?ref=bench";
    const std::string title = "Article number " + std::to_string(i) + " of the benchmark";
    v7::Id16 token{};
    // Byte 0 is 0x10 and bytes 14 and 15 hold i, high byte first, so tokens sort in the same order
    // as i.
    token[0] = 0x10;
    token[14] = static_cast<std::uint8_t>(i >> 8);
    token[15] = static_cast<std::uint8_t>(i);
    // 44 counts the 4-byte length itself and the 40 fixed bytes after it: 16 of token, 8 of
    // instance, then 4, 1, 1, 2, 4 and 4.
    records.u32(static_cast<std::uint32_t>(44 + url.size() + title.size())).bytes(token).u64(i + 1);
    records.u32(1).u8(1).u8(0).u16(0).u32(static_cast<std::uint32_t>(url.size()));
    records.u32(static_cast<std::uint32_t>(title.size())).text(url).text(title);
  }
  Writer metadata;
  // The count is kTabs as a u16, and kTabScopeAll matches the scope the benchmark queries.
  metadata.u16(static_cast<std::uint16_t>(kTabs)).u16(1).u8(browser::kTabScopeAll).u8(0).u16(0);
  return {std::move(metadata).take(), std::move(records).take()};
}

// 4096 referenced lines, padded with unreferenced text lines to 2 MiB.
std::string snapshot_text() {
  std::string text;
  text.reserve(kSnapshotBytes);
  for (std::uint32_t i = 1; i <= kReferences; ++i) {
    text += "  - link \"Item " + std::to_string(i) + "\" [ref=e" + std::to_string(i) + "]\n";
  }
  const std::string filler = "  - text \"Lorem ipsum dolor sit amet, consectetur adipiscing elit\"\n";
  while (text.size() + filler.size() <= kSnapshotBytes) text += filler;
  // Spaces fill the gap the filler leaves, with room for the final newline, so the text is exactly
  // kSnapshotBytes long.
  text.append(kSnapshotBytes - text.size() - 1, ' ');
  text += '\n';
  return text;
}

std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> snapshot_answer() {
  const std::string text = snapshot_text();
  const std::string url = "https://example.test/";
  const std::string title = "Example";
  v7::Id16 id{};
  id.fill(0x5A);
  Writer metadata;
  // The head states kReferences, the same count the benchmark requires the decoded snapshot to
  // report.
  metadata.bytes(id).u32(1).u8(browser::kSnapshotModeFull).u8(100).u8(0).u8(0).u32(kReferences);
  metadata.u32(static_cast<std::uint32_t>(url.size())).u32(static_cast<std::uint32_t>(title.size()));
  // The u64 is the body's exact length, followed by the URL and title bytes whose lengths come
  // just before it.
  metadata.u64(text.size()).text(url).text(title);
  return {std::move(metadata).take(), std::vector<std::uint8_t>(text.begin(), text.end())};
}

dev_peer::Config peer_config() {
  dev_peer::Config config;
  config.catalog = catalog();
  config.record_frames = false;
  return config;
}

// A stand-in browser in a fresh temporary directory and a browser client for
// it on a runtime of two threads, connected once.
class Rig {
 public:
  // The process id in the directory name keeps concurrent runs from sharing a socket path.
  Rig() : peer_(peer_config()) {
    dir_ = std::filesystem::temp_directory_path() / ("tovrin-client-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string path = (dir_ / "socket").string();
    auto tabs = tabs_answer();
    // Each handler captures its prebuilt answer by value and returns it for every request, so
    // building the answers is never timed.
    peer_.on(0x201, [tabs](const dev_peer::Request&) {
      return dev_peer::Reply::streamed_body(tabs.first, tabs.second);
    });
    auto snapshot = snapshot_answer();
    peer_.on(0x300, [snapshot](const dev_peer::Request&) {
      return dev_peer::Reply::streamed_body(snapshot.first, snapshot.second);
    });
    // A true result from listen is treated as failure.
    if (peer_.listen(path)) std::abort();
    // Two threads run io_; the work guard, a member built before this body runs, keeps run from
    // returning while no task is pending.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });

    v7::PairingSeed seed{};
    seed[0] = 1;
    auto config =
        browser::IpcBrowserConfig::unrestricted_development(browser::PeerEndpoint::explicit_path(path), seed);
    client_ = browser::IpcBrowser::with_runtime(std::move(config), io_.get_executor(), pool_);
    // One peer and catalog exchange happens before any timed call, and a failed one aborts.
    if (!run(client_->get_peer_and_catalog(context_))) std::abort();
  }

  // The client goes first. The guard is then released so each run returns once idle, and only
  // after that are the threads joined; joining with the guard held would never return.
  ~Rig() {
    client_.reset();
    work_.reset();
    for (auto& thread : threads_) thread.join();
    pool_.join();
    std::filesystem::remove_all(dir_);
  }

  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  template <typename T>
  T run(asio::awaitable<T> task) {
    // An optional, since T need not be default-constructible; the wrapper fills it before the
    // future is ready, and get() rethrows anything the task threw.
    std::optional<T> result;
    auto wrapper = [](asio::awaitable<T> t, std::optional<T>* out) -> asio::awaitable<void> {
      out->emplace(co_await std::move(t));
    };
    // Blocks the calling thread until the task finishes on io_'s threads.
    asio::co_spawn(io_, wrapper(std::move(task), &result), asio::use_future).get();
    return std::move(*result);
  }

  browser::IpcBrowser& client() { return *client_; }
  const browser::CallContext& context() const { return context_; }

 private:
  std::filesystem::path dir_;
  dev_peer::DevPeer peer_;
  // Concurrency hint 2, for the two threads started in the constructor.
  asio::io_context io_{2};
  // Optional so that the destructor can release it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  asio::thread_pool pool_{1};
  browser::CallContext context_;
  std::shared_ptr<browser::IpcBrowser> client_;
};

Rig& rig() {
  // Built on first use by either benchmark and shared by both, so setup and connection happen once
  // per process.
  static Rig instance;
  return instance;
}

void BM_QueryTabs256(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    auto tabs = r.run(r.client().query_tabs(r.context(), browser::kTabScopeAll));
    if (!tabs || tabs->size() != kTabs) state.SkipWithError("query failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kTabs));
}
// Real time, since the work runs on the rig's threads, not on the benchmark's.
BENCHMARK(BM_QueryTabs256)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Snapshot2MiB4096References(benchmark::State& state) {
  auto& r = rig();
  tovrin_mcp::domain::Bytes16 token{};
  // The handler for 0x300 ignores the request, so this tab need not match any of the 256 listed.
  token.fill(0x10);
  const tovrin_mcp::domain::TabRef tab{tovrin_mcp::domain::TabToken(token), 1};
  for (auto _ : state) {
    auto snapshot = r.run(r.client().snapshot_ax(r.context(), tab, 1, browser::kSnapshotModeFull, 100));
    if (!snapshot || snapshot->reference_count != kReferences) state.SkipWithError("snapshot failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSnapshotBytes));
}
BENCHMARK(BM_Snapshot2MiB4096References)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
