#pragma once

#include <asio/awaitable.hpp>

#include "browser/cancellation.hpp"
#include "tool/service.hpp"
#include "tool/tool_args.hpp"
#include "tool/tool_call.hpp"

namespace tovrin_mcp::tool::canonical_tab_groups {

// The tab_groups tool: "list" (the default), "create", "update", "ungroup"
// and "close". Pages are named by page id and resolved to tabs before the
// browser is asked; the tabs of the reply are reported as page ids, binding
// fresh ones for grouped tabs the connection has not seen, and "close"
// retires the page ids of the tabs it closed. Arguments that break the rules
// of their action are the JSON-RPC error -32602, before anything is locked or
// sent. The publication gate and the session lock are held across the
// browser call.
[[nodiscard]] asio::awaitable<ToolOutcome> run(const TovrinMcpService& service, Args args,
                                               const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool::canonical_tab_groups
