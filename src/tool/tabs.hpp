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

// tabs: action, url, background, page, mine.
struct CanonicalTabsArgs {
  std::string action = "list";
  std::optional<std::string> url;
  bool background = false;
  std::optional<std::uint32_t> page;
  bool mine = false;

  [[nodiscard]] static std::expected<CanonicalTabsArgs, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const CanonicalTabsArgs&, const CanonicalTabsArgs&) = default;
};

// The tabs tool: "list" (the default) reports the agent's pages and gives
// each listed tab a page id, "active" the foreground page, "new" opens a page
// and "close" closes one. `mine` with "list" keeps only the pages this
// connection opened. An unknown action is the JSON-RPC error -32602.
[[nodiscard]] asio::awaitable<ToolOutcome> canonical_tabs(const TovrinMcpService& service,
                                                          CanonicalTabsArgs args,
                                                          const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool
