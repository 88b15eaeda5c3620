// The whole server process: start-up to an answered initialize, tools/list,
// a tabs list of 256 tabs through the stand-in browser, a ping, a `return 1`
// script run, and idle memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include "domain/json.hpp"
#include <string>
#include <string_view>
#include <vector>

#include "child.hpp"
#include "server_rig.hpp"

namespace {

namespace fs = std::filesystem;
using tovrin_bench::Child;

using tovrin_bench::kInitialize;

bench_rig::StandInBrowser& browser() {
  static bench_rig::StandInBrowser b(256);
  return b;
}

std::unique_ptr<Child> started_server() {
  auto server = std::make_unique<Child>(
      std::vector<std::string>{TOVRIN_STDIO_BINARY, "--browser-socket", browser().socket()}, true);
  server->send(kInitialize);
  server->receive();
  return server;
}

void BM_StartToInitialize(benchmark::State& state) {
  for (auto _ : state) {
    Child server({TOVRIN_STDIO_BINARY, "--browser-socket", browser().socket()}, true);
    server.send(kInitialize);
    benchmark::DoNotOptimize(server.receive());
    state.PauseTiming();
    server.finish();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToInitialize)->Unit(benchmark::kMillisecond)->UseRealTime();

// One request per iteration to a started server: `request` is the message
// after its id; every answer must hold `expected`.
void round_trips(benchmark::State& state, std::string_view request, std::string_view expected) {
  auto server = started_server();
  int id = 1;
  for (auto _ : state) {
    server->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) + std::string(request) + "\n");
    if (server->receive().find(expected) == std::string::npos) {
      state.SkipWithError("an answer missed what it should hold");
      return;
    }
  }
}

void BM_ToolsList(benchmark::State& state) {
  round_trips(state, R"(,"method":"tools/list"})", R"("tools":[)");
}
BENCHMARK(BM_ToolsList)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TabsList256(benchmark::State& state) {
  round_trips(state, R"(,"method":"tools/call","params":{"name":"tabs","arguments":{"action":"list"}}})",
              R"("page":256)");
}
BENCHMARK(BM_TabsList256)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor of a request through the server: a ping.
void BM_Ping(benchmark::State& state) {
  round_trips(state, R"(,"method":"ping"})", R"("result":{})");
}
BENCHMARK(BM_Ping)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A script run of `return 1`: a thread, an engine and the envelope per call.
void BM_RunReturnOne(benchmark::State& state) {
  round_trips(state, R"(,"method":"tools/call","params":{"name":"run","arguments":{"code":"return 1"}}})",
              R"("structuredContent":{"logs":[],"ok":true,"value":1})");
}
BENCHMARK(BM_RunReturnOne)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Resident memory of a server that answered initialize and one tabs list, then sat idle.
void BM_IdleResidentMemory(benchmark::State& state) {
  auto server = started_server();
  server->send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tabs","arguments":{}}})"
               "\n");
  server->receive();
  ::usleep(200000);
  double rss_kib = 0;
  for (auto _ : state) {
    std::ifstream status("/proc/" + std::to_string(server->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) rss_kib = std::stod(line.substr(6));
    }
  }
  state.counters["rss_MiB"] = rss_kib / 1024.0;
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1);

}  // namespace
