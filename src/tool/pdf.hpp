#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "domain/json.hpp"

#include "browser/cancellation.hpp"
#include "mcp/tool_result.hpp"
#include "tool/arg_reader.hpp"
#include "tool/service.hpp"
#include "tool/tool_call.hpp"

namespace tovrin_mcp::tool {

namespace canonical_pdf {
// pdf: page, landscape, printBackground, preferCSSPageSize. The page id comes
// as decimal text here, unlike every other tool.
struct Args {
  std::string page;
  bool landscape = false;
  bool print_background = true;
  bool prefer_css_page_size = false;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_pdf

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
