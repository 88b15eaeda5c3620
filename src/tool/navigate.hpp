#pragma once

#include <chrono>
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

namespace canonical_navigate {
// navigate: page, action, url.
struct Args {
  std::uint32_t page = 0;
  std::string action = "url";
  std::optional<std::string> url;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_navigate

// Repeated sends after the first while the browser answers
// NavigationPending or DocumentChanged, and the pause before each repeat
// after NavigationPending.
inline constexpr int kNavigationRetries = 40;
inline constexpr std::chrono::milliseconds kNavigationPendingPause{100};

// The navigate tool: loads a URL ("url", the default) or goes "back",
// "forward" or "reload". The page is invalidated before the browser is asked,
// so no snapshot taken before the navigation can be published after it; the
// new generation is stored on success. A page whose tab has closed is removed
// for good, with its diff baseline.
[[nodiscard]] asio::awaitable<ToolOutcome> navigate_tool(const TovrinMcpService& service,
                                                         canonical_navigate::Args args,
                                                         const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool
