#pragma once

#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "script/host/binding.hpp"
#include "script/host/context.hpp"

// The host-call router: the one place where an SDK call's family meets the
// server's operations. One table (router.cpp) binds each of the 25 family
// names to its table of operations and its unrestricted gate; the router
// matches the family exactly, closes the gate where the row has one, finds
// the operation in the family's table and runs its handler. It keeps nothing
// between calls.
namespace tovrin_mcp::script::host {

// The rows of the table, in the order of the `browser` SDK's members. A
// family whose members are not all together has a row for each group of
// them; its first row is the one calls are matched with.
[[nodiscard]] std::span<const FamilyBinding> family_bindings();

// The row of the family named exactly `name` (byte for byte, no case
// folding), or null.
[[nodiscard]] const FamilyBinding* match_family(std::string_view name);

// One SDK call to its handler's outcome. `ctx` outlives the call.
[[nodiscard]] asio::awaitable<HostOutcome> dispatch(const HostCallContext& ctx, HostCallRequest request);

}  // namespace tovrin_mcp::script::host
