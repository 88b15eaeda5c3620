// A page load under a HAR recording beside the same load without one,
// through the stand-in in Chromium mode, in the same run:
//
//   load_100  a page of 100 scripts from the local test site loaded into a
//             same-origin frame of a recorded tab, timed from the load's
//             start to the frame's load event; against the same load in the
//             same tab with no recording. Each iteration starts a
//             recording, times one load under it and waits until the
//             recording has written every entry (all untimed but the load),
//             then times one unrecorded load; the two take turns at going
//             first. mode:1 records every body, mode:0 none; mode:2 records
//             nothing but has the tab's Network domain enabled in a scope of
//             its own (the stand-in drops its events): the share of a
//             recording's cost that is Chromium's own, which any recorder
//             over CDP pays.
//
// Counters: `ms` and `floor_ms` the median loads, `added_ms` their
// difference; and the CPU time each side spent per load, from the load's
// start to the recording's end (recorded) or the load's end (floor and
// mode:2), in milliseconds: `server_cpu_ms` (this process's client,
// recorder and service threads), `standin_cpu_ms` (the stand-in's threads)
// and `chromium_cpu_ms` (Chromium's process tree), each with its `floor_`
// twin. The difference of each pair is what recording costs that side.
// `paired_added_ms` is the median of each iteration's recorded load less its
// unrecorded one, which a machine whose load drifts moves less. The `load_`
// counters are the recorded side's CPU from the load's start to its end
// only (what competes with the load itself). `renderer_main_ms` and
// `browser_main_ms`, with their `floor_` and `load_` twins, are the share of
// Chromium's CPU on the main threads of its renderers (where the page's
// scripts run) and of its browser process (where DevTools commands are
// handled).
// `drains` and `commands` are the recorder's per recorded load; the `idle_`
// counters are CPU per second of an idle tab without and with a recording,
// before the loads.
//
// Beside them, in the same iterations, the floor (har/recorder_floor.hpp): a
// recorder with nothing between it and a Chromium of its own, the same page
// loaded the same way in its tab over the DevTools pipe, recorded (the
// Network domain on and, in mode:1, every body asked for as its request
// finishes) and not. `pipe_ms` and `pipe_floor_ms` are its median loads,
// `pipe_paired_added_ms` the median of its paired differences, `pipe_bodies`
// the bodies it had per recorded load, and
// `beyond_pipe_ms` what our recording adds beyond what the floor adds:
// `paired_added_ms` less `pipe_paired_added_ms`. `pipe_client_cpu_ms` is its
// client thread's CPU per recorded load (its share of the server's and the
// stand-in's work), `pipe_chromium_cpu_ms`, `pipe_browser_main_ms` and their
// `pipe_floor_` twins its Chromium's.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "background/cdp_road.hpp"
#include "har/recorder_floor.hpp"
#include "support/proc_cpu.hpp"
#include "support/service_rig.hpp"
#include "support/site.hpp"
#include "support/standin.hpp"
#include "tool/background_road.hpp"
#include "tool/screenshot.hpp"
#include "tool/service.hpp"
#include "visual/raw.hpp"

namespace {

namespace browser = tovrin_mcp::browser;
namespace visual = tovrin_mcp::visual;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr const char* kServerThread = "bench-server";

// CPU seconds so far of the server's side of this process: the threads
// named kServerThread and the main thread, which drives the benchmark.
double server_cpu_seconds() {
  const pid_t self = ::getpid();
  const auto main_thread = tovrin_bench::read_stat("/proc/" + std::to_string(self) + "/task/" + std::to_string(self) + "/stat");
  return tovrin_bench::threads_cpu(self, kServerThread) + (main_thread ? main_thread->cpu() : 0.0);
}

class Rig {
 public:
  Rig() {
    const auto [page, tab] = server_.open(site_.url("/index.html"));
    page_ = page;
    tab_ = tab;
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return server_.run(std::move(task));
  }

  const tovrin_mcp::tool::TovrinMcpService& service() const { return server_.service(); }
  visual::VisualContext ctx() const { return tovrin_mcp::tool::visual_context(server_.service(), {}); }
  std::uint32_t page() const { return page_; }
  tovrin_mcp::domain::TabRef tab() const { return tab_; }
  tovrin_mcp::test::TestSite& site() { return site_; }
  pid_t chromium_pid() const { return standin_.chromium->chromium_pid(); }
  tovrin_bench::RecorderFloor& floor() { return floor_; }

 private:
  tovrin_mcp::test::TestSite site_;
  tovrin_bench::StandIn standin_{"tovrin-har-load-bench"};
  tovrin_bench::ServiceRig server_{standin_.socket, kServerThread};
  tovrin_bench::RecorderFloor floor_{site_.url("/index.html")};
  std::uint32_t page_ = 0;
  tovrin_mcp::domain::TabRef tab_;
};

// The recorder's road to the browser, counting the commands it sends.
class CountingAccess final : public tovrin_mcp::background::CdpRoad {
 public:
  explicit CountingAccess(std::shared_ptr<tovrin_mcp::background::CdpRoad> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::expected<Json, std::string>> raw(tovrin_mcp::domain::Bytes16 scope, browser::CdpTarget target,
                                                        std::string method, Json params) override {
    ++(method == "TovrinMcp.drainEvents" ? drains : method == "Network.getResponseBody" ? bodies : others);
    auto sending = inner_->raw(scope, std::move(target), std::move(method), std::move(params));
    co_return co_await std::move(sending);
  }
  std::optional<std::size_t> open_request_limit() const override { return inner_->open_request_limit(); }
  asio::awaitable<void> close_scope(tovrin_mcp::domain::Bytes16 scope) override {
    auto closing = inner_->close_scope(scope);
    co_await std::move(closing);
  }
  asio::awaitable<std::expected<tovrin_mcp::domain::TabRef, std::string>> resolve_page(std::uint32_t page) override {
    auto resolving = inner_->resolve_page(page);
    co_return co_await std::move(resolving);
  }
  asio::awaitable<std::expected<std::string, std::string>> capture(tovrin_mcp::domain::Bytes16 scope,
                                                                   tovrin_mcp::domain::Bytes16 session, Json layout_metrics,
                                                                   bool full_page) override {
    auto capturing = inner_->capture(scope, session, std::move(layout_metrics), full_page);
    co_return co_await std::move(capturing);
  }
  std::atomic<std::uint64_t> drains{0};
  std::atomic<std::uint64_t> bodies{0};
  std::atomic<std::uint64_t> others{0};

 private:
  std::shared_ptr<tovrin_mcp::background::CdpRoad> inner_;
};

// Loads the page of `scripts` scripts into a fresh same-origin frame of the
// page it runs in; the number of scripts that ran, once the frame's load
// event fired.
std::string frame_load(int scripts, int round) {
  return "new Promise((resolve) => { document.body.replaceChildren(); const f = document.createElement('iframe');"
         " f.onload = () => resolve(f.contentWindow.loaded); f.src = '/har/busy?n=" +
         std::to_string(scripts) + "&round=" + std::to_string(round) + "'; document.body.append(f); })";
}

// The frame's load in the tab, through the server and the stand-in.
asio::awaitable<int> load_frame(visual::VisualContext ctx, tovrin_mcp::domain::Bytes16 scope,
                                tovrin_mcp::domain::TabRef tab, int scripts, int round) {
  Json params{{"expression", frame_load(scripts, round)}, {"awaitPromise", true}, {"returnByValue", true}};
  const browser::CdpTarget target = browser::cdp_target::Page{tab};
  auto loading = visual::raw(ctx, scope, target, "Runtime.evaluate", std::move(params));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return -1;
  co_return loaded->result["result"].value("value", -1);
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

struct Cpu {
  double server = 0;
  double standin = 0;
  double chromium = 0;
  double renderer_main = 0;
  double browser_main = 0;
};

// The stand-in's threads are named "dev-peer" and "dev-peer-cdp"; the test
// site's are no side's.
Cpu cpu_now(pid_t chromium) {
  const tovrin_bench::ProcessTree tree = tovrin_bench::process_tree(chromium);
  const auto main_threads = tovrin_bench::chromium_main_threads(tree);
  return Cpu{server_cpu_seconds(), tovrin_bench::threads_cpu(::getpid(), "dev-peer"), tovrin_bench::tree_cpu(tree),
             main_threads.renderers, main_threads.browser};
}

Cpu operator-(const Cpu& a, const Cpu& b) {
  return Cpu{a.server - b.server, a.standin - b.standin, a.chromium - b.chromium, a.renderer_main - b.renderer_main,
             a.browser_main - b.browser_main};
}
Cpu& operator+=(Cpu& a, const Cpu& b) {
  a.server += b.server;
  a.standin += b.standin;
  a.chromium += b.chromium;
  a.renderer_main += b.renderer_main;
  a.browser_main += b.browser_main;
  return a;
}

// A side's CPU per load in milliseconds, as counters named `prefix` and the side.
void put_cpu(benchmark::State& state, const std::string& prefix, const Cpu& cpu, double loads) {
  state.counters[prefix + "server_cpu_ms"] = cpu.server / loads * 1000;
  state.counters[prefix + "standin_cpu_ms"] = cpu.standin / loads * 1000;
  state.counters[prefix + "chromium_cpu_ms"] = cpu.chromium / loads * 1000;
  state.counters[prefix + "renderer_main_ms"] = cpu.renderer_main / loads * 1000;
  state.counters[prefix + "browser_main_ms"] = cpu.browser_main / loads * 1000;
}

// The benchmark's modes.
constexpr int kNoBodies = 0;
constexpr int kNetworkOnly = 2;

void BM_PageLoadRecorded(benchmark::State& state) {
  static Rig* rig = new Rig();  // lives to the end of the process, like Chromium
  Rig& r = *rig;
  constexpr int kScripts = 100;
  tovrin_mcp::domain::Bytes16 scope{};
  scope[0] = 0x48;
  auto& hars = r.service().hars();
  const auto access = std::make_shared<CountingAccess>(tovrin_mcp::tool::background_road(r.service()));
  const std::string dir = "/tmp/tovrin-har-load-bench-" + std::to_string(::getpid());
  const pid_t chromium = r.chromium_pid();
  int round = 0;
  // One load of each kind first, untimed: the tab, the frame and the
  // connection are warm before the first sample.
  if (r.run(load_frame(r.ctx(), scope, r.tab(), kScripts, ++round)) != kScripts) {
    state.SkipWithError("the page did not run its scripts");
    return;
  }

  // What each side spends idle, per second, before any load is timed (once
  // Chromium's own start-up work has settled).
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Cpu idle_before = cpu_now(chromium);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Cpu idle = cpu_now(chromium) - idle_before;
  state.counters["idle_chromium_cpu_ms_per_s"] = idle.chromium * 1000;
  state.counters["idle_standin_cpu_ms_per_s"] = idle.standin * 1000;
  // The same with a recording of the idle tab running.
  {
    Json options{{"pages", {r.page()}}, {"outputDir", dir}};
    auto started = r.run(hars.start(std::move(options), access));
    auto recording = started ? hars.job((*started)["id"].get<std::string>()) : std::unexpected(started.error());
    if (!recording) {
      state.SkipWithError(recording.error().c_str());
      return;
    }
    const std::uint64_t drains_before = access->drains;
    const Cpu before = cpu_now(chromium);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Cpu spent = cpu_now(chromium) - before;
    state.counters["idle_recording_server_cpu_ms_per_s"] = spent.server * 1000;
    state.counters["idle_recording_standin_cpu_ms_per_s"] = spent.standin * 1000;
    state.counters["idle_recording_drains_per_s"] = static_cast<double>(access->drains - drains_before);
    (*recording)->request_stop();
    for (int i = 0; i < 20000 && !(*recording)->finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::vector<double> recorded_ms;
  std::vector<double> plain_ms;
  // The floor's loads, recorded and not, and their CPU: its client thread
  // as `server`, its Chromium as `chromium`.
  tovrin_bench::RecorderFloor& floor = r.floor();
  const pid_t floor_chromium = floor.chromium_pid();
  const bool floor_bodies = state.range(0) != kNoBodies && state.range(0) != kNetworkOnly;
  std::vector<double> floor_recorded_ms;
  std::vector<double> floor_plain_ms;
  Cpu floor_recorded_cpu;
  Cpu floor_plain_cpu;
  std::size_t floor_bodies_in = 0;
  const auto floor_cpu_now = [&] {
    const tovrin_bench::ProcessTree tree = tovrin_bench::process_tree(floor_chromium);
    const auto main_threads = tovrin_bench::chromium_main_threads(tree);
    return Cpu{tovrin_bench::threads_cpu(::getpid(), "recorder-floor"), 0, tovrin_bench::tree_cpu(tree),
               main_threads.renderers, main_threads.browser};
  };
  const auto floor_load = [&](bool recorded) {
    if (recorded) floor.record(true, floor_bodies);
    const Cpu before = floor_cpu_now();
    const auto begin = Clock::now();
    const int ran = floor.evaluate(frame_load(kScripts, ++round));
    (recorded ? floor_recorded_ms : floor_plain_ms)
        .push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    if (recorded && floor_bodies) floor_bodies_in += floor.wait_for_bodies(kScripts + 1);
    (recorded ? floor_recorded_cpu : floor_plain_cpu) += floor_cpu_now() - before;
    if (recorded) floor.record(false, false);
    return ran == kScripts;
  };
  Cpu recorded_cpu;
  Cpu plain_cpu;
  Cpu recorded_window;  // from the recorded load's start to its end only
  std::uint64_t entries = 0;
  std::uint64_t drains = 0;
  std::uint64_t commands = 0;
  const auto plain_load = [&] {
    const Cpu before = cpu_now(chromium);
    const auto begin = Clock::now();
    const int ran = r.run(load_frame(r.ctx(), scope, r.tab(), kScripts, ++round));
    plain_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    plain_cpu += cpu_now(chromium) - before;
    return ran == kScripts;
  };
  const auto recorded_load = [&]() -> std::optional<std::string> {
    if (state.range(0) == kNetworkOnly) {
      // The scope's buffer takes no events: none is configured.
      tovrin_mcp::domain::Bytes16 other{};
      other[0] = 0x4e;
      const browser::CdpTarget target = browser::cdp_target::Page{r.tab()};
      (void)r.run(visual::raw(r.ctx(), other, target, "Network.enable", Json::object()));
      const Cpu before = cpu_now(chromium);
      const auto begin = Clock::now();
      const int ran = r.run(load_frame(r.ctx(), scope, r.tab(), kScripts, ++round));
      recorded_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      // Nothing is recorded, so nothing runs after the load.
      const Cpu spent = cpu_now(chromium) - before;
      recorded_cpu += spent;
      recorded_window += spent;
      (void)r.run(visual::raw(r.ctx(), other, target, "Network.disable", Json::object()));
      if (ran != kScripts) return std::string("the page did not run its scripts");
      return std::nullopt;
    }
    Json options{{"pages", {r.page()}}, {"outputDir", dir}, {"bodies", state.range(0) == kNoBodies ? "none" : "all"}};
    auto started = r.run(hars.start(std::move(options), access));
    if (!started) return started.error();
    auto recording = hars.job((*started)["id"].get<std::string>());
    if (!recording) return recording.error();
    const Cpu before = cpu_now(chromium);
    const std::uint64_t drains_before = access->drains;
    const std::uint64_t commands_before = access->drains + access->bodies + access->others;
    const auto begin = Clock::now();
    const int ran = r.run(load_frame(r.ctx(), scope, r.tab(), kScripts, ++round));
    recorded_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    recorded_window += cpu_now(chromium) - before;
    // Until every request of the load is written: the recording's work for
    // this load is done then.
    for (int i = 0; i < 20000 && (*recording)->lock()->entries < kScripts + 1; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    recorded_cpu += cpu_now(chromium) - before;
    drains += access->drains - drains_before;
    commands += access->drains + access->bodies + access->others - commands_before;
    (*recording)->request_stop();
    for (int i = 0; i < 20000 && !(*recording)->finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    entries = (*recording)->snapshot()["entries"].get<std::uint64_t>();
    if (ran != kScripts) return std::string("the page did not run its scripts");
    return std::nullopt;
  };

  for (auto _ : state) {
    const bool plain_first = recorded_ms.size() % 2 == 1;
    if (plain_first && !plain_load()) {
      state.SkipWithError("the page did not run its scripts");
      break;
    }
    if (const auto failed = recorded_load()) {
      state.SkipWithError(failed->c_str());
      break;
    }
    if (!plain_first && !plain_load()) {
      state.SkipWithError("the page did not run its scripts");
      break;
    }
    if (!floor_load(!plain_first) || !floor_load(plain_first)) {
      state.SkipWithError("the floor's page did not run its scripts");
      break;
    }
    state.SetIterationTime(recorded_ms.back() / 1000);
  }
  if (recorded_ms.empty() || plain_ms.empty()) return;
  const double loads = static_cast<double>(recorded_ms.size());
  state.counters["ms"] = median(recorded_ms);
  state.counters["floor_ms"] = median(plain_ms);
  state.counters["added_ms"] = median(recorded_ms) - median(plain_ms);
  std::vector<double> paired;
  for (std::size_t i = 0; i < recorded_ms.size() && i < plain_ms.size(); ++i) {
    paired.push_back(recorded_ms[i] - plain_ms[i]);
  }
  state.counters["paired_added_ms"] = median(paired);
  put_cpu(state, "", recorded_cpu, loads);
  put_cpu(state, "floor_", plain_cpu, loads);
  put_cpu(state, "load_", recorded_window, loads);
  if (!floor_recorded_ms.empty() && !floor_plain_ms.empty()) {
    std::vector<double> floor_paired;
    for (std::size_t i = 0; i < floor_recorded_ms.size() && i < floor_plain_ms.size(); ++i) {
      floor_paired.push_back(floor_recorded_ms[i] - floor_plain_ms[i]);
    }
    const double floor_loads = static_cast<double>(floor_recorded_ms.size());
    state.counters["pipe_ms"] = median(floor_recorded_ms);
    state.counters["pipe_floor_ms"] = median(floor_plain_ms);
    state.counters["pipe_paired_added_ms"] = median(floor_paired);
    state.counters["pipe_bodies"] = static_cast<double>(floor_bodies_in) / floor_loads;
    state.counters["beyond_pipe_ms"] = median(paired) - median(floor_paired);
    state.counters["pipe_client_cpu_ms"] = floor_recorded_cpu.server / floor_loads * 1000;
    state.counters["pipe_chromium_cpu_ms"] = floor_recorded_cpu.chromium / floor_loads * 1000;
    state.counters["pipe_floor_chromium_cpu_ms"] = floor_plain_cpu.chromium / floor_loads * 1000;
    state.counters["pipe_browser_main_ms"] = floor_recorded_cpu.browser_main / floor_loads * 1000;
    state.counters["pipe_floor_browser_main_ms"] = floor_plain_cpu.browser_main / floor_loads * 1000;
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["drains"] = static_cast<double>(drains) / loads;
  state.counters["commands"] = static_cast<double>(commands) / loads;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_PageLoadRecorded)
    ->ArgName("mode")
    ->Arg(1)
    ->Arg(0)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);

}  // namespace
