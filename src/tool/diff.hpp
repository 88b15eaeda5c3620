#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "domain/json.hpp"

#include "browser/cancellation.hpp"
#include "tool/arg_reader.hpp"
#include "tool/service.hpp"
#include "tool/tool_call.hpp"

namespace tovrin_mcp::tool {

namespace canonical_diff {
// diff: page.
struct Args {
  std::uint32_t page = 0;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_diff

// The diff tool: a fresh full snapshot of the page, published like the
// snapshot tool's, and compared line by line with the one the previous diff
// of the page stored, which it then replaces. The first diff of a page shows
// the whole page. A page whose generation is unknown is not recovered here
// (UnknownPage); a failed snapshot is not retried.
[[nodiscard]] asio::awaitable<ToolOutcome> diff_tool(const TovrinMcpService& service,
                                                     canonical_diff::Args args,
                                                     const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool
