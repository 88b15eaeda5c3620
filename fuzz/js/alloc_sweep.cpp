// Drives every out-of-memory path of the engine that a script reaches by
// calling a built-in: for each call of the catalog (builtin_cases.hpp) and
// each snippet, the first allocation fails, then the second, and so on until
// the call no longer allocates that far; once with only that allocation
// failing and once with every allocation from it on failing (a full heap).
// Built with the sanitizers, a fault is a report; a block the engine still
// holds after its runtime is freed is a leak and is reported here.
//
//   alloc_sweep [--from I] [--to J] [--snippets] [--calls] [--fresh]
//   alloc_sweep --case I --at N --mode once|from      (one trial, for a repro)
//   (--snippet I instead of --case I for a snippet)
//   alloc_sweep --code TEXT [--fresh]                 (sweeps a script of your own)
//   alloc_sweep --write-seeds DIR                     (the snippets as seeds of script_oom_fuzz)

#include <sanitizer/common_interface_defs.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "builtin_cases.hpp"
#include "support/failing_heap.hpp"

namespace {

using tovrin_mcp::test::FailingHeap;
using tovrin_mcp::test::FailMode;

constexpr std::uint64_t kMaxTrials = 20000;
constexpr int kMaxJobs = 1000;

// Where the sweep is, for the death callback.
char g_where[512] = "";

void report_where() {
  std::fprintf(stderr, "\n*** alloc_sweep fault at: %s\n", g_where);
}

// A failed assertion of the engine aborts without the sanitizers' report.
void report_abort(int /*signal*/) {
  report_where();
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

const char* mode_name(FailMode mode) {
  return mode == FailMode::Once ? "once" : "from";
}

struct Engine {
  JSRuntime* rt = nullptr;
  JSContext* ctx = nullptr;

  Engine() {
    rt = FailingHeap::new_runtime();
    ctx = tovrin_mcp::test::new_context(rt);
    JSValue catalog = JS_Eval(ctx, tovrin_mcp::fuzz::kCatalog.data(), tovrin_mcp::fuzz::kCatalog.size(),
                              "catalog", JS_EVAL_TYPE_GLOBAL);
    if (JS_IsException(catalog)) {
      JSValue error = JS_GetException(ctx);
      const char* text = JS_ToCString(ctx, error);
      std::fprintf(stderr, "catalog failed: %s\n", text != nullptr ? text : "?");
      std::abort();
    }
    JS_FreeValue(ctx, catalog);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Frees the engine; false when blocks were left behind.
  bool close() {
    JS_FreeContext(ctx);
    JS_FreeRuntime(rt);
    ctx = nullptr;
    rt = nullptr;
    return FailingHeap::live_blocks() == 0;
  }
  ~Engine() {
    if (rt != nullptr) close();
  }

  std::uint32_t count() {
    JSValue global = JS_GetGlobalObject(ctx);
    JSValue count = JS_GetPropertyStr(ctx, global, "__caseCount");
    std::uint32_t n = 0;
    JS_ToUint32(ctx, &n, count);
    JS_FreeValue(ctx, count);
    JS_FreeValue(ctx, global);
    return n;
  }

  // [kind, function, receiver, arguments, label] of case i, or undefined.
  JSValue make_case(std::uint32_t i) {
    JSValue global = JS_GetGlobalObject(ctx);
    JSValue maker = JS_GetPropertyStr(ctx, global, "__case");
    JSValue index = JS_NewUint32(ctx, i);
    JSValue made = JS_Call(ctx, maker, global, 1, &index);
    JS_FreeValue(ctx, maker);
    JS_FreeValue(ctx, global);
    return made;
  }
};

std::string label_of(JSContext* ctx, JSValueConst made) {
  JSValue label = JS_GetPropertyUint32(ctx, made, 4);
  const char* text = JS_ToCString(ctx, label);
  std::string out = text != nullptr ? text : "?";
  JS_FreeCString(ctx, text);
  JS_FreeValue(ctx, label);
  return out;
}

// One armed call of case `made`; true when the armed failure was reached.
bool call_case(JSContext* ctx, JSValueConst made, std::uint64_t at, FailMode mode) {
  JSValue kind = JS_GetPropertyUint32(ctx, made, 0);
  JSValue fn = JS_GetPropertyUint32(ctx, made, 1);
  JSValue receiver = JS_GetPropertyUint32(ctx, made, 2);
  JSValue args = JS_GetPropertyUint32(ctx, made, 3);
  std::uint32_t argc = 0;
  {
    JSValue length = JS_GetPropertyStr(ctx, args, "length");
    JS_ToUint32(ctx, &argc, length);
    JS_FreeValue(ctx, length);
  }
  JSValue argv[8];
  for (std::uint32_t i = 0; i < argc && i < 8; ++i) argv[i] = JS_GetPropertyUint32(ctx, args, i);
  if (argc > 8) argc = 8;

  FailingHeap::arm(at, mode);
  JSValue result = JS_VALUE_GET_INT(kind) == 1 ? JS_CallConstructor(ctx, fn, static_cast<int>(argc), argv)
                                               : JS_Call(ctx, fn, receiver, static_cast<int>(argc), argv);
  JS_FreeValue(ctx, result);
  tovrin_mcp::test::drain(ctx, kMaxJobs);
  const bool reached = FailingHeap::failed();
  FailingHeap::disarm();
  tovrin_mcp::test::drain(ctx, kMaxJobs);

  for (std::uint32_t i = 0; i < argc; ++i) JS_FreeValue(ctx, argv[i]);
  JS_FreeValue(ctx, args);
  JS_FreeValue(ctx, receiver);
  JS_FreeValue(ctx, fn);
  JS_FreeValue(ctx, kind);
  return reached;
}

bool run_snippet(JSContext* ctx, std::string_view text, std::uint64_t at, FailMode mode) {
  const std::string source(text);
  FailingHeap::arm(at, mode);
  JSValue result = JS_Eval(ctx, source.c_str(), source.size(), "snippet", JS_EVAL_TYPE_GLOBAL);
  JS_FreeValue(ctx, result);
  tovrin_mcp::test::drain(ctx, kMaxJobs);
  const bool reached = FailingHeap::failed();
  FailingHeap::disarm();
  tovrin_mcp::test::drain(ctx, kMaxJobs);
  return reached;
}

struct Options {
  std::uint32_t from = 0;
  std::uint32_t to = UINT32_MAX;
  bool calls = true;
  bool snippets = true;
  bool fresh = false;
  std::optional<std::uint32_t> one_case;
  std::optional<std::uint32_t> one_snippet;
  std::optional<std::string> code;
  std::optional<std::string> seeds;
  std::optional<std::uint64_t> at;
  FailMode mode = FailMode::Once;
};

int failures = 0;

void leaked(const char* what) {
  ++failures;
  std::fprintf(stderr, "*** leak: %s left %zu blocks\n", what, FailingHeap::live_blocks());
}

// Sweeps one case or snippet through both modes. `trial` runs one armed
// attempt in the engine it is given.
template <typename Trial>
void sweep(const Options& options, const std::string& label, Trial trial) {
  for (const FailMode mode : {FailMode::Once, FailMode::From}) {
    std::optional<Engine> engine;
    if (!options.fresh) engine.emplace();
    for (std::uint64_t at = 0; at < kMaxTrials; ++at) {
      std::snprintf(g_where, sizeof g_where, "%s --at %llu --mode %s", label.c_str(),
                    static_cast<unsigned long long>(at), mode_name(mode));
      if (options.fresh) engine.emplace();
      const bool reached = trial(*engine, at, mode);
      if (options.fresh) {
        if (!engine->close()) leaked(g_where);
        engine.reset();
      }
      if (!reached) break;
    }
    if (engine && !engine->close()) {
      std::snprintf(g_where, sizeof g_where, "%s --mode %s (some trial)", label.c_str(), mode_name(mode));
      leaked(g_where);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : "0"; };
    auto number = [&] { return std::strtoull(next(), nullptr, 10); };
    if (arg == "--from") {
      options.from = static_cast<std::uint32_t>(number());
    } else if (arg == "--to") {
      options.to = static_cast<std::uint32_t>(number());
    } else if (arg == "--snippets") {
      options.calls = false;
    } else if (arg == "--calls") {
      options.snippets = false;
    } else if (arg == "--fresh") {
      options.fresh = true;
    } else if (arg == "--case") {
      options.one_case = static_cast<std::uint32_t>(number());
    } else if (arg == "--snippet") {
      options.one_snippet = static_cast<std::uint32_t>(number());
    } else if (arg == "--code") {
      options.code = next();
    } else if (arg == "--write-seeds") {
      options.seeds = next();
    } else if (arg == "--at") {
      options.at = number();
    } else if (arg == "--mode") {
      options.mode = std::string_view(next()) == "from" ? FailMode::From : FailMode::Once;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  __sanitizer_set_death_callback(report_where);
  std::signal(SIGABRT, report_abort);

  const auto& texts = tovrin_mcp::fuzz::snippets();
  if (options.seeds) {
    // Failure points 0, 16 and 64, both modes, before each snippet.
    for (std::size_t s = 0; s < texts.size(); ++s) {
      for (const unsigned at : {0U, 16U, 64U}) {
        for (const unsigned mode : {0U, 1U}) {
          std::ofstream seed(*options.seeds + "/s" + std::to_string(s) + "-" + std::to_string(at) + "-" +
                             std::to_string(mode));
          const char head[5] = {static_cast<char>(at), 0, 0, 0, static_cast<char>(mode)};
          seed.write(head, sizeof head);
          seed.write(texts[s].data(), static_cast<std::streamsize>(texts[s].size()));
        }
      }
    }
    return 0;
  }
  if (options.code) {
    const std::string text = *options.code;
    if (options.at) {
      Engine engine;
      std::fprintf(stderr, "reached: %d\n", run_snippet(engine.ctx, text, *options.at, options.mode) ? 1 : 0);
      if (!engine.close()) leaked("the trial");
    } else {
      sweep(options, "--code", [&](Engine& engine, std::uint64_t at, FailMode mode) {
        return run_snippet(engine.ctx, text, at, mode);
      });
    }
    return failures == 0 ? 0 : 1;
  }
  if (options.at) {
    Engine engine;
    bool reached = false;
    if (options.one_snippet) {
      reached = run_snippet(engine.ctx, texts.at(*options.one_snippet), *options.at, options.mode);
    } else {
      JSValue made = engine.make_case(options.one_case.value_or(0));
      std::fprintf(stderr, "case: %s\n", label_of(engine.ctx, made).c_str());
      reached = call_case(engine.ctx, made, *options.at, options.mode);
      JS_FreeValue(engine.ctx, made);
    }
    std::fprintf(stderr, "reached: %d\n", reached ? 1 : 0);
    if (!engine.close()) leaked("the trial");
    return failures == 0 ? 0 : 1;
  }

  if (options.one_snippet) {
    options.snippets = true;
    options.calls = false;
  }
  if (options.one_case) {
    options.from = *options.one_case;
    options.to = *options.one_case + 1;
    options.snippets = false;
  }
  if (options.snippets) {
    for (std::uint32_t s = options.one_snippet.value_or(0); s < texts.size(); ++s) {
      if (options.one_snippet && s != *options.one_snippet) break;
      const std::string label = "--snippet " + std::to_string(s);
      sweep(options, label, [&](Engine& engine, std::uint64_t at, FailMode mode) {
        return run_snippet(engine.ctx, texts[s], at, mode);
      });
    }
    std::fprintf(stderr, "snippets done (%zu)\n", texts.size());
  }
  if (options.calls) {
    std::uint32_t count = 0;
    {
      Engine engine;
      count = engine.count();
    }
    std::fprintf(stderr, "%u calls\n", count);
    for (std::uint32_t i = options.from; i < count && i < options.to; ++i) {
      std::string label;
      {
        Engine engine;
        JSValue made = engine.make_case(i);
        label = label_of(engine.ctx, made) + " --case " + std::to_string(i);
        JS_FreeValue(engine.ctx, made);
      }
      sweep(options, label, [&](Engine& engine, std::uint64_t at, FailMode mode) {
        JSValue made = engine.make_case(i);
        const bool reached = call_case(engine.ctx, made, at, mode);
        JS_FreeValue(engine.ctx, made);
        return reached;
      });
      if (i % 500 == 0) std::fprintf(stderr, "case %u of %u\n", i, count);
    }
  }
  std::fprintf(stderr, "done: %d leak report(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
