#include "actor_fixture.hpp"

#include <unistd.h>

#include <functional>
#include <string>

namespace tovrin_mcp::ipc::v7::actor::test {
namespace {

// True when any logged frame has this kind; used to tell whether the client reached the point of
// sending its proof.
bool saw_kind(const dev_peer::Log& log, FrameKind kind) {
  for (const auto& frame : log.frames) {
    if (frame.kind() == kind) return true;
  }
  return false;
}

TEST_F(ActorTest, HandshakeSucceedsAndReportsTheBrowsersValues) {
  dev_peer::Config config;
  config.max_concurrent_requests = 7;
  // The reported catalog must equal this list entry for entry, so the client passes on exactly
  // what the browser announced, including an entry beyond operations 1 to 3.
  config.catalog = {{1, 1, 4}, {2, 1, 4}, {3, 1, 2}, {0x201, 1, 0}};
  start_peer(config);
  auto connected = try_connect();
  ASSERT_TRUE(connected) << describe(connected.error());
  EXPECT_EQ(connected->info.catalog, config.catalog);
  EXPECT_EQ(connected->info.max_concurrent_requests, 7);
  EXPECT_EQ(connected->info.profile_binding, config.profile_binding)
      << "no expected binding: the browser's is reported";
  EXPECT_NE(connected->info.connection_id, Id16{});
  // On a fresh connection submission ids start at 1 and rise by one per allocation.
  EXPECT_EQ(connected->peer.allocate_submission_id().value(), 1U);
  EXPECT_EQ(connected->peer.allocate_submission_id().value(), 2U);
  EXPECT_FALSE(connected->peer.close_reason());
  EXPECT_TRUE(peer_->wait_until([](const dev_peer::Log& log) { return log.ready_connections == 1; }));
  EXPECT_TRUE(peer_->log().violations.empty());
}

TEST_F(ActorTest, WorksOverASocketTheStandInListensOnInATemporaryDirectory) {
  // mkdtemp fills in the X's in place, so dir_template names the created directory and is what
  // rmdir removes at the end.
  char dir_template[] = "/tmp/tovrin-actor-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/socket";
  {
    DevPeer peer;
    peer.on(1, echo);
    // listen yields an error only when it fails, so a false result means the socket file exists
    // and is listening.
    ASSERT_FALSE(peer.listen(path));
    // This socket connects through the filesystem path on the plain client executor; the fixture's
    // socketpair is not used here.
    Socket socket(io_);
    socket.connect(asio::local::stream_protocol::endpoint(path));
    Id16 nonce{};
    auto connected = await(connect(std::move(socket), test_signer(), nonce, std::nullopt, fast_timing()));
    ASSERT_TRUE(connected) << describe(connected.error());
    auto outcome = await(call(connected->peer, request(1, pattern(100))));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->metadata, pattern(100));
  }
  ::unlink(path.c_str());
  ::rmdir(dir_template);
}

TEST_F(ActorTest, MatchingExpectedBindingIsAccepted) {
  start_peer();
  auto connected = try_connect(ProfileBinding::create(dev_peer::Config::default_profile_binding()));
  EXPECT_TRUE(connected);
}

struct HandshakeFailure {
  std::string name;
  std::function<void(dev_peer::Config&)> configure;
  ConnectError::Kind kind;
  bool proof_written;
};

class HandshakeFailureTest : public ActorTest, public ::testing::WithParamInterface<HandshakeFailure> {};

TEST_P(HandshakeFailureTest, GivesOneConnectErrorAndLeavesNothingRunning) {
  const auto& param = GetParam();
  dev_peer::Config config;
  param.configure(config);
  start_peer(config);
  std::optional<ProfileBinding> expected;
  if (param.kind == ConnectError::Kind::ProfileMismatch) {
    Bytes32 other = config.profile_binding;
    other[31] ^= 1;
    expected = ProfileBinding::create(other);
  }
  // A silent stand-in is given up on after a short step; the others answer at once.
  Timing timing = fast_timing();
  if (param.kind == ConnectError::Kind::Timeout) timing.handshake_step = 300ms;
  const auto started = std::chrono::steady_clock::now();
  auto connected = try_connect(expected, timing);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, param.kind) << describe(connected.error());
  if (param.kind == ConnectError::Kind::Timeout) {
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  }
  if (param.kind == ConnectError::Kind::ProfileMismatch) {
    EXPECT_EQ(connected.error().profile_binding, config.profile_binding);
    EXPECT_EQ(connected.error().expected_binding, expected->bytes());
  }
  if (param.kind == ConnectError::Kind::AuthenticationRejected) {
    EXPECT_EQ(connected.error().code, 3U);
  }
  if (param.kind == ConnectError::Kind::PairingPending) {
    EXPECT_EQ(connected.error().profile_binding, config.profile_binding);
  }
  // The client closed its end: the peer sees the connection end, after which
  // nothing more can arrive from it.
  EXPECT_TRUE(peer_->wait_until([](const dev_peer::Log& log) { return log.ended_connections == 1; }, 30s));
  // Failures found in the browser's first frame or its binding come before the proof; pairing,
  // rejection, catalog and after-proof failures come after it.
  EXPECT_EQ(saw_kind(peer_->log(), FrameKind::ClientProof), param.proof_written);
}

