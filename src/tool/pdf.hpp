#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "browser/cancellation.hpp"
#include "mcp/tool_result.hpp"
#include "tool/service.hpp"
#include "tool/tool_args.hpp"
#include "tool/tool_call.hpp"

namespace tovrin_mcp::tool {

// The pdf tool's page id, given as text: an optional "+", then decimal digits
// (leading zeros allowed) of a value from 1 to 4294967295.
[[nodiscard]] std::optional<std::uint32_t> parse_pdf_page(std::string_view text);

// "saved PDF for page <page> to <path>" and {"bytes", "page", "path"}.
[[nodiscard]] mcp::ToolResult pdf_success(std::uint32_t page, const std::filesystem::path& path,
                                          std::uint64_t bytes);

// The pdf tool: prints the page in the browser and stores the document as a
// private file in the service's PDF directory. Takes no publication gate.
[[nodiscard]] asio::awaitable<ToolOutcome> pdf_tool(const TovrinMcpService& service, canonical_pdf::Args args,
                                                    const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool
