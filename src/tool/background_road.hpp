#pragma once

#include <memory>

#include "background/cdp_road.hpp"
#include "tool/service.hpp"

// The browser road of the background jobs (crawls, HAR recordings) over the
// visual tooling: raw CDP commands and scope releases through the tool
// boundary's authorized call, pages through the connection's page registry,
// and page captures by the visual tooling's region capture.
namespace tovrin_mcp::tool {

// Holds a copy of `service`, and a call context of its own that no run's
// cancellation reaches: a job outlives the run that started it.
[[nodiscard]] std::shared_ptr<background::CdpRoad> background_road(TovrinMcpService service);

}  // namespace tovrin_mcp::tool
