#include "tool/router.hpp"

#include <utility>

#include "mcp/jsonrpc.hpp"

namespace tovrin_mcp::tool {

namespace {

asio::awaitable<ToolOutcome> unknown_tool() {
  co_return std::unexpected(mcp::RpcError{mcp::kMethodNotFound, "tools/call"});
}

}  // namespace

// Both hand out the body's own coroutine, not yet started: a frame around it
// would only pass its answer on.
asio::awaitable<ToolOutcome> dispatch(const TovrinMcpService& service, const ToolSpec& spec,
                                      ToolArguments arguments, const browser::CallContext& ctx) {
  return spec.body(service, std::move(arguments), ctx);
}

asio::awaitable<ToolOutcome> call_tool(const TovrinMcpService& service, std::string name,
                                       ToolArguments arguments, const browser::CallContext& ctx) {
  const ToolSpec* spec = lookup_canonical_tool(name);
  if (spec == nullptr) return unknown_tool();
  return dispatch(service, *spec, std::move(arguments), ctx);
}

}  // namespace tovrin_mcp::tool
