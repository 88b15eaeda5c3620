#pragma once

#include <asio/awaitable.hpp>

#include "browser/cancellation.hpp"
#include "tool/service.hpp"
#include "tool/tool_args.hpp"
#include "tool/tool_call.hpp"

namespace tovrin_mcp::tool::canonical_windows {

// The windows tool: "list" the windows with their pages, "create" a window,
// "close" the window `windowId`. The browser is asked first, with no lock
// held; then, under the publication gate and the session lock, "list"
// reconciles the page registry with the tabs of every window, "create" binds
// page ids to the new window's tabs and "close" retires the page ids of the
// closed window's tabs.
[[nodiscard]] asio::awaitable<ToolOutcome> run(const TovrinMcpService& service, Args args,
                                               const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool::canonical_windows
