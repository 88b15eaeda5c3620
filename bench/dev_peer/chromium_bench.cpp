// The stand-in in Chromium mode, each figure beside its floor measured in
// the same iterations:
// - start: the stand-in until Chromium is ready (answering, its first tab
//   attached and prepared) against Chromium alone until it first answers;
// - a raw-CDP Runtime.evaluate through the browser client and the protocol
//   against the same command written on Chromium's pipe directly;
// - an accessibility snapshot of a page of 5,000 DOM nodes through the
//   client against Chromium's own tree read on the pipe.

#include "browser/ipc_browser.hpp"
#include "chromium/browser.hpp"
#include "chromium/cdp_pipe.hpp"
#include "chromium/in_process.hpp"
#include "chromium/process.hpp"
#include "dev_peer.hpp"
#include "model/fixture.hpp"
#include "model/model.hpp"

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <unistd.h>

#include <chrono>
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
namespace chromium = tovrin_mcp::dev_peer::chromium;
namespace v7 = tovrin_mcp::ipc::v7;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Converts a clock span to fractional seconds, the unit that SetIterationTime and the counters
// below take.
double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Builds 1,000 rows of a link and a text: 5,000 DOM nodes with their texts.
constexpr const char* kBigPage = R"js(return (() => {
  document.title = 'Big';
  document.body.innerHTML = '';
  for (let i = 0; i < 1000; i++) {
    const row = document.createElement('div');
    const link = document.createElement('a');
    link.href = '#item' + i;
    link.textContent = 'Item ' + i;
    const note = document.createElement('span');
    note.textContent = ' note ' + i;
    row.append(link, note);
    document.body.appendChild(row);
  }
  return document.body.querySelectorAll('*').length;
})())js";

// The stand-in with Chromium, a browser client connected to it and one tab.
class Rig {
 public:
  Rig() {
    dir_ = std::filesystem::temp_directory_path() / ("tovrin-chromium-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string path = (dir_ / "socket").string();
    auto started = chromium::start_in_process("", path);
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      std::abort();
    }
    model_ = std::move(started->model);
    chromium_ = std::move(started->chromium);
    peer_ = std::move(started->peer);
    // The work guard in work_ keeps both run() calls from returning while the context is idle.
    // They return only after the destructor resets it.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    v7::PairingSeed seed{};
    seed[0] = 1;
    client_ = browser::IpcBrowser::with_runtime(
        browser::IpcBrowserConfig::unrestricted_development(browser::PeerEndpoint::explicit_path(path), seed),
        io_.get_executor(), pool_);
    // run blocks here until the tab exists, so tab_ and session_ are set before any benchmark
    // touches the rig.
    auto tab = run(client_->create_tab_with_options({}, "about:blank", 0));
    if (!tab) std::abort();
    tab_ = tab->tab;
    // Taken from the same token and instance the client received, so the direct floor and the
    // client path act on one page.
    session_ = chromium_->page_session(tab_.token.bytes(), tab_.instance);
    scope_.fill(0x42);
  }

  // The client goes first while the I/O threads still run. Then the guard is dropped so both run()
  // calls return and can be joined, then the pool is joined. The peer and Chromium follow, and
  // model_, declared first, is destroyed last, after both of them.
  ~Rig() {
    client_.reset();
    work_.reset();
    for (auto& thread : threads_) thread.join();
    pool_.join();
    peer_.reset();
    chromium_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Runs one awaitable on io_ and blocks the calling thread on the future until it ends. The
  // wrapper stores the result in an optional because T need not be default-constructible, and an
  // exception thrown by the task comes out of get().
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
  chromium::ChromiumBrowser& chromium() { return *chromium_; }
  const tovrin_mcp::domain::TabRef& tab() const { return tab_; }
  const tovrin_mcp::domain::Bytes16& scope() const { return scope_; }
  // Our own session on the tab's page, for commands written straight on the pipe.
  const std::string& session() const { return session_; }

 private:
  std::unique_ptr<dev_peer::model::BrowserModel> model_;
  std::unique_ptr<chromium::ChromiumBrowser> chromium_;
  std::unique_ptr<dev_peer::DevPeer> peer_;
  std::filesystem::path dir_;
  asio::io_context io_{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  asio::thread_pool pool_{1};
  std::shared_ptr<browser::IpcBrowser> client_;
  tovrin_mcp::domain::TabRef tab_;
  tovrin_mcp::domain::Bytes16 scope_{};
  std::string session_;
};

// Built on first call rather than at load, so BM_StandInStart, which never calls it, does not pay
// for a second Chromium. The same instance then serves the two later benchmarks and is destroyed
// at exit.
Rig& rig() {
  static Rig instance;
  return instance;
}

// Chromium alone: started, and its first answer on the pipe read.
void start_bare_chromium() {
  auto process = chromium::ChromiumProcess::start("");
  if (!process) std::abort();
  asio::io_context io;
  auto pipe = std::make_shared<chromium::CdpPipe>(io.get_executor(), (*process)->take_command_fd(),
                                                  (*process)->take_event_fd());
  // Events and the close notice are ignored; only the reply to one call matters here.
  pipe->start([](const chromium::RawEvent&) {}, [] {});
  auto answered = asio::co_spawn(
      io,
      [pipe]() -> asio::awaitable<bool> {
        const std::string method = "Browser.getVersion";
        const Json params = Json::object();
        const auto reply = co_await pipe->call(method, params);
        // The pipe is closed once its one reply is in; io.run() below blocks until the context has
        // no work left.
        pipe->close();
        co_return !reply.error;
      },
      asio::use_future);
  io.run();
  // A failed first answer aborts, since a floor without a working Chromium would be meaningless.
  if (!answered.get()) std::abort();
}

void BM_StandInStart(benchmark::State& state) {
  double floor = 0;
  for (auto _ : state) {
    const auto begin = Clock::now();
    {
      auto model_state = dev_peer::model::load_fixture("{}");
      // started is declared after model, so it is destroyed first and the model outlives the
      // browser started on it.
      dev_peer::model::BrowserModel model(std::move(*model_state));
      auto started = chromium::ChromiumBrowser::start("", model);
      if (!started) state.SkipWithError(started.error().c_str());
      // Set before the block closes, so shutting the browser down is left out of the iteration
      // time.
      state.SetIterationTime(seconds(Clock::now() - begin));
    }
    const auto bare = Clock::now();
    start_bare_chromium();
    floor += seconds(Clock::now() - bare);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floor / iterations * 1000;
}
BENCHMARK(BM_StandInStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Each iteration times the client path and then the same command on the pipe, back to back. Only
// the client path becomes the iteration time. ratio divides the totals, so 50 us through against
// 20 us direct gives 2.5.
void BM_RawCdpEvaluate(benchmark::State& state) {
  auto& r = rig();
  const std::string params_text = R"({"expression":"1+1","returnByValue":true})";
  double direct = 0;
  double through = 0;
  for (auto _ : state) {
    const auto begin = Clock::now();
    // The params are parsed anew inside the timed span on every iteration, as a caller would build
    // them.
    browser::CdpRequest request{"Runtime.evaluate", browser::cdp_target::Page{r.tab()}, Json::parse(params_text),
                                r.scope()};
    auto answer = r.run(r.client().raw_cdp({}, std::move(request)));
    if (!answer || !std::holds_alternative<browser::CdpCommandResult>(answer->result)) {
      state.SkipWithError("raw CDP failed");
      break;
    }
    const auto middle = Clock::now();
    // Written on the rig's own session, so both roads reach the same page.
    const std::string reply = r.chromium().call_direct("Runtime.evaluate", params_text, r.session());
    const auto end = Clock::now();
    // Evaluating 1+1 with returnByValue puts the value 2 in the reply text; any other reply marks
    // the run as failed.
    if (reply.find("\"value\":2") == std::string::npos) state.SkipWithError("direct call failed");
    through += seconds(middle - begin);
    direct += seconds(end - middle);
    state.SetIterationTime(seconds(middle - begin));
  }
  state.counters["floor_us"] = direct / static_cast<double>(state.iterations()) * 1e6;
  state.counters["ratio"] = through / direct;
}
BENCHMARK(BM_RawCdpEvaluate)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_Snapshot5000Nodes(benchmark::State& state) {
  auto& r = rig();
  auto built = r.run(r.client().evaluate({}, r.tab(), 1, kBigPage, 10000));
  const auto* count = built ? std::get_if<browser::EvaluateValue>(&built->outcome) : nullptr;
  // The script returns the element count: 1,000 rows of div, a and span make 3,000 elements, and
  // their 2,000 texts bring the nodes to 5,000.
  if (count == nullptr || count->value.get<int>() != 3000) {
    state.SkipWithError("the page was not built");
    return;
  }
  // Chromium builds its accessibility tree on the first request: both roads start warm.
  if (!r.run(r.client().snapshot_ax({}, r.tab(), 1, 1, 100))) state.SkipWithError("snapshot failed");
  double direct = 0;
  double through = 0;
  std::uint32_t references = 0;
  for (auto _ : state) {
    const auto begin = Clock::now();
    // Same arguments as the warm-up call, so every iteration reads the same already-built tree.
    auto snapshot = r.run(r.client().snapshot_ax({}, r.tab(), 1, 1, 100));
    if (!snapshot) {
      state.SkipWithError("snapshot failed");
      break;
    }
    // Only the last iteration's count reaches the references counter.
    references = snapshot->reference_count;
    const auto middle = Clock::now();
    const std::string tree = r.chromium().call_direct("Accessibility.getFullAXTree", "{}", r.session());
    const auto end = Clock::now();
    // Keeps the direct reply from being optimised away, since nothing else reads it.
    benchmark::DoNotOptimize(tree.size());
    through += seconds(middle - begin);
    direct += seconds(end - middle);
    state.SetIterationTime(seconds(middle - begin));
  }
  state.counters["references"] = references;
  // Averages the direct reads over the 20 iterations: 1.0 s in total gives floor_ms = 50.
  state.counters["floor_ms"] = direct / static_cast<double>(state.iterations()) * 1000;
  state.counters["ratio"] = through / direct;
}
BENCHMARK(BM_Snapshot5000Nodes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace
