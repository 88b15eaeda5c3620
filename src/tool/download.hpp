#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "domain/json.hpp"

#include "browser/cancellation.hpp"
#include "mcp/tool_result.hpp"
#include "tool/arg_reader.hpp"
#include "tool/service.hpp"
#include "tool/tool_call.hpp"

namespace tovrin_mcp::tool {

namespace canonical_download {
// download: page, ref.
struct Args {
  std::uint32_t page = 0;
  std::string ref;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_download

// "saved download for page <page> to <path>" and {"bytes", "filename",
// "mime", "page", "path"}.
[[nodiscard]] mcp::ToolResult download_success(std::uint32_t page, const std::filesystem::path& path,
                                               std::string file_name, std::string mime_type,
                                               std::uint64_t bytes);

// The download tool: the browser clicks an element of the page's latest
// snapshot and hands back what the click downloaded; the bytes are stored as
// a private file "tovrin-mcp/download/<uuid>.download" in the temporary
// directory. The browser's file name is reported, never used on disk.
[[nodiscard]] asio::awaitable<ToolOutcome> download_tool(const TovrinMcpService& service,
                                                         canonical_download::Args args,
                                                         const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool
