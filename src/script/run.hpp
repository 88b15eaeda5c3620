#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "browser/cancellation.hpp"
#include "domain/ids.hpp"
#include "script/host/context.hpp"
#include "script/live_runs.hpp"
#include "script/run_state.hpp"
#include "script/worker.hpp"

// One run from its thread's start to its answer: a loop of its own, an engine
// runtime under the run's limits, the race of the script against a stop and
// the deadline, the settling of host calls still in flight after a stop, the
// teardown and the clean-up of the run's raw-CDP scope.
namespace tovrin_mcp::script {

// A run's id, also the raw-CDP scope id of its raw CDP commands.
using RunId = domain::Bytes16;

// A random version-4 UUID, never all zero.
[[nodiscard]] RunId new_run_id();

// The run's answer: the worker's JSON value, or a stop or failure text.
using RunAnswer = std::expected<nlohmann::json, std::string>;

// How long the close of a stopped run's raw-CDP scope may take.
inline constexpr std::chrono::seconds kScopeReleaseBound{2};

// What a run needs of the service around it: what its SDK calls reach
// (HostServices) and the browser side of its raw-CDP scope.
class RunServices : public HostServices {
 public:
  // Installs host functions of the service's own before the script's
  // bootstrap, after the host-call function.
  // `ctx` carries the request's cancellation for every browser operation of
  // the run.
  [[nodiscard]] virtual std::expected<void, std::string> install_hosts(HostInstaller& installer,
                                                                       const std::shared_ptr<RunState>& state,
                                                                       const RunId& run_id,
                                                                       const browser::CallContext& ctx);

  // Asks the browser to close the run's raw-CDP scope: any answer at the CDP
  // level counts as closed; a failure below it gives its text.
  [[nodiscard]] virtual asio::awaitable<std::expected<void, std::string>> close_cdp_scope(
      const RunId& run_id, const browser::CallContext& ctx) = 0;

  // Drops the browser connection and with it every raw-CDP scope of it.
  [[nodiscard]] virtual asio::awaitable<void> abort_raw_cdp_scope(const browser::CallContext& ctx) = 0;
};

struct RunJob {
  std::string code;
  Deadline deadline{};
  std::shared_ptr<RunState> state;
  RunId run_id{};
  // The calling request's cancellation; null when it had none.
  std::shared_ptr<browser::BrowserCancellation> cancellation;
  // None: SDK calls find every family not built, the gate open.
  std::shared_ptr<RunServices> services;
  // Called once, after the run's loop and engine are gone. Never called when
  // the run ends without an answer (dropping it then tells the waiter).
  std::move_only_function<void(RunAnswer)> answer;
};

// The run on the calling thread: builds the run's loop, runs the run on it
// to its end, drops the loop, then answers.
void run_on_this_thread(RunJob job);

// run_on_this_thread on a thread of its own. Failure: the job is dropped
// unanswered and the text says why.
[[nodiscard]] std::expected<void, std::string> spawn_run(RunJob job, LiveRuns& runs);

}  // namespace tovrin_mcp::script
