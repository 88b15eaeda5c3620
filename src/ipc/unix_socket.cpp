/*
 * Connects to a Unix-domain socket path and hands the socket back only after its peer passes the
 * blocking peer check. The path goes through validate_path, then connect_socket creates and
 * connects a non-blocking descriptor and adopt_stream wraps it as an Asio socket.
 * connect_authenticated_unix_stream then runs authenticate_connected_stream, which gives a
 * duplicate descriptor to check_peer on the thread pool under a time limit. Failures of every
 * stage come out as one UnixConnectError, and from_check translates the check's own error kinds
 * into it.
 */
#include "ipc/unix_socket.hpp"

#include "async/blocking_task.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tovrin_mcp::ipc::unix_socket {
namespace {

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

UnixConnectError error_of(UnixConnectErrorKind kind, std::error_code error = {}) {
  return {kind, error, {}};
}

// Maps the check's error kinds one to one; only Identity keeps the code-check error, and only
// PeerPid keeps the system error code.
UnixConnectError from_check(const AuthenticateError& error) {
  switch (error.kind) {
    case AuthenticateErrorKind::Identity:
      return {UnixConnectErrorKind::Authenticate, {}, error.identity};
    case AuthenticateErrorKind::PeerPid:
      return error_of(UnixConnectErrorKind::PeerPid, error.error);
    case AuthenticateErrorKind::PeerPidMismatch:
      return error_of(UnixConnectErrorKind::PeerPidMismatch);
    case AuthenticateErrorKind::PeerUidMismatch:
      return error_of(UnixConnectErrorKind::PeerUidMismatch);
  }
  // Reached only by a kind value outside the listed enumerators, which is reported as a failed
  // check task.
  return error_of(UnixConnectErrorKind::AuthenticationTask);
}

// Creates a non-blocking socket and connects it to `path` (already checked).
asio::awaitable<std::expected<Socket, UnixConnectError>> connect_socket(std::string path) {
  // The socket is bound to the awaiting coroutine's own executor.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Relies on validate_path: at most 103 bytes are copied, so the zero left by address{} after
  // them ends the path.
  std::memcpy(address.sun_path, path.data(), path.size());
  // Counts the family field, the path and its terminating zero; for "/tmp/a.sock" (11 bytes) on
  // Linux, where sun_path starts at offset 2, this is 2 + 11 + 1 = 14.
  const auto address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

  // Non-blocking from creation, so connect below returns EINPROGRESS instead of blocking the
  // executor's thread.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) co_return std::unexpected(error_of(UnixConnectErrorKind::Connect, last_error()));
  int connected = 0;
  do {
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), address_length);
  } while (connected != 0 && errno == EINTR);
  // errno is saved at once, before later calls can overwrite it.
  const int connect_error = connected == 0 ? 0 : errno;
  // Any error other than EINPROGRESS ends the connect here, and UniqueFd closes the descriptor.
  if (connect_error != 0 && connect_error != EINPROGRESS) {
    co_return std::unexpected(
        error_of(UnixConnectErrorKind::Connect, {connect_error, std::generic_category()}));
  }
  auto socket = adopt_stream(executor, std::move(fd));
  if (!socket) co_return std::unexpected(error_of(UnixConnectErrorKind::Connect, socket.error()));
  // A non-blocking connect reports its completion as writability; its outcome is then read from
  // SO_ERROR.
  if (connect_error == EINPROGRESS) {
    auto [wait_error] =
        co_await socket->async_wait(Socket::wait_write, asio::experimental::as_tuple(asio::use_awaitable));
    if (wait_error) co_return std::unexpected(error_of(UnixConnectErrorKind::Connect, wait_error));
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(socket->native_handle(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
      co_return std::unexpected(error_of(UnixConnectErrorKind::Connect, last_error()));
    }
    if (pending != 0) {
      co_return std::unexpected(error_of(UnixConnectErrorKind::Connect, {pending, std::generic_category()}));
    }
  }
  co_return std::move(*socket);
}

}  // namespace

// The final return covers values outside the listed enumerators.
std::string_view message(UnixConnectErrorKind kind) {
  switch (kind) {
    case UnixConnectErrorKind::EmptyPath:
      return "socket path is empty";
    case UnixConnectErrorKind::PathContainsNul:
      return "socket path contains a NUL byte";
    case UnixConnectErrorKind::PathTooLong:
      return "socket path must be at most 103 bytes";
    case UnixConnectErrorKind::Connect:
      return "socket connect failed";
    case UnixConnectErrorKind::Authenticate:
      return "peer code identity was refused";
    case UnixConnectErrorKind::AuthenticationTask:
      return "peer check failed to run";
    case UnixConnectErrorKind::AuthenticationTimedOut:
      return "peer check timed out";
    case UnixConnectErrorKind::DuplicateDescriptor:
      return "socket descriptor could not be duplicated";
    case UnixConnectErrorKind::PeerPid:
      return "peer process id could not be read";
    case UnixConnectErrorKind::PeerPidMismatch:
      return "peer process id did not match";
    case UnixConnectErrorKind::PeerUidMismatch:
      return "peer runs as another user";
  }
  return "socket connect failed";
}

