#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "mcp/handler.hpp"

namespace tovrin_mcp::mcp {

// The protocol versions the server accepts as asked; any other request is
// answered with kDefaultProtocolVersion.
inline constexpr std::array<std::string_view, 5> kProtocolVersions{"2024-11-05", "2025-03-26", "2025-06-18",
                                                                   "2025-11-25", "2026-07-28"};
inline constexpr std::string_view kDefaultProtocolVersion = "2025-11-25";

// The version the initialize answer carries for the "protocolVersion" the
// client sent (any JSON value, null when absent).
[[nodiscard]] std::string_view choose_protocol_version(const nlohmann::json& requested) noexcept;

struct ServerOptions {
  // Longest input line, line feed not counted. A longer line is answered as
  // an invalid request without being kept; memory stays within this bound.
  std::size_t max_line_bytes = 16 * 1024 * 1024;
  // Output queued and not yet written beyond which no further input is read
  // until the client has taken enough of it; nothing is dropped.
  std::size_t max_unwritten_bytes = 16 * 1024 * 1024;
};

// Why serving could not start or did not end normally.
struct ServeError {
  enum class Kind {
    Setup,              // the descriptors could not be taken over
    UnexpectedMessage,  // the first message was neither "ping" nor "initialize"
    ConnectionClosed,   // the input ended before "initialize"
    ReadFailed,         // reading the input failed
    WriteFailed,        // writing the output failed (not because the client left)
  };
  Kind kind;
  std::string detail;

  [[nodiscard]] std::string message() const;
};

namespace detail {
class Session;
}

// An MCP server on a pair of file descriptors (standard input and output in
// the real process, pipes in tests): newline-delimited JSON-RPC 2.0, one
// message per line. Tool calls run each in a coroutine of its own, all on one
// strand of the given executor, so they run concurrently while the handler
// needs no locking within a call; the other requests, which never wait, are
// answered as they are read. Everything written goes through one writer, and
// while more than `max_unwritten_bytes` of it wait to be written no further
// input is read.
//
// Lifecycle: start() runs the initialize handshake and returns once it has
// been answered (pings before it are answered too); serving then goes on in
// the background. wait() completes when the session ends: at end of input or
// when the client is gone (success), or when reading or writing failed. At
// that point the cancellation of every call still running is set; their
// answers are still written while the output works, and the output is closed
// once the last of them is done.
class Server {
 public:
  // The descriptors are duplicated: the caller keeps and closes its own.
  // They are switched to non-blocking mode (which their duplicates share).
  [[nodiscard]] static asio::awaitable<std::expected<Server, ServeError>> start(
      asio::any_io_executor executor, std::shared_ptr<Handler> handler, int input_fd, int output_fd,
      ServerOptions options = {});

  [[nodiscard]] asio::awaitable<std::expected<void, ServeError>> wait() const;

  // Completes once the session has ended and every request still running
  // then has finished: answered, or its answer dropped with the output.
  [[nodiscard]] asio::awaitable<void> drained() const;

 private:
  explicit Server(std::shared_ptr<detail::Session> session) : session_(std::move(session)) {}

  std::shared_ptr<detail::Session> session_;
};

}  // namespace tovrin_mcp::mcp
