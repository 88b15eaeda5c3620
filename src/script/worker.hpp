#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include "domain/json.hpp"

#include "script/engine.hpp"
#include "script/host.hpp"
#include "script/run_state.hpp"

// The agent's script inside the engine: the host globals, the bootstraps that
// build the timers, `URL`, `URLSearchParams` and `console`, the agent's code
// wrapped as the body of an async function, and the JSON its result becomes.
namespace tovrin_mcp::script {

// The worker's answer: the JSON value the wrapper produced ({"ok":true},
// {"ok":true,"value":..} or {"ok":false,"error":..}), or an error text.
using WorkerResult = std::expected<nlohmann::json, std::string>;

inline constexpr std::string_view kLogLimitText = "browser.run exceeded the console log limit";

// Where the host functions of the service go in (before the bootstraps run).
class HostInstaller {
 public:
  HostInstaller(JSContext* ctx, std::shared_ptr<HostCalls> calls) : ctx_(ctx), calls_(std::move(calls)) {}

  [[nodiscard]] std::expected<void, std::string> install_sync(std::string_view name, int length,
                                                              SyncHost host);
  [[nodiscard]] std::expected<void, std::string> install_async(std::string_view name, int length,
                                                               AsyncHost host);

 private:
  JSContext* ctx_;
  std::shared_ptr<HostCalls> calls_;
};

using InstallHosts = std::function<std::expected<void, std::string>(HostInstaller&)>;

// The agent's code between the wrapper's two pieces.
[[nodiscard]] std::string wrap_user_code(std::string_view code);

// The SDK bootstrap with the members of the host-call families' tables and
// one line per settings family in place of their marker lines; made once per
// process.
[[nodiscard]] const std::string& sdk_bootstrap();

inline constexpr std::string_view kInternalSdkGlobal = "__tovrinMcpInternalSdkAllowed";

// A worker is advanced by poll() on the run loop and never waits itself: it
// is done once its promise has settled, the run's hosts are closed and no
// host call is in flight. It must go before its context (which frees the
// engine values it holds and stops its host calls still running).
class Worker {
 public:
  // `settled` runs after every settlement of an asynchronous host call, once
  // the jobs it queued are drained.
  // `install` puts the SDK's host-call function in place (and whatever
  // else the caller adds); `internal_sdk` opens the SDK's gated members.
  Worker(Runtime& runtime, JSContext* ctx, std::string code, std::shared_ptr<RunState> state,
         asio::any_io_executor loop, std::function<void()> settled, InstallHosts install, bool internal_sdk);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // The first call installs the globals and evaluates the bootstrap and the
  // wrapped code; every call then advances as far as it can without
  // waiting. Gives the result once, when the worker is done.
  [[nodiscard]] std::optional<WorkerResult> poll();

 private:
  void start();
  void await_promise();

  Runtime& runtime_;
  JSContext* ctx_;
  std::string code_;
  std::shared_ptr<RunState> state_;
  InstallHosts install_;
  bool internal_sdk_;
  std::shared_ptr<HostCalls> calls_;
  bool started_ = false;
  Value promise_;
  std::optional<WorkerResult> result_;
  bool answered_ = false;
};

}  // namespace tovrin_mcp::script
