#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "domain/json.hpp"

#include "boundary/run_result.hpp"
#include "browser/cancellation.hpp"
#include "mcp/tool_result.hpp"
#include "script/run.hpp"
#include "tool/arg_reader.hpp"
#include "tool/service.hpp"
#include "tool/tool_call.hpp"

namespace tovrin_mcp::tool {

inline constexpr double kRunDefaultTimeoutMs = 30000;
inline constexpr double kRunMaxTimeoutMs = 120000;

// run: code, timeout (milliseconds, 1 to kRunMaxTimeoutMs: the reader holds
// it to the range its row shows).
struct RunArgs {
  std::string code;
  double timeout = kRunDefaultTimeoutMs;

  [[nodiscard]] static std::expected<RunArgs, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const RunArgs&, const RunArgs&) = default;
};

}  // namespace tovrin_mcp::tool

// The run tool: an agent's async JavaScript body runs in an engine of its own
// on a thread of its own, under the run's limits, and answers one bounded
// envelope {ok, logs, value | error}.
namespace tovrin_mcp::tool {

inline constexpr std::string_view kCodeBytesExceeded = "code bytes exceeded";
inline constexpr std::string_view kTooManyRuns =
    "too many concurrent browser.run calls on this connection (limit 4); wait for one to finish";
inline constexpr std::string_view kRunWorkerFailed = "browser.run worker failed";

// The run tool's body. Every run past the argument checks answers a success
// result holding its envelope, whether the run succeeded or not; only
// unreadable arguments (-32602 "invalid tool arguments") and a worker that
// could not start or ended without answering (-32603 "browser.run worker
// failed") are protocol errors.
//
// Runs on a strand or a single-threaded executor (it races the run's answer
// against the call's cancellation).
[[nodiscard]] asio::awaitable<ToolOutcome> canonical_run(const TovrinMcpService& service, RunArgs args,
                                                         const browser::CallContext& ctx);

// What a run needs of the service: the browser side of its raw-CDP scope,
// closed and aborted through the broker.
[[nodiscard]] std::shared_ptr<script::RunServices> run_services(TovrinMcpService service);

// The tool result of an accepted envelope: its compact JSON (keys in byte
// order) as the one text item and the envelope as structured content.
[[nodiscard]] mcp::ToolResult validated_result(boundary::ValidatedRunResult result);

// The envelope {ok: false, logs, error: message} as a tool result. For short
// fixed texts only: an envelope the check refuses is a fault of the program.
[[nodiscard]] mcp::ToolResult run_failure(std::string_view message, std::span<const std::string> logs = {});

}  // namespace tovrin_mcp::tool
