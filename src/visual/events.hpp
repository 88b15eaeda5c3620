#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "async/wait_clock.hpp"
#include "visual/raw.hpp"

// The CDP events the browser buffers for the connection's persistent scope:
// which event-name prefixes it buffers, and batches of what it holds.
namespace tovrin_mcp::visual {

// The poll interval of the script SDK's events().
inline constexpr std::chrono::milliseconds kEventsPoll{40};

// What a browser without event buffering makes of the first events() call.
inline constexpr std::string_view kNeedsNewerBuild = "CDP event buffering needs a newer Tovrin build";

// True when `failure` is the browser's protocol error for a method it lacks:
// "CDP error: " followed by a message that says "wasn't found" or "not found",
// but not the lost-session error "Session with given id not found".
[[nodiscard]] bool is_missing_method(std::string_view failure);

// Tells the browser which events to buffer for the persistent scope (when
// `options` name prefixes, or the scope has not been told the remembered
// ones), takes one batch of at most "max" events, and with "waitMs" keeps
// taking one every `poll` until a batch has events or the wait is over.
// Result: the browser's batch with "scopeRebuilt", true when the events had
// last been configured under another persistent scope. `inner` is taken
// only to copy or store, never across a command or a sleep. `options` is
// read before the call returns; `ctx` and `clock` must outlive the wait.
[[nodiscard]] asio::awaitable<VisualResult<nlohmann::json>> drain_events(
    const VisualContext& ctx, const nlohmann::json& options, std::chrono::milliseconds poll,
    async::WaitClock& clock = *async::WaitClock::steady());

}  // namespace tovrin_mcp::visual
