#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "domain/json.hpp"

#include "boundary/canonical_output.hpp"
#include "broker/error.hpp"
#include "browser/error.hpp"
#include "mcp/tool_result.hpp"

// The two shapes every tool body answers with, and the fixed texts the agent
// reads for a browser or session failure. A failed tool is a tool result with
// the error flag set, never a JSON-RPC error.
namespace tovrin_mcp::tool {

// One text item with the output's text (even when empty), the structured
// value as structured content, the error flag false.
//
// MCP only allows an object as structured content; a value of any other JSON
// type is left out of the result rather than sent as an invalid one (the text
// still carries the output). Every tool builds objects, so this only guards
// against a mistake.
[[nodiscard]] mcp::ToolResult canonical_success(boundary::CanonicalOutput output);

// The same with the structured object already written as compact JSON.
[[nodiscard]] mcp::ToolResult canonical_success(std::string text, mcp::JsonText structured);

// canonical_success, after copying the text into the structured object under
// "text" (added or replaced); a structured value that is not an object is
// passed on unchanged.
[[nodiscard]] mcp::ToolResult canonical_success_with_text(boundary::CanonicalOutput output);

// One text item with `text`, no structured content, the error flag true.
[[nodiscard]] mcp::ToolResult failure_message(std::string_view text);
[[nodiscard]] mcp::ToolResult failure_message_owned(std::string text);

// The text the agent reads for a failure kind. Total: a number outside the
// broker's cases gets "browser operation failed".
[[nodiscard]] std::string_view tool_failure_message(std::uint8_t kind);
[[nodiscard]] std::string_view tool_failure_message(broker::BrokerError kind);
[[nodiscard]] std::string_view tool_failure_message(browser::BrowserError kind);

// One text item "unsupported act shape", `structured` unchanged as structured
// content, the error flag true.
[[nodiscard]] mcp::ToolResult unsupported_act_shape(nlohmann::json structured);

// failure_message(tool_failure_message(kind)).
[[nodiscard]] mcp::ToolResult tool_failure(broker::BrokerError kind);

}  // namespace tovrin_mcp::tool
