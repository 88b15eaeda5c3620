/*
 * Builds tool results for success and failure. canonical_success wraps text and structured
 * content. tool_failure turns an error kind into a failure result whose text comes from
 * tool_failure_message. Both error enums are cast to the same byte and share one code space: 1 to
 * 27 index kBrowserTexts, 29 to 35 have their own cases, and any other value falls back to
 * "browser operation failed".
 */
#include "tool/tool_results.hpp"

#include <array>
#include <utility>

namespace tovrin_mcp::tool {

namespace {

// Shared texts, so several kinds answer with the same message.
constexpr std::string_view kBrowserOperationFailed = "browser operation failed";
constexpr std::string_view kSessionNotAuthorized =
    "session is not authorized; reconnect the MCP server and call tabs list again";

// Kinds 1 to 27, by kind minus one.
constexpr std::array<std::string_view, 27> kBrowserTexts{
    // 1 PairingPending
    "agent pairing is pending approval in the browser. Open \"Agent access\" in the browser, approve the "
    "pending agent, then restart or reconnect the MCP server.",
    kSessionNotAuthorized,                                // 2 AuthenticationRejected
    "browser profile does not match the paired profile",  // 3 ProfileMismatch
    // 4 TransportOutcomeUnknown
    "browser connection interrupted and operation outcome unknown; do not retry blindly. Snapshot the page "
    "before continuing.",
    // 5 Unavailable
    "development browser unavailable. Start the Tovrin MCP development build and retry.",
    kBrowserOperationFailed,                                                  // 6
    kBrowserOperationFailed,                                                  // 7 Operation
    "target closed",                                                          // 8
    kSessionNotAuthorized,                                                    // 9 AuthorizationDenied
    "navigation in progress; retry page read",                                // 10
    "page changed during read; retry",                                        // 11
    "page read timed out",                                                    // 12
    "browser rejected the URL",                                               // 13
    kSessionNotAuthorized,                                                    // 14
    "browser does not advertise this operation",                              // 15
    "browser rejected this operation as unsupported",                         // 16
    "browser resource limit exceeded",                                        // 17
    "browser dialog is pending; resolve it before acting",                    // 18
    "browser rejected the selector",                                          // 19
    "navigation is unavailable for this page",                                // 20
    "reference is stale; snapshot the page again before acting",              // 21
    "page id is stale or unknown; call tabs list and use a current page id",  // 22
    "request cancelled before completion",                                    // 23
    "browser operation deadline expired",                                     // 24
    "screenshot capture is unavailable for this page; retry after the page finishes loading",  // 25
    "browser rejected an unsafe download",                                                     // 26
    "download was interrupted",                                                                // 27
};

}  // namespace

// Structured content is kept only when it is a JSON object. A null or array value leaves just the
// text.
mcp::ToolResult canonical_success(boundary::CanonicalOutput output) {
  mcp::ToolResult result = mcp::success_result(std::move(output.text), std::move(output.structured));
  if (!result.structured->is_object()) result.structured.reset();
  return result;
}

// Takes structured content that is already serialized and stores it in structured_text, with no
// object check.
mcp::ToolResult canonical_success(std::string text, mcp::JsonText structured) {
  mcp::ToolResult result;
  result.content.emplace_back(mcp::TextContent{std::move(text)});
  result.structured_text = std::move(structured);
  result.is_error = false;
  return result;
}

// Copies the text into the structured object under "text". A structured value that is not an
// object passes through unchanged.
mcp::ToolResult canonical_success_with_text(boundary::CanonicalOutput output) {
  if (output.structured.is_object()) output.structured["text"] = output.text;
  return canonical_success(std::move(output));
}

// Copies the view into an owned string for the failure result.
mcp::ToolResult failure_message(std::string_view text) {
  return mcp::failure_result(std::string(text));
}

// Moves a string the caller already owns into the failure result.
mcp::ToolResult failure_message_owned(std::string text) {
  return mcp::failure_result(std::move(text));
}

// The switch runs before the range test, so kinds 29 to 35 get their own texts. For example, kind
// 7 gives kBrowserTexts[6], "browser operation failed", and kind 31 gives the tab-authorization
// text. Kinds 0, 28 and anything above 35 fall through to the generic text.
std::string_view tool_failure_message(std::uint8_t kind) {
  switch (kind) {
    case 29:  // broker token is not enrolled
      return "tool operation failed";
    case 31:  // tab is not authorized for this session
      return "tab is not authorized for this MCP session; call tabs list and use an authorized page";
    case 30:
    case 32:
    case 33:
    case 34:
    case 35:
      return kSessionNotAuthorized;
    default:
      break;
  }
  // The table is indexed by kind minus one, so kind 1 reads element 0.
  if (kind >= 1 && kind <= 27) return kBrowserTexts[kind - 1];
  return kBrowserOperationFailed;
}

// BrokerError and BrowserError go through the same byte table, so equal numeric values give equal
// texts.
std::string_view tool_failure_message(broker::BrokerError kind) {
  return tool_failure_message(static_cast<std::uint8_t>(kind));
}

std::string_view tool_failure_message(browser::BrowserError kind) {
  return tool_failure_message(static_cast<std::uint8_t>(kind));
}

// A failure that still carries structured content alongside the fixed text.
mcp::ToolResult unsupported_act_shape(nlohmann::json structured) {
  mcp::ToolResult result = mcp::failure_result("unsupported act shape");
  result.structured = std::move(structured);
  return result;
}

// The common failure path used by the tools, such as tabs above.
mcp::ToolResult tool_failure(broker::BrokerError kind) {
  return failure_message(tool_failure_message(kind));
}

}  // namespace tovrin_mcp::tool
