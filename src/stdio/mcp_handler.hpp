#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "mcp/handler.hpp"
#include "tool/service.hpp"

// The service as the MCP server drives it: what the server says about itself
// at initialize, the tool list, and the tool call path with cancellation.
namespace tovrin_mcp::stdio {

inline constexpr std::string_view kServerName = "tovrin-mcp-stdio";
inline constexpr std::string_view kServerVersion = "0.1.0";
// The initialize answer's "instructions": one line, no final line feed.
extern const std::string_view kInstructions;

class McpHandler final : public mcp::Handler {
 public:
  explicit McpHandler(tool::TovrinMcpService service) : service_(std::move(service)) {}

  [[nodiscard]] mcp::ServerInfo server_info() const override;
  [[nodiscard]] std::optional<std::string> instructions() const override;
  // All tools in table order, built afresh on every call.
  [[nodiscard]] nlohmann::json list_tools() const override;
  // The record of the tool named exactly `name`, or nothing.
  [[nodiscard]] std::optional<nlohmann::json> find_tool(std::string_view name) const override;

  // A browser cancellation: the call's browser operations read the very
  // token the server sets when the client cancels the call.
  [[nodiscard]] std::shared_ptr<mcp::CallCancellation> new_cancellation() const override;

  // Makes the client the receiver of pushed events (the first call does, for
  // good) and runs the call with its cancellation. When the client cancels
  // the call, the call still runs to its end: its answer, whatever it is, is
  // the answer.
  [[nodiscard]] asio::awaitable<mcp::CallOutcome> call_tool(mcp::ToolCall call) override;

  [[nodiscard]] const tool::TovrinMcpService& service() const { return service_; }

 private:
  const tool::TovrinMcpService service_;
};

}  // namespace tovrin_mcp::stdio
