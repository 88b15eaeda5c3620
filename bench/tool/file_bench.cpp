// Private output files and upload staging against the plain file work they
// wrap, measured in the same run: a write of the same bytes with one fsync,
// and a bare copy of the same sources.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tool/private_file.hpp"
#include "tool/upload_staging.hpp"

namespace {

namespace fs = std::filesystem;
using tovrin_mcp::tool::materialize_private_file_at;
using tovrin_mcp::tool::stage_uploads;

// A scratch directory for one benchmark, removed afterwards.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "tovrin-bench-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~Scratch() { fs::remove_all(path_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::uint8_t> payload(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return data;
}

void write_or_throw(int fd, const std::vector<std::uint8_t>& data) {
  if (tovrin_mcp::tool::write_all(fd, data)) throw std::runtime_error("write");
}

// The floor: create, write and fsync the same bytes under a fixed name.
void BM_PlainWriteFsync(benchmark::State& state) {
  const Scratch scratch;
  const auto data = payload(static_cast<std::size_t>(state.range(0)));
  const fs::path file = scratch.path() / "plain";
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("open");
    write_or_throw(fd, data);
    if (::fsync(fd) != 0) throw std::runtime_error("fsync");
    ::close(fd);
    ::unlink(file.c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainWriteFsync)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes as a private output file with every check.
void BM_PrivateFile(benchmark::State& state) {
  const Scratch scratch;
  const auto data = payload(static_cast<std::size_t>(state.range(0)));
  static constexpr std::string_view kSubdirs[] = {"tovrin-mcp", "download"};
  for (auto _ : state) {
    auto written = materialize_private_file_at(scratch.path(), kSubdirs, data, "download");
    if (!written) throw std::runtime_error(written.error().message());
    ::unlink(written->c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PrivateFile)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// 16 sources of 2 MiB each (32 MiB).
struct Sources {
  Scratch scratch;
  std::vector<std::string> paths;
  Sources() {
    const auto data = payload(2 << 20);
    for (int i = 0; i < 16; ++i) {
      paths.push_back((scratch.path() / ("source-" + std::to_string(i))).native());
      const int fd = ::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) throw std::runtime_error("open");
      write_or_throw(fd, data);
      ::close(fd);
    }
  }
};

// The floor: copy every source into an unnamed file and read it back once.
void BM_BareCopy16x2MiB(benchmark::State& state) {
  const Sources sources;
  std::vector<std::uint8_t> buffer(65536);
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (const auto& path : sources.paths) {
      const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const int out = ::open(sources.scratch.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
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

// Staging (copy, digest, checks) and streaming the body out, as the upload
// tool does before the bytes reach the connection.
void BM_StageUploads16x2MiB(benchmark::State& state) {
  const Sources sources;
  for (auto _ : state) {
    auto staged = stage_uploads("/", sources.paths);
    if (!staged) throw std::runtime_error(staged.error().message());
    auto body = std::move(*staged).into_body();
    if (!body) throw std::runtime_error("body");
    std::uint64_t total = 0;
    for (;;) {
      auto chunk = body->second.read_chunk(65536);
      if (!chunk || chunk->empty()) break;
      total += chunk->size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * (32 << 20));
}
BENCHMARK(BM_StageUploads16x2MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
