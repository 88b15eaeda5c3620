#pragma once

#include <asio/awaitable.hpp>

#include "browser/cancellation.hpp"
#include "tool/service.hpp"
#include "tool/tool_args.hpp"
#include "tool/tool_call.hpp"

namespace tovrin_mcp::tool {

// The tabs tool: "list" (the default) reports the agent's pages and gives
// each listed tab a page id, "active" the foreground page, "new" opens a page
// and "close" closes one. `mine` with "list" keeps only the pages this
// connection opened. An unknown action is the JSON-RPC error -32602.
[[nodiscard]] asio::awaitable<ToolOutcome> canonical_tabs(const TovrinMcpService& service,
                                                          CanonicalTabsArgs args,
                                                          const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool
