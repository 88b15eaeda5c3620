#pragma once

#include <asio/awaitable.hpp>

#include "browser/cancellation.hpp"
#include "tool/service.hpp"
#include "tool/tool_args.hpp"
#include "tool/tool_call.hpp"

namespace tovrin_mcp::tool {

// The grep tool: the lines of the page that match a case-insensitive regular
// expression, over its visible text ("content", the default) or over a fresh
// full snapshot ("ax"), whose lines keep their [ref=eN] handles. A grep over
// "ax" publishes its snapshot like the snapshot tool, so act accepts the
// handles it returns; a grep over "content" changes no state. Neither
// recovers an unknown page generation or retries a failed browser call.
[[nodiscard]] asio::awaitable<ToolOutcome> grep_tool(const TovrinMcpService& service,
                                                     canonical_grep::Args args,
                                                     const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool
