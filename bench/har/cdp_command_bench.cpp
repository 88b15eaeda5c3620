// What one raw CDP command costs each side on the road the background jobs
// (HAR recordings, crawls) take to the browser: the service's background
// road, the broker, the browser client and its connection, the stand-in in
// Chromium mode (protocol thread, then its Chromium thread and pipe) and
// back. Each figure beside its floors, measured in the same iterations (the
// kinds take turns):
//
//   evaluate     "Runtime.evaluate" of 1+1 on the tab's page, which Chromium
//                answers; floor: the same command written on Chromium's
//                pipe directly by the stand-in's own CDP thread.
//   drain        "TovrinMcp.drainEvents" of an empty buffer, which the
//                stand-in answers itself.
//   drain_100    one "Runtime.evaluate" that writes 100 console lines, then
//                the drain that carries their 100 events; floor: the same
//                evaluate on the pipe directly, its events read and dropped
//                by the stand-in.
//
// Every kind also has a bare floor: a 1 KiB ping-pong over a socket pair
// between this thread and an echo thread.
//
// Counters: `us` and `floor_us` (median wall), `ratio`; CPU per command in
// microseconds, read from each thread's scheduler statistics:
// `server_cpu_us` (the client, broker and service threads), `standin_cpu_us`
// (the stand-in's protocol thread) and `standin_cdp_cpu_us` (its Chromium
// thread), and `floor_cdp_cpu_us` (the stand-in's Chromium thread on the
// direct command) and `bare_cpu_us` (both ends of the ping-pong). Run under
// `valgrind --tool=callgrind --separate-threads=yes` with two iteration
// counts, the difference of instruction counts per thread is the
// deterministic cost of each command.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "background/cdp_road.hpp"
#include "support/proc_cpu.hpp"
#include "support/service_rig.hpp"
#include "support/standin.hpp"
#include "tool/background_road.hpp"

