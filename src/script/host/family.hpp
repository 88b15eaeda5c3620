#pragma once

#include <string_view>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "script/host/binding.hpp"

// The settings families' entry: `browser.<family>.<operation>(...)` as host
// calls of family "family" with the operation "<family>.<operation>". The
// family checks the arguments and builds the payload, the broker sends it as
// one settings-family operation, and the family holds the reply to its shape.
// A mutation counts in the run's family_dispatches from the moment it leaves
// for the browser until its answer is back.
namespace tovrin_mcp::script::host {

// `ctx` outlives the call.
[[nodiscard]] asio::awaitable<HostOutcome> host_family(const HostCallContext& ctx, const FamilyBinding& binding,
                                                       HostCallRequest request);

}  // namespace tovrin_mcp::script::host
