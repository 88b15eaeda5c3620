// The connection actor against the stand-in browser over a Unix-domain
// socket: round trips of terminal requests (beside a bare socket ping-pong of
// the same sizes), 32 requests at once, and a 16 MiB streamed response.

#include "dev_peer.hpp"
#include "ipc/v7/actor/connect.hpp"

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace v7 = tovrin_mcp::ipc::v7;
namespace actor = tovrin_mcp::ipc::v7::actor;
namespace dev_peer = tovrin_mcp::dev_peer;
using Clock = std::chrono::steady_clock;

// 16 × 1024 × 1024 = 16,777,216 bytes, served by handler 2 and checked by
// BM_StreamedResponse16MiB.
constexpr std::size_t kStreamedBytes = 16U * 1024 * 1024;

// Default peer config, except that record_frames is off.
dev_peer::Config quiet_peer() {
  dev_peer::Config config;
  config.record_frames = false;
  return config;
}

// A stand-in browser listening in a fresh temporary directory, and a client
// connection to it whose io_context the benchmark thread runs.
class Rig {
 public:
  // Handlers are registered before listen. A nonzero result from listen, or a failed handshake,
  // aborts the whole run. The directory carries the pid so that two runs at once use different
  // sockets.
  Rig() : peer_(quiet_peer()) {
    dir_ = std::filesystem::temp_directory_path() / ("tovrin-actor-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string path = (dir_ / "socket").string();
    // Handler 1 answers with the request's own metadata, so the round trip can check the echoed
    // size.
    peer_.on(1, [](const dev_peer::Request& r) { return dev_peer::Reply::terminal(r.metadata); });
    // Built once and captured by shared_ptr, so every streamed request serves the same 16 MiB,
    // each byte the low 8 bits of (i × 31) >> 4.
    auto body = std::make_shared<std::vector<std::uint8_t>>(kStreamedBytes);
    for (std::size_t i = 0; i < body->size(); ++i) (*body)[i] = static_cast<std::uint8_t>(i * 31 >> 4);
    peer_.on(2, [body](const dev_peer::Request&) { return dev_peer::Reply::streamed_body({}, *body); });
    if (peer_.listen(path)) std::abort();

    actor::Socket socket(io_);
    socket.connect(asio::local::stream_protocol::endpoint(path));
    v7::PairingSeed seed{};
    seed[0] = 1;
    auto task =
        actor::connect(std::move(socket), v7::PairingSigner::from_seed_ref(seed), v7::Id16{}, std::nullopt);
    // The handshake is driven on this thread through run(); the connection is kept only if it
    // succeeds.
    auto connected = run(std::move(task));
    if (!connected) std::abort();
    connection_.emplace(std::move(*connected));
  }

  ~Rig() {
    // The handle goes first, so the connection's tasks can end and io_.run() returns.
    connection_.reset();
    io_.run();  // the connection's tasks end once its handle is gone
    std::filesystem::remove_all(dir_);
  }

  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Runs the context on this thread until `task` is done.
  template <typename T>
  T run(asio::awaitable<T> task) {
    // The wrapper writes into this optional, and run_one is pumped until it is filled. The task
    // therefore completes on the calling thread, which the single-threaded io_ (concurrency hint
    // 1) expects.
    std::optional<T> result;
    auto wrapper = [](asio::awaitable<T> t, std::optional<T>* out) -> asio::awaitable<void> {
      out->emplace(co_await std::move(t));
    };
    asio::co_spawn(io_, wrapper(std::move(task), &result), asio::detached);
    while (!result) io_.run_one();
    return std::move(*result);
  }

  actor::PeerHandle& peer() { return connection_->peer; }

  // Three awaits: submit the request, wait until the submission yields a request handle, then wait
  // on that handle for the outcome.
  static asio::awaitable<actor::RequestOutcome> call(actor::PeerHandle peer,
                                                     actor::OperationRequest request) {
    auto submission = co_await peer.submit_cancellable(std::move(request));
    auto handle = co_await submission.value().wait();
    co_return co_await handle.value().wait();
  }

  // All n requests are submitted before any outcome is awaited, so up to n are outstanding at
  // once. It returns how many outcomes were truthy.
  static asio::awaitable<std::size_t> call_many(actor::PeerHandle peer, std::size_t n,
                                                std::vector<std::uint8_t> metadata) {
    std::vector<actor::RequestHandle> handles;
    for (std::size_t i = 0; i < n; ++i) {
      // The first field matches the id given to peer_.on, 1 here for the echo handler and 2 for
      // the stream.
      actor::OperationRequest request{1, 1, 0, metadata, {}};
      auto submission = co_await peer.submit_cancellable(std::move(request));
      handles.push_back(std::move((co_await submission.value().wait()).value()));
    }
    std::size_t ok = 0;
    for (auto& handle : handles) ok += (co_await handle.wait()) ? 1U : 0U;
    co_return ok;
  }

 private:
  std::filesystem::path dir_;
  dev_peer::DevPeer peer_;
  asio::io_context io_{1};
  std::optional<actor::Connection> connection_;
};

// Built on first use and shared by every rig benchmark, so the connection setup stays outside each
// benchmark's timing.
Rig& rig() {
  static Rig instance;
  return instance;
}

// Sorts in place. An even count takes the upper middle, for example index 2 of 4, and an empty
// list gives 0.
double median_us(std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0.0 : samples[samples.size() / 2];
}

void BM_TerminalRoundTrip(benchmark::State& state) {
  auto& r = rig();
  const std::vector<std::uint8_t> metadata(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::vector<double> samples;
  for (auto _ : state) {
    // The timed span also includes building the request and spawning the coroutine, not just the
    // socket traffic.
    const auto start = Clock::now();
    actor::OperationRequest request{1, 1, 0, metadata, {}};
    auto outcome = r.run(Rig::call(r.peer(), std::move(request)));
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!outcome || outcome->metadata.size() != metadata.size()) state.SkipWithError("request failed");
  }
  state.counters["median_us"] = median_us(samples);
}
BENCHMARK(BM_TerminalRoundTrip)->Arg(16)->Arg(1024)->Arg(32768);

// The same sizes bounced over a bare socket pair between this thread and an
// echo thread: the floor a framed, flow-controlled request is measured against.
void BM_BareSocketPingPong(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  // Reads exactly `size` bytes, however many reads that takes, then writes them back. It ends when
  // a read returns 0 or an error.
  std::thread echo([fd = pair[1], size] {
    std::vector<std::uint8_t> buffer(size);
    for (;;) {
      std::size_t got = 0;
      while (got < size) {
        const ssize_t n = ::read(fd, buffer.data() + got, size - got);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      if (::write(fd, buffer.data(), size) != static_cast<ssize_t>(size)) return;
    }
  });
  std::vector<std::uint8_t> out(size, 0x5a);
  std::vector<std::uint8_t> in(size);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    // A single write is expected to take the whole message; a short write aborts.
    if (::write(pair[0], out.data(), size) != static_cast<ssize_t>(size)) std::abort();
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(pair[0], in.data() + got, size - got);
      if (n <= 0) std::abort();
      got += static_cast<std::size_t>(n);
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::shutdown(pair[0], SHUT_RDWR);
  echo.join();
  ::close(pair[0]);
  ::close(pair[1]);
  state.counters["median_us"] = median_us(samples);
}
BENCHMARK(BM_BareSocketPingPong)->Arg(16)->Arg(1024)->Arg(32768);

void BM_ThirtyTwoConcurrentRequests(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    std::vector<std::uint8_t> metadata(64, 1);
    const std::size_t ok = r.run(Rig::call_many(r.peer(), 32, std::move(metadata)));
    if (ok != 32) state.SkipWithError("a request failed");
  }
  // Each iteration completes 32 requests.
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_ThirtyTwoConcurrentRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StreamedResponse16MiB(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    actor::OperationRequest request{2, 1, 0, {}, {}};
    auto outcome = r.run(Rig::call(r.peer(), std::move(request)));
    if (!outcome || outcome->body.size() != kStreamedBytes) state.SkipWithError("stream failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kStreamedBytes));
}
BENCHMARK(BM_StreamedResponse16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
