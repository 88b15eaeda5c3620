#include "stdio/mcp_handler.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/cancellation.hpp"
#include "async/race.hpp"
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

namespace {

struct CallState {
  std::shared_ptr<mcp::CallCancellation> requested;       // set by the client's cancellation
  std::shared_ptr<browser::BrowserCancellation> browser;  // what the call's browser operations read
  bool finished = false;                                  // on the call's strand only
};

// The call itself. Never throws: an exception is the handler's bug, and the
// client still gets an answer.
asio::awaitable<mcp::CallOutcome> run_call(const tool::TovrinMcpService& service, std::string name,
                                           tool::ToolArguments arguments, std::shared_ptr<CallState> state) {
  mcp::CallOutcome outcome;
  try {
    const browser::CallContext ctx{state->browser};
    outcome = co_await tool::call_tool(service, std::move(name), std::move(arguments), ctx);
  } catch (const std::exception&) {
    outcome = std::unexpected(mcp::RpcError{mcp::kInternalError, "internal error"});
  }
  state->finished = true;
  co_return outcome;
}

// Runs on a strand (the caller's when it is on one), where the call and the
// handler below both read `finished`. The client's cancellation reaches the
// call's browser operations unless the call has finished; the call goes on to
// its own end either way. The wait for the client's cancellation is ended once
// the call has.
asio::awaitable<mcp::CallOutcome> race(const tool::TovrinMcpService& service, mcp::ToolCall call,
                                       std::shared_ptr<CallState> state) {
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  asio::cancellation_signal call_ended;
  auto forward = [state](std::error_code ec) {
    // Work that ended in the same turn keeps its cancellation unset.
    if (!ec && !state->finished) state->browser->cancel();
  };
  state->requested->cancelled(
      asio::bind_cancellation_slot(call_ended.slot(), asio::bind_executor(strand, std::move(forward))));
  tool::ToolArguments arguments{std::move(call.arguments), std::move(call.repeated_keys)};
  auto calling = run_call(service, std::move(call.name), std::move(arguments), state);
  mcp::CallOutcome outcome = co_await std::move(calling);
  call_ended.emit(asio::cancellation_type::terminal);
  co_return outcome;
}

}  // namespace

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

asio::awaitable<mcp::CallOutcome> McpHandler::call_tool(mcp::ToolCall call) {
  // Before the name is looked at: a call under an unknown name registers the
  // client too.
  service_.cdp_push().set_sink_if_absent(call.peer);

  auto state = std::make_shared<CallState>();
  state->requested = call.cancellation ? call.cancellation : mcp::CallCancellation::create();
  state->browser = browser::BrowserCancellation::create();

  const asio::any_io_executor current = co_await asio::this_coro::executor;
  auto racing = async::on_a_strand(current, [this, call = std::move(call), state = std::move(state)](
                                                asio::any_io_executor) mutable {
    return race(service_, std::move(call), std::move(state));
  });
  co_return co_await std::move(racing);
}

}  // namespace tovrin_mcp::stdio
