// Latency of whole-server requests, each beside a floor measured in the same
// run: a `tabs` list of 3 and of 256 tabs through the stand-in browser, and 32
// such calls at once, against a bare 64-byte ping-pong over a Unix socket and
// against a relay that moves the same bytes over the same two hops doing
// nothing else; start to an answered initialize against a minimal stub
// server; the threads of a started server and its idle resident memory.
// Medians of fixed counts, after warm-up calls; the ratios are printed after
// the benchmarks.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/sha256.hpp"
#include "server_rig.hpp"

namespace {

using bench_rig::Child;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 50;
constexpr int kCalls = 300;
constexpr int kStarts = 30;
constexpr int kConcurrent = 32;

using tovrin_bench::kInitialize;

// The medians of this run, by name, for the closing table.
std::map<std::string, double>& figures() {
  static std::map<std::string, double> all;
  return all;
}

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2),
                   samples.end());
  return samples[samples.size() / 2];
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void record(benchmark::State& state, const std::string& name, std::vector<double> samples) {
  const double m = median(std::move(samples));
  figures()[name] = m;
  state.counters["median_us"] = m;
}

// The server under test: this build's, or another build's named by
// TOVRIN_BENCH_SERVER, to compare two builds on the same floor.
std::string server_binary() {
  const char* other = std::getenv("TOVRIN_BENCH_SERVER");
  return other != nullptr && *other != '\0' ? other : TOVRIN_STDIO_BINARY;
}

bench_rig::StandInBrowser& browser(int tabs) {
  static bench_rig::StandInBrowser three(3);
  static bench_rig::StandInBrowser many(256);
  return tabs == 3 ? three : many;
}

// CPU time a process has run so far, all its threads, in microseconds (the
// scheduler's own account, in nanoseconds, so short runs are measured too).
double cpu_micros(pid_t pid) {
  const std::string tasks_dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(tasks_dir.c_str());
  if (tasks == nullptr) return 0;
  double total = 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks_dir + "/" + entry->d_name + "/schedstat");
    double nanos = 0;
    if (stat >> nanos) total += nanos / 1000.0;
  }
  ::closedir(tasks);
  return total;
}

// CPU per call of the server and of the stand-in browser over a measured
// stretch, recorded beside the latencies.
class CpuPerCall {
 public:
  CpuPerCall(pid_t server, pid_t browser)
      : server_(server), browser_(browser), server_start_(cpu_micros(server)), browser_start_(cpu_micros(browser)) {}
  void record(benchmark::State& state, const std::string& name, int calls) const {
    if (calls <= 0) return;
    const double server = (cpu_micros(server_) - server_start_) / calls;
    const double browser = (cpu_micros(browser_) - browser_start_) / calls;
    figures()[name + ", server CPU"] = server;
    figures()[name + ", stand-in CPU"] = browser;
    state.counters["server_cpu_us"] = server;
    state.counters["standin_cpu_us"] = browser;
  }

 private:
  pid_t server_;
  pid_t browser_;
  double server_start_;
  double browser_start_;
};

std::unique_ptr<Child> started_server(const std::string& socket) {
  auto server = std::make_unique<Child>(std::vector<std::string>{server_binary(), "--browser-socket", socket},
                                        true);
  server->send(kInitialize);
  server->receive();
  return server;
}

std::string tabs_request(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"tabs","arguments":{"action":"list"}}})"
         "\n";
}

// Times each iteration's round trip after the warm-up ones.
template <typename RoundTrip>
std::vector<double> timed_round_trips(benchmark::State& state, const RoundTrip& round_trip, const char* failure) {
  for (int i = 0; i < kWarmUp; ++i) round_trip();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!round_trip()) state.SkipWithError(failure);
    samples.push_back(micros_since(start));
  }
  return samples;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool read_exactly(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, data, size);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// The floor: 64 bytes to a child process and back over a connected Unix
// stream socket pair, the child echoing with plain read and write.
void BM_SocketPingPong64(benchmark::State& state) {
  std::array<int, 2> pair{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    std::array<char, 64> buffer{};
    for (;;) {
      if (!read_exactly(pair[1], buffer.data(), buffer.size())) ::_exit(0);
      if (!write_all(pair[1], buffer.data(), buffer.size())) ::_exit(1);
    }
  }
  ::close(pair[1]);
  std::array<char, 64> message{};
  message.fill('x');
  auto round_trip = [&] {
    return write_all(pair[0], message.data(), message.size()) &&
           read_exactly(pair[0], message.data(), message.size());
  };
  auto samples = timed_round_trips(state, round_trip, "ping-pong failed");
  ::close(pair[0]);
  ::waitpid(child, nullptr, 0);
  record(state, "ping-pong", std::move(samples));
}
BENCHMARK(BM_SocketPingPong64)->Iterations(kCalls * 10)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The bytes of one call on each hop, as the server and the stand-in move
// them for the benchmark's fixture: the request line, the request to the
// browser, the browser's answer and the answer line.
struct CallBytes {
  std::size_t request;
  std::size_t browser_request;
  std::size_t browser_answer;
  std::size_t answer;
};
constexpr CallBytes kThreeTabs{102, 44, 432, 696};
constexpr CallBytes kManyTabs{102, 44, 25'528, 51'696};

// The relay floor: what a call cannot do without. The benchmark writes the
// request line into a pipe to a relay process; the relay reads it and writes
// the request to a browser process over a Unix socket; the browser hashes its
// answer with SHA-256 (as the protocol has it) and writes answer and digest;
// the relay reads them, hashes the answer, and writes the answer line to a
// pipe the benchmark reads. For a batch, `calls` requests go at once and each
// side answers them all in one write, as the server and the stand-in gather
// what is ready together.
void relay_floor(benchmark::State& state, const std::string& name, CallBytes bytes, int calls) {
  std::array<int, 2> down{};
  std::array<int, 2> up{};
  std::array<int, 2> browser{};
  if (::pipe2(down.data(), O_CLOEXEC) != 0 || ::pipe2(up.data(), O_CLOEXEC) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, browser.data()) != 0) {
    state.SkipWithError("pipes");
    return;
  }
  const auto n = static_cast<std::size_t>(calls);
  const std::size_t framed = bytes.browser_answer + 32;  // the answer and its digest
  const pid_t browser_process = ::fork();
  if (browser_process == 0) {
    for (const int fd : {down[0], down[1], up[0], up[1], browser[0]}) ::close(fd);
    std::string requests(bytes.browser_request * n, 'r');
    std::string answers(framed * n, 'b');
    for (;;) {
      if (!read_exactly(browser[1], requests.data(), requests.size())) ::_exit(0);
      for (std::size_t i = 0; i < n; ++i) {
        char* answer = answers.data() + i * framed;
        const auto digest = tovrin_mcp::domain::sha256(std::string_view(answer, bytes.browser_answer));
        std::memcpy(answer + bytes.browser_answer, digest.data(), digest.size());
      }
      if (!write_all(browser[1], answers.data(), answers.size())) ::_exit(1);
    }
  }
  const pid_t relay_process = ::fork();
  if (relay_process == 0) {
    for (const int fd : {down[1], up[0], browser[1]}) ::close(fd);
    std::string requests(bytes.request * n, 'q');
    const std::string to_browser(bytes.browser_request * n, 'r');
    std::string from_browser(framed * n, ' ');
    const std::string answers(bytes.answer * n, 'a');
    for (;;) {
      if (!read_exactly(down[0], requests.data(), requests.size())) ::_exit(0);
      if (!write_all(browser[0], to_browser.data(), to_browser.size())) ::_exit(1);
      if (!read_exactly(browser[0], from_browser.data(), from_browser.size())) ::_exit(1);
      for (std::size_t i = 0; i < n; ++i) {
        const char* answer = from_browser.data() + i * framed;
        const auto digest = tovrin_mcp::domain::sha256(std::string_view(answer, bytes.browser_answer));
        if (std::memcmp(digest.data(), answer + bytes.browser_answer, digest.size()) != 0) ::_exit(1);
      }
      if (!write_all(up[1], answers.data(), answers.size())) ::_exit(1);
    }
  }
  for (const int fd : {down[0], up[1], browser[0], browser[1]}) ::close(fd);
  const std::string requests(bytes.request * n, 'q');
  std::string answers(bytes.answer * n, ' ');
  auto round_trip = [&] {
    return write_all(down[1], requests.data(), requests.size()) &&
           read_exactly(up[0], answers.data(), answers.size());
  };
  auto samples = timed_round_trips(state, round_trip, "relay failed");
  ::close(down[1]);
  ::close(up[0]);
  ::waitpid(relay_process, nullptr, 0);
  ::waitpid(browser_process, nullptr, 0);
  record(state, name, std::move(samples));
}

void BM_RelayFloor3(benchmark::State& state) { relay_floor(state, "relay, 3 tabs", kThreeTabs, 1); }
BENCHMARK(BM_RelayFloor3)->Iterations(kCalls * 3)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RelayFloor256(benchmark::State& state) { relay_floor(state, "relay, 256 tabs", kManyTabs, 1); }
BENCHMARK(BM_RelayFloor256)->Iterations(kCalls * 3)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RelayFloor32At3(benchmark::State& state) {
  relay_floor(state, "relay, 32 at once, 3 tabs", kThreeTabs, kConcurrent);
}
BENCHMARK(BM_RelayFloor32At3)->Iterations(kCalls)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One `tabs` list per iteration through a started server; every answer must
// hold the last tab.
void tabs_list(benchmark::State& state, int tabs) {
  auto server = started_server(browser(tabs).socket());
  const std::string last = R"("page":)" + std::to_string(tabs);
  int id = 1;
  for (int i = 0; i < kWarmUp; ++i) {
    server->send(tabs_request(id++));
    server->receive();
  }
  std::vector<double> samples;
  const CpuPerCall cpu(server->pid(), browser(tabs).pid());
  for (auto _ : state) {
    const auto start = Clock::now();
    server->send(tabs_request(id++));
    const std::string answer = server->receive();
    samples.push_back(micros_since(start));
    if (answer.find(last) == std::string::npos) {
      state.SkipWithError("an answer missed the last tab");
      return;
    }
  }
  const std::string name = "tabs list, " + std::to_string(tabs) + " tabs";
  cpu.record(state, name, static_cast<int>(samples.size()));
  record(state, name, std::move(samples));
}

void BM_TabsList3(benchmark::State& state) { tabs_list(state, 3); }
BENCHMARK(BM_TabsList3)->Iterations(kCalls)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TabsList256(benchmark::State& state) { tabs_list(state, 256); }
BENCHMARK(BM_TabsList256)->Iterations(kCalls)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 32 `tabs` lists of 3 tabs written at once; the time until all 32 answers
// are in.
void BM_Concurrent32TabsList3(benchmark::State& state) {
  auto server = started_server(browser(3).socket());
  int id = 1;
  for (int i = 0; i < kWarmUp; ++i) {
    server->send(tabs_request(id++));
    server->receive();
  }
  std::vector<double> samples;
  const CpuPerCall cpu(server->pid(), browser(3).pid());
  for (auto _ : state) {
    std::string batch;
    for (int i = 0; i < kConcurrent; ++i) batch += tabs_request(id++);
    const auto start = Clock::now();
    server->send(batch);
    int complete = 0;
    for (int i = 0; i < kConcurrent; ++i) {
      if (server->receive().find(R"("page":3)") != std::string::npos) ++complete;
    }
    samples.push_back(micros_since(start));
    if (complete != kConcurrent) {
      state.SkipWithError("an answer missed the last tab");
      return;
    }
  }
  cpu.record(state, "32 tabs lists at once, 3 tabs", static_cast<int>(samples.size()) * kConcurrent);
  record(state, "32 tabs lists at once, 3 tabs", std::move(samples));
}
BENCHMARK(BM_Concurrent32TabsList3)->Iterations(kCalls / 3)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Start to initialize answered, the minimal stub and the server in turns so
// that both see the same load; the server is then told to end.
void BM_StartToInitialize(benchmark::State& state) {
  const std::string& socket = browser(3).socket();
  std::vector<double> stub;
  std::vector<double> ours;
  for (auto _ : state) {
    for (const bool server : {false, true}) {
      const auto start = Clock::now();
      Child child(server ? std::vector<std::string>{server_binary(), "--browser-socket", socket}
                         : std::vector<std::string>{TOVRIN_STUB_SERVER_BINARY},
                  true);
      child.send(kInitialize);
      benchmark::DoNotOptimize(child.receive());
      (server ? ours : stub).push_back(micros_since(start));
      state.PauseTiming();
      child.finish();
      state.ResumeTiming();
    }
  }
  record(state, "start to initialize, stub", std::move(stub));
  record(state, "start to initialize", std::move(ours));
}
BENCHMARK(BM_StartToInitialize)->Iterations(kStarts)->Unit(benchmark::kMillisecond)->UseRealTime();

