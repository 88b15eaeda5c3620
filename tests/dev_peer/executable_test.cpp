// The executable as scripts use it: started in the background, it reports
// readiness on the descriptor it is given and writes nothing to standard
// output.

#include "support/process.hpp"
#include "support/temp_tree.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace tovrin_mcp::dev_peer {
namespace {

using tovrin_mcp::test::TempTree;

// Everything readable from `fd` within `timeout_ms`, up to its end.
std::string read_all(int fd, int timeout_ms) {
  std::string out;
  char buffer[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(DevPeerExecutable, ReportsReadyAndSpeaksOnItsSocket) {
  TempTree tree("dx");
  const std::string socket = tree.path("peer.sock");
  int ready[2];
  int out[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {TOVRIN_DEV_PEER_BINARY, "--socket", socket, "--ready-fd", "3"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  ::close(out[1]);

  EXPECT_EQ(read_all(ready[0], 10000), "ready\n");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  // The browser speaks first: a Hello frame, magic "TMCP".
  char magic[4] = {};
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_EQ(::recv(fd, magic, sizeof(magic), MSG_WAITALL), 4);
  EXPECT_EQ(std::string(magic, 4), "TMCP");
  ::close(fd);

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(read_all(out[0], 1000), "");
  ::close(ready[0]);
  ::close(out[0]);
}

TEST(DevPeerExecutable, RefusesBadArgumentsAndFixtures) {
  TempTree tree("dx");
  tree.file("bad.json", R"({"tabs": [{"colour": "red"}]})");
  const auto both =
      tovrin_mcp::test::run_process({TOVRIN_DEV_PEER_BINARY, "--socket", tree.path("s"), "--dev-endpoint"});
  EXPECT_EQ(both.exit_status, 2);
  EXPECT_TRUE(both.out.empty());
  const auto bad = tovrin_mcp::test::run_process(
      {TOVRIN_DEV_PEER_BINARY, "--socket", tree.path("s"), "--fixture", tree.path("bad.json")});
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_NE(bad.err.find("tabs[0]: unknown key \"colour\""), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace tovrin_mcp::dev_peer
