// The executable in Chromium mode owns its Chromium: a stopped stand-in
// takes Chromium and its profile with it, a killed one at least Chromium,
// and a missing Chromium is a clear failure at start.

#include "chromium/process.hpp"
#include "support/process.hpp"
#include "support/temp_tree.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace tovrin_mcp::dev_peer {
namespace {

using namespace std::chrono_literals;
using tovrin_mcp::test::TempTree;

// A process that is gone or only waits to be reaped.
bool alive(pid_t pid) {
  // Reads the kernel's /proc/<pid>/stat; once the process is gone or reaped the file is missing,
  // getline fails and the answer is false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state letter sits one space after the last ')', found from the end because the command
  // name in parentheses may itself hold spaces or ')'. For "123 (chrome) S ..." close + 2 points
  // at 'S'. A 'Z' state, a process that only waits to be reaped, counts as not alive.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The stand-in started with --chromium, once it reported ready.
struct Started {
  pid_t pid = -1;
  pid_t chromium = -1;
  std::string profile;
  int err = -1;  // its standard error
};

// Spawns the binary with its ready descriptor on fd 3 and its standard error on a pipe. It waits
// for the ready signal, then reads standard error until "listening" shows up, and takes the
// Chromium pid and profile path from that text.
Started start_stand_in(const TempTree& tree, const std::string& chromium_flag) {
  Started started;
  int ready[2];
  int err[2];
  // O_CLOEXEC keeps every pipe end out of the child except the copies dup2 places on 3 and 2,
  // which do not carry the flag.
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return started;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> args = {TOVRIN_DEV_PEER_BINARY, "--socket", tree.path("peer.sock"), "--ready-fd", "3",
                                   chromium_flag};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = ::posix_spawn(&started.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  ::close(err[1]);
  // Closing the parent's write ends first lets a read see end of file once the child exits. The
  // read end of err is handed to the caller even when the spawn fails.
  started.err = err[0];
  if (spawned != 0) {
    started.pid = -1;
    ::close(ready[0]);
    return started;
  }
  char line[16] = {};
  pollfd p{ready[0], POLLIN, 0};
  if (::poll(&p, 1, 90000) > 0 && ::read(ready[0], line, sizeof(line) - 1) < 0) started.chromium = -1;
  ::close(ready[0]);
  std::string said;
  char buffer[512];
  // A read of 0 means the child closed standard error, and one quiet second also ends the loop, so
  // a silent child cannot hang the test.
  for (;;) {
    pollfd q{err[0], POLLIN, 0};
    if (::poll(&q, 1, 1000) <= 0) break;
    const ssize_t n = ::read(err[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
    if (said.find("listening") != std::string::npos) break;
  }
  std::smatch match;
  // From "Chromium 4242 with the profile /tmp/p1" group 1 gives 4242 and group 2 the path up to
  // the next whitespace. With no match chromium stays -1, and the tests' ASSERT_GT stops there.
  if (std::regex_search(said, match, std::regex("Chromium ([0-9]+) with the profile (\\S+)"))) {
    started.chromium = std::stoi(match[1]);
    started.profile = match[2];
  }
  return started;
}

// SIGTERM is the orderly stop. The binary must exit 0, having ended Chromium and its whole process
// group and removed the profile, which existed with mode 0700 while it ran.
TEST(ChromiumStandIn, StoppingTheStandInEndsChromiumAndRemovesItsProfile) {
  TempTree tree("dc");
  const Started started = start_stand_in(tree, "--chromium");
  ASSERT_GT(started.pid, 0);
  ASSERT_GT(started.chromium, 0) << "the stand-in did not report its Chromium";
  struct stat st {};
  ASSERT_EQ(::stat(started.profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(alive(started.chromium));

  ::kill(started.pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(started.pid, &status, 0), started.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(alive(started.chromium));
  EXPECT_FALSE(chromium::group_running(started.chromium)) << "a process of Chromium's group outlived the stand-in";
  EXPECT_FALSE(std::filesystem::exists(started.profile));
  ::close(started.err);
}

// SIGKILL runs none of the binary's own cleanup, yet Chromium and its group must still go. The
// checks poll for up to 20 s because they may go only some time after the kill.
TEST(ChromiumStandIn, AKilledStandInTakesChromiumWithIt) {
  TempTree tree("dk");
  const Started started = start_stand_in(tree, "--chromium");
  ASSERT_GT(started.pid, 0);
  ASSERT_GT(started.chromium, 0) << "the stand-in did not report its Chromium";
  ::kill(started.pid, SIGKILL);
  ASSERT_EQ(::waitpid(started.pid, nullptr, 0), started.pid);
  EXPECT_TRUE(tovrin_mcp::test::eventually([&] { return !alive(started.chromium); }, 20s));
  // Its helpers follow it (their group is empty once they are reaped).
  EXPECT_TRUE(tovrin_mcp::test::eventually([&] { return !chromium::group_running(started.chromium); }, 20s));
  // Nothing is left to remove the profile after SIGKILL.
  std::error_code ignored;
  // The error_code overload keeps remove_all from throwing when the profile is already gone or was
  // never reported.
  std::filesystem::remove_all(started.profile, ignored);
  ::close(started.err);
}

// A --chromium path that does not exist must make the binary exit 1 with a message naming that
// path, before it creates its socket.
TEST(ChromiumStandIn, AMissingChromiumIsAClearFailure) {
  TempTree tree("dm");
  const auto result = tovrin_mcp::test::run_process(
      {TOVRIN_DEV_PEER_BINARY, "--socket", tree.path("peer.sock"), "--chromium=" + tree.path("no-chromium")});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("Chromium not found at " + tree.path("no-chromium")), std::string::npos) << result.err;
  EXPECT_FALSE(std::filesystem::exists(tree.path("peer.sock")));
}

}  // namespace
}  // namespace tovrin_mcp::dev_peer
