#include "stdio/mcp_handler.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "browser/cancellation.hpp"
#include "mcp/jsonrpc.hpp"
#include "tool/router.hpp"
#include "tool/tool_call.hpp"
#include "tool/tool_table.hpp"

namespace tovrin_mcp::stdio {

const std::string_view kInstructions =
    "Tovrin browser tools. "
    "Page ids come from `tabs list` and are per connection; re-list after reconnects or "
    "TransportOutcomeUnknown. "
    "Open your own pages (tabs new / browser.pages.newPage) instead of driving the user's tabs. "
    "`run` executes JavaScript with a `browser` SDK: raw CDP (`browser.cdp`), typed families, visual "
    "tooling (`emulate` for dark mode, viewport, throttling and URL blocking that persists across runs; "
    "`capture` with selector, clip, scale and saveTo; `compare` for pixel diffs; `captureSeries` "
    "filmstrips; `inspect` for computed styles inside shadow roots), `crawl` (a background crawler that "
    "writes JSON Lines) and `har` (records a page's network traffic in the background and exports a HAR "
    "file). "
    "Load the use-tovrin skill for recipes and the visual-parity workflow.";

mcp::ServerInfo McpHandler::server_info() const {
  return {std::string(kServerName), std::string(kServerVersion)};
}

std::optional<std::string> McpHandler::instructions() const {
  return std::string(kInstructions);
}

nlohmann::json McpHandler::list_tools() const {
  return std::move(tool::tools_list_result()["tools"]);
}

std::optional<nlohmann::json> McpHandler::find_tool(std::string_view name) const {
  const tool::ToolSpec* spec = tool::lookup_canonical_tool(name);
  if (spec == nullptr) return std::nullopt;
  return tool::tool_entry(*spec);
}

std::shared_ptr<mcp::CallCancellation> McpHandler::new_cancellation() const {
  return browser::BrowserCancellation::create();
}

asio::awaitable<mcp::CallOutcome> McpHandler::call_tool(mcp::ToolCall call) {
  // Before the name is looked at: a call under an unknown name registers the
  // client too.
  service_.cdp_push().set_sink_if_absent(call.peer);

  // The server sets the cancellation it had made here when the client
  // cancels the call; it is the one the call's browser operations read. A
  // call that brings none of ours cannot be cancelled.
  auto cancellation = std::dynamic_pointer_cast<browser::BrowserCancellation>(call.cancellation);
  if (!cancellation) cancellation = browser::BrowserCancellation::create();
  const browser::CallContext ctx{std::move(cancellation)};
  tool::ToolArguments arguments{std::move(call.arguments), std::move(call.repeated_keys)};
  mcp::CallOutcome outcome;
  try {
    // A named task: GCC 12 mishandles class-type temporaries passed to a
    // coroutine inside a co_await expression.
    auto calling = tool::call_tool(service_, std::move(call.name), std::move(arguments), ctx);
    outcome = co_await std::move(calling);
  } catch (const std::exception&) {
    // A tool that throws has a bug; the client still gets an answer.
    outcome = std::unexpected(mcp::RpcError{mcp::kInternalError, "internal error"});
  }
  co_return outcome;
}

}  // namespace tovrin_mcp::stdio
