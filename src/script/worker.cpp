/*
 * Runs one agent script in a context. start installs the host globals, runs the globals and SDK
 * bootstraps, then evaluates the agent's code wrapped so that it gives a promise. poll, called
 * again and again on the run loop, launches pending host calls and checks the promise; once a
 * result exists it closes the run's hosts and waits until no host call is in flight or unsettled
 * before giving the result once. The bootstraps are compiled to bytecode once per process and run
 * from source when that failed. The callback handed to HostCalls drains the runtime's jobs before
 * the caller's settled hook.
 */
#include "script/worker.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "families/family.hpp"
#include "script/convert.hpp"
#include "script/host/sdk.hpp"
#include "script/js_sources.hpp"
#include "script/timers.hpp"
#include "script/url_hosts.hpp"

namespace tovrin_mcp::script {

namespace {

constexpr std::string_view kUserCodeMarker = "__TOVRIN_USER_CODE__";
constexpr std::string_view kLogGlobal = "__tovrinMcpLog";

// A string holding the JSON text of the script's envelope, read as JSON.
WorkerResult read_result(JSContext* ctx, JSValueConst value) {
  // A value that is not a string is an error, not converted to text.
  if (!JS_IsString(value)) return std::unexpected(std::string("the wrapped script's result is not a string"));
  auto text = string_from_js(ctx, value);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_json_text(*text);
}

}  // namespace

std::expected<void, std::string> HostInstaller::install_sync(std::string_view name, int length,
                                                             SyncHost host) {
  return script::install_sync(ctx_, name, length, std::move(host));
}

std::expected<void, std::string> HostInstaller::install_async(std::string_view name, int length,
                                                              AsyncHost host) {
  return script::install_async(ctx_, calls_, name, length, std::move(host));
}

std::string wrap_user_code(std::string_view code) {
  const std::string_view wrapper = js::kUserCodeWrapper;
  const std::size_t marker = wrapper.find(kUserCodeMarker);
  std::string wrapped;
  wrapped.reserve(wrapper.size() + code.size());
  wrapped.append(wrapper.substr(0, marker));
  wrapped.append(code);
  // Example: a wrapper "A__TOVRIN_USER_CODE__B" with code "x" gives "AxB"; only the marker's first
  // occurrence is replaced.
  wrapped.append(wrapper.substr(marker + kUserCodeMarker.size()));
  return wrapped;
}

namespace {

// A bootstrap as bytecode, compiled once per process: nothing when it could
// not be compiled, and then it runs from its source.
using Compiled = std::optional<std::vector<std::uint8_t>>;

Compiled compiled(const std::string& text) {
  // A failed compile is kept as nothing, so run_bootstrap evaluates the source text instead.
  auto bytes = compile_script(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

const Compiled& globals_bytecode() {
  // A function-local static is built once even with several threads; a failed compile is kept too
  // and never retried.
  static const Compiled kBytes = compiled(std::string(js::kGlobalsBootstrap));
  return kBytes;
}

const Compiled& sdk_bytecode() {
  static const Compiled kBytes = compiled(sdk_bootstrap());
  return kBytes;
}

std::expected<Value, std::string> run_bootstrap(JSContext* ctx, const Compiled& bytecode,
                                                const std::string& text) {
  // Bytecode is preferred whenever it exists.
  if (bytecode) return eval_bytecode(ctx, *bytecode);
  return eval_script(ctx, text);
}

}  // namespace

const std::string& sdk_bootstrap() {
  static const std::string kText = [] {
    std::string text(js::kSdk);
    const auto fill = [&text](std::string_view marker, const std::string& lines) {
      const std::size_t at = text.find(marker);
      // A marker missing from the SDK text leaves the text as it is; only its first occurrence is
      // replaced.
      if (at != std::string::npos) text.replace(at, marker.size(), lines);
    };
    fill(host::kSdkPlaceholder, host::sdk_lines());
    fill(families::kSdkPlaceholder, families::sdk_lines());
    return text;
  }();
  return kText;
}

Worker::Worker(Runtime& runtime, JSContext* ctx, std::string code, std::shared_ptr<RunState> state,
               asio::any_io_executor loop, std::function<void()> settled, InstallHosts install,
               bool internal_sdk)
    : runtime_(runtime),
      ctx_(ctx),
      code_(std::move(code)),
      state_(std::move(state)),
      install_(std::move(install)),
      internal_sdk_(internal_sdk) {
  // The callback holds this worker by pointer, and drains jobs first so reactions to a host result
  // have run when settled is called.
  calls_ = HostCalls::create(ctx, std::move(loop), [this, settled = std::move(settled)] {
    runtime_.drain_jobs();
    if (settled) settled();
  });
}

Worker::~Worker() {
  // The promise's engine value is freed before the worker lets go of calls_, both while the
  // context still exists.
  promise_.reset();
  calls_.reset();
}

std::optional<WorkerResult> Worker::poll() {
  // After the result has been given, every later poll gives nothing.
  if (answered_) return std::nullopt;
  runtime_.enter();
  if (!started_) start();
  // Host calls the script made start now, before its result is looked at:
  // a call it did not await is in flight before the hosts close.
  calls_->launch();
  // A result set by start, a failure included, skips the promise check, so the hosts still close
  // below.
  if (!result_) await_promise();
  if (!result_) return std::nullopt;

  // The result is final: no host call may start from here, and the calls
  // already in flight run to their end first, their promises settled (so
  // the reactions they trigger still run). Calls refused from here settle
  // at once, timer waits as not fired.
  state_->close_hosts();
  // Either count above zero means another poll later; the same result_ stays held until both reach
  // zero.
  if (state_->hosts_in_flight() > 0 || calls_->unsettled() > 0) return std::nullopt;
  answered_ = true;
  return std::move(result_);
}

void Worker::start() {
  started_ = true;

  HostInstaller installer(ctx_, calls_);
  if (install_) {
    // The caller's hosts go in first, then log, timers and URL; the first failure ends start with
    // result_ set.
    if (auto installed = install_(installer); !installed) {
      result_ = std::unexpected(std::move(installed.error()));
      return;
    }
  }

  auto logged = installer.install_sync(kLogGlobal, 1, [state = state_](const HostArgs& args) -> HostResult {
    auto line = args.string(0);
    if (!line) return std::unexpected(std::move(line.error()));
    if (!state->append_log(std::move(*line))) {
      // Past the log limit the run is asked to stop and the script's call throws an Error with
      // kLogLimitText.
      state->request_stop(StopReason::LogLimit);
      return std::unexpected(HostError{ErrorClass::Error, std::string(kLogLimitText)});
    }
    return HostValue{};
  });
  if (!logged) {
    result_ = std::unexpected(std::move(logged.error()));
    return;
  }

  if (auto installed = install_timer_hosts(ctx_, calls_, state_); !installed) {
    result_ = std::unexpected(std::move(installed.error()));
    return;
  }
  if (auto installed = install_url_hosts(ctx_); !installed) {
    result_ = std::unexpected(std::move(installed.error()));
    return;
  }

  static const std::string kGlobalsText(js::kGlobalsBootstrap);
  auto globals = run_bootstrap(ctx_, globals_bytecode(), kGlobalsText);
  // Jobs are drained after each evaluation, so promise jobs a stage queued run before the next
  // stage starts.
  runtime_.drain_jobs();
  if (!globals) {
    result_ = std::unexpected(std::move(globals.error()));
    return;
  }
  {
    const Value global(ctx_, JS_GetGlobalObject(ctx_));
    // The flag is set after the globals bootstrap and before the SDK bootstrap runs.
    if (JS_SetPropertyStr(ctx_, global.get(), kInternalSdkGlobal.data(), JS_NewBool(ctx_, internal_sdk_)) <
        0) {
      result_ = std::unexpected(caught_text(ctx_));
      return;
    }
  }
  auto sdk = run_bootstrap(ctx_, sdk_bytecode(), sdk_bootstrap());
  runtime_.drain_jobs();
  if (!sdk) {
    result_ = std::unexpected(std::move(sdk.error()));
    return;
  }

  auto promise = eval_script(ctx_, wrap_user_code(code_));
  // The code's text is no longer needed once evaluated, so it is released.
  code_ = std::string();
  runtime_.drain_jobs();
  if (!promise) {
    result_ = std::unexpected(std::move(promise.error()));
    return;
  }
  // Anything other than a promise is an error, since only a promise can be polled.
  if (!JS_IsPromise(promise->get())) {
    result_ = std::unexpected(std::string("the wrapped script did not give a promise"));
    return;
  }
  promise_ = std::move(*promise);
}

void Worker::await_promise() {
  // While pending, result_ stays empty and the promise is kept for the next poll.
  switch (JS_PromiseState(ctx_, promise_.get())) {
    case JS_PROMISE_PENDING:
      return;
    case JS_PROMISE_FULFILLED: {
      const Value value(ctx_, JS_PromiseResult(ctx_, promise_.get()));
      result_ = read_result(ctx_, value.get());
      break;
    }
    case JS_PROMISE_REJECTED: {
      const Value reason(ctx_, JS_PromiseResult(ctx_, promise_.get()));
      result_ = std::unexpected(thrown_text(ctx_, reason.get()));
      break;
    }
    default:
      // Any other state is treated as a value that is no promise.
      result_ = std::unexpected(std::string("the wrapped script did not give a promise"));
      break;
  }
  // The promise is released once settled; result_ now holds the answer.
  promise_.reset();
}

}  // namespace tovrin_mcp::script