int thread_count(pid_t pid) {
  int count = 0;
  DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr) return -1;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(tasks);
  return count;
}

double resident_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// Threads once initialize is answered, and once a call went to the browser;
// resident memory after that call, idle.
void BM_ThreadsAndIdleMemory(benchmark::State& state) {
  for (auto _ : state) {
    auto server = started_server(browser(3).socket());
    figures()["threads at start"] = thread_count(server->pid());
    server->send(tabs_request(1));
    server->receive();
    ::usleep(200000);
    figures()["threads once connected"] = thread_count(server->pid());
    figures()["idle resident memory, MiB"] = resident_mib(server->pid());
    server->finish();
  }
  state.counters["threads_at_start"] = figures()["threads at start"];
  state.counters["threads_connected"] = figures()["threads once connected"];
  state.counters["rss_MiB"] = figures()["idle resident memory, MiB"];
}
BENCHMARK(BM_ThreadsAndIdleMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void print_ratio(const char* what, const std::string& name, const std::string& floor, double target) {
  const auto& f = figures();
  if (!f.contains(name) || !f.contains(floor) || f.at(floor) <= 0) return;
  std::printf("%-32s %12.1f %12.1f %8.2fx  (target <= %gx)\n", what, f.at(name), f.at(floor),
              f.at(name) / f.at(floor), target);
}

void print_relay(const char* what, const std::string& name, const std::string& floor) {
  const auto& f = figures();
  if (!f.contains(name) || !f.contains(floor) || f.at(floor) <= 0) return;
  std::printf("%-32s %12.1f %12.1f %8.2fx\n", what, f.at(name), f.at(floor), f.at(name) / f.at(floor));
}

void print_figures() {
  std::printf("\n%-32s %12s %12s %9s\n", "median, microseconds", "figure", "floor", "ratio");
  print_ratio("tabs list, 3 tabs", "tabs list, 3 tabs", "ping-pong", 5);
  print_ratio("tabs list, 256 tabs", "tabs list, 256 tabs", "ping-pong", 10);
  print_ratio("32 tabs lists at once / one", "32 tabs lists at once, 3 tabs", "tabs list, 3 tabs", 3);
  print_ratio("start to initialize / stub", "start to initialize", "start to initialize, stub", 2);
  std::printf("\n%-32s %12s %12s %9s\n", "beside the relay floor", "figure", "relay", "ratio");
  print_relay("tabs list, 3 tabs", "tabs list, 3 tabs", "relay, 3 tabs");
  print_relay("tabs list, 256 tabs", "tabs list, 256 tabs", "relay, 256 tabs");
  print_relay("32 tabs lists at once", "32 tabs lists at once, 3 tabs", "relay, 32 at once, 3 tabs");
  print_relay("relay: 32 at once / one", "relay, 32 at once, 3 tabs", "relay, 3 tabs");
  std::printf("\n%-32s %12s %12s\n", "CPU per call, microseconds", "server", "stand-in");
  for (const char* name : {"tabs list, 3 tabs", "tabs list, 256 tabs", "32 tabs lists at once, 3 tabs"}) {
    const std::string key(name);
    if (figures().contains(key + ", server CPU")) {
      std::printf("%-32s %12.1f %12.1f\n", name, figures().at(key + ", server CPU"),
                  figures().at(key + ", stand-in CPU"));
    }
  }
  std::printf("\n");
  for (const char* name : {"threads at start", "threads once connected", "idle resident memory, MiB"}) {
    if (figures().contains(name)) std::printf("%-32s %12.1f\n", name, figures().at(name));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_figures();
  return 0;
}
