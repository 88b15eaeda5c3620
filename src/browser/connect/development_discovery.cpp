/*
 * Connects to the socket of a browser run for development, found below the per-user root inside
 * the temporary directory. open_root checks the root path as text and then opens it relative to
 * the temporary directory. open_dir opens each further level without following links and checks
 * its owner and mode. candidate records the identities of the directory and of its "socket" entry,
 * and connect compares them again before and after connecting through the held directory
 * descriptor. resolve either goes straight to one profile's directory or gathers candidates from
 * the root and every profile directory, connects to each, and demands exactly one live one.
 */
#include "browser/connect/development_discovery.hpp"
#include "domain/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tovrin_mcp::browser::development_discovery {
namespace {

using ipc::UniqueFd;

// The identity is read through the open descriptor, not a path, so it describes the very directory
// the candidate holds even if the path has since been renamed or replaced.
std::expected<FileIdentity, Error> directory_identity(int dir) {
  struct stat status {};
  if (::fstat(dir, &status) != 0) return std::unexpected(Error::Io);
  return identity_of(status);
}

// The directory and its socket entry are the ones the candidate was made of.
std::expected<void, Error> unchanged(const detail::Candidate& candidate, uid_t uid) {
  // Both checks use the held descriptor. If the directory is still the same but its "socket" entry
  // has been removed or replaced (a different identity), the result is Invalid. An error from
  // socket_snapshot, such as a changed owner or mode, is passed on as it is.
  const auto dir = directory_identity(candidate.dir.get());
  if (!dir) return std::unexpected(dir.error());
  if (*dir != candidate.dir_identity) return std::unexpected(Error::Invalid);
  const auto socket = detail::socket_snapshot(candidate.dir.get(), uid);
  if (!socket) return std::unexpected(socket.error());
  if (!*socket || **socket != candidate.socket_identity) return std::unexpected(Error::Invalid);
  return {};
}

}  // namespace

std::string_view message(Error error) {
  switch (error) {
    case Error::NotFound:
      return "no development browser endpoint was found";
    case Error::Ambiguous:
      return "development browser endpoint selection is ambiguous";
    case Error::Invalid:
      return "development browser endpoint failed its ownership, mode or kind check";
    case Error::Io:
      return "development browser endpoint discovery failed with an I/O error";
  }
  // Reached only for a value outside the four enumerators, for example one cast from an integer.
  return "development browser endpoint discovery failed";
}

// For example, uid 1000 gives "tovrin-mcp-dev-peer-1000".
std::string root_name(uid_t uid) {
  return std::string(kRootPrefix) + std::to_string(uid);
}

namespace detail {

std::expected<UniqueFd, Error> open_root(std::string_view root, uid_t uid, const DiscoveryRoots& roots) {
  const auto name = final_component(root);
  // All the path checks are textual and come before any filesystem access. With temp_dir "/tmp"
  // and uid 1000, "/tmp/tovrin-mcp-dev-peer-1000" passes, while "/tmp/x/tovrin-mcp-dev-peer-1000"
  // or "/tmp/tovrin-mcp-dev-peer-1001" yield Invalid.
  if (!name || !domain::valid_utf8(*name)) return std::unexpected(Error::Invalid);
  const auto parent = parent_components(root);
  if (!parent || *parent != path_components(roots.temp_dir)) return std::unexpected(Error::Invalid);
  if (*name != root_name(uid)) return std::unexpected(Error::Invalid);
  // The temporary directory is opened by its own path, and the root is then opened as an entry of
  // that descriptor. A missing root becomes NotFound below rather than an empty result.
  const UniqueFd temp(::open(roots.temp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!temp) return std::unexpected(Error::Io);
  auto opened = open_dir(temp.get(), *name, uid);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::unexpected(Error::NotFound);
  return std::move(**opened);
}

std::expected<std::optional<UniqueFd>, Error> open_dir(int parent, std::string_view name, uid_t uid) {
  // c_str() would cut the name at an embedded NUL and open a different entry, so such names are
  // refused.
  if (name.find('\0') != std::string_view::npos) return std::unexpected(Error::Invalid);
  const std::string entry(name);
  UniqueFd dir(::openat(parent, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return std::optional<UniqueFd>{};
    // With O_NOFOLLOW, ELOOP means the entry is a symbolic link, and ENOTDIR means it is not a
    // directory. Both break the entry's rule rather than signalling an I/O fault.
    if (errno == ENOTDIR || errno == ELOOP) return std::unexpected(Error::Invalid);
    return std::unexpected(Error::Io);
  }
  struct stat status {};
  if (::fstat(dir.get(), &status) != 0) return std::unexpected(Error::Io);
  if (status.st_uid != uid || !has_mode(status, S_IFDIR | 0700)) return std::unexpected(Error::Invalid);
  return std::optional<UniqueFd>(std::move(dir));
}

std::expected<std::optional<FileIdentity>, Error> socket_snapshot(int dir, uid_t uid) {
  struct stat status {};
  // AT_SYMLINK_NOFOLLOW makes a symbolic link named "socket" show up as a link, so it fails the
  // socket kind check. Any error other than ENOENT, ENOTDIR included, is reported as Io.
  if (::fstatat(dir, std::string(kSocketName).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<FileIdentity>{};
    return std::unexpected(Error::Io);
  }
  // A link count other than 1 refuses a socket that has a second hard link elsewhere.
  if (status.st_uid != uid || !has_mode(status, S_IFSOCK | 0600) || status.st_nlink != 1) {
    return std::unexpected(Error::Invalid);
  }
  return std::optional<FileIdentity>(identity_of(status));
}

// Takes ownership of `dir`. When the directory has no socket, or on error, the descriptor is
// closed on return.
std::expected<std::optional<Candidate>, Error> candidate(UniqueFd dir, uid_t uid) {
  const auto dir_identity = directory_identity(dir.get());
  if (!dir_identity) return std::unexpected(dir_identity.error());
  const auto socket = socket_snapshot(dir.get(), uid);
  if (!socket) return std::unexpected(socket.error());
  if (!*socket) return std::optional<Candidate>{};
  return std::optional<Candidate>(Candidate{std::move(dir), *dir_identity, **socket});
}

std::expected<std::vector<std::string>, Error> names(int dir) {
  // Reading through a duplicate means closedir closes only the copy, and the caller's `dir` stays
  // open.
  const int duplicate = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return std::unexpected(Error::Io);
  DIR* stream = ::fdopendir(duplicate);
  if (stream == nullptr) {
    ::close(duplicate);
    return std::unexpected(Error::Io);
  }
  // The duplicate shares its read position with `dir`; start from the top.
  ::rewinddir(stream);
  std::vector<std::string> result;
  std::optional<Error> error;
  for (;;) {
    // errno is cleared so that a null from readdir can tell the end of the directory from a
    // failure.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) error = Error::Io;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // A single name that is not valid UTF-8 fails the whole listing.
    if (!domain::valid_utf8(name)) {
      error = Error::Invalid;
      break;
    }
    // "." and ".." are not counted. With kMaxNames 256, reaching a 257th name yields Ambiguous.
    if (result.size() == kMaxNames) {
      error = Error::Ambiguous;
      break;
    }
    result.emplace_back(name);
  }
  ::closedir(stream);
  if (error) return std::unexpected(*error);
  return result;
}

std::expected<UniqueFd, Error> connect(Candidate candidate, uid_t uid) {
  // Moving into a local means the candidate's directory is closed when connect returns, on every
  // path.
  const Candidate held = std::move(candidate);
  if (auto same = unchanged(held, uid); !same) return std::unexpected(same.error());
  auto socket = connect_in_directory(held.dir.get(), kSocketName);
  if (!socket) {
    // A socket nobody listens on counts as no socket at all.
    return std::unexpected(socket.error().stage == RelativeConnectStage::Connect ? Error::NotFound
                                                                                 : Error::Io);
  }
  // The second check refuses a directory or socket entry that was swapped while connecting.
  // Returning then drops the connected socket.
  if (auto same = unchanged(held, uid); !same) return std::unexpected(same.error());
  if (auto mode = set_non_blocking(socket->get()); !mode) return std::unexpected(Error::Io);
  return std::move(*socket);
}

}  // namespace detail

// Only the root's own "socket" is tried here; profile directories are never consulted. A root
// without a socket yields NotFound.
std::expected<UniqueFd, Error> connect_compatibility(std::string_view root, const DiscoveryRoots& roots) {
  const uid_t uid = ::geteuid();
  auto dir = detail::open_root(root, uid, roots);
  if (!dir) return std::unexpected(dir.error());
  auto found = detail::candidate(std::move(*dir), uid);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(Error::NotFound);
  return detail::connect(std::move(**found), uid);
}

std::expected<UniqueFd, Error> connect_automatic(std::string_view root,
                                                 const std::optional<Identifier16>& profile,
                                                 const DiscoveryRoots& roots) {
  return resolve(root, profile, roots);
}

std::expected<UniqueFd, Error> resolve(std::string_view root, const std::optional<Identifier16>& profile,
                                       const DiscoveryRoots& roots) {
  const uid_t uid = ::geteuid();
  auto root_dir = detail::open_root(root, uid, roots);
  if (!root_dir) return std::unexpected(root_dir.error());

  // With a profile, a missing "v1" or a missing profile directory is NotFound. The directory name
  // is the identifier's encoding.
  if (profile) {
    auto profiles = detail::open_dir(root_dir->get(), kProfilesDir, uid);
    if (!profiles) return std::unexpected(profiles.error());
    if (!*profiles) return std::unexpected(Error::NotFound);
    auto profile_dir = detail::open_dir((*profiles)->get(), encode_identifier(*profile), uid);
    if (!profile_dir) return std::unexpected(profile_dir.error());
    if (!*profile_dir) return std::unexpected(Error::NotFound);
    auto found = detail::candidate(std::move(**profile_dir), uid);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(Error::NotFound);
    return detail::connect(std::move(**found), uid);
  }

  std::vector<detail::Candidate> candidates;
  // candidate takes ownership of its descriptor, but the root is still needed to open "v1", so the
  // candidate gets a duplicate.
  UniqueFd root_copy(::fcntl(root_dir->get(), F_DUPFD_CLOEXEC, 0));
  if (!root_copy) return std::unexpected(Error::Io);
  auto from_root = detail::candidate(std::move(root_copy), uid);
  if (!from_root) return std::unexpected(from_root.error());
  if (*from_root) candidates.push_back(std::move(**from_root));

  auto profiles = detail::open_dir(root_dir->get(), kProfilesDir, uid);
  if (!profiles) return std::unexpected(profiles.error());
  if (*profiles) {
    const auto listed = detail::names((*profiles)->get());
    if (!listed) return std::unexpected(listed.error());
    for (const std::string& name : *listed) {
      // Names that do not decode as an identifier are skipped, and so are entries that vanished.
      // An entry that breaks its owner, mode or kind rule aborts the whole search.
      if (!decode_identifier(name)) continue;
      auto profile_dir = detail::open_dir((*profiles)->get(), name, uid);
      if (!profile_dir) return std::unexpected(profile_dir.error());
      if (!*profile_dir) continue;
      auto found = detail::candidate(std::move(**profile_dir), uid);
      if (!found) return std::unexpected(found.error());
      if (*found) candidates.push_back(std::move(**found));
    }
  }

  std::vector<UniqueFd> held;
  // Each candidate is connected, and live sockets are kept so that a second live one can be
  // detected. For example, if the root socket has no listener (NotFound) and one profile's socket
  // accepts, that profile's socket is returned.
  for (detail::Candidate& next : candidates) {
    auto socket = detail::connect(std::move(next), uid);
    if (!socket) {
      if (socket.error() == Error::NotFound) continue;
      return std::unexpected(socket.error());
    }
    // This check comes after the connect, so the 17th live socket is connected and then dropped
    // along with the others.
    if (held.size() == kMaxHeldSockets) return std::unexpected(Error::Ambiguous);
    held.push_back(std::move(*socket));
  }
  if (held.empty()) return std::unexpected(Error::NotFound);
  if (held.size() > 1) return std::unexpected(Error::Ambiguous);
  return std::move(held.front());
}

}  // namespace tovrin_mcp::browser::development_discovery
