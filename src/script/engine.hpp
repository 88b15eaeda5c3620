#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quickjs.h>

// The JavaScript engine binding: one runtime and one context per run, made,
// used and freed on the run thread only. The engine never waits: there is no
// module loader, no standard library of the engine's own and Atomics.wait
// refuses to block. Nothing of the engine lives in statics.
namespace tovrin_mcp::script {

inline constexpr std::size_t kMemoryLimitBytes = 67108864;  // 64 MiB
inline constexpr std::size_t kMaxStackBytes = 524288;       // 512 KiB
// The file name stack traces show for every evaluated text.
inline constexpr std::string_view kEvalFileName = "eval_script";

// An engine value owned by C++: freed when dropped. It must be dropped
// before its context.
class Value {
 public:
  Value() = default;
  // Takes over `value`.
  Value(JSContext* ctx, JSValue value) : ctx_(ctx), value_(value) {}
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() { reset(); }

  [[nodiscard]] static Value dup(JSContext* ctx, JSValueConst value) {
    return {ctx, JS_DupValue(ctx, value)};
  }

  [[nodiscard]] JSValueConst get() const { return value_; }
  // Gives the value up to the caller, who then owns it.
  [[nodiscard]] JSValue release();
  void reset();

 private:
  JSContext* ctx_ = nullptr;
  JSValue value_ = JS_UNDEFINED;
};

// Called by the engine while script code runs; true interrupts it with an
// error the script cannot catch.
using InterruptHandler = std::function<bool()>;

class Runtime {
 public:
  // A new runtime that takes the calling thread's stack as its own.
  // Failure: the text of the engine's refusal.
  [[nodiscard]] static std::expected<Runtime, std::string> create();

  Runtime(Runtime&&) noexcept = default;
  Runtime& operator=(Runtime&&) noexcept = default;
  ~Runtime() = default;

  void set_limits(std::size_t memory_bytes, std::size_t stack_bytes);
  void set_interrupt_handler(InterruptHandler handler);
  void clear_interrupt_handler();
  // Makes the engine call the interrupt handler at its next check, however
  // many of its ticks are left before the next periodic call: code whose
  // every tick is a slow built-in is still stopped at once. The one member
  // that may be called from any thread while the engine runs.
  void request_interrupt();

  // Runs pending jobs (promise reactions) until none is left. A job that
  // fails has its exception dropped: it rejected whatever it was settling,
  // or was interrupted.
  void drain_jobs();

  // Re-reads the calling thread's stack position; called before entering
  // the engine from the run loop's top level, never from inside a host
  // function.
  void enter();

  [[nodiscard]] JSRuntime* get() const { return runtime_.get(); }

 private:
  struct Free {
    void operator()(JSRuntime* runtime) const { JS_FreeRuntime(runtime); }
  };
  explicit Runtime(JSRuntime* runtime) : runtime_(runtime) {}

  // Where the engine's opaque pointer points; stable across moves and kept
  // until the runtime is gone.
  std::unique_ptr<InterruptHandler> interrupt_;
  std::unique_ptr<JSRuntime, Free> runtime_;
};

class Context {
 public:
  // A full context with the standard intrinsics.
  [[nodiscard]] static std::expected<Context, std::string> create(Runtime& runtime);

  [[nodiscard]] JSContext* get() const { return context_.get(); }

 private:
  struct Free {
    void operator()(JSContext* context) const { JS_FreeContext(context); }
  };
  explicit Context(JSContext* context) : context_(context) {}

  std::unique_ptr<JSContext, Free> context_;
};

inline constexpr std::string_view kNulInScriptText = "invalid string: the script text holds a NUL byte";

// Evaluates `text` as a global script in strict mode under kEvalFileName and
// gives its completion value; pending jobs are left for the caller to drain.
// A text holding a NUL byte is refused before the engine sees it
// (kNulInScriptText). Failure: the error text (caught_text for an exception).
// Called from the run loop's top level only, never from a host function.
[[nodiscard]] std::expected<Value, std::string> eval_script(JSContext* ctx, const std::string& text);

// `text` compiled as eval_script would evaluate it, written as the engine's
// bytecode, in an engine of its own that is freed before it returns. The
// bytes are read back only by this process's engine. Failure: the error text.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> compile_script(const std::string& text);

// Reads bytecode that compile_script wrote and evaluates it: the same
// completion value and failures as eval_script of its text.
[[nodiscard]] std::expected<Value, std::string> eval_bytecode(JSContext* ctx,
                                                              std::span<const std::uint8_t> bytecode);

// The text of the exception pending on `ctx`, which it takes and frees.
[[nodiscard]] std::string caught_text(JSContext* ctx);

// The text of a thrown value: for an error object its name (a string, else
// "Error"), ": " and its message, or "JavaScript exception" when it has no
// message; for anything else "JavaScript exception: " and a rendering of the
// value that names its type and shows a primitive's value.
[[nodiscard]] std::string thrown_text(JSContext* ctx, JSValueConst thrown);

// The text of a string value as UTF-8, an unpaired surrogate becoming
// U+FFFD. Values that are not strings are converted as String() does;
// failure: the error text.
[[nodiscard]] std::expected<std::string, std::string> string_from_js(JSContext* ctx, JSValueConst value);

}  // namespace tovrin_mcp::script
