#pragma once

#include <memory>

#include "crawl/browser.hpp"
#include "tool/service.hpp"

// The browser road of a crawl job over the visual tooling: raw CDP commands
// and scope releases through the tool boundary's authorized call, and page
// captures by the visual tooling's region capture.
namespace tovrin_mcp::tool {

// Holds a copy of `service`, and a call context of its own that no run's
// cancellation reaches: a crawl outlives the run that started it.
[[nodiscard]] std::shared_ptr<crawl::CrawlBrowser> crawl_browser(TovrinMcpService service);

}  // namespace tovrin_mcp::tool
