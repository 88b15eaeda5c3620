/*
 * Tests the asynchronous connect functions that turn a configured peer endpoint into a socket:
 * connect_development_endpoint for development roots, connect_browser_socket for a whole
 * IpcBrowserConfig, and connect_discovered_peer for private discovery with policy and process-id
 * checks. Each call returns an operation that run_sync drives on the fixture's io_context, while a
 * two-thread pool is handed to each call. The tests cover success, the collapse of failures to
 * BrowserError::Unavailable, the detailed discovery errors, refusal of another user's listener,
 * and the time bound on a stuck connect.
 */
#include "browser/connect/endpoint_connect.hpp"
#include "browser/trees.hpp"
#include "support/run_sync.hpp"

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

namespace tovrin_mcp::browser {
namespace {

using namespace std::chrono_literals;
using ipc::unix_socket::Socket;
using test::DevTree;
using test::Endpoint;
using test::id;
using test::PrivateTree;
using tovrin_mcp::test::run_sync;

PeerEndpoint::Automatic automatic_in(const DevTree& t, std::optional<std::string> profile = std::nullopt) {
  // The socket path sits directly in the development root. The profile text is passed through
  // unparsed, so text that is not an identifier can be tested.
  return PeerEndpoint::Automatic{t.root_path() + "/socket", std::move(profile)};
}

std::string own_executable() {
  // The test binary's canonical path, which the peer policy in the discovered-peer cases must
  // match.
  return std::filesystem::canonical("/proc/self/exe").string();
}

// Fills a listener's queue so that a further connect has to wait.
std::vector<test::Fd> fill_queue(const std::string& path) {
  std::vector<test::Fd> clients;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // Each non-blocking connect takes a place in the listener's queue. The loop stops at the first
  // refusal, at most 64, leaving the queue full for the next caller.
  for (int i = 0; i < 64; ++i) {
    test::Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
    clients.push_back(std::move(client));
  }
  return clients;
}

class EndpointConnect : public ::testing::Test {
 protected:
  asio::io_context io;
  // The pool is handed to every connect call; closing a stuck listener at the end of a test
  // releases work still waiting on it.
  asio::thread_pool pool{2};
};

TEST_F(EndpointConnect, DevelopmentEndpointGivesACheckedSocket) {
  DevTree t;
  t.root();
  t.listen_in("");
  auto connecting = connect_development_endpoint(automatic_in(t), t.roots(), pool);
  auto socket = run_sync(io, std::move(connecting));
  ASSERT_TRUE(socket) << message(socket.error());
  // The root's own socket answers when no profile is given.
  EXPECT_EQ(t.connected_listener(), "");

  // With the root's socket still listening, a profile-bound endpoint looks
  // only in its profile's directory.
  t.profile_with_socket(id(1));
  auto bound = connect_development_endpoint(automatic_in(t, id(1)), t.roots(), pool);
  ASSERT_TRUE(run_sync(io, std::move(bound)));
  EXPECT_EQ(t.connected_listener(), DevTree::profile(id(1)));
}

TEST_F(EndpointConnect, DevelopmentFailuresMapToBrowserErrors) {
  DevTree t;
  t.root();
  t.listen_in("");
  t.profile_with_socket(id(1));

  struct Case {
    std::string name;
    PeerEndpoint::Automatic endpoint;
    BrowserError error;
  };
  const std::vector<Case> cases = {
      {"profile text that is not an identifier", automatic_in(t, "nope"), BrowserError::Unavailable},
      {"no profile directory", automatic_in(t, id(2)), BrowserError::Unavailable},
      {"socket path without a parent", PeerEndpoint::Automatic{"/", std::nullopt}, BrowserError::Unavailable},
      {"root outside the temporary directory", PeerEndpoint::Automatic{"/var/tmp/x/socket", std::nullopt},
       BrowserError::Unavailable},
  };
  // Every development failure, whether bad text, a missing directory or a bad path, reaches the
  // caller as Unavailable.
  for (const Case& c : cases) {
    auto connecting = connect_development_endpoint(c.endpoint, t.roots(), pool);
    const auto result = run_sync(io, std::move(connecting));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST_F(EndpointConnect, DevelopmentListenerOfAnotherUserIsRefused) {
  if (!test::running_as_root()) GTEST_SKIP() << "needs root to run a listener as another user";
  // Another user's listener whose socket file was made to look like ours: the
  // directory checks pass, the peer check must not.
  DevTree t;
  t.root();
  // The root becomes traversable and pub writable, so the unprivileged child can bind its socket
  // in pub.
  t.tree.chmod("", 0711);
  t.tree.dir("pub", 0777);
  // ready tells the parent the child listens; the child keeps listening until the parent closes
  // hold.
  int ready[2] = {-1, -1};
  int hold[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const std::string public_socket = t.tree.path("pub/socket");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(hold[1]);
    ::close(ready[0]);
    // After dropping privileges the child owns the socket file it binds.
    if (::setgid(test::kNogroup) != 0 || ::setuid(test::kNobody) != 0) ::_exit(2);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, public_socket.data(), public_socket.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
      ::_exit(1);
    }
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    char wait = 0;
    // Blocks until the parent closes its end of hold, then exits with 0.
    static_cast<void>(::read(hold[0], &wait, 1));
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  const test::Fd ready_read(ready[0]);
  test::Fd release(hold[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready_read.get(), &byte, 1), 1);
  // Owner root and mode 0600 make the file look like this process's own socket, then it is moved
  // to the name discovery looks for.
  ASSERT_EQ(::lchown(public_socket.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(public_socket.c_str(), 0600), 0);
  std::filesystem::rename(public_socket, t.tree.path(t.rel("socket")));

  EXPECT_TRUE(development_discovery::connect_compatibility(t.root_path(), t.roots()))
      << "the files alone pass their checks";
  // The full connect also checks the peer behind the socket, which belongs to another user, and
  // refuses it.
  auto connecting = connect_development_endpoint(automatic_in(t), t.roots(), pool);
  const auto result = run_sync(io, std::move(connecting));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), BrowserError::Unavailable);

  // Closing hold lets the child's read return, so it exits with status 0.
  release.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(EndpointConnect, StuckDevelopmentListenerIsBounded) {
  DevTree t;
  t.root();
  t.listeners.emplace_back("", t.tree.listener(t.rel("socket"), 0600, 0));
  // With the queue full, a further connect cannot finish on its own.
  const auto queued = fill_queue(t.tree.path(t.rel("socket")));
  ASSERT_FALSE(queued.empty());

  const auto started = std::chrono::steady_clock::now();
  // The last argument bounds the wait; the connect must give up after 200 ms and report
  // Unavailable.
  auto connecting = connect_development_endpoint(automatic_in(t), t.roots(), pool, 200ms);
  const auto result = run_sync(io, std::move(connecting));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), BrowserError::Unavailable);
  // An unbounded wait would never end (the test's own time-out catches that).
  EXPECT_GE(waited, 200ms) << "the bound, not an early failure, ended the wait";
  // Closing the listener releases the connect still waiting on the pool.
  t.listeners.clear();
}

TEST_F(EndpointConnect, ExplicitPathAndMissingEndpoint) {
  test::TempTree tree;
  const test::Fd listener = tree.listener("s");
  // An explicit path is connected to directly, without the discovery checks; a pending connection
  // on the listener proves it.
  auto config = std::make_shared<IpcBrowserConfig>(IpcBrowserConfig::unrestricted_development(
      PeerEndpoint::explicit_path(tree.path("s")), development_pairing_seed()));
  auto connecting = connect_browser_socket(config, pool);
  EXPECT_TRUE(run_sync(io, std::move(connecting)));
  EXPECT_TRUE(test::has_pending_connection(listener.get()));

  auto missing = std::make_shared<IpcBrowserConfig>(IpcBrowserConfig::unrestricted_development(
      PeerEndpoint::explicit_path(tree.path("missing")), development_pairing_seed()));
  auto failing = connect_browser_socket(missing, pool);
  const auto refused = run_sync(io, std::move(failing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), BrowserError::Unavailable);

  // A default config names no endpoint, and connecting it also fails as Unavailable.
  auto without_endpoint = std::make_shared<IpcBrowserConfig>();
  auto nothing = connect_browser_socket(without_endpoint, pool);
  const auto none = run_sync(io, std::move(nothing));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), BrowserError::Unavailable);
}

TEST_F(EndpointConnect, DiscoveredPeerIsCheckedAgainstPolicyAndProcessId) {
  struct Case {
    std::string name;
    std::string policy_path;
    std::string endpoint_pid;
    std::optional<ipc::unix_socket::UnixConnectErrorKind> refusal;
  };
  // The policy path must be the peer's executable and the endpoint's pid must be the peer's pid;
  // each mismatch has its own peer error kind.
  const std::vector<Case> cases = {
      {"our own program at its canonical path", own_executable(), std::to_string(::getpid()), std::nullopt},
      {"another program", "/usr/bin/true", std::to_string(::getpid()),
       ipc::unix_socket::UnixConnectErrorKind::Authenticate},
      {"another process id", own_executable(), "1", ipc::unix_socket::UnixConnectErrorKind::PeerPidMismatch},
  };
  for (const Case& c : cases) {
    PrivateTree t;
    t.skeleton();
    t.profile(id(1));
    t.run(id(1), id(2), true, Endpoint{.pid = c.endpoint_pid});
    // No profile is selected; the single run in the tree is the one found.
    BrowserAuthentication authentication{
        .policy = {c.policy_path, std::nullopt}, .discovery = t.config, .profile_locator = std::nullopt};
    auto connecting = connect_discovered_peer(authentication, t.roots(), pool);
    const auto result = run_sync(io, std::move(connecting));
    if (!c.refusal) {
      ASSERT_TRUE(result) << c.name << ": " << message(result.error().kind);
      EXPECT_TRUE(test::has_pending_connection(t.held.back().get())) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    // Peer refusals come out as kind Peer with the detailed socket error attached in peer.
    EXPECT_EQ(result.error().kind, DiscoveryErrorKind::Peer) << c.name;
    ASSERT_TRUE(result.error().peer) << c.name;
    EXPECT_EQ(result.error().peer->kind, *c.refusal) << c.name;
  }
}

TEST_F(EndpointConnect, DiscoveryFailuresLeaveTheBrowserUnavailable) {
  // No tree is built, so discovery finds nothing to connect.
  PrivateTree t;  // no tree at all
  auto config = std::make_shared<IpcBrowserConfig>();
  config->authentication = BrowserAuthentication{
      .policy = {own_executable(), std::nullopt}, .discovery = t.config, .profile_locator = std::nullopt};
  config->roots = t.roots();
  // Through connect_browser_socket the failure collapses to Unavailable.
  auto connecting = connect_browser_socket(config, pool);
  const auto result = run_sync(io, std::move(connecting));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), BrowserError::Unavailable);

  // Calling connect_discovered_peer directly keeps the detailed kind, NoLiveRun.
  auto direct = connect_discovered_peer(*config->authentication, t.roots(), pool);
  const auto detail = run_sync(io, std::move(direct));
  ASSERT_FALSE(detail);
  EXPECT_EQ(detail.error().kind, DiscoveryErrorKind::NoLiveRun);
}

}  // namespace
}  // namespace tovrin_mcp::browser