// value() throws if encoding fails, so a bad test frame stops the run instead of sending nothing.
std::vector<std::uint8_t> frame_bytes(const Frame& frame) {
  return frame.encode().value();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeFailureTest,
    ::testing::Values(
        HandshakeFailure{
            "FirstFrameNotHello",
            [](dev_peer::Config& c) {
              // A well-formed frame of the wrong kind gives UnexpectedFrame, while the next case's
              // sixteen identical bytes, which do not decode as a frame, give Protocol.
              c.first_bytes = frame_bytes(Frame{WindowUpdate{0, FrameDirection::BrowserToClient, 1}});
            },
            ConnectError::Kind::UnexpectedFrame, false},
        HandshakeFailure{"GarbageFirst",
                         [](dev_peer::Config& c) { c.first_bytes = std::vector<std::uint8_t>(16, 0x41); },
                         ConnectError::Kind::Protocol, false},
        HandshakeFailure{"BindingMismatch", [](dev_peer::Config&) {}, ConnectError::Kind::ProfileMismatch,
                         false},
        HandshakeFailure{"PairingPending",
                         [](dev_peer::Config& c) { c.pairing = dev_peer::Pairing::Pending; },
                         ConnectError::Kind::PairingPending, true},
        HandshakeFailure{"UnapprovedKey", [](dev_peer::Config& c) { c.approved_keys = {PublicKey{}}; },
                         ConnectError::Kind::PairingPending, true},
        HandshakeFailure{"AuthenticationError",
                         [](dev_peer::Config& c) {
                           c.pairing = dev_peer::Pairing::Reject;
                           c.reject_code = 3;
                         },
                         ConnectError::Kind::AuthenticationRejected, true},
        HandshakeFailure{"IncompatibleCatalog",
                         [](dev_peer::Config& c) {
                           // This catalog has no entry for operation 2, and the client refuses it
                           // after sending its proof.
                           c.catalog = {{1, 1, 4}, {3, 1, 2}};
                         },
                         ConnectError::Kind::IncompatibleCatalog, true},
        HandshakeFailure{"MissingFeatureFlags", [](dev_peer::Config& c) { c.feature_flags = 0x1f; },
                         ConnectError::Kind::IncompatibleCatalog, true},
        HandshakeFailure{"SilentPeer", [](dev_peer::Config& c) { c.silent = true; },
                         ConnectError::Kind::Timeout, false},
        HandshakeFailure{"SilentAfterProof", [](dev_peer::Config& c) { c.silent_after_proof = true; },
                         ConnectError::Kind::Timeout, true},
        HandshakeFailure{"ClosedAfterProof", [](dev_peer::Config& c) { c.close_after_proof = true; },
                         ConnectError::Kind::Closed, true}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace tovrin_mcp::ipc::v7::actor::test
