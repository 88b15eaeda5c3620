#pragma once

#include <asio/awaitable.hpp>

#include "browser/cancellation.hpp"
#include "tool/service.hpp"
#include "tool/tool_args.hpp"
#include "tool/tool_call.hpp"

namespace tovrin_mcp::tool {

// The upload tool: stages the named files privately (before any lock is
// taken), then, under the publication gate, checks the element reference
// against the page's latest snapshot and streams the staged copies to the
// browser as the upload's body. `files` wins over `file`.
[[nodiscard]] asio::awaitable<ToolOutcome> upload_tool(const TovrinMcpService& service,
                                                       canonical_upload::Args args,
                                                       const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool
