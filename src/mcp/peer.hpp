#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

namespace tovrin_mcp::mcp {

class LineWriter;

enum class SendError {
  ConnectionClosed,  // the session has ended or the output failed
};

[[nodiscard]] std::string_view message(SendError error) noexcept;

// The connected client as seen from a handler: the way to push server-to-client
// notifications. They go through the session's single writer, so they are
// whole lines between whole responses. A Peer may be kept after the call that
// handed it out, for as long as needed; once the session is over, sending
// fails instead of writing.
class Peer {
 public:
  explicit Peer(std::weak_ptr<LineWriter> writer) : writer_(std::move(writer)) {}

  // Sends one notification and waits until it has been written.
  [[nodiscard]] asio::awaitable<std::expected<void, SendError>> notify(std::string method,
                                                                       nlohmann::json params) const;

 private:
  std::weak_ptr<LineWriter> writer_;
};

}  // namespace tovrin_mcp::mcp
