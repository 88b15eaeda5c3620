/*
 * Lets handlers send notifications. The writer is held only weakly, so once the session's writer
 * is gone, notify fails instead of writing.
 */
#include "mcp/peer.hpp"

#include <utility>

#include "mcp/jsonrpc.hpp"
#include "mcp/transport.hpp"

namespace tovrin_mcp::mcp {

std::string_view message(SendError error) noexcept {
  switch (error) {
    case SendError::ConnectionClosed:
      return "MCP connection closed";
  }
  return "MCP connection closed";
}

asio::awaitable<std::expected<void, SendError>> Peer::notify(std::string method,
                                                             nlohmann::json params) const {
  auto writer = writer_.lock();
  if (!writer) co_return std::unexpected(SendError::ConnectionClosed);
  auto line = encode_notification(method, std::move(params));
  // Any error code from the writer, including a closed output, is reported as ConnectionClosed.
  if (co_await writer->send(std::move(line))) co_return std::unexpected(SendError::ConnectionClosed);
  co_return std::expected<void, SendError>{};
}

}  // namespace tovrin_mcp::mcp
