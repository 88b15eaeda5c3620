#pragma once

#include "ipc/peer_authenticator.hpp"
#include "ipc/peer_identity.hpp"
#include "ipc/unique_fd.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/thread_pool.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// The socket layer of a browser connection: the socket path rule, the connect
// and the check of the peer process. What it returns is a connected socket
// whose peer passed its checks, ready for the protocol handshake.
namespace tovrin_mcp::ipc::unix_socket {

using Socket = asio::local::stream_protocol::socket;

// Longest accepted socket path, in bytes.
inline constexpr std::size_t kMaxPathBytes = 103;
// How long a connect waits for the blocking peer check.
inline constexpr std::chrono::seconds kPeerCheckTimeLimit{3};

enum class UnixConnectErrorKind : std::uint8_t {
  EmptyPath,
  PathContainsNul,
  PathTooLong,             // 104 bytes or more
  Connect,                 // creating or connecting the socket failed (carries the error)
  Authenticate,            // the code check refused the peer (carries its error)
  AuthenticationTask,      // the blocking check failed abnormally or never ran
  AuthenticationTimedOut,  // the blocking check did not finish within its limit
  DuplicateDescriptor,     // duplicating the socket's descriptor failed (carries the error)
  PeerPid,                 // reading the peer's credentials failed (carries the error)
  PeerPidMismatch,         // the peer's process id differs from the expected one
  PeerUidMismatch,         // the peer runs as another user
};

struct UnixConnectError {
  UnixConnectErrorKind kind;
  std::error_code error;                                     // Connect, DuplicateDescriptor, PeerPid
  std::optional<peer_identity::PeerIdentityError> identity;  // Authenticate

  friend bool operator==(const UnixConnectError&, const UnixConnectError&) = default;
};

[[nodiscard]] std::string_view message(UnixConnectErrorKind kind);

// Not empty, no zero byte (looked for first), at most 103 bytes.
[[nodiscard]] std::expected<void, UnixConnectError> validate_path(std::string_view path);

// The peer's process id (SO_PEERCRED). Blocking.
[[nodiscard]] std::expected<pid_t, std::error_code> read_peer_pid(int fd);

// Makes an Asio socket of a connected Unix stream descriptor (switched to
// non-blocking mode). The descriptor is closed on failure.
[[nodiscard]] std::expected<Socket, std::error_code> adopt_stream(const asio::any_io_executor& executor,
                                                                  UniqueFd fd);

// Runs the peer check (check_peer) on `pool` against a duplicate of the
// stream's descriptor, so the stream itself stays untouched, and waits for it
// at most `limit`. After a time-out the check keeps running and closes its
// duplicate when it ends. `stream` must outlive the wait.
[[nodiscard]] asio::awaitable<std::expected<void, UnixConnectError>> authenticate_connected_stream(
    Socket& stream, PeerAuthenticator authenticator, std::optional<pid_t> expected_pid,
    std::chrono::steady_clock::duration limit, asio::thread_pool& pool);

// Checks the path, connects a socket to it (no time limit: a Unix-domain
// connect either completes or fails at once) and checks the peer within 3
// seconds, with no expected process id. The socket is bound to the calling
// coroutine's executor.
//
// Arguments are taken by value; build them as named variables before a
// co_await (see the note on g++ 12 in the project brief).
[[nodiscard]] asio::awaitable<std::expected<Socket, UnixConnectError>> connect_unix_peer_with_authenticator(
    std::string path, PeerAuthenticator authenticator, asio::thread_pool& pool);

// connect_unix_peer_with_authenticator without a code policy: the peer must
// only run as this user. For an explicit socket path.
[[nodiscard]] asio::awaitable<std::expected<Socket, UnixConnectError>> connect_unix_peer_development(
    std::string path, asio::thread_pool& pool);

// For a stream the caller connected itself: checks the peer within 3 seconds
// with the expected process id and gives the stream back.
[[nodiscard]] asio::awaitable<std::expected<Socket, UnixConnectError>> connect_authenticated_unix_stream(
    Socket stream, PeerAuthenticator authenticator, std::optional<pid_t> expected_pid,
    asio::thread_pool& pool);

}  // namespace tovrin_mcp::ipc::unix_socket
