#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "mcp/cancellation.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/peer.hpp"
#include "mcp/tool_result.hpp"

namespace tovrin_mcp::mcp {

// What the server says about itself in the initialize answer.
struct ServerInfo {
  std::string name;
  std::string version;
};

// One "tools/call" request as the handler receives it.
struct ToolCall {
  std::string name;
  nlohmann::json arguments;                        // always a JSON object; empty when the request had none
  std::shared_ptr<CallCancellation> cancellation;  // this call's own, from new_cancellation()
  std::shared_ptr<Peer> peer;                      // the client, for notifications
  // The objects inside `arguments` that named a key more than once in the
  // request, as pointers relative to `arguments` (the empty pointer is the
  // arguments object itself). `arguments` holds the last value of each such
  // key.
  std::vector<nlohmann::json::json_pointer> repeated_keys;
};

// A tool call ends in a tool result (also when the tool failed) or, for a
// request that cannot be routed or read, in a JSON-RPC error.
using CallOutcome = std::expected<ToolResult, RpcError>;

// The server-specific part of an MCP server. The server library frames
// JSON-RPC, runs the handshake and the default methods, and asks the handler
// only these questions. Every method may be called from several threads at
// once, for different requests.
class Handler {
 public:
  Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  virtual ~Handler() = default;

  [[nodiscard]] virtual ServerInfo server_info() const = 0;

  // The "instructions" of the initialize answer; nothing leaves the key out.
  [[nodiscard]] virtual std::optional<std::string> instructions() const = 0;

  // The tool records of "tools/list", in order: a JSON array of objects.
  [[nodiscard]] virtual nlohmann::json list_tools() const = 0;

  // The record of the tool named exactly `name`, or nothing. The server asks
  // before a task-based call to learn whether the tool supports tasks. The
  // default searches list_tools().
  [[nodiscard]] virtual std::optional<nlohmann::json> find_tool(std::string_view name) const;

  // A new cancellation for one tool call, made before the call starts: the
  // server sets it when the client cancels the call or the session ends, and
  // hands it to call_tool. A handler that passes the call's cancellation on
  // to its own work makes the kind that work reads, so nothing needs to
  // forward one to the other. The default is a plain CallCancellation.
  [[nodiscard]] virtual std::shared_ptr<CallCancellation> new_cancellation() const;

  // Runs one tool call. The call must still answer after its cancellation is
  // set; the server sends that answer.
  [[nodiscard]] virtual asio::awaitable<CallOutcome> call_tool(ToolCall call) = 0;
};

}  // namespace tovrin_mcp::mcp
