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

namespace canonical_windows {
// windows: action (required, unlike tabs), windowId.
struct Args {
  std::string action;
  std::optional<std::int64_t> window_id;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_windows

}  // namespace tovrin_mcp::tool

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
