#pragma once

#include <string_view>

#include "domain/json.hpp"

#include "script/host/context.hpp"

// The family whose handler is not part of this server yet. It answers
// one error after the checks the router owns, never success.
namespace tovrin_mcp::script::host {

// Network capture's entry: its gate, then not built.
[[nodiscard]] HostOutcome host_har(const HostCallContext& ctx, std::string_view operation,
                                   const nlohmann::json& args);

}  // namespace tovrin_mcp::script::host
