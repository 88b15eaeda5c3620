#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "domain/json.hpp"

#include "browser/cancellation.hpp"
#include "tool/arg_reader.hpp"
#include "tool/service.hpp"
#include "tool/tool_call.hpp"

namespace tovrin_mcp::tool {

namespace canonical_grep {
// The default of `over`: search the page's visible text.
[[nodiscard]] std::string_view content();

// grep: page, pattern, over, limit.
struct Args {
  std::uint32_t page = 0;
  std::string pattern;
  std::string over{content()};
  std::optional<double> limit;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_grep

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
