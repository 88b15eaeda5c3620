#include "tool/router.hpp"

#include <utility>

#include "mcp/jsonrpc.hpp"

namespace tovrin_mcp::tool {

asio::awaitable<ToolOutcome> dispatch(const TovrinMcpService& service, const ToolSpec& spec,
                                      ToolArguments arguments, const browser::CallContext& ctx) {
  auto running = spec.body(service, std::move(arguments), ctx);
  co_return co_await std::move(running);
}

asio::awaitable<ToolOutcome> call_tool(const TovrinMcpService& service, std::string name,
                                       ToolArguments arguments, const browser::CallContext& ctx) {
  const ToolSpec* spec = lookup_tool(name);
  if (spec == nullptr) co_return std::unexpected(mcp::RpcError{mcp::kMethodNotFound, "tools/call"});
  auto running = dispatch(service, *spec, std::move(arguments), ctx);
  co_return co_await std::move(running);
}

}  // namespace tovrin_mcp::tool
