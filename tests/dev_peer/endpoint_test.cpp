#include "endpoint.hpp"

#include "browser/connect/development_discovery.hpp"
#include "dev_peer.hpp"
#include "model/fixture.hpp"
#include "model/model.hpp"
#include "support/temp_tree.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tovrin_mcp::dev_peer {
namespace {

using tovrin_mcp::test::TempTree;

std::string root_name() {
  return "tovrin-mcp-dev-peer-" + std::to_string(::geteuid());
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DevelopmentEndpoint, MadeSoThatTheClientConnects) {
  TempTree tree("dp");
  const auto socket = prepare_development_endpoint(tree.base());
  ASSERT_TRUE(socket.has_value()) << socket.error().message;
  EXPECT_EQ(*socket, tree.path(root_name() + "/socket"));
  EXPECT_EQ(mode_of(tree.path(root_name())), 0700u);

  auto state = model::load_fixture("{}");
  ASSERT_TRUE(state.has_value());
  model::BrowserModel browser(std::move(*state));
  Config config;
  config.catalog = model::BrowserModel::catalog();
  DevPeer peer(config);
  browser.install(peer);
  const mode_t previous = ::umask(0177);
  const auto ec = peer.listen(*socket);
  ::umask(previous);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(seal_development_socket(*socket).has_value());
  EXPECT_EQ(mode_of(*socket), 0600u);

  // The client's own checks of the directory and the socket accept them.
  browser::DiscoveryRoots roots;
  roots.temp_dir = tree.base();
  const auto connected = browser::development_discovery::connect_compatibility(tree.path(root_name()), roots);
  ASSERT_TRUE(connected.has_value()) << browser::development_discovery::message(connected.error());
  EXPECT_TRUE(peer.wait_until([](const Log& log) { return log.connections == 1; }));

  // A second peer refuses to take over the live socket.
  const auto second = prepare_development_endpoint(tree.base());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message.find("another peer is listening"), std::string::npos);
  EXPECT_TRUE(second.error().taken);
  // Nor does one that finds it only when it listens (it was checked before
  // the first took it): the socket file stays the first peer's, which still
  // takes clients.
  struct stat before {};
  ASSERT_EQ(::lstat(socket->c_str(), &before), 0);
  DevPeer late(config);
  EXPECT_EQ(late.listen(*socket, false), std::errc::address_in_use);
  struct stat after {};
  ASSERT_EQ(::lstat(socket->c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  const auto again = browser::development_discovery::connect_compatibility(tree.path(root_name()), roots);
  ASSERT_TRUE(again.has_value()) << browser::development_discovery::message(again.error());
}

TEST(DevelopmentEndpoint, StaleSocketIsReplaced) {
  TempTree tree("dp");
  tree.dir(root_name());
  tree.dead_socket(root_name() + "/socket");
  const auto socket = prepare_development_endpoint(tree.base());
  ASSERT_TRUE(socket.has_value()) << socket.error().message;
  EXPECT_NE(::access(socket->c_str(), F_OK), 0);
}

TEST(DevelopmentEndpoint, UnsafeDirectoriesAndFilesAreRefused) {
  struct Case {
    const char* name;
    void (*make)(const TempTree&);
    const char* message;
  };
  const Case cases[] = {
      {"open to others", [](const TempTree& t) { t.dir(root_name(), 0755); }, "must have mode 0700"},
      {"a link to a good directory",
       [](const TempTree& t) {
         t.dir("real");
         t.symlink(t.path("real"), root_name());
       },
       "is not a usable directory"},
      {"a file where the socket goes",
       [](const TempTree& t) {
         t.dir(root_name());
         t.file(root_name() + "/socket", "x");
       },
       "is not a socket"},
  };
  for (const auto& c : cases) {
    TempTree tree("dp");
    c.make(tree);
    const auto socket = prepare_development_endpoint(tree.base());
    ASSERT_FALSE(socket.has_value()) << c.name;
    EXPECT_NE(socket.error().message.find(c.message), std::string::npos) << c.name << ": " << socket.error().message;
  }
}

TEST(DevelopmentEndpoint, AnotherUsersDirectoryIsRefused) {
  if (!tovrin_mcp::test::running_as_root()) GTEST_SKIP() << "needs root to give the directory away";
  TempTree tree("dp");
  tree.dir(root_name());
  tree.chown(root_name(), tovrin_mcp::test::kNobody, tovrin_mcp::test::kNogroup);
  const auto socket = prepare_development_endpoint(tree.base());
  ASSERT_FALSE(socket.has_value());
  EXPECT_NE(socket.error().message.find("belongs to another user"), std::string::npos);
}

}  // namespace
}  // namespace tovrin_mcp::dev_peer
