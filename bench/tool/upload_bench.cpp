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
#include "domain/json.hpp"
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

#include "../stdio/child.hpp"

namespace {

namespace fs = std::filesystem;

using tovrin_bench::kInitialize;

using tovrin_bench::Child;

// A stand-in browser with its default fixture, and 16 files of 2 MiB, in a
// private folder.
class Setup {
 public:
  // Using the process id in the folder name keeps concurrent runs from sharing sockets or files.
  Setup() : dir_(fs::temp_directory_path() / ("tovrin-upload-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    socket_ = (dir_ / "browser.sock").string();
    peer_ =
        std::make_unique<Child>(std::vector<std::string>{TOVRIN_DEV_PEER_BINARY, "--socket", socket_}, false);
    // This waits at most 200 × 10 ms = 2 s for the peer's socket to appear, then goes on whether
    // or not it exists.
    for (int i = 0; i < 200 && !fs::exists(socket_); ++i) ::usleep(10000);
    // The buffer is 2 << 20 bytes = 2 MiB. Each byte is i * 131 + 7 cut to a char, so i = 1 gives
    // 138. All 16 files get identical contents.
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
  // The peer is stopped before its folder, socket included, is removed.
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

// The function-local static is built on first use by either benchmark and shared by both, so the
// files and the peer outlive each run.
Setup& setup() {
  static Setup s;
  return s;
}

// This sends one newline-ended JSON-RPC tools/call and parses the next line the server writes. It
// relies on strict request/answer order and never checks the id.
nlohmann::json call(Child& server, int id, std::string_view tool, const nlohmann::json& arguments) {
  const nlohmann::json request = {{"jsonrpc", "2.0"},
                                  {"id", id},
                                  {"method", "tools/call"},
                                  {"params", {{"name", tool}, {"arguments", arguments}}}};
  server.send(request.dump() + "\n");
  return nlohmann::json::parse(server.receive());
}

void BM_UploadThroughServer16x2MiB(benchmark::State& state) {
  // Each run starts its own server on the shared peer's socket and completes the initialize
  // exchange, discarding the answer, before any tool call.
  Child server({TOVRIN_STDIO_BINARY, "--browser-socket", setup().socket()}, true);
  server.send(kInitialize);
  server.receive();
  int id = 1;
  call(server, id++, "tabs", {{"action", "list"}});
  const auto snapshot = call(server, id++, "snapshot", {{"page", 2}});
  const std::string text = snapshot["result"]["content"][0].value("text", "");
  std::smatch found;
  // This takes the ref on the snapshot line that mentions Avatar. For example, "Avatar …
  // [ref=e12]" yields "e12"; with greedy .*, the last ref on that line wins.
  if (!std::regex_search(text, found, std::regex(R"(Avatar.*\[ref=(e\d+)\])"))) {
    state.SkipWithError("no file input in the snapshot (is the snapshot tool built?)");
    return;
  }
  const std::string ref = found[1];
  for (auto _ : state) {
    // All 16 paths go in every call, and ids keep rising across iterations.
    const auto answer = call(server, id++, "upload", {{"page", 2}, {"ref", ref}, {"files", setup().files()}});
    // A result without isError counts as a failure.
    if (answer["result"].value("isError", true)) {
      state.SkipWithError("upload failed");
      return;
    }
  }
  // 32 << 20 bytes is 32 MiB, equal to 16 × 2 MiB, the total sent per iteration.
  state.SetBytesProcessed(state.iterations() * (32 << 20));
}
// Real time is used because the work runs in the server and peer processes, whose CPU this
// process's clock does not see.
BENCHMARK(BM_UploadThroughServer16x2MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: copy every source into an unnamed file and read it back once.
void BM_BareCopy16x2MiB(benchmark::State& state) {
  // With 64 KiB reads, each 2 MiB file takes 32 reads to copy and 32 to read back.
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (const auto& path : setup().files()) {
      const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // O_TMPFILE makes an unnamed file in the bench folder that disappears on close, so nothing
      // needs deleting.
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
    // The byte total only keeps the read-back loop from being optimised away.
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * (32 << 20));
}
BENCHMARK(BM_BareCopy16x2MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
