#include "stdio/mcp_handler.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/cancellation.hpp"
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

// The call itself. Never throws: the race below waits for one branch to
// succeed, so a call that threw would leave it waiting for a cancellation.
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

// Runs on a strand of its own: the branches of `||` must not resume on two
// threads at once.
asio::awaitable<mcp::CallOutcome> race(const tool::TovrinMcpService& service, mcp::ToolCall call,
                                       std::shared_ptr<CallState> state) {
  using namespace asio::experimental::awaitable_operators;
  tool::ToolArguments arguments{std::move(call.arguments), std::move(call.repeated_keys)};
  // The client's cancellation reaches the call's browser operations unless
  // the call has finished; the call goes on to its own end either way.
  std::shared_ptr<async::Cancellation> requested = state->requested;
  std::shared_ptr<async::Cancellation> browser = state->browser;
  std::function<bool()> finished = [state] { return state->finished; };
  auto winner =
      co_await (run_call(service, std::move(call.name), std::move(arguments), state) ||
                async::forward_cancellation(std::move(requested), std::move(browser), std::move(finished)));
  co_return std::move(std::get<0>(winner));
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

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, race(service_, std::move(call), std::move(state)),
                                    asio::use_awaitable);
}

}  // namespace tovrin_mcp::stdio
