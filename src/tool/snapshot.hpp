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

namespace canonical_snapshot {
// snapshot: page, mode, depth. The advertised schema shows only page.
struct Args {
  std::uint32_t page = 0;
  std::string mode = "full";
  std::optional<double> depth;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_snapshot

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
