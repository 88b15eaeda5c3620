#pragma once

#include <asio/awaitable.hpp>

#include "browser/cancellation.hpp"
#include "stdio/service/router.hpp"
#include "stdio/service/service.hpp"

namespace tovrin_mcp::stdio::service {

// The tabs tool: "list" (the default) reports the agent's pages and gives
// each listed tab a page id, "active" the foreground page, "new" opens a page
// and "close" closes one. `mine` with "list" keeps only the pages this
// connection opened.
[[nodiscard]] asio::awaitable<ToolOutcome> canonical_tabs(const TovrinMcpService& service,
                                                          ToolArguments arguments,
                                                          const browser::CallContext& ctx);

}  // namespace tovrin_mcp::stdio::service
