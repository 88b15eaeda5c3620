#pragma once

#include "domain/path.hpp"
#include "ipc/unique_fd.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// File-system pieces shared by the two ways of finding the browser's socket.
namespace tovrin_mcp::browser {

// Where the discovery trees live. Tests point it at a directory of their own.
struct DiscoveryRoots {
  // The system's temporary directory, opened without following a symbolic
  // link. Both the development directory and the private run tree sit
  // directly inside it.
  std::string temp_dir = "/tmp";

  friend bool operator==(const DiscoveryRoots&, const DiscoveryRoots&) = default;
};

// Device and inode number: what stays the same while an entry is not replaced.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

[[nodiscard]] inline FileIdentity identity_of(const struct stat& status) {
  return {status.st_dev, status.st_ino};
}

// The file type and the nine permission bits are exactly `type_and_mode`;
// set-user-id, set-group-id and sticky bits are not looked at.
[[nodiscard]] inline bool has_mode(const struct stat& status, mode_t type_and_mode) {
  return (status.st_mode & (S_IFMT | 0777)) == type_and_mode;
}

using domain::path_components;
using domain::PathComponents;
// The last name, unless the path ends in ".", ".." or the root.
[[nodiscard]] std::optional<std::string_view> final_component(std::string_view path);
// Everything before the last component; nothing for the root or an empty path.
[[nodiscard]] std::optional<PathComponents> parent_components(std::string_view path);
// The parent directory's path as text ("/" for "/x", "" for "x").
[[nodiscard]] std::optional<std::string> parent_path(std::string_view path);

// The name of the thread that connects from inside a checked directory. Linux
// keeps 15 bytes of a thread name.
inline constexpr std::string_view kConnectThreadName = "tovrin-mcp-dcon";
// How long that connect may wait for a listener whose queue is full.
inline constexpr std::chrono::seconds kRelativeConnectTimeout{10};

enum class RelativeConnectStage : std::uint8_t {
  Start,      // the thread could not be started
  Directory,  // its working directory could not be made private or set
  Connect,    // creating or connecting the socket failed
};

struct RelativeConnectError {
  RelativeConnectStage stage;
  std::error_code error;
};

// Connects a blocking Unix stream socket to the entry `name` of the directory
// `dir_fd` by its relative name, never by a full path. The connect runs on a
// short-lived thread of its own that first gives itself a private working
// directory (unshare of CLONE_FS) and changes it to `dir_fd`, so the
// process's working directory never moves. Blocks until that thread ends.
[[nodiscard]] std::expected<ipc::UniqueFd, RelativeConnectError> connect_in_directory(int dir_fd,
                                                                                      std::string_view name);

// Sets O_NONBLOCK.
[[nodiscard]] std::expected<void, std::error_code> set_non_blocking(int fd);

}  // namespace tovrin_mcp::browser
