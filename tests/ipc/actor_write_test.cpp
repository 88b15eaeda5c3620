#include "actor_fixture.hpp"
#include "ipc/v7/decoder.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>

// How the client's frames are cut into socket writes. The client's socket is
// one end of a packet socket pair here: every write it makes arrives at a
// relay as one packet, which the relay records and passes on to the stand-in
// over a stream socket (and the stand-in's bytes back the other way).
namespace tovrin_mcp::ipc::v7::actor::test {
namespace {

class WriteRecorder {
 public:
  // `client_fd` becomes the client's end, `peer_fd` the stand-in's.
  WriteRecorder(int& client_fd, int& peer_fd) {
    int packets[2];
    int stream[2];
    int stop[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, packets) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) {
      throw std::runtime_error("socketpair");
    }
    client_fd = packets[0];
    peer_fd = stream[1];
    client_ = packets[1];
    peer_ = stream[0];
    stop_read_ = stop[0];
    stop_write_ = stop[1];
    thread_ = std::thread([this] { relay(); });
  }

  ~WriteRecorder() {
    ::close(stop_write_);
    thread_.join();
    ::close(stop_read_);
  }

  WriteRecorder(const WriteRecorder&) = delete;
  WriteRecorder& operator=(const WriteRecorder&) = delete;

  // The frames of every write the client made so far, one list per write.
  std::vector<std::vector<Frame>> writes() const {
    std::lock_guard lock(mutex_);
    Decoder decoder(FrameDirection::ClientToBrowser);
    std::vector<std::vector<Frame>> out;
    for (const auto& bytes : writes_) {
      auto frames = decoder.push(bytes);
      if (!frames) throw std::runtime_error("the client wrote a malformed frame");
      out.push_back(std::move(*frames));
    }
    return out;
  }

 private:
  static bool write_all(int fd, const std::uint8_t* data, std::size_t len) {
    while (len > 0) {
      const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      len -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void relay() {
    std::vector<std::uint8_t> buffer(1U << 20);
    for (;;) {
      std::array<pollfd, 3> fds{pollfd{client_, POLLIN, 0}, pollfd{peer_, POLLIN, 0}, pollfd{stop_read_, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) break;
      if (fds[2].revents != 0) break;
      if (fds[0].revents != 0) {
        const ssize_t n = ::recv(client_, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        {
          std::lock_guard lock(mutex_);
          writes_.emplace_back(buffer.begin(), buffer.begin() + n);
        }
        if (!write_all(peer_, buffer.data(), static_cast<std::size_t>(n))) break;
      }
      if (fds[1].revents != 0) {
        // The client reads up to 64 KiB at a time: no packet may be longer.
        const ssize_t n = ::recv(peer_, buffer.data(), 0x10000, 0);
        if (n <= 0) break;
        if (::send(client_, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    }
    ::close(client_);
    ::close(peer_);
  }

  int client_ = -1;
  int peer_ = -1;
  int stop_read_ = -1;
  int stop_write_ = -1;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> writes_;
  std::thread thread_;
};

class WriteTest : public ActorTest {
 protected:
  DevPeer& start_recorded_peer(dev_peer::Config config = {}) {
    int peer_fd = -1;
    recorder_.emplace(client_fd_, peer_fd);
    peer_ = std::make_unique<DevPeer>(std::move(config));
    peer_->adopt(peer_fd);
    return *peer_;
  }

  void TearDown() override {
    // The relay goes first: both sockets see their end, so the connection
    // and the stand-in's session end too.
    recorder_.reset();
    ActorTest::TearDown();
  }

  // The writes from the first that holds a RequestStart on.
  std::vector<std::vector<Frame>> request_writes() const {
    auto all = recorder_->writes();
    auto first = std::find_if(all.begin(), all.end(), [](const std::vector<Frame>& frames) {
      return std::ranges::any_of(frames, [](const Frame& f) { return f.get_if<RequestStart>() != nullptr; });
    });
    return {first, all.end()};
  }

  std::optional<WriteRecorder> recorder_;
};

asio::awaitable<std::vector<CancellableSubmission>> submit_all(PeerHandle peer, std::size_t count) {
  std::vector<CancellableSubmission> submissions;
  for (std::size_t i = 0; i < count; ++i) {
    auto held = request(kLongOperation, byte(static_cast<int>(i)), {}, 30000);
    auto submission = co_await peer.submit_cancellable(std::move(held));
    submissions.push_back(std::move(submission.value()));
  }
  co_return submissions;
}

TEST_F(WriteTest, RequestsSubmittedTogetherLeaveInOneWriteInOrder) {
  constexpr std::size_t kCount = 5;
  auto& peer = start_recorded_peer(with_long_operation());
  peer.on(kLongOperation, [](const dev_peer::Request&) { return Reply::never(); });
  PeerHandle handle = connect_gated();
  ASSERT_TRUE(freeze_connection());
  auto submissions = await(submit_all(handle, kCount));
  gate_->release();
  ASSERT_TRUE(peer.wait_until([&](const dev_peer::Log& log) { return log.requests.size() == kCount; }));

  const auto writes = request_writes();
  ASSERT_EQ(writes.size(), 1U) << "the requests went out in several writes";
  ASSERT_EQ(writes[0].size(), kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    const auto* start = writes[0][i].get_if<RequestStart>();
    ASSERT_NE(start, nullptr) << i;
    EXPECT_EQ(start->request_id, i + 1);
    EXPECT_EQ(start->metadata, byte(static_cast<int>(i)));
  }
  EXPECT_TRUE(peer.log().violations.empty());
}

TEST_F(WriteTest, ALoneRequestWithASmallBodyLeavesInOneWrite) {
  auto& peer = start_recorded_peer();
  peer.on(1, echo);
  PeerHandle handle = connect_ok();
  const auto outcome = await(call(handle, request(1, byte(7), pattern(100))));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->body, pattern(100));

  const auto writes = request_writes();
  ASSERT_FALSE(writes.empty());
  const auto& first = writes[0];
  ASSERT_EQ(first.size(), 3U) << "start, data and end went out in several writes";
  EXPECT_NE(first[0].get_if<RequestStart>(), nullptr);
  EXPECT_NE(first[1].get_if<RequestData>(), nullptr);
  EXPECT_NE(first[2].get_if<RequestEnd>(), nullptr);
  EXPECT_TRUE(peer.log().violations.empty());
  EXPECT_TRUE(peer.log().requests.at(1).digest_ok);
}

}  // namespace
}  // namespace tovrin_mcp::ipc::v7::actor::test
