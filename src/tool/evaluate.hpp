#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "broker/error.hpp"
#include "browser/cancellation.hpp"
#include "browser/records/evaluate.hpp"
#include "mcp/tool_result.hpp"
#include "tool/arg_reader.hpp"
#include "tool/service.hpp"
#include "tool/tool_call.hpp"

namespace tovrin_mcp::tool {

namespace canonical_evaluate {
// evaluate: page, code, timeout.
struct Args {
  std::uint32_t page = 0;
  std::string code;
  std::optional<double> timeout;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_evaluate

}  // namespace tovrin_mcp::tool

// The evaluate tool: the agent's JavaScript runs in the page inside a fixed
// harness that bounds its time, turns its value into plain data and reports
// "ok", "timeout" or "error" under "__tovrinEvaluate"; the answer comes back
// as one text.
namespace tovrin_mcp::tool {

struct EvaluateTimes {
  std::uint32_t script_ms = 0;    // the page-side timer
  std::uint32_t deadline_ms = 0;  // the browser operation's deadline
  friend bool operator==(const EvaluateTimes&, const EvaluateTimes&) = default;
};

// 10000 ms for an absent, non-positive or non-finite timeout, otherwise its
// ceiling capped at 28000; the deadline is 2000 ms more, at most 30000.
[[nodiscard]] EvaluateTimes evaluate_times(std::optional<double> timeout);

// The code as the body of an async function: statements unchanged, an
// expression as "return (\n<code>\n);".
[[nodiscard]] std::string evaluate_body(std::string_view code);

// The page script for `code` under a timer of `timeout_ms`.
[[nodiscard]] std::string wrap_evaluate_code(std::string_view code, std::uint32_t timeout_ms);

// Every number without a fraction and below 9e15 in magnitude as an integer,
// at any depth.
[[nodiscard]] nlohmann::json integral_numbers(nlohmann::json value);

// A string as its own text; anything else as JSON with two-space indentation.
[[nodiscard]] std::string render_evaluate_value(nlohmann::json value);

// One text item, no structured content; the error flag false or true.
[[nodiscard]] mcp::ToolResult evaluate_success(std::string text);
[[nodiscard]] mcp::ToolResult evaluate_exception(std::string text);

// The failure text of a failed evaluate, by kind.
[[nodiscard]] std::string_view evaluate_failure_message(broker::BrokerError kind);

// The result for the browser's answer to the page script.
[[nodiscard]] mcp::ToolResult evaluate_result(browser::EvaluateOutcome outcome, std::uint32_t script_ms);

// The tool body.
[[nodiscard]] asio::awaitable<ToolOutcome> evaluate_tool(const TovrinMcpService& service,
                                                         canonical_evaluate::Args args,
                                                         const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool
