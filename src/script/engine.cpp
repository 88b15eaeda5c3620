/*
 * Wraps the QuickJS C API for the rest of the program. Value owns one JSValue together with the
 * context that frees it. Runtime and Context come from factories that report failure as text, and
 * Runtime keeps the interrupt callback alive for the engine. Scripts run either from source
 * (eval_script) or from bytecode, which compile_script makes in a throwaway runtime and
 * eval_bytecode loads. Failure paths that end in an engine exception go through caught_text, which
 * takes the pending exception and turns it into one line. Engine strings are converted by
 * string_from_js, where unpaired surrogates become U+FFFD.
 */
#include "script/engine.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <utility>

#include "domain/json.hpp"

#include "domain/compact_json.hpp"

namespace tovrin_mcp::script {

namespace {

// The engine's interrupt callback. `opaque` is the InterruptHandler that set_interrupt_handler
// stores, and a true result makes the engine interrupt the running code.
int call_interrupt_handler(JSRuntime* /*runtime*/, void* opaque) {
  return (*static_cast<InterruptHandler*>(opaque))() ? 1 : 0;
}

// The engine writes an unpaired surrogate as its own three-byte form
// (ED A0..BF xx); everything else it writes is UTF-8.
std::string replace_unpaired_surrogates(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    // i + 2 < size keeps the third byte in range, so a sequence cut short at the end is copied as
    // it stands. "\xED\xA0\x80" becomes "\xEF\xBF\xBD".
    if (byte == 0xED && i + 2 < bytes.size() && (static_cast<unsigned char>(bytes[i + 1]) & 0xE0) == 0xA0) {
      text += "\xEF\xBF\xBD";
      i += 2;
    } else {
      text += bytes[i];
    }
  }
  return text;
}

// A quick scan first, so that common text is copied once, with no byte-by-byte rebuilding.
bool holds_unpaired_surrogate(std::string_view bytes) {
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) == 0xED &&
        (static_cast<unsigned char>(bytes[i + 1]) & 0xE0) == 0xA0) {
      return true;
    }
  }
  return false;
}

// A property read that cannot throw: an exception becomes undefined.
Value quiet_property(JSContext* ctx, JSValueConst object, const char* name) {
  // thrown_text uses this so that a throwing getter on message or name does not replace the
  // exception being reported.
  JSValue value = JS_GetPropertyStr(ctx, object, name);
  if (JS_IsException(value)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return {ctx, JS_UNDEFINED};
  }
  return {ctx, value};
}

std::string render(JSContext* ctx, JSValueConst value) {
  // Describes a thrown value that is not an Error by its tag: throw 3 gives Int(3), and throw "x"
  // gives String("x").
  switch (JS_VALUE_GET_NORM_TAG(value)) {
    case JS_TAG_INT:
      return "Int(" + std::to_string(JS_VALUE_GET_INT(value)) + ")";
    case JS_TAG_FLOAT64: {
      // 32 chars hold any double in to_chars' shortest round-trip form.
      std::array<char, 32> digits{};
      const auto written =
          std::to_chars(digits.data(), digits.data() + digits.size(), JS_VALUE_GET_FLOAT64(value));
      return "Float(" + std::string(digits.data(), written.ptr) + ")";
    }
    case JS_TAG_BOOL:
      return JS_VALUE_GET_BOOL(value) ? "Bool(true)" : "Bool(false)";
    case JS_TAG_NULL:
      return "Null";
    case JS_TAG_UNDEFINED:
      return "Undefined";
    case JS_TAG_STRING:
    case JS_TAG_STRING_ROPE: {
      // Quoted as JSON, so quotes and control characters show escaped. A string that fails to
      // convert shows as empty.
      auto text = string_from_js(ctx, value);
      return "String(" + domain::compact_json(nlohmann::json(text ? std::move(*text) : std::string())) +
             ")";
    }
    case JS_TAG_SYMBOL:
      return "Symbol";
    case JS_TAG_BIG_INT:
    case JS_TAG_SHORT_BIG_INT: {
      auto digits = string_from_js(ctx, value);
      return "BigInt(" + (digits ? *digits : std::string("?")) + ")";
    }
    case JS_TAG_OBJECT:
      if (JS_IsArray(value)) return "Array";
      if (JS_IsFunction(ctx, value)) return "Function";
      if (JS_IsPromise(value)) return "Promise";
      return "Object";
    default:
      return "Unknown";
  }
}

}  // namespace

// The moved-from Value keeps a null context, so its reset or destruction frees nothing.
Value::Value(Value&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), value_(std::exchange(other.value_, JS_UNDEFINED)) {}

Value& Value::operator=(Value&& other) noexcept {
  // The self check keeps reset from freeing the value that is about to be kept.
  if (this != &other) {
    reset();
    ctx_ = std::exchange(other.ctx_, nullptr);
    value_ = std::exchange(other.value_, JS_UNDEFINED);
  }
  return *this;
}

// The reference passes to the caller, who must free it; this Value then frees nothing.
JSValue Value::release() {
  ctx_ = nullptr;
  return std::exchange(value_, JS_UNDEFINED);
}

void Value::reset() {
  if (ctx_ != nullptr) JS_FreeValue(ctx_, value_);
  ctx_ = nullptr;
  value_ = JS_UNDEFINED;
}

std::expected<Runtime, std::string> Runtime::create() {
  JSRuntime* runtime = JS_NewRuntime();
  if (runtime == nullptr) return std::unexpected(std::string("the JavaScript runtime could not be created"));
  return Runtime(runtime);
}

void Runtime::set_limits(std::size_t memory_bytes, std::size_t stack_bytes) {
  JS_SetMemoryLimit(runtime_.get(), memory_bytes);
  JS_SetMaxStackSize(runtime_.get(), stack_bytes);
}

void Runtime::set_interrupt_handler(InterruptHandler handler) {
  // Kept on the heap, so the address given to the engine as opaque stays fixed when the Runtime is
  // moved.
  interrupt_ = std::make_unique<InterruptHandler>(std::move(handler));
  JS_SetInterruptHandler(runtime_.get(), &call_interrupt_handler, interrupt_.get());
}

void Runtime::clear_interrupt_handler() {
  // The engine drops the pointer before the handler is freed, so it never calls a freed one.
  JS_SetInterruptHandler(runtime_.get(), nullptr, nullptr);
  interrupt_.reset();
}

void Runtime::request_interrupt() {
  JS_RequestInterrupt(runtime_.get());
}

void Runtime::drain_jobs() {
  enter();
  for (;;) {
    JSContext* job_context = nullptr;
    const int ran = JS_ExecutePendingJob(runtime_.get(), &job_context);
    // Zero means no job is pending. Jobs queued by other jobs run in the same loop.
    if (ran == 0) return;
    // A failed job's exception is dropped, and the remaining jobs still run.
    if (ran < 0) JS_FreeValue(job_context, JS_GetException(job_context));
  }
}

void Runtime::enter() {
  JS_UpdateStackTop(runtime_.get());
}

std::expected<Context, std::string> Context::create(Runtime& runtime) {
  JSContext* context = JS_NewContext(runtime.get());
  if (context == nullptr) return std::unexpected(std::string("the JavaScript context could not be created"));
  return Context(context);
}

std::expected<Value, std::string> eval_script(JSContext* ctx, const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::unexpected(std::string(kNulInScriptText));
  // The stack bound is taken from this frame, since evaluation may start on a different stack from
  // the last entry into the engine.
  JS_UpdateStackTop(JS_GetRuntime(ctx));
  // kEvalFileName views a literal, so its bytes end in NUL.
  JSValue result = JS_Eval(ctx, text.c_str(), text.size(), kEvalFileName.data(),
                           JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
  if (JS_IsException(result)) return std::unexpected(caught_text(ctx));
  return Value(ctx, result);
}

std::expected<std::vector<std::uint8_t>, std::string> compile_script(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::unexpected(std::string(kNulInScriptText));
  // A runtime of its own, so compiling touches no state of the runtime that will run the code.
  // Declared before context and compiled, it is destroyed after them.
  const std::unique_ptr<JSRuntime, void (*)(JSRuntime*)> runtime(JS_NewRuntime(), &JS_FreeRuntime);
  if (!runtime) return std::unexpected(std::string("the engine could not make a runtime"));
  const std::unique_ptr<JSContext, void (*)(JSContext*)> context(JS_NewContext(runtime.get()),
                                                                 &JS_FreeContext);
  if (!context) return std::unexpected(std::string("the engine could not make a context"));
  JSContext* ctx = context.get();
  const Value compiled(ctx, JS_Eval(ctx, text.c_str(), text.size(), kEvalFileName.data(),
                                    JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY));
  if (JS_IsException(compiled.get())) return std::unexpected(caught_text(ctx));
  std::size_t size = 0;
  std::uint8_t* written = JS_WriteObject(ctx, &size, compiled.get(), JS_WRITE_OBJ_BYTECODE);
  if (written == nullptr) return std::unexpected(caught_text(ctx));
  std::vector<std::uint8_t> bytes(written, written + size);
  // The engine's buffer is copied out, then freed with the engine's allocator while the context
  // still exists.
  js_free(ctx, written);
  return bytes;
}

std::expected<Value, std::string> eval_bytecode(JSContext* ctx, std::span<const std::uint8_t> bytecode) {
  JS_UpdateStackTop(JS_GetRuntime(ctx));
  // Read with the bytecode flag that compile_script wrote the bytes with.
  JSValue function = JS_ReadObject(ctx, bytecode.data(), bytecode.size(), JS_READ_OBJ_BYTECODE);
  if (JS_IsException(function)) return std::unexpected(caught_text(ctx));
  JSValue result = JS_EvalFunction(ctx, function);
  if (JS_IsException(result)) return std::unexpected(caught_text(ctx));
  return Value(ctx, result);
}

std::string caught_text(JSContext* ctx) {
  // Taking the exception clears it from the context. The Value frees it once the text is made.
  const Value exception(ctx, JS_GetException(ctx));
  return thrown_text(ctx, exception.get());
}

std::string thrown_text(JSContext* ctx, JSValueConst thrown) {
  // new TypeError("x") gives "TypeError: x". An Error whose message is not a string, or does not
  // convert, gives the bare "JavaScript exception".
  if (!JS_IsError(thrown)) return "JavaScript exception: " + render(ctx, thrown);

  const Value message = quiet_property(ctx, thrown, "message");
  if (!JS_IsString(message.get())) return "JavaScript exception";
  auto message_text = string_from_js(ctx, message.get());
  if (!message_text) return "JavaScript exception";

  const Value name = quiet_property(ctx, thrown, "name");
  // A name that is missing, not a string or not convertible stays "Error".
  std::string name_text = "Error";
  if (JS_IsString(name.get())) {
    if (auto text = string_from_js(ctx, name.get())) name_text = std::move(*text);
  }
  return name_text + ": " + *message_text;
}

std::expected<std::string, std::string> string_from_js(JSContext* ctx, JSValueConst value) {
  std::size_t length = 0;
  // A value that is not a string is converted by the engine first, which may throw; that exception
  // then becomes the error text.
  const char* bytes = JS_ToCStringLen(ctx, &length, value);
  if (bytes == nullptr) return std::unexpected(caught_text(ctx));
  const std::string_view view(bytes, length);
  std::string text = holds_unpaired_surrogate(view) ? replace_unpaired_surrogates(view) : std::string(view);
  // The engine's buffer is freed only after the copy, since the view points into it.
  JS_FreeCString(ctx, bytes);
  return text;
}

}  // namespace tovrin_mcp::script