namespace {

namespace browser = tovrin_mcp::browser;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr const char* kServerThread = "bench-server";
constexpr std::size_t kBareBytes = 1024;

// Nanoseconds on the CPU so far of the threads of this process named `name`
// (the scheduler's own count: the per-tick figures of /proc/<pid>/stat are
// too coarse for one command).
double threads_ns(const std::string& name) {
  double total = 0;
  const std::string dir = "/proc/" + std::to_string(::getpid()) + "/task";
  for (const long tid : tovrin_bench::numeric_entries(dir)) {
    const std::string task = dir + "/" + std::to_string(tid);
    std::ifstream comm(task + "/comm");
    std::string thread;
    std::getline(comm, thread);
    if (thread != name) continue;
    std::ifstream sched(task + "/schedstat");
    double ns = 0;
    if (sched >> ns) total += ns;
  }
  return total;
}

struct Cpu {
  double server = 0;
  double standin = 0;
  double cdp = 0;
};

Cpu cpu_now() { return Cpu{threads_ns(kServerThread), threads_ns("dev-peer"), threads_ns("dev-peer-cdp")}; }

Cpu operator-(const Cpu& a, const Cpu& b) { return Cpu{a.server - b.server, a.standin - b.standin, a.cdp - b.cdp}; }
Cpu& operator+=(Cpu& a, const Cpu& b) {
  a.server += b.server;
  a.standin += b.standin;
  a.cdp += b.cdp;
  return a;
}

double thread_cpu_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// A 1 KiB ping-pong over a socket pair: the echo end on a thread of its own.
class BarePair {
 public:
  BarePair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
    echo_ = std::thread([fd = fds_[1], this] {
      std::vector<char> buffer(kBareBytes);
      while (exchange(fd, buffer, false)) {
      }
    });
  }
  ~BarePair() {
    ::shutdown(fds_[0], SHUT_RDWR);
    echo_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  BarePair(const BarePair&) = delete;
  BarePair& operator=(const BarePair&) = delete;

  // One round trip; its wall time.
  Clock::duration round_trip() {
    std::vector<char> buffer(kBareBytes, 'x');
    const auto start = Clock::now();
    if (!exchange(fds_[0], buffer, true)) std::abort();
    return Clock::now() - start;
  }

 private:
  // Writes first (`first`) then reads, or reads then writes back.
  static bool exchange(int fd, std::vector<char>& buffer, bool first) {
    if (first && ::write(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) return false;
    std::size_t got = 0;
    while (got < buffer.size()) {
      const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    if (!first && ::write(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) return false;
    return true;
  }

  int fds_[2] = {-1, -1};
  std::thread echo_;
};

class Rig {
 public:
  Rig() {
    tab_ = server_.open("about:blank").second;
    road_ = tovrin_mcp::tool::background_road(server_.service());
    scope_.fill(0x43);
    // The direct floor runs on a second tab, of which the scope hears nothing.
    const tovrin_mcp::domain::TabRef floor_tab = server_.open("about:blank").second;
    session_ = standin_.chromium->page_session(floor_tab.token.bytes(), floor_tab.instance);
    // The scope buffers the page's console events (and has its session on
    // the page) before any command is timed.
    Json configure{{"methods", Json::array({"Runtime.consoleAPICalled"})}};
    if (!command(browser::cdp_target::Browser{}, "TovrinMcp.configureEvents", configure)) std::abort();
    if (!command(page(), "Runtime.enable", Json::object())) std::abort();
    drain();
  }

  [[nodiscard]] browser::CdpTarget page() const { return browser::cdp_target::Page{tab_}; }

  // One command on the background road; false when it failed.
  bool command(browser::CdpTarget target, std::string method, Json params) {
    auto sending = road_->raw(scope_, std::move(target), std::move(method), std::move(params));
    auto answer = server_.run(std::move(sending));
    return answer.has_value();
  }
  // Drains the scope; the number of events it carried, or -1.
  int drain() {
    auto sending = road_->raw(scope_, browser::cdp_target::Browser{}, "TovrinMcp.drainEvents", Json{{"max", 1000}});
    auto answer = server_.run(std::move(sending));
    if (!answer || !answer->is_object()) return -1;
    return static_cast<int>(answer->value("events", Json::array()).size());
  }
  // The same command on Chromium's pipe, from the stand-in's CDP thread, to
  // the other tab's page.
  std::string direct(const std::string& method, const std::string& params) {
    return standin_.chromium->call_direct(method, params, session_);
  }

 private:
  tovrin_bench::StandIn standin_{"tovrin-cdp-command-bench"};
  tovrin_bench::ServiceRig server_{standin_.socket, kServerThread};
  tovrin_mcp::domain::TabRef tab_;
  std::shared_ptr<tovrin_mcp::background::CdpRoad> road_;
  tovrin_mcp::domain::Bytes16 scope_{};
  std::string session_;
};

Rig& rig() {
  static Rig* instance = new Rig();  // lives to the end of the process, like Chromium
  return *instance;
}

constexpr const char* kEvaluate = R"({"expression":"1+1","returnByValue":true})";
constexpr const char* kConsole100 = R"({"expression":"for (let i = 0; i < 100; i++) console.log('line ' + i + ' of the benchmark'); 100","returnByValue":true})";

enum class Kind { Evaluate, Drain, Drain100 };

// One command of `kind` on the road (timed), then its direct floor and a bare
// ping-pong, each with the CPU it cost each side.
void measure(benchmark::State& state, Kind kind) {
  Rig& r = rig();
  BarePair bare;
  std::vector<double> road_us;
  std::vector<double> floor_us;
  std::vector<double> bare_us;
  Cpu road_cpu;
  Cpu floor_cpu;
  double bare_cpu = 0;
  const Json evaluate = Json::parse(kEvaluate);
  const Json console = Json::parse(kConsole100);
  for (auto _ : state) {
    const Cpu before = cpu_now();
    const auto start = Clock::now();
    bool ok = true;
    switch (kind) {
      case Kind::Evaluate:
        ok = r.command(r.page(), "Runtime.evaluate", evaluate);
        break;
      case Kind::Drain:
        ok = r.drain() == 0;
        break;
      case Kind::Drain100:
        ok = r.command(r.page(), "Runtime.evaluate", console) && r.drain() == 100;
        break;
    }
    const auto took = Clock::now() - start;
    const Cpu after = cpu_now();
    if (!ok) {
      state.SkipWithError("the command failed");
      return;
    }
    road_us.push_back(micros(took));
    road_cpu += after - before;
    state.SetIterationTime(std::chrono::duration<double>(took).count());

    const Cpu floor_before = cpu_now();
    const auto floor_start = Clock::now();
    if (kind != Kind::Drain) {
      const std::string reply = r.direct("Runtime.evaluate", kind == Kind::Evaluate ? kEvaluate : kConsole100);
      if (reply.find("\"value\":") == std::string::npos) {
        state.SkipWithError("the direct command failed");
        return;
      }
    }
    floor_us.push_back(micros(Clock::now() - floor_start));
    floor_cpu += cpu_now() - floor_before;

    const double bare_before = thread_cpu_ns();
    bare_us.push_back(micros(bare.round_trip()));
    bare_cpu += thread_cpu_ns() - bare_before;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["us"] = median(road_us);
  if (kind != Kind::Drain) {
    state.counters["floor_us"] = median(floor_us);
    state.counters["ratio"] = median(road_us) / std::max(median(floor_us), 1e-9);
    state.counters["floor_cdp_cpu_us"] = floor_cpu.cdp / n / 1000;
  }
  state.counters["bare_us"] = median(bare_us);
  state.counters["bare_ratio"] = median(road_us) / std::max(median(bare_us), 1e-9);
  state.counters["server_cpu_us"] = road_cpu.server / n / 1000;
  state.counters["standin_cpu_us"] = road_cpu.standin / n / 1000;
  state.counters["standin_cdp_cpu_us"] = road_cpu.cdp / n / 1000;
  // The caller's end of the ping-pong; the echo end costs about as much.
  state.counters["bare_cpu_us"] = 2 * bare_cpu / n / 1000;
}

void BM_Evaluate(benchmark::State& state) { measure(state, Kind::Evaluate); }
void BM_Drain(benchmark::State& state) { measure(state, Kind::Drain); }
void BM_Drain100Events(benchmark::State& state) { measure(state, Kind::Drain100); }

// TOVRIN_BENCH_CDP_ITERATIONS sets the iterations of each (callgrind runs
// take two counts and compare).
benchmark::IterationCount iterations(benchmark::IterationCount otherwise) {
  const char* text = std::getenv("TOVRIN_BENCH_CDP_ITERATIONS");
  return text != nullptr ? std::max(1L, std::atol(text)) : otherwise;
}

BENCHMARK(BM_Evaluate)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(iterations(500));
BENCHMARK(BM_Drain)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(iterations(500));
BENCHMARK(BM_Drain100Events)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(iterations(200));

}  // namespace
