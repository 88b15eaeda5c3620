#pragma once

#include <memory>

#include "har/cdp_access.hpp"
#include "tool/service.hpp"

// The browser road of a HAR recording over the visual tooling: raw CDP
// commands and scope releases through the tool boundary's authorized call,
// pages through the connection's page registry.
namespace tovrin_mcp::tool {

// Holds a copy of `service`, and a call context of its own that no run's
// cancellation reaches.
[[nodiscard]] std::shared_ptr<har::CdpAccess> har_access(TovrinMcpService service);

}  // namespace tovrin_mcp::tool
