#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quickjs.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include "domain/json.hpp"

#include "script/engine.hpp"

// Host functions: C++ functions that scripts call as engine globals. A
// synchronous one answers in place; an asynchronous one answers a promise at
// once and runs its work as a coroutine on the run loop, which settles the
// promise on that loop when it ends. The engine never waits for one.
namespace tovrin_mcp::script {

// The error class a host failure is thrown or rejected as.
enum class ErrorClass : std::uint8_t { Error, TypeError, RangeError };

struct HostError {
  ErrorClass kind = ErrorClass::Error;
  std::string message;
};

// A JSON value for the script, or nothing for undefined.
using HostValue = std::optional<nlohmann::json>;
using HostResult = std::expected<HostValue, HostError>;

// The arguments of one call, valid during the call only.
class HostArgs {
 public:
  HostArgs(JSContext* ctx, std::span<const JSValueConst> values) : ctx_(ctx), values_(values) {}

  [[nodiscard]] JSContext* context() const { return ctx_; }
  [[nodiscard]] std::size_t size() const { return values_.size(); }
  // Undefined past the end.
  [[nodiscard]] JSValueConst at(std::size_t index) const;

  // The argument as a string; a missing argument or one that is not a
  // string is a TypeError naming the argument's position.
  [[nodiscard]] std::expected<std::string, HostError> string(std::size_t index) const;
  // The argument as a JSON value (as JSON.stringify reads it).
  [[nodiscard]] std::expected<nlohmann::json, HostError> json(std::size_t index) const;
  // The argument as a number; a missing argument or one that is not a
  // number is a TypeError naming the argument's position.
  [[nodiscard]] std::expected<double, HostError> number(std::size_t index) const;
  // The argument as an unsigned 32-bit integer: a number without fraction
  // from 0 to 2^32 - 1, else a TypeError as above.
  [[nodiscard]] std::expected<std::uint32_t, HostError> u32(std::size_t index) const;

 private:
  JSContext* ctx_;
  std::span<const JSValueConst> values_;
};

using SyncHost = std::function<HostResult(const HostArgs&)>;
// A synchronous host function that makes its engine value itself, owned by
// the caller (undefined for none).
using SyncValueHost = std::function<std::expected<Value, HostError>(const HostArgs&)>;
// Reads its arguments in place; an error there is thrown at once. The
// coroutine it gives runs on the run loop.
using AsyncHost = std::function<std::expected<asio::awaitable<HostResult>, HostError>(const HostArgs&)>;

// The promises of one context's asynchronous host calls still running, with
// their resolving functions. Settling happens on the run loop only; when the
// table goes (before its context), every call still running is cancelled
// and its result, should it come, is dropped.
class HostCalls : public std::enable_shared_from_this<HostCalls> {
  struct Private {
    explicit Private() = default;
  };

 public:
  // `settled` runs after each settlement (it drains the jobs the settlement
  // queued and wakes whoever waits on the run).
  HostCalls(Private, JSContext* ctx, asio::any_io_executor loop, std::function<void()> settled)
      : ctx_(ctx), loop_(std::move(loop)), settled_(std::move(settled)) {}
  HostCalls(const HostCalls&) = delete;
  HostCalls& operator=(const HostCalls&) = delete;
  ~HostCalls();

  [[nodiscard]] static std::shared_ptr<HostCalls> create(JSContext* ctx, asio::any_io_executor loop,
                                                         std::function<void()> settled);

  // Queues `task` and gives the promise it settles (owned by the caller), or
  // JS_EXCEPTION with an exception pending. The task does not run inside
  // the engine call that asked for it: launch() starts it.
  [[nodiscard]] JSValue start(asio::awaitable<HostResult> task);

  // Starts the queued tasks on the loop, each running until it first
  // waits. Called at the loop's top level, outside the engine.
  void launch();

  // Promises not settled yet, queued or running.
  [[nodiscard]] std::size_t unsettled() const { return pending_.size(); }

  // The run loop the tasks run on.
  [[nodiscard]] const asio::any_io_executor& loop() const { return loop_; }

 private:
  struct Pending {
    JSValue resolve;
    JSValue reject;
    std::shared_ptr<asio::cancellation_signal> cancel;
  };
  struct Queued {
    std::uint64_t id;
    asio::awaitable<HostResult> task;
  };

  void settle(std::uint64_t id, HostResult result);

  JSContext* ctx_;
  asio::any_io_executor loop_;
  std::function<void()> settled_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Pending> pending_;
  std::vector<Queued> queued_;
};

// Installs a function as an ordinary, deletable property of the global
// object, under `name` (which is also its name). Failure: the error text.
[[nodiscard]] std::expected<void, std::string> install_sync(JSContext* ctx, std::string_view name, int length,
                                                            SyncHost host);
[[nodiscard]] std::expected<void, std::string> install_sync_value(JSContext* ctx, std::string_view name,
                                                                  int length, SyncValueHost host);
[[nodiscard]] std::expected<void, std::string> install_async(JSContext* ctx,
                                                             const std::shared_ptr<HostCalls>& calls,
                                                             std::string_view name, int length,
                                                             AsyncHost host);

// The error object for a host failure (when even that cannot be made, what
// the engine threw instead, such as its out-of-memory error).
[[nodiscard]] JSValue make_error(JSContext* ctx, const HostError& error);

}  // namespace tovrin_mcp::script
