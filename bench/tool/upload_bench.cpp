// An upload of 16 files totalling 32 MiB through the whole server: staging,
// the descriptor body over the socket, the stand-in browser checking every
// digest. The floor, in the same run, is a bare copy of the same files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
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

// A stand-in browser with its default fixture, and 16 files of 2 MiB, in a
// private folder.
class Setup {
 public:
  Setup() : dir_(fs::temp_directory_path() / ("tovrin-upload-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    socket_ = (dir_ / "browser.sock").string();
    peer_ =
        std::make_unique<Child>(std::vector<std::string>{TOVRIN_DEV_PEER_BINARY, "--socket", socket_}, false);
    for (int i = 0; i < 200 && !fs::exists(socket_); ++i) ::usleep(10000);
    std::vector<char> data(2 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
    for (int i = 0; i < 16; ++i) {
      files_.push_back((dir_ / ("file-" + std::to_string(i) + ".bin")).string());
      std::FILE* f = std::fopen(files_.back().c_str(), "wb");
      if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
        throw std::runtime_error("write source");
      }
      std::fclose(f);
    }
  }
  ~Setup() {
    peer_.reset();
    fs::remove_all(dir_);
  }
  [[nodiscard]] const std::string& socket() const { return socket_; }
  [[nodiscard]] const std::vector<std::string>& files() const { return files_; }
  [[nodiscard]] const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::string socket_;
  std::unique_ptr<Child> peer_;
  std::vector<std::string> files_;
};

Setup& setup() {
  static Setup s;
  return s;
}

nlohmann::json call(Child& server, int id, std::string_view tool, const nlohmann::json& arguments) {
  const nlohmann::json request = {{"jsonrpc", "2.0"},
                                  {"id", id},
                                  {"method", "tools/call"},
                                  {"params", {{"name", tool}, {"arguments", arguments}}}};
  server.send(request.dump() + "\n");
  return nlohmann::json::parse(server.receive());
}

void BM_UploadThroughServer16x2MiB(benchmark::State& state) {
  Child server({TOVRIN_STDIO_BINARY, "--browser-socket", setup().socket()}, true);
  server.send(kInitialize);
  server.receive();
  int id = 1;
  call(server, id++, "tabs", {{"action", "list"}});
  const auto snapshot = call(server, id++, "snapshot", {{"page", 2}});
  const std::string text = snapshot["result"]["content"][0].value("text", "");
  std::smatch found;
  if (!std::regex_search(text, found, std::regex(R"(Avatar.*\[ref=(e\d+)\])"))) {
    state.SkipWithError("no file input in the snapshot (is the snapshot tool built?)");
    return;
  }
  const std::string ref = found[1];
  for (auto _ : state) {
    const auto answer = call(server, id++, "upload", {{"page", 2}, {"ref", ref}, {"files", setup().files()}});
    if (answer["result"].value("isError", true)) {
      state.SkipWithError("upload failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * (32 << 20));
}
BENCHMARK(BM_UploadThroughServer16x2MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: copy every source into an unnamed file and read it back once.
void BM_BareCopy16x2MiB(benchmark::State& state) {
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (const auto& path : setup().files()) {
      const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const int out = ::open(setup().dir().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (in < 0 || out < 0) throw std::runtime_error("open");
      for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;) {
        if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) throw std::runtime_error("write");
      }
      ::lseek(out, 0, SEEK_SET);
      for (ssize_t n; (n = ::read(out, buffer.data(), buffer.size())) > 0;)
        total += static_cast<std::uint64_t>(n);
      ::close(in);
      ::close(out);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * (32 << 20));
}
BENCHMARK(BM_BareCopy16x2MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
