// The `browser` SDK against its floors, each measured in the same run: one
// host call from the script through the router to a handler that answers at
// once and back, against the same handler called directly from C++; and the
// SDK bootstrap evaluated from its source against the same text read back
// from the engine's bytecode, both over a fresh context.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <quickjs.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "script/engine.hpp"
#include "script/host/context.hpp"
#include "script/run.hpp"
#include "script/worker.hpp"

namespace {

using namespace tovrin_mcp::script;
using Seconds = std::chrono::duration<double>;

constexpr int kCalls = 256;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<Seconds>(Clock::now() - start).count();
}

// A handler that answers every call at once with a small object.
class Answering final : public RunServices {
 public:
  [[nodiscard]] bool unrestricted() const override { return true; }
  asio::awaitable<HostOutcome> host_dispatch(const HostCallContext& /*ctx*/,
                                             HostCallRequest request) override {
    co_return HostValue{nlohmann::json{{"operation", std::move(request.operation)}}};
  }
  asio::awaitable<std::expected<void, std::string>> close_cdp_scope(
      const RunId& /*run_id*/, const tovrin_mcp::browser::CallContext& /*ctx*/) override {
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<void> abort_raw_cdp_scope(const tovrin_mcp::browser::CallContext& /*ctx*/) override {
    co_return;
  }
};

bool run_code(const std::string& code, const std::shared_ptr<RunServices>& services) {
  std::optional<RunAnswer> answer;
  RunJob job;
  job.code = code;
  job.deadline = Clock::now() + std::chrono::seconds(60);
  job.state = RunState::create();
  job.run_id = new_run_id();
  job.services = services;
  job.answer = [&answer](RunAnswer a) { answer.emplace(std::move(a)); };
  run_on_this_thread(std::move(job));
  return answer && *answer && (**answer)["ok"] == true;
}

// Per call: (a run of 256 awaited `browser.pages.list()` less a `return 1`
// run) over 256; floor: the handler's host_dispatch awaited 256 times in a
// coroutine on an io_context, over 256.
void BM_HostCallRoundTrip(benchmark::State& state) {
  const auto services = std::make_shared<Answering>();
  const std::string calls =
      "for (let i = 0; i < " + std::to_string(kCalls) + "; i++) await browser.pages.list(); return 1";
  double call_run = 0, empty_run = 0, direct = 0;
  for (auto _ : state) {
    auto at = Clock::now();
    const bool calls_ok = run_code(calls, services);
    call_run += seconds_since(at);
    at = Clock::now();
    const bool empty_ok = run_code("return 1", services);
    empty_run += seconds_since(at);
    if (!calls_ok || !empty_ok) state.SkipWithError("a run failed");

    at = Clock::now();
    {
      asio::io_context loop(1);
      const HostCallContext ctx{services, RunState::create(), new_run_id(), {}};
      asio::co_spawn(
          loop,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kCalls; ++i) {
              // Named first: a braced temporary inside co_await is freed
              // twice by this compiler.
              HostCallRequest request{"pages", "list", nlohmann::json::object()};
              auto outcome = co_await services->host_dispatch(ctx, std::move(request));
              benchmark::DoNotOptimize(outcome);
            }
          },
          asio::detached);
      loop.run();
    }
    direct += seconds_since(at);
  }
  const double n = static_cast<double>(state.iterations()) * kCalls;
  const double per_call = (call_run - empty_run) / n;
  const double floor = direct / n;
  state.counters["per_call_us"] = per_call * 1e6;
  state.counters["direct_us"] = floor * 1e6;
  state.counters["ratio"] = floor > 0 ? per_call / floor : 0;
}
BENCHMARK(BM_HostCallRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Engine {
  JSRuntime* runtime = JS_NewRuntime();
  JSContext* context = JS_NewContext(runtime);
  Engine() {
    JSValue global = JS_GetGlobalObject(context);
    const char* noop = "(() => undefined)";
    JSValue fn = JS_Eval(context, noop, std::strlen(noop), "bench", JS_EVAL_TYPE_GLOBAL);
    JS_SetPropertyStr(context, global, "__tovrinMcpHostCall", JS_DupValue(context, fn));
    JS_SetPropertyStr(context, global, "__tovrinMcpLog", fn);
    JS_SetPropertyStr(context, global, "__tovrinMcpInternalSdkAllowed", JS_TRUE);
    JS_FreeValue(context, global);
  }
  ~Engine() {
    JS_FreeContext(context);
    JS_FreeRuntime(runtime);
  }
};

// The SDK bootstrap (with the family lines) per fresh context: from its
// source, and from bytecode written once; the floor is the context alone.
void BM_SdkBootstrap(benchmark::State& state) {
  const std::string& source = sdk_bootstrap();
  std::vector<std::uint8_t> bytecode;
  {
    Engine engine;
    JSValue compiled = JS_Eval(engine.context, source.c_str(), source.size(), "eval_script",
                               JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY);
    std::size_t size = 0;
    std::uint8_t* written = JS_WriteObject(engine.context, &size, compiled, JS_WRITE_OBJ_BYTECODE);
    bytecode.assign(written, written + size);
    js_free(engine.context, written);
    JS_FreeValue(engine.context, compiled);
  }
  double from_source = 0, from_bytecode = 0, bare = 0;
  for (auto _ : state) {
    auto at = Clock::now();
    { Engine engine; }
    bare += seconds_since(at);

    at = Clock::now();
    {
      Engine engine;
      JSValue done = JS_Eval(engine.context, source.c_str(), source.size(), "eval_script",
                             JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
      if (JS_IsException(done)) state.SkipWithError("the source failed");
      JS_FreeValue(engine.context, done);
    }
    from_source += seconds_since(at);

    at = Clock::now();
    {
      Engine engine;
      JSValue read = JS_ReadObject(engine.context, bytecode.data(), bytecode.size(), JS_READ_OBJ_BYTECODE);
      JSValue done = JS_EvalFunction(engine.context, read);
      if (JS_IsException(done)) state.SkipWithError("the bytecode failed");
      JS_FreeValue(engine.context, done);
    }
    from_bytecode += seconds_since(at);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["context_us"] = bare / n * 1e6;
  state.counters["source_us"] = (from_source - bare) / n * 1e6;
  state.counters["bytecode_us"] = (from_bytecode - bare) / n * 1e6;
  state.counters["bytes"] = static_cast<double>(bytecode.size());
}
BENCHMARK(BM_SdkBootstrap)->Unit(benchmark::kMicrosecond);

}  // namespace
