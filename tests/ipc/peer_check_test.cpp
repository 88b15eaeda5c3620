/*
 * Tests the Unix-socket peer checks: socket path validation, component-wise path comparison, and
 * the process id, user and executable identity of the peer. It also tests the asynchronous
 * wrappers that run these checks on a thread pool and connect to a socket path. Most cases use a
 * socketpair, whose two ends both belong to the test process, so the peer is the test executable
 * itself. Forked children supply a peer that has already exited or one that runs as another user.
 * run_to_end drives each awaitable to completion on an io_context, and the same context can serve
 * several calls in one test.
 */
#include "async/blocking_task.hpp"
#include "ipc/peer_authenticator.hpp"
#include "ipc/peer_identity.hpp"
#include "ipc/unix_socket.hpp"
#include "support/temp_tree.hpp"

#include "domain/sha256.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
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
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovrin_mcp::ipc {
namespace {

using namespace std::chrono_literals;
using peer_identity::PeerCodePolicy;
using peer_identity::PeerIdentityErrorKind;
using unix_socket::Socket;
using unix_socket::UnixConnectErrorKind;

// Spawns the awaitable and runs io until no work is left, then restarts io so a later call can run
// it again. asio::detached drops a thrown exception, so an unset result means the coroutine ended
// without a value; that case is reported by throwing.
template <typename T>
T run_to_end(asio::io_context& io, asio::awaitable<T> work) {
  std::optional<T> result;
  asio::co_spawn(
      io,
      [&result, work = std::move(work)]() mutable -> asio::awaitable<void> {
        result.emplace(co_await std::move(work));
      },
      asio::detached);
  io.run();
  io.restart();
  if (!result) throw std::runtime_error("coroutine did not finish");
  return std::move(*result);
}

struct Pair {
  UniqueFd a;
  UniqueFd b;
};

Pair socket_pair() {
  int fds[2] = {-1, -1};
  // Both ends stay in this process, so the peer credentials on either end name this process and
  // its user.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

UniqueFd duplicate(const UniqueFd& fd) {
  // check_peer takes ownership of the descriptor it is given. Each call therefore gets its own
  // close-on-exec copy, and the original stays open for the next case.
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
}

std::string own_executable() {
  // canonical resolves the /proc/self/exe link to the real path of the running test binary.
  return std::filesystem::canonical("/proc/self/exe").string();
}

domain::Sha256Digest digest_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file in binary mode and hashes its bytes, giving the content digest of the
  // executable for a policy.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return domain::sha256(bytes);
}

// A listening socket in the abstract namespace, which needs no file and no
// permission, so a process of any user can connect to it.
struct AbstractListener {
  UniqueFd fd;
  sockaddr_un address{};
  socklen_t length = 0;

  AbstractListener() {
    // address is value-initialised, so sun_path[0] is already the zero byte that puts the name
    // into the abstract namespace; the name is copied in after it.
    address.sun_family = AF_UNIX;
    // The process id plus a clock count make a clash with another test run unlikely.
    const std::string name = "tovrin-mcp-test-" + std::to_string(::getpid()) + "-" +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The length covers the family field, the leading zero byte and the name, with no terminator,
    // because an abstract name is delimited by length alone.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd.get(), 4) != 0) {
      throw std::runtime_error("abstract listener");
    }
  }

  // For a forked child: connect and report through the exit status.
  [[nodiscard]] bool connect_from_child() const {
    const int fd_client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Reports only whether connect succeeded; the child turns this into its exit status.
    return fd_client >= 0 && ::connect(fd_client, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }

  [[nodiscard]] UniqueFd accept() const {
    return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

TEST(SocketPath, LengthNulAndEmptinessRule) {
  struct Case {
    std::string path;
    std::optional<UnixConnectErrorKind> refusal;
  };
  std::string nul_inside(200, 'a');
  nul_inside[150] = '\0';
  // Paths of 103 bytes are accepted and paths of 104 are refused. An empty path and any embedded
  // zero byte are refused under their own kinds.
  const std::vector<Case> cases = {
      {"/tmp/s", std::nullopt},
      {"/" + std::string(102, 'a'), std::nullopt},
      {"/" + std::string(103, 'a'), UnixConnectErrorKind::PathTooLong},
      {"", UnixConnectErrorKind::EmptyPath},
      {nul_inside,
       UnixConnectErrorKind::PathContainsNul},  // the zero byte is found before the length is judged
      {std::string("a\0b", 3), UnixConnectErrorKind::PathContainsNul},
  };
  for (const Case& c : cases) {
    const auto verdict = unix_socket::validate_path(c.path);
    if (c.refusal) {
      // Failures are labelled by size, because these paths may contain zero bytes or be too long
      // to print usefully.
      ASSERT_FALSE(verdict) << c.path.size();
      EXPECT_EQ(verdict.error().kind, *c.refusal) << c.path.size();
    } else {
      EXPECT_TRUE(verdict) << c.path.size();
    }
  }
}

TEST(PeerIdentity, PathsCompareComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Repeated and trailing separators and inner "." components are ignored. A leading "./", "..", a
  // missing leading slash, a change of letter case, or a shorter prefix all make two paths differ.
  const Case cases[] = {
      {"/usr/bin/x", "/usr/bin/x", true},
      {"/usr//bin/x/", "/usr/bin/x", true},
      {"/usr/./bin/x", "/usr/bin/x", true},
      {"a/./b", "a/b", true},
      {"./a", "a", false},
      {"/usr/../bin/x", "/bin/x", false},
      {"/usr/bin/x", "usr/bin/x", false},
      {"/usr/bin/x", "/usr/bin/X", false},
      {"/usr/bin/x", "/usr/bin", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(peer_identity::paths_match(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(PeerCheck, ExpectedProcessIdMustMatchBeforeAnyCodeCheck) {
  const Pair pair = socket_pair();
  // The default PeerAuthenticator accepts this process as the peer, so only the expected process
  // id varies: getpid() matches and getpid() + 1 does not.
  EXPECT_TRUE(check_peer(duplicate(pair.a), PeerAuthenticator{}, ::getpid()));

  const auto other = check_peer(duplicate(pair.a), PeerAuthenticator{}, ::getpid() + 1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, AuthenticateErrorKind::PeerPidMismatch);

  // A policy that would refuse the peer is not consulted when the process id
  // already differs.
  PeerAuthenticator refusing(PeerCodePolicy{"/nonexistent/browser", std::nullopt});
  const auto first = check_peer(duplicate(pair.a), std::move(refusing), ::getpid() + 1);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, AuthenticateErrorKind::PeerPidMismatch);
}

TEST(PeerCheck, SomethingThatIsNotASocketHasNoPeerCredentials) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const UniqueFd write_end(fds[1]);
  // A pipe carries no peer credentials; the lookup fails with not_a_socket and is reported under
  // PeerPid.
  const auto verdict = check_peer(UniqueFd(fds[0]), PeerAuthenticator{}, std::nullopt);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().kind, AuthenticateErrorKind::PeerPid);
  EXPECT_EQ(verdict.error().error, std::errc::not_a_socket);
}

TEST(PeerCheck, PolicyPathMustNameTheCanonicalExecutable) {
  tovrin_mcp::test::TempTree tree;
  const std::string canonical = own_executable();
  tree.symlink(canonical, "link-to-exe");
  const Pair pair = socket_pair();

  struct Case {
    std::string name;
    PeerCodePolicy policy;
    bool accepted;
  };
  // A trailing separator is accepted, as in paths_match. A symbolic link is refused, even
  // /proc/self/exe, so only the canonical path names the peer. A digest, when given, must match
  // the file's contents.
  const std::vector<Case> cases = {
      {"canonical path", {canonical, std::nullopt}, true},
      {"canonical path with a trailing separator", {canonical + "/", std::nullopt}, true},
      {"symbolic link to the executable", {tree.path("link-to-exe"), std::nullopt}, false},
      {"the proc link itself", {"/proc/self/exe", std::nullopt}, false},
      {"canonical path and digest", {canonical, digest_of(canonical)}, true},
      {"canonical path, wrong digest",
       {canonical, domain::sha256(std::string_view("not the program"))},
       false},
  };
  for (const Case& c : cases) {
    PeerAuthenticator authenticator(c.policy);
    // Each case gets a fresh authenticator and a fresh duplicate of the same socket end.
    const auto verdict = check_peer(duplicate(pair.a), std::move(authenticator), std::nullopt);
    if (c.accepted) {
      EXPECT_TRUE(verdict) << c.name;
    } else {
      ASSERT_FALSE(verdict) << c.name;
      // Every refusal here is an identity mismatch, not a failure to read the peer's details.
      EXPECT_EQ(verdict.error().kind, AuthenticateErrorKind::Identity) << c.name;
      ASSERT_TRUE(verdict.error().identity) << c.name;
      EXPECT_EQ(verdict.error().identity->kind, PeerIdentityErrorKind::IdentityMismatch) << c.name;
    }
  }
}

TEST(PeerIdentity, SocketWithoutPeerNamesNoProcess) {
  const UniqueFd lonely(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto verdict =
      peer_identity::validate_peer(duplicate(lonely), PeerCodePolicy{own_executable(), std::nullopt});
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().kind, PeerIdentityErrorKind::InvalidCredentials);

  const auto checked = check_peer(duplicate(lonely), PeerAuthenticator{}, std::nullopt);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, AuthenticateErrorKind::PeerUidMismatch);
}

TEST(PeerIdentity, PeerThatHasExitedIsUnavailable) {
  // Its process id may belong to another program by now, so nothing read
  // under that number may speak for the peer.
  const AbstractListener listener;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child connects and exits at once; exit status 0 means the connect succeeded.
  if (child == 0) ::_exit(listener.connect_from_child() ? 0 : 1);
  int status = 0;
  // Reaping the child makes sure it is gone before its connection is accepted and checked.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  UniqueFd accepted = listener.accept();
  ASSERT_TRUE(accepted);
  // The accepted socket still reports the child's process id from the time of the connect.
  // value_or(0) turns a failed read into a plain mismatch.
  ASSERT_EQ(unix_socket::read_peer_pid(accepted.get()).value_or(0), child);

  const auto verdict =
      peer_identity::validate_peer(std::move(accepted), PeerCodePolicy{own_executable(), std::nullopt});
  ASSERT_FALSE(verdict);
  // Unavailable rather than IdentityMismatch: with the process gone, the check declines to judge
  // the peer at all.
  EXPECT_EQ(verdict.error().kind, PeerIdentityErrorKind::Unavailable);
}

TEST(PeerCheck, PeerOfAnotherUserIsRefused) {
  if (!tovrin_mcp::test::running_as_root()) GTEST_SKIP() << "needs root to run a peer as another user";
  const AbstractListener listener;
  int hold[2] = {-1, -1};
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(hold[1]);
    // The child keeps only the read end, so its read below returns once the parent closes the
    // write end. setgid comes before setuid because a process that has given up root may no longer
    // change its group. Exit codes 2 and 1 tell a failed switch from a failed connect.
    if (::setgid(tovrin_mcp::test::kNogroup) != 0 || ::setuid(tovrin_mcp::test::kNobody) != 0) ::_exit(2);
    if (!listener.connect_from_child()) ::_exit(1);
    char byte = 0;
    static_cast<void>(::read(hold[0], &byte, 1));  // stay alive until the parent is done
    ::_exit(0);
  }
  ::close(hold[0]);
  // The parent owns the write end here. Either release.reset() below or an early return from a
  // failed assertion closes it, and that ends the child's wait.
  UniqueFd release(hold[1]);
  const UniqueFd accepted = listener.accept();
  ASSERT_TRUE(accepted);

  const auto verdict = check_peer(duplicate(accepted), PeerAuthenticator{}, std::nullopt);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().kind, AuthenticateErrorKind::PeerUidMismatch);
  // Even with the right process id.
  const auto with_pid = check_peer(duplicate(accepted), PeerAuthenticator{}, child);
  ASSERT_FALSE(with_pid);
  EXPECT_EQ(with_pid.error().kind, AuthenticateErrorKind::PeerUidMismatch);

  // Closing the write end gives the child end of file, so it exits with status 0.
  release.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(BlockingTask, LateResultIsDestroyedWhenTheTaskEnds) {
  asio::io_context io;
  asio::thread_pool pool(1);
  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  // The task cannot end before the wait has timed out: it is let go only then.
  std::promise<void> let_go;
  auto task = [fd = std::move(write_end), go = let_go.get_future().share()]() mutable {
    go.wait();
    // The descriptor is the task's result. If nobody takes that result, destroying it closes the
    // write end.
    return std::move(fd);
  };
  // The 30 ms limit runs out while the task is still held, because let_go is only set after
  // run_to_end returns.
  auto waiting = async::run_blocking<UniqueFd>(pool, 30ms, std::move(task));
  const auto outcome = run_to_end(io, std::move(waiting));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), async::BlockingTaskError::TimedOut);

  let_go.set_value();
  // join waits for the released task to finish, so its late result must be disposed of before the
  // read below.
  pool.join();
  char byte = 0;
  EXPECT_EQ(::read(read_end.get(), &byte, 1), 0) << "the late descriptor was closed";
}

TEST(BlockingTask, ThrowingTaskFails) {
  asio::io_context io;
  asio::thread_pool pool(1);
  // An exception thrown by the task is reported as Failed and does not escape into the pool or the
  // io_context.
  auto waiting = async::run_blocking<int>(pool, 5s, []() -> int { throw std::runtime_error("bug"); });
  const auto outcome = run_to_end(io, std::move(waiting));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), async::BlockingTaskError::Failed);
}

TEST(AuthenticateConnectedStream, ChecksADuplicateAndClosesIt) {
  asio::io_context io;
  asio::thread_pool pool(1);
  Pair pair = socket_pair();
  auto socket = unix_socket::adopt_stream(io.get_executor(), std::move(pair.a));
  ASSERT_TRUE(socket);
  // Counts open descriptors before the check, to show that the check's own duplicate is closed
  // again afterwards.
  const int before = tovrin_mcp::test::open_descriptor_count();

  auto accepted = unix_socket::authenticate_connected_stream(*socket, PeerAuthenticator{}, std::nullopt,
                                                             unix_socket::kPeerCheckTimeLimit, pool);
  EXPECT_TRUE(run_to_end(io, std::move(accepted)));
  EXPECT_EQ(tovrin_mcp::test::open_descriptor_count(), before);
  // The caller's socket stays open and usable, because only the duplicate was handed to the check.
  EXPECT_TRUE(socket->is_open());

  // A wrong expected process id maps to UnixConnectErrorKind::PeerPidMismatch, and the descriptor
  // count shows the duplicate is closed on this path too.
  auto refused = unix_socket::authenticate_connected_stream(*socket, PeerAuthenticator{}, ::getpid() + 1,
                                                            unix_socket::kPeerCheckTimeLimit, pool);
  const auto verdict = run_to_end(io, std::move(refused));
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().kind, UnixConnectErrorKind::PeerPidMismatch);
  EXPECT_EQ(tovrin_mcp::test::open_descriptor_count(), before);
}

TEST(UnixConnect, ConnectsToAListenerAndChecksItsPeer) {
  asio::io_context io;
  asio::thread_pool pool(1);
  tovrin_mcp::test::TempTree tree;
  const tovrin_mcp::test::Fd listener = tree.listener("s");
  // listener is a listening socket at s. dead names a socket path that nobody listens on, so a
  // connect there is refused.
  tree.dead_socket("dead");

  // The listener belongs to this test process, so the peer check on the new connection sees the
  // test executable.
  auto connecting = unix_socket::connect_unix_peer_development(tree.path("s"), pool);
  auto connected = run_to_end(io, std::move(connecting));
  ASSERT_TRUE(connected) << unix_socket::message(connected.error().kind);
  const UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server);
  // One byte written from the accepted end and read on the connected socket shows both are ends of
  // one connection. The byte is already there, so the blocking read returns at once.
  ASSERT_EQ(::write(server.get(), "x", 1), 1);
  char byte = 0;
  std::error_code ec;
  connected->read_some(asio::buffer(&byte, 1), ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(byte, 'x');

  struct Case {
    std::string path;
    UnixConnectErrorKind kind;
    std::errc error;
  };
  // A missing file and a dead socket both fail at connect with the system's error. The overlong
  // path is refused before any connect is tried, and std::errc{} marks that no error code is
  // compared.
  const std::vector<Case> cases = {
      {tree.path("missing"), UnixConnectErrorKind::Connect, std::errc::no_such_file_or_directory},
      {tree.path("dead"), UnixConnectErrorKind::Connect, std::errc::connection_refused},
      {"/" + std::string(103, 'a'), UnixConnectErrorKind::PathTooLong, std::errc{}},
  };
  for (const Case& c : cases) {
    auto attempt = unix_socket::connect_unix_peer_development(c.path, pool);
    const auto refused = run_to_end(io, std::move(attempt));
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().kind, c.kind) << c.path;
    if (c.error != std::errc{}) {
      EXPECT_EQ(refused.error().error, c.error) << c.path;
    }
  }
}

TEST(UnixConnect, PolicyRefusalIsAnAuthenticationError) {
  asio::io_context io;
  asio::thread_pool pool(1);
  tovrin_mcp::test::TempTree tree;
  const tovrin_mcp::test::Fd listener = tree.listener("s");
  // The peer is this test process, not /nonexistent/browser, so the policy refuses the connection.
  PeerAuthenticator authenticator(PeerCodePolicy{"/nonexistent/browser", std::nullopt});
  auto connecting =
      unix_socket::connect_unix_peer_with_authenticator(tree.path("s"), std::move(authenticator), pool);
  const auto refused = run_to_end(io, std::move(connecting));
  ASSERT_FALSE(refused);
  // A policy refusal surfaces as Authenticate, with the identity detail attached, kept apart from
  // connect failures.
  EXPECT_EQ(refused.error().kind, UnixConnectErrorKind::Authenticate);
  ASSERT_TRUE(refused.error().identity);
  EXPECT_EQ(refused.error().identity->kind, PeerIdentityErrorKind::IdentityMismatch);
}

}  // namespace
}  // namespace tovrin_mcp::ipc
