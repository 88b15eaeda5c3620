#pragma once

#include "browser/connect/discovery_fs.hpp"
#include "browser/connect/identifier.hpp"
#include "ipc/unique_fd.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Development endpoint discovery: the socket of a browser run for development
// in the per-user directory "tovrin-mcp-dev-peer-<euid>" directly inside the
// temporary directory, either directly in it (compatibility) or in a
// profile's directory below its "v1". Every directory and socket on the way
// must belong to this user and have its exact kind and mode; the socket is
// connected through the already-open directory that holds it. A candidate is
// live exactly when a connect to it succeeds.
namespace tovrin_mcp::browser::development_discovery {

inline constexpr std::string_view kRootPrefix = "tovrin-mcp-dev-peer-";
inline constexpr std::string_view kProfilesDir = "v1";
inline constexpr std::string_view kSocketName = "socket";
// "v1" may hold at most this many names.
inline constexpr std::size_t kMaxNames = 256;
// A search keeps at most this many connected sockets.
inline constexpr std::size_t kMaxHeldSockets = 16;

enum class Error : std::uint8_t {
  NotFound = 0,   // nothing to connect to
  Ambiguous = 1,  // more than one live candidate, or too many names in "v1"
  Invalid = 2,    // an unacceptable root path, an entry breaking its rule, or an entry swapped
  Io = 3,         // another system call failed
};

[[nodiscard]] std::string_view message(Error error);

// "tovrin-mcp-dev-peer-" and the user id in decimal.
[[nodiscard]] std::string root_name(uid_t uid);

// The socket directly in the root. `root` must be the root directory's path:
// its parent is the temporary directory of `roots` (compared component by
// component) and its name is root_name of the effective user. Blocking;
// returns a connected, non-blocking socket.
[[nodiscard]] std::expected<ipc::UniqueFd, Error> connect_compatibility(std::string_view root,
                                                                        const DiscoveryRoots& roots);

// resolve with the same arguments.
[[nodiscard]] std::expected<ipc::UniqueFd, Error> connect_automatic(
    std::string_view root, const std::optional<Identifier16>& profile, const DiscoveryRoots& roots);

// With a profile identifier, the socket of that profile's directory; without
// one, the single live socket among the root's and every profile directory's.
[[nodiscard]] std::expected<ipc::UniqueFd, Error> resolve(std::string_view root,
                                                          const std::optional<Identifier16>& profile,
                                                          const DiscoveryRoots& roots);

// The steps of a search, open for tests.
namespace detail {

// A socket that may be connected to: its open directory and the identities
// of the directory and of its "socket" entry when it was found.
struct Candidate {
  ipc::UniqueFd dir;
  FileIdentity dir_identity;
  FileIdentity socket_identity;
};

[[nodiscard]] std::expected<ipc::UniqueFd, Error> open_root(std::string_view root, uid_t uid,
                                                            const DiscoveryRoots& roots);
// Nothing when the entry does not exist.
[[nodiscard]] std::expected<std::optional<ipc::UniqueFd>, Error> open_dir(int parent, std::string_view name,
                                                                          uid_t uid);
// The identity of the directory's "socket" entry, or nothing when absent.
[[nodiscard]] std::expected<std::optional<FileIdentity>, Error> socket_snapshot(int dir, uid_t uid);
// Nothing when the directory has no socket.
[[nodiscard]] std::expected<std::optional<Candidate>, Error> candidate(ipc::UniqueFd dir, uid_t uid);
[[nodiscard]] std::expected<std::vector<std::string>, Error> names(int dir);
// Connects through the candidate's directory; the directory and the socket
// entry must be unchanged before and after.
[[nodiscard]] std::expected<ipc::UniqueFd, Error> connect(Candidate candidate, uid_t uid);

}  // namespace detail

}  // namespace tovrin_mcp::browser::development_discovery
