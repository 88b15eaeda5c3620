#pragma once

#include <asio/awaitable.hpp>

#include "browser/cancellation.hpp"
#include "tool/service.hpp"
#include "tool/tool_call.hpp"

namespace tovrin_mcp::tool {

// The act tool: one input action on a page. Element references must belong
// to the connection's latest snapshot, of this page, at the page's current
// generation; otherwise StaleReference, without asking the browser. A fill is
// sent field by field; when field k fails, the failure says how many fields
// before it were already filled. An act without references that meets
// DocumentChanged is sent once more after the generation is recovered; one
// with references never is. The generation the browser reports is stored
// only while the page and the snapshot are still the ones the act used.
//
// Reads its raw arguments itself: malformed arguments of the kinds agents
// use most are the JSON-RPC error -32602, those of the others (and unknown
// kinds) the structured "unsupported act shape" failure.
[[nodiscard]] asio::awaitable<ToolOutcome> act_tool(const TovrinMcpService& service, ToolArguments arguments,
                                                    const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool
