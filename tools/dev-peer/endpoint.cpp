#include "endpoint.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovrin_mcp::dev_peer {

namespace {

std::string describe(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// True when something accepts connections on the socket at `path`.
bool listening(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    ::close(fd);
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

std::expected<std::string, EndpointError> prepare_development_endpoint(const std::string& temp_dir) {
  const std::string dir = temp_dir + "/tovrin-mcp-dev-peer-" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(EndpointError{describe("cannot create " + dir, errno)});
  // Checked on the open directory, never through a link.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(EndpointError{describe(dir + " is not a usable directory", errno)});
  struct stat st {};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  const int stat_error = errno;
  ::close(fd);
  if (!stat_ok) return std::unexpected(EndpointError{describe("cannot inspect " + dir, stat_error)});
  if (st.st_uid != ::geteuid()) return std::unexpected(EndpointError{dir + " belongs to another user"});
  if ((st.st_mode & 0777) != 0700) return std::unexpected(EndpointError{dir + " must have mode 0700"});

  const std::string socket = dir + "/socket";
  struct stat entry {};
  if (::lstat(socket.c_str(), &entry) == 0) {
    if (!S_ISSOCK(entry.st_mode)) return std::unexpected(EndpointError{socket + " exists and is not a socket"});
    if (listening(socket)) return std::unexpected(EndpointError{"another peer is listening on " + socket, true});
    if (::unlink(socket.c_str()) != 0)
      return std::unexpected(EndpointError{describe("cannot remove the stale " + socket, errno)});
  } else if (errno != ENOENT) {
    return std::unexpected(EndpointError{describe("cannot inspect " + socket, errno)});
  }
  return socket;
}

std::expected<void, std::string> seal_development_socket(const std::string& socket_path) {
  if (::chmod(socket_path.c_str(), 0600) != 0)
    return std::unexpected(describe("cannot set the mode of " + socket_path, errno));
  return {};
}

}  // namespace tovrin_mcp::dev_peer
