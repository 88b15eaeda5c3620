#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "browser/cancellation.hpp"
#include "browser/records/history.hpp"
#include "tool/arg_reader.hpp"
#include "tool/service.hpp"
#include "tool/tool_call.hpp"

namespace tovrin_mcp::tool {

namespace canonical_history {
// history: maxResults.
struct Args {
  std::uint16_t max_results = 100;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_history

}  // namespace tovrin_mcp::tool

namespace tovrin_mcp::tool::canonical_history {

// One object per entry, in order: {"lastVisitTime", "title", "typedCount",
// "url", "visitCount"}.
[[nodiscard]] nlohmann::json history_item_values(std::span<const browser::HistoryEntry> entries);

// One line per history object: its "lastVisitTime" and its "url", each as
// compact JSON (so the URL is quoted and escaped), separated by a blank; a
// missing value prints as null.
[[nodiscard]] std::vector<std::string> history_item_lines(const nlohmann::json& items);

// The history tool: the browser's `maxResults` (1 to its limit of 1000, 100
// by default, held by the reader) most recent entries. Takes neither the gate nor the session lock and leaves
// the page registry alone.
[[nodiscard]] asio::awaitable<ToolOutcome> run(const TovrinMcpService& service, Args args,
                                               const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool::canonical_history
