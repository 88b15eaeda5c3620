/*
 * Installs C++ functions as engine globals and carries their answers back into scripts. Each
 * installed function keeps its callable in a heap box, handed to the closure as its opaque pointer
 * and deleted by the matching free function. A synchronous call answers in place, a HostError
 * being thrown as a JavaScript error. An asynchronous call goes through HostCalls: start makes a
 * promise and queues the coroutine, launch spawns the queued tasks on the run loop, each with its
 * own cancellation signal, and the completion handler calls settle, which resolves or rejects the
 * promise and then runs the settled callback.
 */
#include "script/host.hpp"

#include <array>
#include <cmath>
#include <exception>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>

#include "script/convert.hpp"
#include "script/engine.hpp"

namespace tovrin_mcp::script {

namespace {

// Used when the table of calls is gone or a task ended by an exception, so no C++ exception text
// reaches the script.
constexpr std::string_view kHostFailed = "host function failed";

// The opaque data of a synchronous closure; the closure owns it once installed, and
// free_sync_value deletes it.
struct SyncValueBox {
  SyncValueHost host;
};

// Holds the table weakly, so a function still reachable after its HostCalls is gone refuses calls
// instead of using a freed table.
struct AsyncBox {
  std::weak_ptr<HostCalls> calls;
  AsyncHost host;
};

// The error object, its message set afterwards: the engine's own error
// makers cut a formatted message at 255 bytes, and a host text may be
// longer (or hold a NUL byte).
JSValue new_error(JSContext* ctx, ErrorClass kind) {
  // The TypeError and RangeError makers take a format, so "%s" with "" gives an empty message that
  // throw_error then replaces.
  switch (kind) {
    case ErrorClass::Error:
      return JS_NewError(ctx);
    case ErrorClass::TypeError:
      return JS_NewTypeError(ctx, "%s", "");
    case ErrorClass::RangeError:
      return JS_NewRangeError(ctx, "%s", "");
  }
  // Reached only for a value outside the enum's three names.
  return JS_NewError(ctx);
}

// Defines message as writable and configurable but not enumerable. Returns JS_EXCEPTION on every
// path; when making the object or message fails, the engine's own exception is the one left
// pending.
JSValue throw_error(JSContext* ctx, const HostError& error) {
  JSValue object = new_error(ctx, error.kind);
  if (JS_IsException(object)) return object;
  JSValue message = JS_NewStringLen(ctx, error.message.data(), error.message.size());
  if (JS_IsException(message) || JS_DefinePropertyValueStr(ctx, object, "message", message,
                                                           JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE) < 0) {
    JS_FreeValue(ctx, object);
    return JS_EXCEPTION;
  }
  return JS_Throw(ctx, object);
}

// A negative argc gives an empty span.
std::span<const JSValueConst> arguments(int argc, JSValueConst* argv) {
  return {argv, static_cast<std::size_t>(argc > 0 ? argc : 0)};
}

JSValue call_sync_value(JSContext* ctx, JSValueConst /*this_value*/, int argc, JSValueConst* argv,
                        int /*magic*/, void* opaque) {
  const auto& box = *static_cast<const SyncValueBox*>(opaque);
  const HostArgs args(ctx, arguments(argc, argv));
  auto result = box.host(args);
  // release hands ownership of the value to the engine as the call's return value.
  if (!result) return throw_error(ctx, result.error());
  return result->release();
}

JSValue call_async(JSContext* ctx, JSValueConst /*this_value*/, int argc, JSValueConst* argv, int /*magic*/,
                   void* opaque) {
  const auto& box = *static_cast<const AsyncBox*>(opaque);
  const auto calls = box.calls.lock();
  // The table went before the function: a plain Error thrown at once.
  if (!calls) return throw_error(ctx, HostError{ErrorClass::Error, std::string(kHostFailed)});
  const HostArgs args(ctx, arguments(argc, argv));
  auto task = box.host(args);
  // An argument error is thrown synchronously, not delivered as a rejected promise.
  if (!task) return throw_error(ctx, task.error());
  return calls->start(std::move(*task));
}

void free_sync_value(void* opaque) {
  delete static_cast<SyncValueBox*>(opaque);
}

void free_async(void* opaque) {
  delete static_cast<AsyncBox*>(opaque);
}

// Names the function and makes it a global; takes over `function`.
std::expected<void, std::string> define_global(JSContext* ctx, std::string_view name, JSValue function) {
  // Owning the function here frees it if naming it or setting the global fails.
  Value owned(ctx, function);
  // The copy gives the NUL-terminated key that JS_SetPropertyStr needs.
  const std::string key(name);
  if (JS_DefinePropertyValueStr(ctx, owned.get(), "name", JS_NewStringLen(ctx, key.data(), key.size()),
                                JS_PROP_CONFIGURABLE) < 0) {
    return std::unexpected(caught_text(ctx));
  }
  const Value global(ctx, JS_GetGlobalObject(ctx));
  if (JS_SetPropertyStr(ctx, global.get(), key.c_str(), owned.release()) < 0) {
    return std::unexpected(caught_text(ctx));
  }
  return {};
}

}  // namespace

JSValueConst HostArgs::at(std::size_t index) const {
  // A borrowed value; it is not duplicated.
  return index < values_.size() ? values_[index] : JS_UNDEFINED;
}

// Only string values pass, with no coercion; a conversion failure becomes a plain Error rather
// than a TypeError.
std::expected<std::string, HostError> HostArgs::string(std::size_t index) const {
  if (index >= values_.size()) {
    return std::unexpected(HostError{ErrorClass::TypeError, "missing argument " + std::to_string(index)});
  }
  if (!JS_IsString(values_[index])) {
    return std::unexpected(
        HostError{ErrorClass::TypeError, "argument " + std::to_string(index) + " is not a string"});
  }
  auto text = string_from_js(ctx_, values_[index]);
  if (!text) return std::unexpected(HostError{ErrorClass::Error, std::move(text.error())});
  return std::move(*text);
}

std::expected<nlohmann::json, HostError> HostArgs::json(std::size_t index) const {
  // A missing argument is handed to to_json as undefined.
  auto value = to_json(ctx_, at(index));
  if (!value) return std::unexpected(HostError{ErrorClass::Error, std::move(value.error())});
  return std::move(*value);
}

std::expected<double, HostError> HostArgs::number(std::size_t index) const {
  if (index >= values_.size()) {
    return std::unexpected(HostError{ErrorClass::TypeError, "missing argument " + std::to_string(index)});
  }
  double number = 0;
  // NaN and the infinities count as numbers here; u32 refuses them.
  if (!JS_IsNumber(values_[index]) || JS_ToFloat64(ctx_, &number, values_[index]) < 0) {
    return std::unexpected(
        HostError{ErrorClass::TypeError, "argument " + std::to_string(index) + " is not a number"});
  }
  return number;
}

std::expected<std::uint32_t, HostError> HostArgs::u32(std::size_t index) const {
  auto number = this->number(index);
  if (!number) return std::unexpected(std::move(number.error()));
  // 3.0 passes, 3.5 fails the trunc test, -0.0 passes as 0, 4294967296 and NaN fail the range
  // test.
  if (!(*number >= 0 && *number <= 4294967295.0) || std::trunc(*number) != *number) {
    return std::unexpected(HostError{
        ErrorClass::TypeError, "argument " + std::to_string(index) + " is not an unsigned 32-bit integer"});
  }
  return static_cast<std::uint32_t>(*number);
}

std::shared_ptr<HostCalls> HostCalls::create(JSContext* ctx, asio::any_io_executor loop,
                                             std::function<void()> settled) {
  // The Private tag leaves make_shared as the only way to build one, so weak_from_this in launch
  // always has an owner.
  return std::make_shared<HostCalls>(Private{}, ctx, std::move(loop), std::move(settled));
}

// Runs before the context is freed, since it frees values with ctx_. Later completion handlers
// find the weak pointer expired and drop their results.
HostCalls::~HostCalls() {
  for (auto& [id, pending] : pending_) {
    pending.cancel->emit(asio::cancellation_type::terminal);
    JS_FreeValue(ctx_, pending.resolve);
    JS_FreeValue(ctx_, pending.reject);
  }
}

JSValue HostCalls::start(asio::awaitable<HostResult> task) {
  std::array<JSValue, 2> resolving{JS_UNDEFINED, JS_UNDEFINED};
  // Fills resolving with the resolve and reject functions, which pending_ then owns until settle
  // or the destructor frees them.
  JSValue promise = JS_NewPromiseCapability(ctx_, resolving.data());
  if (JS_IsException(promise)) return promise;

  // Ids grow from 0, so the map holds calls in start order.
  const std::uint64_t id = next_id_++;
  pending_.emplace(id, Pending{resolving[0], resolving[1], std::make_shared<asio::cancellation_signal>()});
  queued_.push_back(Queued{id, std::move(task)});
  return promise;
}

void HostCalls::launch() {
  // Taking the queue first means tasks started while this loop runs wait for the next launch.
  std::vector<Queued> queued = std::exchange(queued_, {});
  for (auto& [id, task] : queued) {
    const auto found = pending_.find(id);
    // An id no longer pending is skipped.
    if (found == pending_.end()) continue;
    // Copied into the handler so the signal outlives the Pending entry, which settle or the
    // destructor may remove first.
    auto cancel = found->second.cancel;
    asio::co_spawn(
        loop_, std::move(task),
        asio::bind_cancellation_slot(cancel->slot(), [weak = weak_from_this(), id, cancel](
                                                         std::exception_ptr error, HostResult result) {
          const auto calls = weak.lock();
          if (!calls) return;  // the context is gone: the result has nowhere to go
          // The exception's text is not passed on; the promise rejects with a generic Error.
          if (error) result = std::unexpected(HostError{ErrorClass::Error, std::string(kHostFailed)});
          calls->settle(id, std::move(result));
        }));
  }
}

void HostCalls::settle(std::uint64_t id, HostResult result) {
  // Extracting makes a second settlement of the same id do nothing.
  auto node = pending_.extract(id);
  if (node.empty()) return;
  const Pending pending = std::move(node.mapped());

  JSValue argument = JS_UNDEFINED;
  bool fulfilled = false;
  // An error rejects; a JSON value resolves once converted, a conversion failure rejecting
  // instead; no value resolves with undefined.
  if (result) {
    if (*result) {
      auto value = to_js(ctx_, **result);
      if (value) {
        argument = value->release();
        fulfilled = true;
      } else {
        argument = make_error(ctx_, HostError{ErrorClass::Error, std::move(value.error())});
      }
    } else {
      fulfilled = true;
    }
  } else {
    argument = make_error(ctx_, result.error());
  }

  // settle runs from a completion handler outside any engine call, so the stack position is read
  // again before calling in.
  JS_UpdateStackTop(JS_GetRuntime(ctx_));
  JSValue called = JS_Call(ctx_, fulfilled ? pending.resolve : pending.reject, JS_UNDEFINED, 1, &argument);
  // An exception from the resolving function is dropped.
  if (JS_IsException(called)) JS_FreeValue(ctx_, JS_GetException(ctx_));
  JS_FreeValue(ctx_, called);
  JS_FreeValue(ctx_, argument);
  JS_FreeValue(ctx_, pending.resolve);
  JS_FreeValue(ctx_, pending.reject);
  // Runs last, after the resolving functions are freed, so draining jobs sees the settlement
  // complete.
  if (settled_) settled_();
}

std::expected<void, std::string> install_sync(JSContext* ctx, std::string_view name, int length,
                                              SyncHost host) {
  // An empty result becomes undefined, a JSON one goes through to_js, and a conversion failure
  // becomes a plain Error.
  return install_sync_value(
      ctx, name, length, [host = std::move(host)](const HostArgs& args) -> std::expected<Value, HostError> {
        HostResult result = host(args);
        if (!result) return std::unexpected(std::move(result.error()));
        if (!*result) return Value(args.context(), JS_UNDEFINED);
        auto value = to_js(args.context(), **result);
        if (!value) return std::unexpected(HostError{ErrorClass::Error, std::move(value.error())});
        return std::move(*value);
      });
}

std::expected<void, std::string> install_sync_value(JSContext* ctx, std::string_view name, int length,
                                                    SyncValueHost host) {
  auto box = std::make_unique<SyncValueBox>(SyncValueBox{std::move(host)});
  JSValue function = JS_NewCClosure(ctx, &call_sync_value, nullptr, &free_sync_value, length, 0, box.get());
  if (JS_IsException(function)) return std::unexpected(caught_text(ctx));
  // Ownership of the box passes to the closure here.
  static_cast<void>(box.release());
  return define_global(ctx, name, function);
}

std::expected<void, std::string> install_async(JSContext* ctx, const std::shared_ptr<HostCalls>& calls,
                                               std::string_view name, int length, AsyncHost host) {
  auto box = std::make_unique<AsyncBox>(AsyncBox{calls, std::move(host)});
  JSValue function = JS_NewCClosure(ctx, &call_async, nullptr, &free_async, length, 0, box.get());
  if (JS_IsException(function)) return std::unexpected(caught_text(ctx));
  static_cast<void>(box.release());
  return define_global(ctx, name, function);
}

JSValue make_error(JSContext* ctx, const HostError& error) {
  // Throwing and then taking the exception back gives the caller the error object with nothing
  // left pending; when building it failed, the caller gets the engine's own exception instead.
  static_cast<void>(throw_error(ctx, error));
  return JS_GetException(ctx);
}

}  // namespace tovrin_mcp::script
