#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "browser/cancellation.hpp"
#include "tool/service.hpp"
#include "tool/tool_call.hpp"
#include "tool/tool_table.hpp"

// The tool router: the one entry through which every tool runs, from an MCP
// tool call or from a script's page call.
//
// It runs the body that the tool's table row names. Each body reads its
// argument record first (an unreadable record or an unknown option word is
// the JSON-RPC error -32602 "invalid tool arguments"; nothing is locked or
// sent before) and answers a tool result for everything else, failures
// included.
//
// Locks of one connection, always in this order: the publication gate, then
// the session lock (ToolContext::compatibility); the broker takes its own lock
// inside its operations only. The session lock guards registry and session
// work and is never held across a browser request, except by tab_groups. The
// gate may be held across browser requests and orders the tools that publish
// page state:
//
//   tool                                   gate                      session lock
//   tabs                                   every action              yes
//   tab_groups                             before the browser call   yes, across the browser call
//   windows                                after the browser call    after the browser call
//   history, run                           no                        no (a script's page calls
//                                                                    run their own bodies)
//   snapshot, diff, act, wait, download    whole body                yes
//   upload                                 after staging, to the end yes
//   screenshot                             browser capture only      yes
//                                          (not its CDP fallback)
//   grep                                   only over "ax"            yes
//   navigate, read, pdf, evaluate,         no                        yes
//   name_session
namespace tovrin_mcp::tool {

// Runs the body of `spec`'s tool and answers what it answers. `service` and
// `ctx` are the caller's and must outlive the call; `ctx` carries the call's
// browser cancellation to every browser operation of the body.
[[nodiscard]] asio::awaitable<ToolOutcome> dispatch(const TovrinMcpService& service, const ToolSpec& spec,
                                                    ToolArguments arguments, const browser::CallContext& ctx);

// The tool call as the MCP handler runs it inside the call's cancellation:
// finds the tool by its exact name (none: -32601 "tools/call", the arguments
// unread) and dispatches it.
[[nodiscard]] asio::awaitable<ToolOutcome> call_tool(const TovrinMcpService& service, std::string name,
                                                     ToolArguments arguments,
                                                     const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool
