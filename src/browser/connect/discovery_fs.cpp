/*
 * Path helpers, plus a connect to a Unix socket by its relative name inside an already-open
 * directory. connect_in_directory starts one thread that runs connect_from_private_cwd. That
 * thread unshares its file-system attributes, so changing its working directory to dir_fd leaves
 * the rest of the process where it was, then connects and hands the descriptor back through a
 * variable the caller joins on. The path helpers all build on domain::path_components.
 */
#include "browser/connect/discovery_fs.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace tovrin_mcp::browser {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::expected<ipc::UniqueFd, RelativeConnectError> connect_from_private_cwd(int dir_fd,
                                                                            const std::string& name) {
  const std::string thread_name(kConnectThreadName);
  // A name is only a label for debuggers; failing to set it changes nothing.
  static_cast<void>(::pthread_setname_np(::pthread_self(), thread_name.c_str()));
  // Order matters: unshare(CLONE_FS) first gives this thread its own working directory, so the
  // fchdir cannot move the directory that other threads resolve relative paths against.
  if (::unshare(CLONE_FS) != 0 || ::fchdir(dir_fd) != 0) {
    return std::unexpected(RelativeConnectError{RelativeConnectStage::Directory, last_error()});
  }
  ipc::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(RelativeConnectError{RelativeConnectStage::Connect, last_error()});
  // A listener whose queue is full keeps a blocking connect waiting; the send
  // time-out bounds that wait, after which the connect fails with EAGAIN.
  timeval limit{.tv_sec = kRelativeConnectTimeout.count(), .tv_usec = 0};
  static_cast<void>(::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name must leave room for a terminating zero in sun_path; address was zero-initialized, so
  // the byte after the copied name already is that zero.
  if (name.size() >= sizeof address.sun_path) {
    return std::unexpected(RelativeConnectError{RelativeConnectStage::Connect,
                                                std::make_error_code(std::errc::filename_too_long)});
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  // Counts the name and its terminating zero: for "socket" that is the offset of sun_path plus 7
  // bytes.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  int connected = 0;
  // A signal arriving during the connect restarts it instead of reporting EINTR.
  do {
    connected = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0)
    return std::unexpected(RelativeConnectError{RelativeConnectStage::Connect, last_error()});
  // A zero timeval removes the send time-out again, so it bounds only the connect and not later
  // writes.
  timeval none{};
  static_cast<void>(::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none));
  return socket;
}

}  // namespace

std::optional<std::string_view> final_component(std::string_view path) {
  const PathComponents parts = path_components(path);
  if (parts.names.empty()) return std::nullopt;
  const std::string_view last = parts.names.back();
  if (last == "." || last == "..") return std::nullopt;
  return last;
}

std::optional<PathComponents> parent_components(std::string_view path) {
  PathComponents parts = path_components(path);
  if (parts.names.empty()) return std::nullopt;
  parts.names.pop_back();
  return parts;
}

std::optional<std::string> parent_path(std::string_view path) {
  const auto parent = parent_components(path);
  if (!parent) return std::nullopt;
  // An absolute parent starts with "/", so "/x" gives "/" and a single relative name gives the
  // empty string.
  std::string text = parent->absolute ? "/" : "";
  for (std::size_t i = 0; i < parent->names.size(); ++i) {
    if (i > 0) text.push_back('/');
    text.append(parent->names[i]);
  }
  return text;
}

std::expected<ipc::UniqueFd, RelativeConnectError> connect_in_directory(int dir_fd, std::string_view name) {
  // Starts as a Start-stage failure; the worker overwrites it, and join makes that write visible
  // here before it is read.
  std::expected<ipc::UniqueFd, RelativeConnectError> result = std::unexpected(
      RelativeConnectError{RelativeConnectStage::Start, std::make_error_code(std::errc::io_error)});
  const std::string entry(name);
  try {
    // The worker may hold result and entry by reference because join waits for it before either
    // leaves scope; std::thread reports a failed start as std::system_error.
    std::thread worker([&result, dir_fd, &entry] { result = connect_from_private_cwd(dir_fd, entry); });
    worker.join();
  } catch (const std::system_error& error) {
    return std::unexpected(RelativeConnectError{RelativeConnectStage::Start, error.code()});
  }
  return result;
}

std::expected<void, std::error_code> set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // Reads the current status flags first so that only O_NONBLOCK is added and the others are kept.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace tovrin_mcp::browser
