#pragma once

#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

#include "browser/cancellation.hpp"
#include "tool/service.hpp"
#include "tool/tool_args.hpp"
#include "tool/tool_call.hpp"

namespace tovrin_mcp::tool {

// The depth a snapshot asks for: 100 when none is given, else the number
// rounded down and held to 1..100.
[[nodiscard]] std::uint8_t snapshot_depth(std::optional<double> depth);

// The snapshot tool: the page's accessibility snapshot ("full" or
// "interactive"), published as the connection's latest snapshot so that act
// accepts its [ref=eN] handles. An unknown page generation is recovered
// first; a snapshot refused as AuthorizationDenied or DocumentChanged is
// taken once more after recovery. A page that moved while the snapshot was
// taken fails with DocumentChanged and publishes nothing.
[[nodiscard]] asio::awaitable<ToolOutcome> snapshot_tool(const TovrinMcpService& service,
                                                         canonical_snapshot::Args args,
                                                         const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool
