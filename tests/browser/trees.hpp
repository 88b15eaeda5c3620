#pragma once

// Discovery trees for tests: builders of the private run tree and of the
// development directory below a scratch directory.

#include "browser/connect/development_discovery.hpp"
#include "browser/connect/discovery.hpp"
#include "browser/connect/identifier.hpp"
#include "support/temp_tree.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovrin_mcp::browser::test {

// The general test helpers are reachable as test:: from here too.
using namespace tovrin_mcp::test;  // NOLINT(google-build-using-namespace)

// A valid identifier text, different for every `n`.
inline std::string id(std::uint8_t n) {
  Identifier16 bytes{};
  bytes[0] = n;
  bytes[15] = 0x5A;
  return encode_identifier(bytes);
}

inline std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

struct Endpoint {
  std::string channel = "ch";
  std::uint64_t created = now_ms();
  std::string name_space = "ns";
  std::string pid = std::to_string(::getpid());
  std::string locator{};
  std::string run{};
  std::string socket = "socket";
  std::string version = "1";

  [[nodiscard]] std::string text() const {
    return R"({"channel":")" + channel + R"(","created_unix_ms":)" + std::to_string(created) +
           R"(,"namespace":")" + name_space + R"(","pid":)" + pid + R"(,"profile_locator":")" + locator +
           R"(","run_id":")" + run + R"(","socket":")" + socket + R"(","version":)" + version + "}";
  }
};

// A private run tree below a scratch directory standing in for the system's
// temporary directory. Listeners and lock holders stay open with the tree.
class PrivateTree {
 public:
  TempTree tree{"td"};
  DiscoveryConfig config{.root = "/ignored/parent/r", .namespace_ = "ns", .channel = "ch"};
  std::vector<Fd> held;

  [[nodiscard]] DiscoveryRoots roots() const { return DiscoveryRoots{tree.base()}; }

  static std::string v7() { return "r/.tovrin-mcp/v7"; }
  static std::string profile_dir(const std::string& locator) { return v7() + "/" + locator; }
  static std::string run_dir(const std::string& locator, const std::string& run) {
    return profile_dir(locator) + "/runs/" + run;
  }

  void skeleton() const {
    tree.dir("r");
    tree.dir("r/.tovrin-mcp");
    tree.dir(v7());
  }

  void profile(const std::string& locator) const {
    tree.dir(profile_dir(locator));
    tree.dir(profile_dir(locator) + "/runs");
  }

  // A run with its endpoint file, lock file and listening socket; the lock is
  // held by a descriptor of this process when `locked`.
  void run(const std::string& locator, const std::string& run_name, bool locked = true,
           std::optional<Endpoint> endpoint = std::nullopt) {
    const std::string dir = run_dir(locator, run_name);
    tree.dir(dir);
    Endpoint e = endpoint.value_or(Endpoint{});
    e.locator = e.locator.empty() ? locator : e.locator;
    e.run = e.run.empty() ? run_name : e.run;
    tree.file(dir + "/.tovrin-mcp-endpoint-v7.json", e.text());
    tree.file(dir + "/.tovrin-mcp-active-v7.lock", "");
    if (locked) hold_lock(dir + "/.tovrin-mcp-active-v7.lock");
    held.push_back(tree.listener(dir + "/socket"));
  }

  void hold_lock(const std::string& relative) {
    Fd fd(::open(tree.path(relative).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    held.push_back(std::move(fd));
  }

  // One profile with one live run: the tree every case starts from.
  void standard() {
    skeleton();
    profile(id(1));
    run(id(1), id(2));
  }
};

// The development directory below a scratch directory standing in for the
// system's temporary directory. Listeners stay open with the tree; each is
// known by the directory it serves ("" for the root).
class DevTree {
 public:
  TempTree tree{"td"};
  std::string root_name_ = development_discovery::root_name(::geteuid());
  std::vector<std::pair<std::string, Fd>> listeners;

  [[nodiscard]] DiscoveryRoots roots() const { return DiscoveryRoots{tree.base()}; }
  [[nodiscard]] std::string root_path() const { return tree.path(root_name_); }
  [[nodiscard]] std::string rel(const std::string& below_root) const {
    return below_root.empty() ? root_name_ : root_name_ + "/" + below_root;
  }
  static std::string profile(const std::string& locator) { return "v1/" + locator; }

  void root(mode_t mode = 0700) const { tree.dir(rel(""), mode); }
  void dir(const std::string& below_root, mode_t mode = 0700) const { tree.dir(rel(below_root), mode); }
  void listen_in(const std::string& dir_below_root, mode_t mode = 0600) {
    const std::string socket = dir_below_root.empty() ? "socket" : dir_below_root + "/socket";
    listeners.emplace_back(dir_below_root, tree.listener(rel(socket), mode));
  }
  void dead_in(const std::string& dir_below_root) const {
    tree.dead_socket(rel(dir_below_root.empty() ? "socket" : dir_below_root + "/socket"));
  }
  void profile_with_socket(const std::string& locator) {
    if (!std::filesystem::exists(tree.path(rel("v1")))) dir("v1");
    dir(profile(locator));
    listen_in(profile(locator));
  }

  // Which listener, if any, has a connection waiting.
  std::optional<std::string> connected_listener() const {
    std::optional<std::string> found;
    for (const auto& [name, fd] : listeners) {
      if (has_pending_connection(fd.get())) {
        const Fd accepted(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        found = name;
      }
    }
    return found;
  }
};

}  // namespace tovrin_mcp::browser::test
