#pragma once

#include <asio/awaitable.hpp>

#include "script/host/binding.hpp"

// The evaluate family: page code run as it is (not wrapped) on one page,
// after the checks of its page, code and timeout.
namespace tovrin_mcp::script::host {

// Runs every operation: the SDK sends only "evaluate".
[[nodiscard]] asio::awaitable<HostOutcome> host_evaluate(const HostCallContext& ctx, const FamilyBinding& binding,
                                                         HostCallRequest request);

extern const HostOperations kEvaluateOperations;

}  // namespace tovrin_mcp::script::host
