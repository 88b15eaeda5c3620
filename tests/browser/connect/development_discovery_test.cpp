/*
 * Checks the development socket discovery against small temporary trees. Each table case builds a
 * tree with DevTree, calls one of three entry points through run_entry, and expects either a
 * connected socket in a named directory or a specific Error. The cases cover the root directory,
 * its socket, the v1 profile directories, and the search that picks one live socket among them.
 * Two further tests check which root path strings are accepted, and that a socket replaced between
 * candidate and connect is refused without moving the working directory.
 */
#include "browser/connect/development_discovery.hpp"
#include "browser/trees.hpp"
#include "support/temp_tree.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovrin_mcp::browser::development_discovery {
namespace {

using test::DevTree;
using test::id;

// Selects the call run_entry makes: the compatibility entry, the automatic entry bound to the
// profile decoded from id(1), or the automatic entry with no profile, which searches.
enum class Entry : std::uint8_t { Compatibility, AutomaticWithProfile, Search };

// One table row. build shapes the tree and entry chooses the call. expected holds either the
// connected socket's directory relative to the root, where an empty string means the root itself,
// or the refusal.
struct DiscoveryCase {
  std::string name;
  std::function<void(DevTree&)> build;
  Entry entry;
  // The directory whose socket must be connected, or the error.
  std::variant<std::string, Error> expected;
  // Set on cases that chown a file to another user; these are skipped unless the test runs as
  // root.
  bool needs_root = false;
};

// Every branch passes the same root path and t.roots(), so cases differ only in the tree and the
// entry.
std::expected<ipc::UniqueFd, Error> run_entry(const DevTree& t, Entry entry, const std::string& root) {
  switch (entry) {
    case Entry::Compatibility:
      return connect_compatibility(root, t.roots());
    case Entry::AutomaticWithProfile:
      return connect_automatic(root, decode_identifier(id(1)), t.roots());
    case Entry::Search:
      return connect_automatic(root, std::nullopt, t.roots());
  }
  // Reached only for a value outside the three enumerators; it gives the function a return on
  // every path.
  return std::unexpected(Error::Io);
}

TEST(DevelopmentDiscovery, TreesGiveTheResultTheirRulesName) {
  const std::string p1 = DevTree::profile(id(1));
  const std::string p2 = DevTree::profile(id(2));
  // Wraps a tree change so that it runs after t.root() has created the root directory, which most
  // cases need first.
  const auto root_then = [](std::function<void(DevTree&)> more) {
    return [more](DevTree& t) {
      t.root();
      more(t);
    };
  };
  // The baseline tree: a root directory with a listening socket directly inside it.
  const auto root_socket = root_then([](DevTree& t) { t.listen_in(""); });

  const std::vector<DiscoveryCase> cases = {
      {"compatibility socket", root_socket, Entry::Compatibility, std::string()},
      {"no root directory", [](DevTree&) {}, Entry::Compatibility, Error::NotFound},
      {"root without a socket", root_then([](DevTree&) {}), Entry::Compatibility, Error::NotFound},
      {"root with mode 0755",
       [](DevTree& t) {
         // With mode 0755 other users can read the root, and the check refuses it as Invalid even
         // though its socket listens.
         t.root(0755);
         t.listen_in("");
       },
       Entry::Compatibility, Error::Invalid},
      {"root owned by another user",
       [](DevTree& t) {
         t.root();
         t.listen_in("");
         // Changing the owner needs root privileges, hence needs_root on this row.
         t.tree.chown(t.rel(""), test::kNobody, test::kNogroup);
       },
       Entry::Compatibility, Error::Invalid, true},
      {"root is a symbolic link to a good directory",
       [](DevTree& t) {
         t.tree.dir("real");
         t.listeners.emplace_back("", t.tree.listener("real/socket"));
         // The root path becomes a link to a directory that would pass every check, so the refusal
         // can only come from the link itself.
         t.tree.symlink(t.tree.path("real"), t.rel(""));
       },
       Entry::Compatibility, Error::Invalid},
      {"root is a regular file", [](DevTree& t) { t.tree.file(t.rel(""), ""); }, Entry::Compatibility,
       Error::Invalid},
      {"socket nobody listens on", root_then([](DevTree& t) { t.dead_in(""); }), Entry::Compatibility,
       Error::NotFound},
      {"socket with a second hard link", root_then([](DevTree& t) {
         t.listen_in("");
         // A second hard link raises the socket's link count to two, which is refused.
         t.tree.hardlink(t.rel("socket"), t.rel("other"));
       }),
       Entry::Compatibility, Error::Invalid},
      {"socket with mode 0666", root_then([](DevTree& t) { t.listen_in("", 0666); }), Entry::Compatibility,
       Error::Invalid},
      {"socket owned by another user", root_then([](DevTree& t) {
         t.listen_in("");
         t.tree.chown(t.rel("socket"), test::kNobody, test::kNogroup);
       }),
       Entry::Compatibility, Error::Invalid, true},
      {"socket is a symbolic link to a listening socket", root_then([](DevTree& t) {
         t.tree.dir("elsewhere");
         t.listeners.emplace_back("", t.tree.listener("elsewhere/socket"));
         // The socket name links to a real listener elsewhere; discovery must not follow the link.
         t.tree.symlink(t.tree.path("elsewhere/socket"), t.rel("socket"));
       }),
       Entry::Compatibility, Error::Invalid},
      {"socket is a regular file", root_then([](DevTree& t) { t.tree.file(t.rel("socket"), ""); }),
       Entry::Compatibility, Error::Invalid},
      {"profile socket", root_then([](DevTree& t) { t.profile_with_socket(id(1)); }),
       Entry::AutomaticWithProfile, p1},
      {"profile directory without a socket", root_then([&](DevTree& t) {
         // v1 and the profile directory exist but hold no socket, which gives NotFound rather than
         // Invalid.
         t.dir("v1");
         t.dir(p1);
       }),
       Entry::AutomaticWithProfile, Error::NotFound},
      {"no directory for the profile", root_then([](DevTree& t) { t.profile_with_socket(id(2)); }),
       Entry::AutomaticWithProfile, Error::NotFound},
      {"no v1", root_socket, Entry::AutomaticWithProfile, Error::NotFound},
      {"profile directory with mode 0750", root_then([&](DevTree& t) {
         t.profile_with_socket(id(1));
         // Mode 0750 on the profile directory is refused, just as 0755 on the root is.
         t.tree.chmod(t.rel(p1), 0750);
       }),
       Entry::AutomaticWithProfile, Error::Invalid},
      {"v1 with mode 0711", root_then([&](DevTree& t) {
         t.profile_with_socket(id(1));
         t.tree.chmod(t.rel("v1"), 0711);
       }),
       Entry::AutomaticWithProfile, Error::Invalid},
      {"search: only the root socket", root_socket, Entry::Search, std::string()},
      {"search: only a profile socket", root_then([](DevTree& t) { t.profile_with_socket(id(2)); }),
       Entry::Search, p2},
      {"search: root and profile both listen", root_then([](DevTree& t) {
         // In a search, a listening root socket and a listening profile socket leave no single
         // answer.
         t.listen_in("");
         t.profile_with_socket(id(1));
       }),
       Entry::Search, Error::Ambiguous},
      {"search: one listens, one refuses", root_then([&](DevTree& t) {
         // A socket with no listener is dropped from the search rather than failing it, so only
         // the p2 socket remains.
         t.dead_in("");
         t.profile_with_socket(id(2));
         t.dir(p1);
         t.dead_in(p1);
       }),
       Entry::Search, p2},
      {"search: names that are not identifiers are ignored", root_then([](DevTree& t) {
         t.profile_with_socket(id(1));
         // Neither the lower-case file nor the upper-case directory is an identifier, so both are
         // passed over whatever their type.
         t.tree.file(t.rel("v1/notes"), "x", 0644);
         t.tree.dir(t.rel("v1/NOTES"), 0755);
       }),
       Entry::Search, p1},
      {"search: regular file named like an identifier", root_then([](DevTree& t) {
         t.listen_in("");
         t.dir("v1");
         // A name shaped like an identifier must be a directory; a regular file under that name
         // fails the whole search.
         t.tree.file(t.rel("v1/" + id(3)), "");
       }),
       Entry::Search, Error::Invalid},
      {"search: a wrong profile directory spoils the search", root_then([&](DevTree& t) {
         t.listen_in("");
         t.dir("v1");
         // A profile directory with a wrong mode ends the search as Invalid even though the root
         // socket listens.
         t.dir(p2, 0750);
       }),
       Entry::Search, Error::Invalid},
      {"search: 257 names in v1", root_then([](DevTree& t) {
         t.listen_in("");
         t.dir("v1");
         // 257 names in v1 make the search report Ambiguous. The 256-name case below shows that at
         // 256 names the root socket still wins.
         for (int i = 0; i < 257; ++i) t.tree.file(t.rel("v1/n" + std::to_string(i)), "");
       }),
       Entry::Search, Error::Ambiguous},
      {"search: 256 names in v1", root_then([](DevTree& t) {
         t.listen_in("");
         t.dir("v1");
         for (int i = 0; i < 256; ++i) t.tree.file(t.rel("v1/n" + std::to_string(i)), "");
       }),
       Entry::Search, std::string()},
      {"search: a name that is not UTF-8", root_then([](DevTree& t) {
         t.listen_in("");
         t.dir("v1");
         // A name that is not UTF-8 fails the search, unlike the non-identifier names that are
         // ignored.
         t.tree.file(t.rel("v1/\xff\xfe"), "");
       }),
       Entry::Search, Error::Invalid},
      {"search: seventeen live sockets", root_then([](DevTree& t) {
         // Seventeen listening profile sockets, with no socket in the root, end in Ambiguous.
         for (std::uint8_t i = 1; i <= 17; ++i) t.profile_with_socket(id(i));
       }),
       Entry::Search, Error::Ambiguous},
      {"search: nothing anywhere", root_then([](DevTree& t) { t.dir("v1"); }), Entry::Search,
       Error::NotFound},
  };

  for (const DiscoveryCase& c : cases) {
    // Privileged cases are skipped silently, so a run without root checks fewer rows.
    if (c.needs_root && !test::running_as_root()) continue;
    DevTree t;
    c.build(t);
    // Each case gets a fresh DevTree and is connected through that tree's own root path.
    const auto result = run_entry(t, c.entry, t.root_path());
    if (const auto* dir = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(result) << c.name << ": " << message(result.error());
      // A successful connect must return a descriptor already set non-blocking.
      EXPECT_TRUE(::fcntl(result->get(), F_GETFL) & O_NONBLOCK) << c.name;
      // connected_listener names the directory, relative to the root, whose listener received the
      // connection.
      EXPECT_EQ(t.connected_listener(), *dir) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), std::get<Error>(c.expected)) << c.name << ": " << message(result.error());
    }
  }
}

