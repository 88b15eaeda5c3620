#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "browser/cancellation.hpp"
#include "tool/service.hpp"
#include "tool/tool_args.hpp"
#include "tool/tool_call.hpp"
#include "visual/raw.hpp"

namespace tovrin_mcp::tool {

// The visual tooling's context for one call of this service.
[[nodiscard]] visual::VisualContext visual_context(const TovrinMcpService& service,
                                                   const browser::CallContext& ctx);

// Standard padded base64 (RFC 4648) and its strict reading.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// The screenshot tool. Every argument is checked before any browser traffic
// except the capturable-window check of the plain capture. The plain capture
// is the browser's development screenshot, with a raw-CDP capture in a scope
// of its own when the browser reports capture unavailable (and no annotation
// was asked for).
[[nodiscard]] asio::awaitable<ToolOutcome> screenshot_tool(const TovrinMcpService& service,
                                                           canonical_screenshot::Args args,
                                                           const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool
