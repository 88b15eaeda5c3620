#pragma once

#include <string_view>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "script/host/binding.hpp"

// Network capture's entry: browser.har start, status, list, export and stop
// on the service's recordings.
namespace tovrin_mcp::script::host {

[[nodiscard]] asio::awaitable<HostOutcome> host_har(const HostCallContext& ctx, const FamilyBinding& binding,
                                                    HostCallRequest request);

}  // namespace tovrin_mcp::script::host
