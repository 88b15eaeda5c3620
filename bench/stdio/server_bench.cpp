// The whole server process: start-up to an answered initialize, tools/list,
// a tabs list of 256 tabs through the stand-in browser, a ping, a `return 1`
// script run, and idle memory.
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
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";

// A child process with pipes on its standard input and output.
class Child {
 public:
  Child(const std::vector<std::string>& argv, bool pipes) {
    std::array<int, 2> in{-1, -1};
    std::array<int, 2> out{-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipes) {
      if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
      throw std::runtime_error("spawn " + argv[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pipes) {
      ::close(in[0]);
      ::close(out[1]);
      in_ = in[1];
      out_ = ::fdopen(out[0], "r");
    }
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void send(const std::string& line) {
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("write");
  }
  std::string receive() {
    char* line = nullptr;
    std::size_t capacity = 0;
    const ssize_t n = ::getline(&line, &capacity, out_);
    std::string text = n > 0 ? std::string(line, static_cast<std::size_t>(n)) : std::string();
    std::free(line);
    if (n <= 0) throw std::runtime_error("server ended");
    return text;
  }
  // Ends standard input and waits for the exit status.
  int finish() {
    ::close(in_);
    in_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::FILE* out_ = nullptr;
};

// A stand-in browser with 256 tabs on a socket in a private folder.
class Browser {
 public:
  Browser() : dir_(fs::temp_directory_path() / ("tovrin-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    nlohmann::json tabs = nlohmann::json::array();
    for (int i = 1; i <= 256; ++i) {
      char token[33];
      std::snprintf(token, sizeof token, "%032x", i);
      tabs.push_back({{"token", token},
                      {"number", i},
                      {"url", "https://example.com/page/" + std::to_string(i)},
                      {"ownership", "unrestricted"}});
    }
    std::ofstream(dir_ / "fixture.json") << nlohmann::json{{"tabs", tabs}}.dump();
    socket_ = (dir_ / "browser.sock").string();
    peer_ = std::make_unique<Child>(std::vector<std::string>{TOVRIN_DEV_PEER_BINARY, "--socket", socket_,
                                                             "--fixture", (dir_ / "fixture.json").string()},
                                    false);
    for (int i = 0; i < 200 && !fs::exists(socket_); ++i) ::usleep(10000);
  }
  ~Browser() {
    peer_.reset();
    fs::remove_all(dir_);
  }
  [[nodiscard]] const std::string& socket() const { return socket_; }

 private:
  fs::path dir_;
  std::string socket_;
  std::unique_ptr<Child> peer_;
};

Browser& browser() {
  static Browser b;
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
