#pragma once

#include "dev_peer.hpp"
#include "executor_gate.hpp"
#include "ipc/v7/actor/connect.hpp"
#include "support/loop_threads.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <dirent.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tovrin_mcp::ipc::v7::actor::test {

using namespace std::chrono_literals;
using dev_peer::DevPeer;
using dev_peer::Reply;

inline std::size_t open_descriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

inline PairingSigner test_signer() {
  PairingSeed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return PairingSigner::from_seed_ref(seed);
}

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t salt = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + salt) >> 3);
  return out;
}

using Raw = std::vector<std::vector<std::uint8_t>>;

inline dev_peer::Config quiet_config() {
  dev_peer::Config config;
  config.answer_cancels = false;
  return config;
}

inline dev_peer::Config manual_grant_config() {
  dev_peer::Config config;
  config.auto_grant = false;
  return config;
}

// Operations 1 to 3 of the stand-in are unknown to the client's deadline
// table, which caps them at 3 s: too short for a long upload on a loaded
// machine. The client allows this one up to 30 s; class 2, like operation 3.
inline constexpr std::uint16_t kLongOperation = 0x202;

inline dev_peer::Config with_long_operation(dev_peer::Config config = {}) {
  config.catalog.push_back(OperationCatalogEntry{kLongOperation, 1, 2});
  return config;
}

// Short deadlines for the tests that wait for one to pass. A handshake step
// keeps its usual bound: a stand-in that answers at all answers at once, and
// a shorter bound would only fail a connect on a busy machine.
inline Timing fast_timing() {
  Timing timing;
  timing.deadline_margin = 20ms;
  timing.grace_period = 300ms;
  return timing;
}

// For the tests that move megabytes under an operation's long deadline: the
// stand-in is told the deadline, but the client waits for the answer as long
// as the test does, since 32 MiB through the sanitizers on a loaded machine
// can outlast 30 s.
inline Timing patient_timing() {
  Timing timing = fast_timing();
  timing.deadline_margin = 240s;
  return timing;
}

// A client io_context run by two threads (one, marked so, when
// TOVRIN_TEST_ONE_THREAD_LOOP is set), a stand-in browser on a
// socketpair, and checks at the end that no task and no descriptor is left.
class ActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The context opens its reactor's descriptors on first use; they stay
      // until it is destroyed, so count from after that.
      asio::local::stream_protocol::socket warm(io_);
      warm.open();
      asio::steady_timer timer(io_);
      timer.expires_after(1h);
      timer.async_wait([](std::error_code) {});
    }
    descriptors_before_ = open_descriptors();
    const int threads = tovrin_mcp::test::loop_threads(io_, 2);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // A test that failed while holding its connection lets it go on, so that it can end.
    gate_->release();
    connection_.reset();
    work_.reset();
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!io_.stopped() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(io_.stopped()) << "a connection task is still running";
    io_.stop();
    for (auto& thread : threads_) thread.join();
    peer_.reset();
    EXPECT_EQ(open_descriptors(), descriptors_before_) << "a descriptor was left open";
  }

  DevPeer& start_peer(dev_peer::Config config = {}) {
    peer_ = std::make_unique<DevPeer>(std::move(config));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      throw std::runtime_error("socketpair");
    peer_->adopt(pair[1]);
    client_fd_ = pair[0];
    return *peer_;
  }

  template <typename T>
  T await(asio::awaitable<T> task, std::chrono::milliseconds timeout = 300s) {
    return tovrin_mcp::test::await_on(io_, std::move(task), timeout);
  }

  std::expected<Connection, ConnectError> try_connect(std::optional<ProfileBinding> binding = std::nullopt,
                                                      Timing timing = fast_timing(), bool gated = false) {
    const asio::any_io_executor executor =
        gated ? asio::any_io_executor(GatedExecutor(gate_, io_.get_executor())) : io_.get_executor();
    Socket socket(executor, asio::local::stream_protocol(), client_fd_);
    Id16 nonce{};
    nonce[0] = 9;
    return await(connect(std::move(socket), test_signer(), nonce, binding, timing));
  }

  PeerHandle& connect_ok(Timing timing = fast_timing()) {
    auto connected = try_connect(std::nullopt, timing);
    if (!connected) throw std::runtime_error("connect failed: " + describe(connected.error()));
    connection_.emplace(std::move(*connected));
    return connection_->peer;
  }

  // A connection whose every task (coordinator, reader, writer, and the
  // tasks its handles start) runs through gate_, so that a test can freeze it.
  PeerHandle& connect_gated() {
    auto connected = try_connect(std::nullopt, fast_timing(), true);
    if (!connected) throw std::runtime_error("connect failed: " + describe(connected.error()));
    connection_.emplace(std::move(*connected));
    return connection_->peer;
  }

  // Freezes a gated connection once whatever it was doing has run to its
  // next wait: from then on its coordinator reads no command until
  // gate_->release(). False when it did not come to rest.
  [[nodiscard]] bool freeze_connection() {
    gate_->hold();
    return gate_->wait_quiet(5s);
  }

  static asio::awaitable<RequestHandle> admitted(PeerHandle peer, OperationRequest request) {
    auto submission = co_await peer.submit_cancellable(std::move(request));
    if (!submission) throw std::runtime_error("submit refused");
    auto handle = co_await submission->wait();
    if (!handle) throw std::runtime_error("admission refused");
    co_return std::move(*handle);
  }

  static asio::awaitable<RequestOutcome> call(PeerHandle peer, OperationRequest request) {
    auto handle = co_await admitted(std::move(peer), std::move(request));
    co_return co_await handle.wait();
  }

  static asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Everything the client sent before now has reached the stand-in, and what
  // the stand-in sent before its answer to this has reached the client: a
  // request the stand-in answers at once goes through (operation 2 has no
  // handler in these tests and is answered with a failure).
  void settle(PeerHandle& handle);

  // A cancellation that fires after `d`.
  static CancelWait after(std::chrono::milliseconds d) {
    return [d]() -> asio::awaitable<void> { co_await sleep(d); };
  }
  static CancelWait never_cancelled() {
    return []() -> asio::awaitable<void> { co_await sleep(1h); };
  }

  asio::io_context io_{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<DevPeer> peer_;
  int client_fd_ = -1;
  std::optional<Connection> connection_;
  std::size_t descriptors_before_ = 0;
  std::shared_ptr<ExecutorGate> gate_ = std::make_shared<ExecutorGate>();
};

inline OperationRequest request(std::uint16_t operation, std::vector<std::uint8_t> metadata = {},
                                std::vector<std::uint8_t> body = {}, std::uint32_t deadline_ms = 0) {
  return OperationRequest{operation, 1, deadline_ms, std::move(metadata), std::move(body)};
}

// The error of a result, or nothing when it holds a value.
template <typename T, typename E>
std::optional<E> error_of(const std::expected<T, E>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// One byte, built without an initializer list (g++ 12 refuses those inside coroutines).
inline std::vector<std::uint8_t> byte(int value) {
  return std::vector<std::uint8_t>(1, static_cast<std::uint8_t>(value));
}

inline void ActorTest::settle(PeerHandle& handle) {
  auto probe = await(call(handle, request(2)));
  ASSERT_FALSE(probe) << "the stand-in has no handler for operation 2 in these tests";
  EXPECT_EQ(probe.error().kind, RequestOutcomeError::Kind::Operation) << "the probe was not answered";
}

inline Reply echo(const dev_peer::Request& r) {
  return r.body.empty() ? Reply::terminal(r.metadata) : Reply::streamed_body(r.metadata, r.body);
}

}  // namespace tovrin_mcp::ipc::v7::actor::test