TEST(DevelopmentDiscovery, RootPathMustNameThisUsersDirectoryInTheTemporaryDirectory) {
  DevTree t;
  t.root();
  t.listen_in("");
  const std::string base = t.tree.base();
  // root_name_ is the root directory's final component. The cases below join it to the temporary
  // base in different spellings.
  const std::string name = t.root_name_;
  struct PathCase {
    std::string root;
    std::optional<Error> refusal;
  };
  // Doubled or trailing slashes and "." components are accepted. A ".." component is refused, as
  // are another user id's directory name, a path outside the base, a relative name, "/" and the
  // empty string.
  const std::vector<PathCase> cases = {
      {base + "/" + name, std::nullopt},
      {base + "//" + name + "/", std::nullopt},
      {base + "/./" + name, std::nullopt},
      {"/var/tmp/" + name, Error::Invalid},
      {base + "/" + root_name(::geteuid() + 1), Error::Invalid},
      {base + "/sub/../" + name, Error::Invalid},
      {name, Error::Invalid},
      {"/", Error::Invalid},
      {"", Error::Invalid},
  };
  for (const PathCase& c : cases) {
    // Only the path string changes between rows; the tree with its listening socket stays the
    // same.
    const auto result = connect_compatibility(c.root, t.roots());
    if (c.refusal) {
      ASSERT_FALSE(result) << c.root;
      EXPECT_EQ(result.error(), *c.refusal) << c.root;
    } else {
      EXPECT_TRUE(result) << c.root << ": " << message(result.error());
    }
  }
}

TEST(DevelopmentDiscovery, SocketSwappedBetweenCandidateAndConnectIsRefused) {
  DevTree t;
  t.root();
  t.listen_in("");
  const uid_t uid = ::geteuid();
  auto root = detail::open_root(t.root_path(), uid, t.roots());
  ASSERT_TRUE(root);
  // These are the three internal steps of discovery in order. candidate returns an optional inside
  // the expected, so found && *found means a socket was found.
  auto found = detail::candidate(std::move(*root), uid);
  ASSERT_TRUE(found && *found);

  // Removing the socket and listening again puts a different file under the same name after the
  // candidate was taken; connect must notice this and refuse with Invalid.
  t.tree.remove(t.rel("socket"));
  t.listen_in("");  // another listener under the same name
  const auto cwd = std::filesystem::current_path();
  const auto result = detail::connect(std::move(**found), uid);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::Invalid);
  // No listener may have received a connection, including the new one.
  EXPECT_EQ(t.connected_listener(), std::nullopt);
  // Connecting relative to the opened directory must leave the process's working directory as it
  // was.
  EXPECT_EQ(std::filesystem::current_path(), cwd);
}

}  // namespace
}  // namespace tovrin_mcp::browser::development_discovery
