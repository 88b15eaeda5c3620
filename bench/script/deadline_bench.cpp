// How closely a run keeps to its deadline and to a cancellation whatever its
// loop does, and what that watch costs a plain loop.
//
// BM_PlainLoopInRun: a counting loop inside a real run (the run's interrupt
//   handler asked every so many ticks, a stop request and the deadline watch
//   able to force a check), per iteration; floor BM_PlainLoopBareEngine, the
//   same wrapped code in an engine with no interrupt handler and no watch.
// BM_DeadlineToAnswer/<body>: from a run's deadline to its answer (mean, and
//   the worst as max_ms), for a loop of cheap ticks and a loop whose every
//   tick is a slow built-in; floor BM_OneTick/<body>, one pass of that loop
//   body. The answer comes after the engine is torn down.
// BM_CancelToAnswer/<body>: from cancelling such a run to its answer; the
//   same floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <quickjs.h>

#include "script/convert.hpp"
#include "script/engine.hpp"
#include "script/live_runs.hpp"
#include "script/run.hpp"
#include "script/worker.hpp"

namespace {

using namespace tovrin_mcp::script;
using Seconds = std::chrono::duration<double>;

constexpr int kLoopIterations = 50'000'000;

// The loop bodies, each with what it sets up first.
struct Body {
  const char* setup;
  const char* tick;
};
const Body kBodies[] = {
    {"let i = 0;", "i++;"},
    // A linear search of a 16 Mi-character string that never finds its target.
    {"const t = 'x'.repeat(1 << 24);", "t.indexOf('y');"},
};

std::string loop_code(int iterations) {
  return "const start = performance.now(); for (let i = 0; i < " + std::to_string(iterations) +
         "; i++) {} return performance.now() - start;";
}

RunAnswer run_now(const std::string& code, std::chrono::milliseconds timeout, Clock::time_point* deadline,
                  const std::function<void(RunState&)>& while_running = {}) {
  auto runs = LiveRuns::create();
  std::promise<RunAnswer> answered;
  auto answer = answered.get_future();
  RunJob job;
  job.code = code;
  job.deadline = Clock::now() + timeout;
  if (deadline != nullptr) *deadline = job.deadline;
  job.state = RunState::create();
  job.run_id = new_run_id();
  auto state = job.state;
  job.answer = [&answered](RunAnswer a) { answered.set_value(std::move(a)); };
  if (!spawn_run(std::move(job), *runs)) return std::unexpected(std::string("spawn failed"));
  if (while_running) while_running(*state);
  RunAnswer result = answer.get();
  static_cast<void>(runs->cancel_and_join(std::chrono::seconds(5)));
  return result;
}

void BM_PlainLoopInRun(benchmark::State& state) {
  for (auto _ : state) {
    const RunAnswer answer = run_now(loop_code(kLoopIterations), std::chrono::seconds(60), nullptr);
    if (!answer || !(*answer)["value"].is_number()) {
      state.SkipWithError("the run failed");
      return;
    }
    state.SetIterationTime((*answer)["value"].get<double>() / 1000);
  }
  state.SetItemsProcessed(state.iterations() * kLoopIterations);
  state.counters["ns_per_iteration"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kLoopIterations,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_PlainLoopInRun)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_PlainLoopBareEngine(benchmark::State& state) {
  auto runtime = Runtime::create();
  if (state.range(0) == 1) {
    runtime->set_limits(kMemoryLimitBytes, kMaxStackBytes);
    runtime->set_interrupt_handler([deadline = Clock::now() + std::chrono::hours(1)] { return Clock::now() >= deadline; });
  }
  auto context = Context::create(*runtime);
  JSContext* ctx = context->get();
  const std::string code = wrap_user_code(loop_code(kLoopIterations));
  for (auto _ : state) {
    auto promise = eval_script(ctx, code);
    runtime->drain_jobs();
    double ms = -1;
    if (promise && JS_PromiseState(ctx, promise->get()) == JS_PROMISE_FULFILLED) {
      const Value text(ctx, JS_PromiseResult(ctx, promise->get()));
      if (auto json = parse_json_text(*string_from_js(ctx, text.get())); json && (*json)["value"].is_number()) {
        ms = (*json)["value"].get<double>();
      }
    }
    if (ms < 0) {
      state.SkipWithError("the loop failed");
      return;
    }
    state.SetIterationTime(ms / 1000);
  }
  state.SetItemsProcessed(state.iterations() * kLoopIterations);
  state.counters["ns_per_iteration"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kLoopIterations,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_PlainLoopBareEngine)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// One pass of a loop body, in a bare engine: the least any stop can wait.
void BM_OneTick(benchmark::State& state) {
  const Body& body = kBodies[state.range(0)];
  JSRuntime* runtime = JS_NewRuntime();
  JSContext* ctx = JS_NewContext(runtime);
  const std::string code = std::string("(() => {") + body.setup +
                           " const start = performance.now(); for (let n = 0; n < 20; n++) { " + body.tick +
                           " } return (performance.now() - start) / 20; })()";
  for (auto _ : state) {
    JSValue value = JS_Eval(ctx, code.c_str(), code.size(), "tick", JS_EVAL_TYPE_GLOBAL);
    double ms = 0;
    if (JS_ToFloat64(ctx, &ms, value) < 0) state.SkipWithError("the body failed");
    JS_FreeValue(ctx, value);
    state.SetIterationTime(ms / 1000);
  }
  JS_FreeContext(ctx);
  JS_FreeRuntime(runtime);
}
BENCHMARK(BM_OneTick)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

std::string endless(const Body& body) {
  return std::string(body.setup) + " console.log('in'); for (;;) { " + body.tick + " }";
}

void BM_DeadlineToAnswer(benchmark::State& state) {
  const Body& body = kBodies[state.range(0)];
  double worst = 0;
  for (auto _ : state) {
    Clock::time_point deadline;
    const RunAnswer answer = run_now(endless(body), std::chrono::milliseconds(1000), &deadline);
    const double late = std::chrono::duration_cast<Seconds>(Clock::now() - deadline).count();
    if (answer || answer.error() != kTimedOutText) state.SkipWithError("the run did not time out");
    state.SetIterationTime(late);
    worst = std::max(worst, late);
  }
  state.counters["max_ms"] = worst * 1000;
}
BENCHMARK(BM_DeadlineToAnswer)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

void BM_CancelToAnswer(benchmark::State& state) {
  const Body& body = kBodies[state.range(0)];
  double worst = 0;
  for (auto _ : state) {
    Clock::time_point cancelled_at;
    const RunAnswer answer = run_now(endless(body), std::chrono::seconds(60), nullptr, [&](RunState& run) {
      while (run.logs().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Well inside the loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancelled_at = Clock::now();
      run.cancel();
    });
    // The answer arrives after the run's thread has ended; measured up to it.
    const double late = std::chrono::duration_cast<Seconds>(Clock::now() - cancelled_at).count();
    if (answer || answer.error() != kCancelledText) state.SkipWithError("the run was not cancelled");
    state.SetIterationTime(late);
    worst = std::max(worst, late);
  }
  state.counters["max_ms"] = worst * 1000;
}
BENCHMARK(BM_CancelToAnswer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace
