// The reading of an SDK host call's arguments on values a script makes. The
// first byte picks how the value is wrapped (plain, behind toJSON, among
// values JSON leaves out or turns to null, inside a cycle or beside a
// BigInt), the second the text limit; the rest is read by the engine's
// JSON.parse, or taken as a string when that refuses it. The rest is also
// the call's first argument, a string.
//
// The string must read as UTF-8. The value must convert exactly when the
// engine's own JSON.stringify of it succeeds, within the limit and the
// nesting depth, and fail with the limit's or the depth's text when it is
// past them. What converts dumps as JSON, holds no integer the engine could
// not hold exactly, and converts back to the engine and again unchanged.

#include "check.hpp"

#include "script/convert.hpp"
#include "script/engine.hpp"
#include "script/host.hpp"
#include "script/host_call.hpp"

#include "domain/json.hpp"
#include "domain/utf8.hpp"

#include <quickjs.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nlohmann::json;
namespace script = tovrin_mcp::script;

using tovrin_mcp::fuzz::check;

constexpr std::string_view kWrap = R"((function (v, k) {
  switch (k) {
    case 0: return v;
    case 1: return { toJSON() { return v; } };
    case 2: return [v, undefined, function () {}, Symbol('s'), NaN, -Infinity];
    case 3: return { a: v, b: undefined, c: () => 1, d: new String('s'), e: new Number(-0), f: new Boolean(false),
                     g: Symbol('s'), [Symbol('k')]: 1 };
    case 4: return Object.assign(Object.create({ inherited: 1 }), { v, m: new Map([[1, v]]), d: new Date(0) });
    case 5: { const o = { v }; o.self = [o]; return o; }
    default: return { v, big: 1n };
  }
}))";
constexpr std::uint8_t kWrappings = 7;
constexpr std::uint8_t kCycle = 5;
constexpr std::uint8_t kBigInt = 6;

// The deepest nesting of a JSON text (the top container is level 1).
std::size_t nesting(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

bool safe_numbers(const json& value) {
  std::vector<const json*> pending{&value};
  constexpr std::uint64_t kMaxSafe = 9007199254740991;
  while (!pending.empty()) {
    const json* current = pending.back();
    pending.pop_back();
    if (current->is_number_unsigned() && current->get<std::uint64_t>() > kMaxSafe) return false;
    if (current->is_number_integer() && !current->is_number_unsigned()) {
      const auto number = current->get<std::int64_t>();
      if (number > static_cast<std::int64_t>(kMaxSafe) || number < -static_cast<std::int64_t>(kMaxSafe)) {
        return false;
      }
    }
    if (current->is_structured()) {
      for (const json& child : *current) pending.push_back(&child);
    }
  }
  return true;
}

// One engine for every input, as a run keeps its engine across its calls;
// each input must leave it holding the objects it held before.
struct Engine {
  script::Runtime runtime;
  script::Context context;
  script::Value wrap;

  static Engine& get() {
    static Engine engine = [] {
      auto runtime = script::Runtime::create();
      check(runtime.has_value());
      runtime->set_limits(script::kMemoryLimitBytes, script::kMaxStackBytes);
      auto context = script::Context::create(*runtime);
      check(context.has_value());
      auto wrap = script::eval_script(context->get(), std::string(kWrap));
      check(wrap.has_value());
      return Engine{std::move(*runtime), std::move(*context), std::move(*wrap)};
    }();
    return engine;
  }

  [[nodiscard]] std::int64_t objects() const {
    JS_RunGC(runtime.get());
    JSMemoryUsage usage;
    JS_ComputeMemoryUsage(runtime.get(), &usage);
    return usage.obj_count;
  }
};

void read_input(JSContext* ctx, const Engine& engine, std::uint8_t wrapping, std::size_t limit,
                const std::string& text) {
  script::Value parsed(ctx, JS_ParseJSON(ctx, text.c_str(), text.size(), "args"));
  if (JS_IsException(parsed.get())) {
    (void)script::caught_text(ctx);
    parsed = script::Value(ctx, JS_NewStringLen(ctx, text.data(), text.size()));
  }
  std::array<JSValueConst, 2> wrap_args = {parsed.get(), JS_NewInt32(ctx, wrapping)};
  const script::Value value(ctx, JS_Call(ctx, engine.wrap.get(), JS_UNDEFINED, 2, wrap_args.data()));
  check(!JS_IsException(value.get()));
  const script::Value name(ctx, JS_NewStringLen(ctx, text.data(), text.size()));

  const std::array<JSValueConst, 3> values = {name.get(), name.get(), value.get()};
  const script::HostArgs args(ctx, values);
  const auto family = args.string(0);
  check(family.has_value() && tovrin_mcp::domain::valid_utf8(*family));

  // What the engine makes of the value itself.
  const script::Value stringified(ctx, JS_JSONStringify(ctx, value.get(), JS_UNDEFINED, JS_UNDEFINED));
  const bool engine_failed = JS_IsException(stringified.get());
  if (engine_failed) (void)script::caught_text(ctx);
  check(engine_failed == (wrapping == kCycle || wrapping == kBigInt));
  std::string engine_text;
  if (!engine_failed && !JS_IsUndefined(stringified.get())) {
    auto read = script::string_from_js(ctx, stringified.get());
    check(read.has_value());
    engine_text = std::move(*read);
  }

  const auto converted = script::to_json(args.context(), args.at(2), limit);
  if (engine_failed) {
    check(!converted && !converted.error().empty());
  } else if (engine_text.size() > limit) {
    check(!converted && converted.error() == "JSON text longer than " + std::to_string(limit) + " bytes");
  } else if (nesting(engine_text) > script::kMaxJsonNesting) {
    check(!converted && converted.error() == "JSON nests deeper than 128 levels");
  } else {
    check(converted.has_value());
    (void)converted->dump();  // throws, and so stops the run, on a string that is not UTF-8
    check(safe_numbers(*converted));
    auto back = script::to_js(ctx, *converted);
    check(back.has_value());
    const auto again = script::to_json(ctx, back->get(), limit);
    check(again.has_value() && *again == *converted);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t wrapping = data[0] % kWrappings;
  const std::size_t limit = data[1] == 0 ? script::kMaxSdkArgsBytes : std::size_t{data[1]} * 4;
  // The engine's JSON reader needs a NUL after the text.
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Engine& engine = Engine::get();
  // The engine makes some objects on first use (of Date and Map, for one):
  // every wrapping once before anything is counted.
  static const std::int64_t held = [&engine] {
    for (std::uint8_t k = 0; k < kWrappings; ++k) read_input(engine.context.get(), engine, k, 4096, "[{}]");
    return engine.objects();
  }();
  read_input(engine.context.get(), engine, wrapping, limit, text);
  check(engine.objects() == held);
  return 0;
}
