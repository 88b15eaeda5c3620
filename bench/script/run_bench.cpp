// The script runtime in process: the phases of a `return 1` run beside a
// bare engine runtime and context, the time from cancelling a run to its
// answer, and the memory of runs parked on a promise that never settles.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <quickjs.h>

#include "script/convert.hpp"
#include "script/engine.hpp"
#include "script/host.hpp"
#include "script/js_sources.hpp"
#include "script/live_runs.hpp"
#include "script/run.hpp"
#include "script/worker.hpp"

namespace {

using namespace tovrin_mcp::script;
using Seconds = std::chrono::duration<double>;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<Seconds>(Clock::now() - start).count();
}

// The floor: an engine runtime and a full context, made and freed.
void BM_BareRuntimeAndContext(benchmark::State& state) {
  for (auto _ : state) {
    JSRuntime* runtime = JS_NewRuntime();
    JSContext* context = JS_NewContext(runtime);
    benchmark::DoNotOptimize(context);
    JS_FreeContext(context);
    JS_FreeRuntime(runtime);
  }
}
BENCHMARK(BM_BareRuntimeAndContext)->Unit(benchmark::kMicrosecond);

// A `return 1` run phase by phase, each phase as the run itself does it:
// the thread (8 MiB stack, named), the limited runtime and its context, the
// log host function and the bootstrap, the wrapped code to its JSON result,
// and the teardown. Each counter is the mean time of its phase in µs; the
// floor of the thread start, a default thread from its creation to its body
// running, is taken in the same iterations, as the machine's scheduling
// latency varies a lot over time.
void BM_ReturnOnePhases(benchmark::State& state) {
  auto runs = LiveRuns::create();
  // The run reads the SDK bootstrap back from bytecode compiled once.
  const auto sdk_bytecode = compile_script(sdk_bootstrap());
  if (!sdk_bytecode) {
    state.SkipWithError("the SDK bootstrap did not compile");
    return;
  }
  double thread_start = 0, bare_thread_start = 0, runtime = 0, bootstrap = 0, wrapper = 0, teardown = 0;
  for (auto _ : state) {
    {
      std::promise<void> started;
      const auto at = Clock::now();
      std::thread thread([&started] { started.set_value(); });
      started.get_future().wait();
      bare_thread_start += seconds_since(at);
      thread.join();
    }

    std::promise<void> started;
    const auto spawn_at = Clock::now();
    if (!runs->spawn(RunState::create(), [&started] { started.set_value(); })) {
      state.SkipWithError("spawn failed");
      return;
    }
    started.get_future().wait();
    thread_start += seconds_since(spawn_at);

    auto at = Clock::now();
    std::optional<Runtime> rt(std::move(*Runtime::create()));
    rt->set_limits(kMemoryLimitBytes, kMaxStackBytes);
    rt->set_interrupt_handler([] { return false; });
    std::optional<Context> context(std::move(*Context::create(*rt)));
    runtime += seconds_since(at);

    at = Clock::now();
    auto run_state = RunState::create();
    auto installed =
        install_sync(context->get(), "__tovrinMcpLog", 1, [run_state](const HostArgs& args) -> HostResult {
          if (auto line = args.string(0)) static_cast<void>(run_state->append_log(std::move(*line)));
          return HostValue{};
        });
    const bool booted = eval_bytecode(context->get(), *sdk_bytecode).has_value();
    rt->drain_jobs();
    bootstrap += seconds_since(at);

    at = Clock::now();
    std::optional<Value> promise(std::move(*eval_script(context->get(), wrap_user_code("return 1"))));
    rt->drain_jobs();
    std::expected<nlohmann::json, std::string> result;
    {
      const Value text(context->get(), JS_PromiseResult(context->get(), promise->get()));
      result = parse_json_text(*string_from_js(context->get(), text.get()));
    }
    wrapper += seconds_since(at);
    if (!installed || !booted || !result || (*result)["value"] != 1) state.SkipWithError("the run failed");

    at = Clock::now();
    promise.reset();
    rt->clear_interrupt_handler();
    context.reset();
    rt.reset();
    teardown += seconds_since(at);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["thread_start_us"] = thread_start / n * 1e6;
  state.counters["bare_thread_start_us"] = bare_thread_start / n * 1e6;
  state.counters["runtime_us"] = runtime / n * 1e6;
  state.counters["bootstrap_us"] = bootstrap / n * 1e6;
  state.counters["wrapper_us"] = wrapper / n * 1e6;
  state.counters["teardown_us"] = teardown / n * 1e6;
  if (!runs->cancel_and_join(std::chrono::seconds(5))) state.SkipWithError("a thread did not end");
}
BENCHMARK(BM_ReturnOnePhases)->Unit(benchmark::kMicrosecond);

// A whole `return 1` run on its own thread, spawn to answer.
void BM_ReturnOneRun(benchmark::State& state) {
  auto runs = LiveRuns::create();
  for (auto _ : state) {
    std::promise<RunAnswer> answered;
    RunJob job;
    job.code = "return 1";
    job.deadline = Clock::now() + std::chrono::seconds(30);
    job.state = RunState::create();
    job.run_id = new_run_id();
    job.answer = [&answered](RunAnswer answer) { answered.set_value(std::move(answer)); };
    if (!spawn_run(std::move(job), *runs)) state.SkipWithError("spawn failed");
    benchmark::DoNotOptimize(answered.get_future().get());
  }
  if (!runs->cancel_and_join(std::chrono::seconds(5))) state.SkipWithError("a thread did not end");
}
BENCHMARK(BM_ReturnOneRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

// From cancelling a run that is inside `code` to its answer. The parked run
// needs only its loop woken; the loop needs the engine's interrupt.
void cancel_to_answer(benchmark::State& state, const std::string& code) {
  auto runs = LiveRuns::create();
  for (auto _ : state) {
    std::promise<RunAnswer> answered;
    auto answer = answered.get_future();
    RunJob job;
    job.code = "console.log('in'); " + code;
    job.deadline = Clock::now() + std::chrono::seconds(60);
    job.state = RunState::create();
    job.run_id = new_run_id();
    auto run_state = job.state;
    job.answer = [&answered](RunAnswer a) { answered.set_value(std::move(a)); };
    if (!spawn_run(std::move(job), *runs)) state.SkipWithError("spawn failed");
    while (run_state->logs().empty()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    // The line is written just before the code; give the run a moment to be inside it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto at = Clock::now();
    run_state->cancel();
    const RunAnswer result = answer.get();
    state.SetIterationTime(seconds_since(at));
    if (result || result.error() != kCancelledText) state.SkipWithError("the run was not cancelled");
  }
  if (!runs->cancel_and_join(std::chrono::seconds(5))) state.SkipWithError("a thread did not end");
}

// The floor of both: a round trip to a thread that waits, as a cancel and
// its answer make one (one wake-up each way).
void BM_CrossThreadRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    std::promise<void> ask;
    std::promise<void> reply;
    std::thread other([&ask, &reply] {
      ask.get_future().wait();
      reply.set_value();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let it wait, as the run does
    const auto at = Clock::now();
    ask.set_value();
    reply.get_future().wait();
    state.SetIterationTime(seconds_since(at));
    other.join();
  }
}
BENCHMARK(BM_CrossThreadRoundTrip)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);

void BM_CancelToAnswerParked(benchmark::State& state) {
  cancel_to_answer(state, "await new Promise(() => {})");
}
BENCHMARK(BM_CancelToAnswerParked)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);

void BM_CancelToAnswerLoop(benchmark::State& state) {
  cancel_to_answer(state, "while (true) {}");
}
BENCHMARK(BM_CancelToAnswerLoop)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);

double resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

// Resident memory that four runs parked on a promise that never settles
// add, per run; its floor is BM_BareEngineMemory. Each is measured once, in
// a process of its own (memory freed by an earlier benchmark would be
// reused and hide what is added):
//   run_bench --benchmark_filter=BM_ParkedRunMemory
//   run_bench --benchmark_filter=BM_BareEngineMemory
constexpr int kParkedRuns = 4;

void BM_ParkedRunMemory(benchmark::State& state) {
  for (auto _ : state) {
    auto runs = LiveRuns::create();
    std::vector<std::shared_ptr<RunState>> states;
    const double before = resident_kib();
    for (int i = 0; i < kParkedRuns; ++i) {
      RunJob job;
      job.code = "console.log('parked'); await new Promise(() => {})";
      job.deadline = Clock::now() + std::chrono::seconds(60);
      job.state = RunState::create();
      job.run_id = new_run_id();
      states.push_back(job.state);
      job.answer = [](RunAnswer) {};
      if (!spawn_run(std::move(job), *runs)) state.SkipWithError("spawn failed");
    }
    for (const auto& run_state : states) {
      while (run_state->logs().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.counters["parked_run_KiB"] = (resident_kib() - before) / kParkedRuns;
    if (!runs->cancel_and_join(std::chrono::seconds(5))) state.SkipWithError("a thread did not end");
  }
}
BENCHMARK(BM_ParkedRunMemory)->Iterations(1);

// The floor: an engine runtime with a full context, four of them.
void BM_BareEngineMemory(benchmark::State& state) {
  for (auto _ : state) {
    const double before = resident_kib();
    std::vector<std::pair<JSRuntime*, JSContext*>> bare;
    for (int i = 0; i < kParkedRuns; ++i) {
      JSRuntime* runtime = JS_NewRuntime();
      bare.emplace_back(runtime, JS_NewContext(runtime));
    }
    state.counters["bare_runtime_KiB"] = (resident_kib() - before) / kParkedRuns;
    for (auto& [runtime, context] : bare) {
      JS_FreeContext(context);
      JS_FreeRuntime(runtime);
    }
  }
}
BENCHMARK(BM_BareEngineMemory)->Iterations(1);

}  // namespace
