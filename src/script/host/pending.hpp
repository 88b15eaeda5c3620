#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "script/host/context.hpp"

// The families whose handlers are not part of this server yet. Each answers
// one error after the checks the router owns, never success.
namespace tovrin_mcp::script::host {

// Network capture's entry: its gate, then not built.
[[nodiscard]] HostOutcome host_har(const HostCallContext& ctx, std::string_view operation,
                                   const nlohmann::json& args);
// Visual tooling's entry: its gate, then not built.
[[nodiscard]] HostOutcome host_visual(const HostCallContext& ctx, std::string_view operation,
                                      const nlohmann::json& args);

}  // namespace tovrin_mcp::script::host
