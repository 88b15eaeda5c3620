#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>

#include "boundary/tool_context.hpp"
#include "broker/broker.hpp"
#include "crawl/job.hpp"
#include "har/cdp_push.hpp"
#include "har/registry.hpp"
#include "script/live_runs.hpp"
#include "script/run_permits.hpp"
#include "visual/visual_state.hpp"

// The one object through which MCP requests reach the system, and everything
// that outlives a single request: the broker, the connection's tool context,
// the run permits and the threads of live runs, the visual state, the
// executor background work is spawned on, the HAR recordings, the crawl
// jobs and the event-push state. A copy is cheap and shares all of these, so
// a script run or a background job can carry its own.
namespace tovrin_mcp::tool {

class TovrinMcpService {
 public:
  // The only way to build a service: the server always runs in unrestricted
  // development mode. Reads the temporary and the current directory once;
  // creates no file or directory. `runtime` is the executor that background
  // work (HAR recordings, crawls, event pumps) is spawned on; without one
  // that work cannot start. `live_runs` keeps the threads of script runs;
  // the process hands its own in to join them when serving ends, otherwise
  // the service makes one.
  [[nodiscard]] static TovrinMcpService new_unrestricted_development(
      std::shared_ptr<broker::Broker> broker, std::unique_ptr<boundary::ToolContext> tool_context,
      std::optional<asio::any_io_executor> runtime = std::nullopt,
      std::shared_ptr<script::LiveRuns> live_runs = nullptr);

  // "tovrin-mcp/pdf" under the temporary directory; not created here.
  [[nodiscard]] const std::filesystem::path& pdf_dir() const { return pdf_dir_; }
  // Relative upload paths are resolved against it; "." when unknown.
  [[nodiscard]] const std::filesystem::path& working_dir() const { return working_dir_; }

  [[nodiscard]] const std::shared_ptr<broker::Broker>& broker() const { return broker_; }
  [[nodiscard]] boundary::ToolContext& tool_context() const { return *tool_context_; }
  [[nodiscard]] const std::shared_ptr<script::RunPermits>& run_permits() const { return run_permits_; }
  [[nodiscard]] const std::shared_ptr<script::LiveRuns>& live_runs() const { return live_runs_; }
  [[nodiscard]] tovrin_mcp::visual::VisualState& visual() const { return *visual_; }
  [[nodiscard]] har::CdpPush& cdp_push() const { return *cdp_push_; }
  // Every HAR recording of the process; recordings run on runtime().
  [[nodiscard]] har::HarRegistry& hars() const { return *hars_; }
  // Every crawl job of the process; its jobs start on runtime().
  [[nodiscard]] tovrin_mcp::crawl::CrawlRegistry& crawls() const { return *crawls_; }
  // The executor background work (HAR recordings, crawls, event pumps) is
  // spawned on; none when the service was built outside a runtime.
  [[nodiscard]] const std::optional<asio::any_io_executor>& runtime() const { return runtime_; }
  // Always true: gates the screenshot tool's selector, clip and scale
  // captures and the script SDK's unrestricted parts.
  [[nodiscard]] bool unrestricted() const { return unrestricted_; }

 private:
  TovrinMcpService() = default;

  std::filesystem::path pdf_dir_;
  std::filesystem::path working_dir_;
  std::shared_ptr<broker::Broker> broker_;
  std::shared_ptr<boundary::ToolContext> tool_context_;
  std::shared_ptr<script::RunPermits> run_permits_;
  std::shared_ptr<script::LiveRuns> live_runs_;
  std::shared_ptr<tovrin_mcp::visual::VisualState> visual_;
  std::optional<asio::any_io_executor> runtime_;
  std::shared_ptr<har::CdpPush> cdp_push_;
  std::shared_ptr<har::HarRegistry> hars_;
  std::shared_ptr<tovrin_mcp::crawl::CrawlRegistry> crawls_;
  bool unrestricted_ = false;
};

}  // namespace tovrin_mcp::tool
