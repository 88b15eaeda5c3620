/*
 * Builds a service in unrestricted development mode and fills every shared member here, so copies
 * of the returned value share one broker, one set of registries and one run state.
 */
#include "tool/service.hpp"

#include <utility>

#include "domain/temp_dir.hpp"

namespace tovrin_mcp::tool {

TovrinMcpService TovrinMcpService::new_unrestricted_development(
    std::shared_ptr<broker::Broker> broker, std::unique_ptr<boundary::ToolContext> tool_context,
    std::optional<asio::any_io_executor> runtime, std::shared_ptr<script::LiveRuns> live_runs) {
  TovrinMcpService service;
  service.pdf_dir_ = domain::temporary_directory() / "tovrin-mcp" / "pdf";
  service.broker_ = std::move(broker);
  service.tool_context_ = std::move(tool_context);
  service.working_dir_ = domain::current_directory_or_dot();
  service.run_permits_ = script::RunPermits::create(script::kRunPermitCount);
  service.live_runs_ = live_runs ? std::move(live_runs) : script::LiveRuns::create();
  service.visual_ = std::make_shared<tovrin_mcp::visual::VisualState>();
  service.runtime_ = runtime;
  service.hars_ = std::make_shared<har::HarRegistry>(runtime);
  service.crawls_ = std::make_shared<tovrin_mcp::crawl::CrawlRegistry>(runtime);
  // The executor is copied into the HAR and crawl registries first and only moved here, last, so
  // neither registry is handed a moved-from executor.
  service.cdp_push_ = std::make_shared<har::CdpPush>(std::move(runtime));
  service.unrestricted_ = true;
  return service;
}

}  // namespace tovrin_mcp::tool
