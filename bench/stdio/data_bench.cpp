// Data calls from run scripts through the whole server, each beside its
// floor: the same browser operation through the broker in this process,
// against the same stand-in browser, with the script's value built directly.
//
// - bookmarks.getTree({maxNodes: 5000}) over a stand-in tree of 5000 nodes,
//   beside the broker's bookmarks call plus the tree JSON;
// - settings.list(), beside the broker's typed settings call plus the
//   descriptor JSON.

#include <benchmark/benchmark.h>
#include <unistd.h>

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

#include "broker/broker.hpp"
#include "browser/connect/pairing_state.hpp"
#include "browser/ipc_browser.hpp"
#include "child.hpp"
#include "server_rig.hpp"
#include "script/host/bookmarks.hpp"
#include "script/host/settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace browser = tovrin_mcp::browser;
namespace broker = tovrin_mcp::broker;
namespace host = tovrin_mcp::script::host;
using tovrin_bench::Child;
using tovrin_bench::kInitialize;

// The root and the three permanent folders come with every stand-in.
constexpr int kPermanent = 4;
constexpr int kFolders = 4;
constexpr int kLinksPerFolder = (5000 - kPermanent - kFolders) / kFolders;

// A bookmark bar of folders of links: 5000 bookmarks in all with the permanent folders.
nlohmann::json bookmarks_fixture() {
  nlohmann::json bar = nlohmann::json::array();
  for (int f = 0; f < kFolders; ++f) {
    nlohmann::json links = nlohmann::json::array();
    for (int l = 0; l < kLinksPerFolder; ++l) {
      links.push_back({{"title", "Link " + std::to_string(l)},
                       {"url", "https://example.com/" + std::to_string(f) + "/" + std::to_string(l)}});
    }
    bar.push_back({{"title", "Folder " + std::to_string(f)}, {"children", std::move(links)}});
  }
  return nlohmann::json{{"bookmarks", {{"bookmark_bar", bar}}}};
}

bench_rig::StandInBrowser& stand_in() {
  static bench_rig::StandInBrowser b("data", bookmarks_fixture());
  return b;
}

// One run per iteration to a started server; every answer must hold `expected`.
void runs(benchmark::State& state, std::string_view code, std::string_view expected) {
  Child server({TOVRIN_STDIO_BINARY, "--browser-socket", stand_in().socket()}, true);
  server.send(kInitialize);
  server.receive();
  const std::string arguments = nlohmann::json{{"code", code}, {"timeout", 60000}}.dump();
  int id = 1;
  for (auto _ : state) {
    server.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
                R"(,"method":"tools/call","params":{"name":"run","arguments":)" + arguments + "}}\n");
    if (server.receive().find(expected) == std::string::npos) {
      state.SkipWithError("an answer missed what it should hold");
      return;
    }
  }
}

// Runs `coroutine` on `io` and waits for its value.
template <typename Awaitable>
auto run_on(asio::io_context& io, Awaitable coroutine) {
  return asio::co_spawn(io, std::move(coroutine), asio::use_future).get();
}

// The broker over the browser client on a runtime of two threads, with the
// unrestricted development session the server would use.
class Direct {
 public:
  Direct() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto config = browser::IpcBrowserConfig::unrestricted_development(
        browser::PeerEndpoint::explicit_path(stand_in().socket()), browser::development_pairing_seed());
    client_ = browser::IpcBrowser::with_runtime(std::move(config), io_.get_executor(), pool_);
    broker_ = broker::Broker::with_authorization_policy(client_, broker::AuthorizationPolicy::UnrestrictedDevelopment);
    development_ = run_on(io_, [](Direct* self) -> asio::awaitable<std::optional<broker::DevelopmentContext>> {
      co_return co_await self->broker_->create_unrestricted_development_context();
    }(this));
  }
  ~Direct() {
    broker_.reset();
    client_.reset();
    work_.reset();
    for (auto& thread : threads_) thread.join();
    pool_.join();
  }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  std::optional<nlohmann::json> tree() {
    return run_on(io_, [](Direct* self) -> asio::awaitable<std::optional<nlohmann::json>> {
      const browser::BookmarksRequest request = browser::bookmarks::GetTree{browser::BookmarkRole::Root, 32, 5000};
      auto reply = co_await self->broker_->bookmarks_with_dispatch(self->context_, self->development_->client_id,
                                                                    self->development_->session, request, {});
      if (!reply || !std::holds_alternative<browser::BookmarksSuccess>(*reply)) co_return std::nullopt;
      auto value = host::bookmarks_result(request, std::get<browser::BookmarksSuccess>(*reply));
      if (!value) co_return std::nullopt;
      co_return std::move(*value);
    }(this));
  }

  std::optional<nlohmann::json> settings() {
    return run_on(io_, [](Direct* self) -> asio::awaitable<std::optional<nlohmann::json>> {
      browser::TypedSettingsRequest request;
      request.operation = browser::SettingsOperation::List;
      auto reply = co_await self->broker_->typed_settings(self->context_, self->development_->client_id,
                                                          self->development_->session, request);
      if (!reply) co_return std::nullopt;
      auto value = host::settings_result(*reply);
      if (!value) co_return std::nullopt;
      co_return std::move(*value);
    }(this));
  }

 private:
  asio::io_context io_{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  asio::thread_pool pool_{1};
  browser::CallContext context_;
  std::shared_ptr<browser::IpcBrowser> client_;
  std::shared_ptr<broker::Broker> broker_;
  std::optional<broker::DevelopmentContext> development_;
};

constexpr std::string_view kTreeCode =
    "const t = await browser.bookmarks.getTree({maxNodes: 5000}); return t.nodes[0].descendants";

void BM_BookmarksTreeThroughRun(benchmark::State& state) {
  runs(state, kTreeCode, R"("ok":true)");
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_BookmarksTreeThroughRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BookmarksTreeBrokerAndJson(benchmark::State& state) {
  Direct direct;
  for (auto _ : state) {
    auto tree = direct.tree();
    if (!tree || (*tree)["nodes"][0]["children"].empty()) {
      state.SkipWithError("the tree read failed");
      return;
    }
    benchmark::DoNotOptimize(tree);
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_BookmarksTreeBrokerAndJson)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SettingsListThroughRun(benchmark::State& state) {
  runs(state, "return (await browser.settings.list()).length", R"("value":15)");
}
BENCHMARK(BM_SettingsListThroughRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SettingsListTypedSettings(benchmark::State& state) {
  Direct direct;
  for (auto _ : state) {
    auto list = direct.settings();
    if (!list || list->size() != 15) {
      state.SkipWithError("the settings list failed");
      return;
    }
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_SettingsListTypedSettings)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A run that asks no browser: the cost of the run itself.
void BM_EmptyRun(benchmark::State& state) { runs(state, "return 1", R"("value":1)"); }
BENCHMARK(BM_EmptyRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
