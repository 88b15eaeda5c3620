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

namespace canonical_tab_groups {
// tab_groups: action, pages, groupId, title, color, collapsed.
struct Args {
  std::string action = "list";
  std::optional<std::vector<std::uint32_t>> pages;
  std::optional<std::string> group_id;
  std::optional<std::string> title;
  std::optional<std::string> color;
  std::optional<bool> collapsed;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_tab_groups

}  // namespace tovrin_mcp::tool

namespace tovrin_mcp::tool::canonical_tab_groups {

// The tab_groups tool: "list" (the default), "create", "update", "ungroup"
// and "close". Pages are named by page id and resolved to tabs before the
// browser is asked; the tabs of the reply are reported as page ids, binding
// fresh ones for grouped tabs the connection has not seen, and "close"
// retires the page ids of the tabs it closed. Arguments that break the rules
// of their action are the JSON-RPC error -32602, before anything is locked or
// sent. The publication gate and the session lock are held across the
// browser call.
[[nodiscard]] asio::awaitable<ToolOutcome> run(const TovrinMcpService& service, Args args,
                                               const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool::canonical_tab_groups