// Checks run in this order, so a path that both contains a zero byte and is too long reports
// PathContainsNul; 103 bytes pass, 104 fail.
std::expected<void, UnixConnectError> validate_path(std::string_view path) {
  if (path.empty()) return std::unexpected(error_of(UnixConnectErrorKind::EmptyPath));
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(error_of(UnixConnectErrorKind::PathContainsNul));
  if (path.size() > kMaxPathBytes) return std::unexpected(error_of(UnixConnectErrorKind::PathTooLong));
  return {};
}

std::expected<pid_t, std::error_code> read_peer_pid(int fd) {
  const auto credentials = peer_identity::read_peer_credentials(fd);
  if (!credentials) return std::unexpected(credentials.error());
  return credentials->pid;
}

// O_NONBLOCK is set before the socket takes the descriptor; a failure here returns while UniqueFd
// still owns it and closes it.
std::expected<Socket, std::error_code> adopt_stream(const asio::any_io_executor& executor, UniqueFd fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(last_error());
  Socket socket(executor);
  std::error_code error;
  socket.assign(asio::local::stream_protocol(), fd.get(), error);
  if (error) return std::unexpected(error);
  // Ownership passes to the socket only after assign succeeded; from then on the Socket closes the
  // descriptor, also if native_non_blocking fails.
  static_cast<void>(fd.release());
  socket.native_non_blocking(true, error);
  if (error) return std::unexpected(error);
  return socket;
}

asio::awaitable<std::expected<void, UnixConnectError>> authenticate_connected_stream(
    Socket& stream, PeerAuthenticator authenticator, std::optional<pid_t> expected_pid,
    std::chrono::steady_clock::duration limit, asio::thread_pool& pool) {
  // check_peer owns and closes the descriptor it is given, so it gets a close-on-exec duplicate
  // while `stream` stays open.
  UniqueFd duplicate(::fcntl(stream.native_handle(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate)
    co_return std::unexpected(error_of(UnixConnectErrorKind::DuplicateDescriptor, last_error()));
  // The lambda owns the duplicate and the authenticator, so both stay valid on the pool even after
  // a time-out.
  auto checking = async::run_blocking<std::expected<void, AuthenticateError>>(
      pool, limit,
      [fd = std::move(duplicate), authenticator = std::move(authenticator), expected_pid]() mutable {
        return check_peer(std::move(fd), std::move(authenticator), expected_pid);
      });
  // The outer expected is the task's own outcome, and the inner one is the check's result.
  auto outcome = co_await std::move(checking);
  if (!outcome) {
    // A time-out becomes AuthenticationTimedOut; every other task failure becomes
    // AuthenticationTask.
    co_return std::unexpected(error_of(outcome.error() == async::BlockingTaskError::TimedOut
                                           ? UnixConnectErrorKind::AuthenticationTimedOut
                                           : UnixConnectErrorKind::AuthenticationTask));
  }
  if (!*outcome) co_return std::unexpected(from_check(outcome->error()));
  co_return std::expected<void, UnixConnectError>{};
}

asio::awaitable<std::expected<Socket, UnixConnectError>> connect_unix_peer_with_authenticator(
    std::string path, PeerAuthenticator authenticator, asio::thread_pool& pool) {
  // Validation comes before connect_socket, which copies the path into the fixed-size sun_path.
  if (auto valid = validate_path(path); !valid) co_return std::unexpected(valid.error());
  auto connecting = connect_socket(std::move(path));
  auto socket = co_await std::move(connecting);
  if (!socket) co_return std::unexpected(socket.error());
  // A socket connected by path has no known process id, so none is expected; the user check and
  // any code policy still apply.
  auto checking =
      connect_authenticated_unix_stream(std::move(*socket), std::move(authenticator), std::nullopt, pool);
  co_return co_await std::move(checking);
}

asio::awaitable<std::expected<Socket, UnixConnectError>> connect_unix_peer_development(
    std::string path, asio::thread_pool& pool) {
  // A default authenticator carries no policy, so the code check is skipped and only the user
  // check remains.
  PeerAuthenticator without_policy;
  auto connecting = connect_unix_peer_with_authenticator(std::move(path), std::move(without_policy), pool);
  co_return co_await std::move(connecting);
}

asio::awaitable<std::expected<Socket, UnixConnectError>> connect_authenticated_unix_stream(
    Socket stream, PeerAuthenticator authenticator, std::optional<pid_t> expected_pid,
    asio::thread_pool& pool) {
  // Uses kPeerCheckTimeLimit, three seconds.
  auto checking = authenticate_connected_stream(stream, std::move(authenticator), expected_pid,
                                                kPeerCheckTimeLimit, pool);
  // `stream` lives in this coroutine's frame until this await ends, which keeps it alive for the
  // whole wait.
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(checked.error());
  // Handed back only after the check passed; on any earlier return the stream is destroyed here,
  // closing the connection.
  co_return std::move(stream);
}

}  // namespace tovrin_mcp::ipc::unix_socket
