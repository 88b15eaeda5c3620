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

namespace canonical_wait {
// wait: page, for, value, timeout. value stays raw for the body to judge.
struct Args {
  std::uint32_t page = 0;
  std::string wait_for = "time";
  std::optional<nlohmann::json> value;
  std::optional<double> timeout;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_wait

// The wait tool's timeout in milliseconds: 2000 when none is given, else the
// number rounded to the nearest integer (halves away from zero) and held to
// 1..30000.
[[nodiscard]] std::uint32_t wait_timeout_ms(std::optional<double> timeout);

// The wait tool: the browser waits on the page for a time, a text or a
// selector, at most the timeout. A condition that did not hold in time is a
// successful "timed out after <timeout>ms", not a failure. Holds the
// publication gate for the whole wait; stores the generation the browser
// reports, so a navigation during the wait is seen by the next tool.
[[nodiscard]] asio::awaitable<ToolOutcome> wait_tool(const TovrinMcpService& service,
                                                     canonical_wait::Args args,
                                                     const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool
