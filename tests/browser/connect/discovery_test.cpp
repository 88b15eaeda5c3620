/*
 * Tests the private peer discovery, which walks a root directory through .tovrin-mcp and v7 into
 * profile and run directories. For each run it checks the endpoint file, the lock, the recorded
 * process and the socket, and resolves a single live run. A table of trees built with PrivateTree
 * is fed to resolve_selection together with an optional profile selection, and each row expects
 * either the run's pid or a DiscoveryErrorKind. Further tests cover root strings without a final
 * name, a process probe refused for lack of permission, connecting relative to the run directory
 * (including a socket swapped after resolution and one with no listener), and the exact byte rules
 * of check_endpoint.
 */
#include "browser/connect/discovery.hpp"
#include "browser/trees.hpp"
#include "support/temp_tree.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tovrin_mcp::browser {
namespace {

using test::Endpoint;
using test::id;
using test::PrivateTree;

// A process id that no process can have: one past the largest the kernel
// hands out (a reaped child's id may be given to a new process at any time).
pid_t dead_pid() {
  // Reads the kernel's pid limit; the value plus one is returned.
  std::ifstream limit("/proc/sys/kernel/pid_max");
  pid_t max = 0;
  limit >> max;
  // An unreadable or non-positive limit throws; because cases are built inside the test body, the
  // exception fails this test.
  if (max <= 0) throw std::runtime_error("cannot read /proc/sys/kernel/pid_max");
  return max + 1;
}

using Expected = std::variant<pid_t, DiscoveryErrorKind>;

struct TreeCase {
  std::string name;
  std::function<void(PrivateTree&)> build;
  // Parsed into a ProfileLocator before resolving; nullopt means no profile is selected.
  std::optional<std::string> selection;
  // A pid means the case must resolve to a run recording that process; a kind means the case must
  // fail with it.
  Expected expected;
  bool needs_root = false;
};

// Formats either outcome for failure messages, so a wrong success still shows which pid it found.
std::string describe(const std::expected<ResolvedRun, DiscoveryError>& result) {
  if (result) return "run of pid " + std::to_string(result->pid);
  return std::string(message(result.error().kind));
}

TEST(PrivatePeerDiscovery, ResolvesOnlyACleanTreeWithOneLiveRun) {
  const std::string p1 = id(1);
  const std::string p2 = id(3);
  const std::string r1 = id(2);
  const std::string r2 = id(4);
  // Files inside the standard tree's single run, which the cases damage one at a time.
  const std::string endpoint = PrivateTree::run_dir(p1, r1) + "/.tovrin-mcp-endpoint-v7.json";
  const std::string lock = PrivateTree::run_dir(p1, r1) + "/.tovrin-mcp-active-v7.lock";
  const std::string socket = PrivateTree::run_dir(p1, r1) + "/socket";
  // Standard trees record this process's pid in the endpoint, so a resolved run reports me.
  const pid_t me = ::getpid();
  // Builds the tree without standard() so that a changed endpoint is written when the run is
  // created; true makes the run's lock held, as the stale cases below show by passing false.
  const auto with_endpoint = [&](Endpoint e) {
    return [=](PrivateTree& t) {
      t.skeleton();
      t.profile(p1);
      t.run(p1, r1, true, e);
    };
  };
  // Applies one change to the standard tree, which has one live run r1 in profile p1.
  const auto standard_then = [](std::function<void(PrivateTree&)> change) {
    return [change](PrivateTree& t) {
      t.standard();
      change(t);
    };
  };
  // Upper-case spelling of p1, used to show that a profile directory named this way is skipped
  // even when its endpoint names p1.
  std::string upper = p1;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::vector<TreeCase> cases = {
      {"one live run", [](PrivateTree& t) { t.standard(); }, std::nullopt, me},
      {"one live run, selected", [](PrivateTree& t) { t.standard(); }, p1, me},
      {"no root", [](PrivateTree&) {}, std::nullopt, DiscoveryErrorKind::NoLiveRun},
      {"no .tovrin-mcp", [](PrivateTree& t) { t.tree.dir("r"); }, std::nullopt,
       DiscoveryErrorKind::NoLiveRun},
      {"no v7",
       [](PrivateTree& t) {
         // A missing root, .tovrin-mcp or v7 each mean that nothing runs, not that the tree is
         // broken.
         t.tree.dir("r");
         t.tree.dir("r/.tovrin-mcp");
       },
       std::nullopt, DiscoveryErrorKind::NoLiveRun},
      {"root with mode 0755", standard_then([](PrivateTree& t) { t.tree.chmod("r", 0755); }), std::nullopt,
       DiscoveryErrorKind::InvalidEntry},
      {"root owned by another user",
       standard_then([](PrivateTree& t) { t.tree.chown("r", test::kNobody, test::kNogroup); }), std::nullopt,
       DiscoveryErrorKind::InvalidEntry, true},
      {"root is a symbolic link to a good tree",
       [&](PrivateTree& t) {
         t.standard();
         std::filesystem::rename(t.tree.path("r"), t.tree.path("real"));
         // The root is moved aside and replaced by a link to it; the tree behind the link is good,
         // but the link is refused.
         t.tree.symlink(t.tree.path("real"), "r");
       },
       std::nullopt, DiscoveryErrorKind::InvalidEntry},
      {"v7 with mode 0750", standard_then([](PrivateTree& t) { t.tree.chmod(PrivateTree::v7(), 0750); }),
       std::nullopt, DiscoveryErrorKind::InvalidEntry},
      {"upper-case profile name is skipped",
       [&](PrivateTree& t) {
         t.skeleton();
         t.profile(upper);
         // The skipped directory leaves no run at all, hence NoLiveRun rather than
         // InvalidEndpoint.
         t.run(upper, r1, true, Endpoint{.locator = p1});
       },
       std::nullopt, DiscoveryErrorKind::NoLiveRun},
      {"all-zero profile name is skipped",
       [&](PrivateTree& t) {
         const std::string zero(26, 'a');
         t.skeleton();
         t.profile(zero);
         t.run(zero, r1);
       },
       std::nullopt, DiscoveryErrorKind::NoLiveRun},
      {"regular file named like a profile",
       [&](PrivateTree& t) {
         t.skeleton();
         // A regular file under a profile-shaped name is an invalid entry, not something to skip.
         t.tree.file(PrivateTree::profile_dir(p1), "");
       },
       std::nullopt, DiscoveryErrorKind::InvalidEntry},
      {"names that are not identifiers are ignored", standard_then([](PrivateTree& t) {
         // Non-identifier names at the v7 and runs levels are ignored whatever their type or mode.
         t.tree.dir(PrivateTree::v7() + "/notes", 0755);
         t.tree.file(PrivateTree::profile_dir(id(1)) + "/runs/README", "x", 0644);
       }),
       std::nullopt, me},
      {"run directory with mode 0755",
       standard_then([&](PrivateTree& t) { t.tree.chmod(PrivateTree::run_dir(p1, r1), 0755); }), std::nullopt,
       DiscoveryErrorKind::InvalidEntry},
      {"endpoint file with mode 0644", standard_then([&](PrivateTree& t) { t.tree.chmod(endpoint, 0644); }),
       std::nullopt, DiscoveryErrorKind::InvalidEntry},
      {"endpoint file with a second hard link",
       standard_then([&](PrivateTree& t) { t.tree.hardlink(endpoint, "r/extra-link"); }), std::nullopt,
       DiscoveryErrorKind::InvalidEntry},
      {"endpoint file is a symbolic link", standard_then([&](PrivateTree& t) {
         // The endpoint file becomes a link to itself moved elsewhere, so the content is valid and
         // only the link is refused.
         std::filesystem::rename(t.tree.path(endpoint), t.tree.path("r/endpoint"));
         t.tree.symlink(t.tree.path("r/endpoint"), endpoint);
       }),
       std::nullopt, DiscoveryErrorKind::InvalidEntry},
      {"endpoint file owned by another user",
       standard_then([&](PrivateTree& t) { t.tree.chown(endpoint, test::kNobody, test::kNogroup); }),
       std::nullopt, DiscoveryErrorKind::InvalidEntry, true},
      {"run without an endpoint file is skipped",
       standard_then([&](PrivateTree& t) { t.tree.remove(endpoint); }), p1,
       DiscoveryErrorKind::ProfileNotRunning},
      {"endpoint with a space after a colon", standard_then([&](PrivateTree& t) {
         // The file must match the canonical byte form; a single space after the first colon is
         // enough to refuse it.
         Endpoint e{.locator = p1, .run = r1};
         std::string text = e.text();
         text.replace(text.find(':'), 1, ": ");
         t.tree.file(endpoint, text);
       }),
       std::nullopt, DiscoveryErrorKind::InvalidEndpoint},
      {"endpoint with a trailing newline", standard_then([&](PrivateTree& t) {
         // Any byte after the JSON, even a newline, is refused.
         t.tree.file(endpoint, Endpoint{.locator = p1, .run = r1}.text() + "\n");
       }),
       std::nullopt, DiscoveryErrorKind::InvalidEndpoint},
      {"empty endpoint file", standard_then([&](PrivateTree& t) { t.tree.file(endpoint, ""); }), std::nullopt,
       DiscoveryErrorKind::InvalidEndpoint},
      {"endpoint file of 513 bytes",
       standard_then([&](PrivateTree& t) { t.tree.file(endpoint, std::string(513, ' ')); }), std::nullopt,
       DiscoveryErrorKind::InvalidEndpoint},
      {"endpoint version 2", with_endpoint(Endpoint{.version = "2"}), std::nullopt,
       DiscoveryErrorKind::UnsupportedEndpointVersion},
      {"endpoint of another namespace", with_endpoint(Endpoint{.name_space = "other"}), std::nullopt,
       DiscoveryErrorKind::NamespaceMismatch},
      {"endpoint of another channel", with_endpoint(Endpoint{.channel = "other"}), std::nullopt,
       DiscoveryErrorKind::ChannelMismatch},
      {"endpoint naming another run", with_endpoint(Endpoint{.run = r2}), std::nullopt,
       DiscoveryErrorKind::InvalidEndpoint},
      {"lock nobody holds: stale although the process lives",
       [&](PrivateTree& t) {
         t.skeleton();
         t.profile(p1);
         // An unheld lock marks the run stale even though the recorded process, this test, is
         // alive.
         t.run(p1, r1, false);
       },
       std::nullopt, DiscoveryErrorKind::NoLiveRun},
      {"no lock file", standard_then([&](PrivateTree& t) { t.tree.remove(lock); }), std::nullopt,
       DiscoveryErrorKind::NoLiveRun},
      {"lock file with mode 0644", standard_then([&](PrivateTree& t) { t.tree.chmod(lock, 0644); }),
       std::nullopt, DiscoveryErrorKind::InvalidEntry},
      {"held lock but the process is gone", with_endpoint(Endpoint{.pid = std::to_string(dead_pid())}),
       std::nullopt, DiscoveryErrorKind::NoLiveRun},
      {"live run without a socket", standard_then([&](PrivateTree& t) { t.tree.remove(socket); }),
       std::nullopt, DiscoveryErrorKind::InvalidEntry},
      {"live run whose socket has mode 0666",
       standard_then([&](PrivateTree& t) { t.tree.chmod(socket, 0666); }), std::nullopt,
       DiscoveryErrorKind::InvalidEntry},
      {"live run whose socket is a symbolic link", standard_then([&](PrivateTree& t) {
         std::filesystem::rename(t.tree.path(socket), t.tree.path("r/sock"));
         t.tree.symlink(t.tree.path("r/sock"), socket);
       }),
       std::nullopt, DiscoveryErrorKind::InvalidEntry},
      {"stale run is not checked further",
       [&](PrivateTree& t) {
         t.skeleton();
         t.profile(p1);
         t.run(p1, r1, false);
         // A stale run is dropped before its socket is checked, so the missing socket causes no
         // InvalidEntry.
         t.tree.remove(socket);
       },
       std::nullopt, DiscoveryErrorKind::NoLiveRun},
      {"two live runs of the selected profile", standard_then([&](PrivateTree& t) { t.run(p1, r2); }), p1,
       DiscoveryErrorKind::AmbiguousRun},
      {"live runs in two profiles without a selection", standard_then([&](PrivateTree& t) {
         t.profile(p2);
         // Without a selection, live runs in two profiles are ambiguous; the next row resolves the
         // same tree by selecting p2.
         t.run(p2, r2);
       }),
       std::nullopt, DiscoveryErrorKind::AmbiguousProfile},
      {"live runs in two profiles, one selected", standard_then([&](PrivateTree& t) {
         t.profile(p2);
         t.run(p2, r2);
       }),
       p2, me},
      {"selected profile exists without live runs", standard_then([&](PrivateTree& t) { t.profile(p2); }), p2,
       DiscoveryErrorKind::ProfileNotRunning},
      {"selected profile does not exist", [](PrivateTree& t) { t.standard(); }, p2,
       DiscoveryErrorKind::NoLiveRun},
      {"more than 1024 names in v7", standard_then([](PrivateTree& t) {
         // The standard tree already holds a profile directory in v7, so 1024 more files exceed
         // the listing limit, and this is reported as Io.
         for (int i = 0; i < 1024; ++i) t.tree.file(PrivateTree::v7() + "/n" + std::to_string(i), "", 0600);
       }),
       std::nullopt, DiscoveryErrorKind::Io},
  };

  for (const TreeCase& c : cases) {
    if (c.needs_root && !test::running_as_root()) continue;
    PrivateTree t;
    c.build(t);
    // An ASSERT inside a build helper returns only from that helper, so a fatal failure must be
    // checked here before resolving a half-built tree.
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << c.name;
    std::optional<ProfileLocator> selection;
    if (c.selection) selection = ProfileLocator::parse(*c.selection);
    // t.roots() supplies the base directories the root must lie in; t.config names the root,
    // namespace and channel.
    const auto result = PrivatePeerDiscovery::resolve_selection(t.config, selection, t.roots());
    if (const auto* pid = std::get_if<pid_t>(&c.expected)) {
      ASSERT_TRUE(result) << c.name << ": " << describe(result);
      EXPECT_EQ(result->pid, *pid) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name << ": " << describe(result);
      EXPECT_EQ(result.error().kind, std::get<DiscoveryErrorKind>(c.expected))
          << c.name << ": " << describe(result);
    }
  }
}

TEST(PrivatePeerDiscovery, RootWithoutAFinalNameIsInvalid) {
  PrivateTree t;
  t.standard();
  // "", "/" and "/tmp/.." have no final name. "r/." ends in ".", which is disregarded, leaving "r"
  // as the standard root.
  for (const char* root : {"", "/", "/tmp/..", "r/."}) {
    t.config.root = root;
    // scan is called directly, without selecting a run; the standard tree stays in place and only
    // the configured root string changes.
    const auto result = PrivatePeerDiscovery::scan(t.config, t.roots());
    if (std::string_view(root) == "r/.") {
      EXPECT_TRUE(result) << root;  // "." components do not count
      continue;
    }
    ASSERT_FALSE(result) << root;
    EXPECT_EQ(result.error().kind, DiscoveryErrorKind::InvalidRoot) << root;
  }
}

TEST(PrivatePeerDiscovery, ProcessProbeRefusedByPermissionStillCountsAsLive) {
  if (!test::running_as_root()) GTEST_SKIP() << "needs root to scan as another user";
  // Run the scan as another user, for whom signalling process 1 is not
  // permitted; the tree and its lock belong to that user.
  PrivateTree t;
  t.skeleton();
  t.profile(id(1));
  // The endpoint records pid 1, which an unprivileged user may not signal.
  t.run(id(1), id(2), true, Endpoint{.pid = "1"});
  t.tree.chown_all("r", test::kNobody, test::kNogroup);
  // The base is opened so that the unprivileged child can reach the tree it now owns.
  t.tree.chmod("", 0755);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is dropped before the user, because after setuid the process could no longer
    // change its group; exit code 2 marks a failed drop.
    if (::setgid(test::kNogroup) != 0 || ::setuid(test::kNobody) != 0) ::_exit(2);
    const auto result = PrivatePeerDiscovery::resolve_selection(t.config, std::nullopt, t.roots());
    ::_exit(result && result->pid == 1 ? 0 : 10 + (result ? 0 : static_cast<int>(result.error().kind)));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PrivatePeerDiscovery, ConnectsThroughTheRunDirectoryAndRefusesASwappedSocket) {
  PrivateTree t;
  t.standard();
  const std::string socket = PrivateTree::run_dir(id(1), id(2)) + "/socket";
  const auto cwd = std::filesystem::current_path();

  auto resolved = PrivatePeerDiscovery::resolve_selection(t.config, std::nullopt, t.roots());
  ASSERT_TRUE(resolved) << describe(resolved);
  // The resolved run is consumed; the connect opens the socket relative to the run directory found
  // during resolution.
  auto connected = connect_relative_to_run_dir(std::move(*resolved));
  ASSERT_TRUE(connected) << message(connected.error().kind);
  EXPECT_TRUE(::fcntl(connected->get(), F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(std::filesystem::current_path(), cwd) << "the process's working directory never moves";
  // Accepting on the standard run's listener proves the connection reached that listener.
  const test::Fd accepted(::accept4(t.held.back().get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_GE(accepted.get(), 0);

  // Another socket takes the name between resolution and connect.
  auto again = PrivatePeerDiscovery::resolve_selection(t.config, std::nullopt, t.roots());
  ASSERT_TRUE(again) << describe(again);
  // A new listener replaces the socket after resolution, so the socket file no longer matches what
  // was resolved.
  t.tree.remove(socket);
  t.held.push_back(t.tree.listener(socket));
  const auto swapped = connect_relative_to_run_dir(std::move(*again));
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().kind, DiscoveryErrorKind::InvalidEntry);
  // The refusal happens before connecting, so the new listener has no pending connection.
  EXPECT_FALSE(test::has_pending_connection(t.held.back().get())) << "nothing connected to the new socket";
}

TEST(PrivatePeerDiscovery, ConnectToASocketNobodyListensOnFails) {
  PrivateTree t;
  t.standard();
  // Without a listener the socket file still passes resolution, and the failure appears only at
  // connect.
  t.held.pop_back();  // closes the listener; the socket file stays
  auto resolved = PrivatePeerDiscovery::resolve_selection(t.config, std::nullopt, t.roots());
  ASSERT_TRUE(resolved) << describe(resolved);
  const auto connected = connect_relative_to_run_dir(std::move(*resolved));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, DiscoveryErrorKind::ConnectFailed);
  // The system error is kept beside the kind, here connection refused.
  EXPECT_EQ(connected.error().error, std::errc::connection_refused);
}

TEST(EndpointFile, ContentRules) {
  const auto locator = *ProfileLocator::parse(id(1));
  const auto run = *RunId::parse(id(2));
  // The channel holds a slash so that the escaped-slash case below has something to escape.
  const DiscoveryConfig config{.root = "r", .namespace_ = "ns", .channel = "a/b"};
  // Times are in milliseconds; the offsets below are seconds times 1000.
  const std::uint64_t now = 1'700'000'000'000;
  const auto base = [&] {
    return Endpoint{.channel = "a/b", .created = now, .locator = id(1), .run = id(2)};
  };
  const auto text_of = [](Endpoint e) { return e.text(); };
  const auto changed = [&](const std::function<void(Endpoint&)>& change) {
    Endpoint e = base();
    change(e);
    return e.text();
  };
  struct Case {
    std::string name;
    std::string content;
    std::optional<DiscoveryErrorKind> refusal;
  };
  // "a\/b" is valid JSON for the same string, but it is not the canonical bytes and must be
  // refused.
  std::string escaped = text_of(base());
  escaped.replace(escaped.find("a/b"), 3, "a\\/b");
  std::string reordered = text_of(base());
  // version is removed from its place and reinserted as the first member. The final replace drops
  // the comma left before the closing brace, which exists only because version is the last member
  // of the canonical text.
  reordered.replace(reordered.find(R"("version":1)"), 11, "");
  reordered.insert(1, R"("version":1,)");
  reordered.replace(reordered.find(",}"), 2, "}");

  // The file may be created at most 300 s ahead of now, and a creation time of 0 is refused. The
  // pid must be a positive integer of at most 2147483647. Extra or repeated members, any change to
  // profile or socket, and anything other than a single object are refused.
  const std::vector<Case> cases = {
      {"canonical", text_of(base()), std::nullopt},
      {"created 299 s ahead", changed([&](Endpoint& e) { e.created = now + 299'000; }), std::nullopt},
      {"created 301 s ahead", changed([&](Endpoint& e) { e.created = now + 301'000; }),
       DiscoveryErrorKind::InvalidEndpoint},
      {"created 0", changed([](Endpoint& e) { e.created = 0; }), DiscoveryErrorKind::InvalidEndpoint},
      {"slash written as an escape", escaped, DiscoveryErrorKind::InvalidEndpoint},
      {"members out of order", reordered, DiscoveryErrorKind::InvalidEndpoint},
      {"pid 0", changed([](Endpoint& e) { e.pid = "0"; }), DiscoveryErrorKind::InvalidEndpoint},
      {"pid -5", changed([](Endpoint& e) { e.pid = "-5"; }), DiscoveryErrorKind::InvalidEndpoint},
      {"pid beyond 32 bits", changed([](Endpoint& e) { e.pid = "2147483648"; }),
       DiscoveryErrorKind::InvalidEndpoint},
      {"pid 2147483647", changed([](Endpoint& e) { e.pid = "2147483647"; }), std::nullopt},
      {"pid a fraction", changed([](Endpoint& e) { e.pid = "1.5"; }), DiscoveryErrorKind::InvalidEndpoint},
      {"version 2", changed([](Endpoint& e) { e.version = "2"; }),
       DiscoveryErrorKind::UnsupportedEndpointVersion},
      {"version 2 and another namespace", changed([](Endpoint& e) {
         // The version is checked before the namespace, so a version 2 file reports
         // UnsupportedEndpointVersion whatever else differs.
         e.version = "2";
         e.name_space = "x";
       }),
       DiscoveryErrorKind::UnsupportedEndpointVersion},
      {"another profile", changed([](Endpoint& e) { e.locator = id(9); }),
       DiscoveryErrorKind::InvalidEndpoint},
      {"profile not an identifier", changed([](Endpoint& e) { e.locator = "x"; }),
       DiscoveryErrorKind::InvalidEndpoint},
      {"socket named otherwise", changed([](Endpoint& e) { e.socket = "sock"; }),
       DiscoveryErrorKind::InvalidEndpoint},
      {"socket of six other bytes", changed([](Endpoint& e) { e.socket = "pocket"; }),
       DiscoveryErrorKind::InvalidEndpoint},
      {"namespace differs", changed([](Endpoint& e) { e.name_space = "x"; }),
       DiscoveryErrorKind::NamespaceMismatch},
      {"channel differs", changed([](Endpoint& e) { e.channel = "x"; }), DiscoveryErrorKind::ChannelMismatch},
      {"a ninth member", text_of(base()).insert(1, R"("extra":1,)"), DiscoveryErrorKind::InvalidEndpoint},
      {"a repeated member", text_of(base()).insert(1, R"("channel":"a/b",)"),
       DiscoveryErrorKind::InvalidEndpoint},
      {"not an object", "[1]", DiscoveryErrorKind::InvalidEndpoint},
      {"not JSON", "{", DiscoveryErrorKind::InvalidEndpoint},
  };
  for (const Case& c : cases) {
    // now is passed in, so the created-time limits are measured against a fixed moment.
    const auto result = check_endpoint(c.content, config, locator, run, now);
    if (c.refusal) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind, *c.refusal) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << message(result.error().kind);
      // Accepted content must reproduce itself byte for byte through canonical_endpoint_bytes.
      EXPECT_EQ(canonical_endpoint_bytes(*result), c.content) << c.name;
    }
  }
}

}  // namespace
}  // namespace tovrin_mcp::browser
