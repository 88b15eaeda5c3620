#include "ipc/peer_identity.hpp"

#include "domain/path.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older kernels answer ENOPROTOOPT
#endif

namespace tovrin_mcp::ipc::peer_identity {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

PeerIdentityError failure(PeerIdentityErrorKind kind, std::error_code error = {}) {
  return {kind, error};
}

// A process descriptor of the peer. The socket's own (SO_PEERPIDFD) names the
// very process that was there when the connection was made; opening one by
// process id is the fallback of kernels without it, and can only be trusted
// from the moment it is open.
std::expected<UniqueFd, PeerIdentityError> peer_process(int socket_fd, pid_t pid) {
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0) {
    UniqueFd owned(pidfd);
    if (length == sizeof pidfd && owned) return owned;
  } else if (errno == ESRCH || errno == EINVAL) {
    // The kernel knows the peer process and says it has gone.
    return std::unexpected(failure(PeerIdentityErrorKind::Unavailable));
  }
  // Through syscall(): the C library's declaration lacks C linkage here.
  pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
  if (pidfd < 0) {
    if (errno == ESRCH) return std::unexpected(failure(PeerIdentityErrorKind::Unavailable));
    return std::unexpected(failure(PeerIdentityErrorKind::Security, last_error()));
  }
  return UniqueFd(pidfd);
}

// A process descriptor becomes readable when its process has exited.
std::expected<void, PeerIdentityError> still_running(int pidfd) {
  pollfd entry{.fd = pidfd, .events = POLLIN, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return std::unexpected(failure(PeerIdentityErrorKind::Security, last_error()));
  if (ready > 0) return std::unexpected(failure(PeerIdentityErrorKind::Unavailable));
  return {};
}

std::string exe_link(pid_t pid) {
  return "/proc/" + std::to_string(pid) + "/exe";
}

bool process_is_gone(int error) {
  return error == ENOENT || error == ESRCH;
}

std::expected<domain::Sha256Digest, PeerIdentityError> digest_of_executable(pid_t pid) {
  // Opening the link opens the file the process runs, wherever it was moved.
  const UniqueFd file(::open(exe_link(pid).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file) {
    if (process_is_gone(errno)) return std::unexpected(failure(PeerIdentityErrorKind::Unavailable));
    return std::unexpected(failure(PeerIdentityErrorKind::Security, last_error()));
  }
  domain::Sha256 hash;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure(PeerIdentityErrorKind::Security, last_error()));
    }
    if (got == 0) break;
    hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
  }
  return hash.finish();
}

}  // namespace

std::string_view message(PeerIdentityErrorKind kind) {
  switch (kind) {
    case PeerIdentityErrorKind::Credentials:
      return "peer credentials could not be read";
    case PeerIdentityErrorKind::InvalidCredentials:
      return "peer credentials name no process";
    case PeerIdentityErrorKind::Security:
      return "peer code check failed";
    case PeerIdentityErrorKind::Unavailable:
      return "peer code identity is unavailable";
    case PeerIdentityErrorKind::IdentityMismatch:
      return "peer code identity does not match the policy";
  }
  return "peer identity error";
}

std::expected<PeerCredentials, std::error_code> read_peer_credentials(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::unexpected(last_error());
  }
  if (length != sizeof credentials) return std::unexpected(std::make_error_code(std::errc::bad_message));
  return PeerCredentials{.pid = credentials.pid, .uid = credentials.uid, .gid = credentials.gid};
}

std::expected<PeerIdentity, PeerIdentityError> read_identity(pid_t pid, bool with_digest) {
  std::array<char, PATH_MAX + 1> buffer{};
  const ssize_t length = ::readlink(exe_link(pid).c_str(), buffer.data(), buffer.size());
  // The kernel writes the path it resolved the executable by: absolute, with
  // every symbolic link, "." and ".." already resolved.
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size() || buffer[0] != '/') {
    return std::unexpected(failure(PeerIdentityErrorKind::Unavailable));
  }
  PeerIdentity identity{.path = std::string(buffer.data(), static_cast<std::size_t>(length)), .sha256 = {}};
  if (with_digest) {
    auto digest = digest_of_executable(pid);
    if (!digest) return std::unexpected(digest.error());
    identity.sha256 = *digest;
  }
  return identity;
}

std::expected<void, PeerIdentityError> validate_peer(UniqueFd fd, const PeerCodePolicy& policy) {
  const auto credentials = read_peer_credentials(fd.get());
  if (!credentials) return std::unexpected(failure(PeerIdentityErrorKind::Credentials, credentials.error()));
  if (credentials->pid <= 0) return std::unexpected(failure(PeerIdentityErrorKind::InvalidCredentials));

  const auto process = peer_process(fd.get(), credentials->pid);
  fd.reset();
  if (!process) return std::unexpected(process.error());
  // Fail early when the peer has already gone: its process id may be in use
  // by another program by now.
  if (auto running = still_running(process->get()); !running) return std::unexpected(running.error());

  const auto identity = read_identity(credentials->pid, policy.sha256.has_value());
  if (!identity) return std::unexpected(identity.error());
  // Still the same process after everything was read, so the process id named
  // the peer the whole time.
  if (auto running = still_running(process->get()); !running) return std::unexpected(running.error());

  if (!identity_matches(policy, *identity))
    return std::unexpected(failure(PeerIdentityErrorKind::IdentityMismatch));
  return {};
}

bool paths_match(std::string_view a, std::string_view b) {
  return domain::path_components(a) == domain::path_components(b);
}

bool identity_matches(const PeerCodePolicy& policy, const PeerIdentity& identity) {
  if (!paths_match(policy.path, identity.path)) return false;
  if (policy.sha256 && identity.sha256 != policy.sha256) return false;
  return true;
}

}  // namespace tovrin_mcp::ipc::peer_identity
