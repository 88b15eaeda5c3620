#include "script/run.hpp"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "script/deadline_watch.hpp"
#include "script/engine.hpp"
#include "script/host_call.hpp"
#include "script/loop_signal.hpp"

namespace tovrin_mcp::script {

namespace {

std::unexpected<std::string> failed(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The services of a run that was given none: the server's gate, no handlers.
class NoServices final : public RunServices {
 public:
  [[nodiscard]] bool unrestricted() const override { return true; }
  asio::awaitable<std::expected<void, std::string>> close_cdp_scope(
      const RunId& /*run_id*/, const browser::CallContext& /*ctx*/) override {
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<void> abort_raw_cdp_scope(const browser::CallContext& /*ctx*/) override { co_return; }
};

// The engine asks this while script code runs; true stops the code.
bool must_stop(RunState& state, Deadline deadline) {
  if (state.cancel_requested()) {
    state.request_stop(StopReason::Cancelled);
    return true;
  }
  if (Clock::now() < deadline) return state.stop_reason() != StopReason::None;
  state.request_stop(StopReason::TimedOut);
  return true;
}

// While it lives, a stop request (a cancellation, from any thread) and the
// deadline make the engine ask its interrupt handler at its next check
// rather than at its next periodic one.
class EngineWake {
 public:
  EngineWake(RunState& state, Runtime& engine, Deadline deadline)
      : state_(state), watch_(deadline, [&engine] { engine.request_interrupt(); }) {
    state_.attach_interrupt([&engine] { engine.request_interrupt(); });
  }
  EngineWake(const EngineWake&) = delete;
  EngineWake& operator=(const EngineWake&) = delete;
  ~EngineWake() { state_.detach_interrupt(); }

 private:
  RunState& state_;
  DeadlineWatch watch_;
};

// After a stop: host calls already in flight may finish (new ones are
// refused), and the worker may still complete meanwhile.
asio::awaitable<RunAnswer> settle_execution_after_stop(Worker& worker, RunState& state, Deadline deadline,
                                                       LoopSignal& signal) {
  while (!state.hosts_idle()) {
    if (auto done = worker.poll()) co_return std::move(*done);
    co_await signal.wait();
  }
  if (auto done = worker.poll()) co_return std::move(*done);
  if (auto text = terminal_error(state, deadline)) co_return std::unexpected(std::move(*text));
  co_return failed(Clock::now() >= deadline ? kTimedOutText : kCancelledText);
}

// The worker against a stop and the deadline, looked at in that order on
// every wake-up, so a worker that is done wins over a stop or a deadline
// that came in the same turn.
asio::awaitable<RunAnswer> race(Worker& worker, RunState& state, Deadline deadline, LoopSignal& signal) {
  // One timer for the deadline, for the whole race: the waits between polls
  // are woken by the signal alone and arm no kernel timer of their own.
  asio::steady_timer due(co_await asio::this_coro::executor, deadline);
  due.async_wait([&signal](const std::error_code& error) {
    if (!error) signal.notify();
  });
  for (;;) {
    if (auto done = worker.poll()) co_return std::move(*done);
    if (state.take_stop_signal()) {
      if (state.cancelled_by_drop()) co_return failed(kCancelledText);
      co_return co_await settle_execution_after_stop(worker, state, deadline, signal);
    }
    if (Clock::now() >= deadline) {
      state.request_stop(StopReason::TimedOut);
      co_return co_await settle_execution_after_stop(worker, state, deadline, signal);
    }
    co_await signal.wait();
  }
}

// From the engine runtime's creation to its teardown.
asio::awaitable<RunAnswer> run_engine(RunJob& job, LoopSignal& signal) {
  RunState& state = *job.state;
  std::optional<Runtime> runtime;
  {
    auto created = Runtime::create();
    if (!created) co_return std::unexpected(std::move(created.error()));
    runtime.emplace(std::move(*created));
  }
  runtime->set_limits(kMemoryLimitBytes, kMaxStackBytes);
  if (auto text = terminal_error(state, job.deadline)) co_return std::unexpected(std::move(*text));
  // Once stopped, the handler asks to be called again at the next check, so
  // script code that runs after the stop (a reaction to a host call still
  // settling) is cut at its first tick too.
  runtime->set_interrupt_handler([state = job.state.get(), deadline = job.deadline, engine = &*runtime] {
    const bool stop = must_stop(*state, deadline);
    if (stop) engine->request_interrupt();
    return stop;
  });
  std::optional<EngineWake> wake;
  wake.emplace(state, *runtime, job.deadline);

  std::optional<Context> context;
  {
    auto created = Context::create(*runtime);
    if (!created) co_return std::unexpected(std::move(created.error()));
    context.emplace(std::move(*created));
  }

  const browser::CallContext ctx{job.cancellation};
  const std::shared_ptr<RunServices> services =
      job.services ? job.services : std::static_pointer_cast<RunServices>(std::make_shared<NoServices>());
  auto install = [&job, ctx, services](HostInstaller& installer) -> std::expected<void, std::string> {
    HostCallContext host{services, job.state, job.run_id, ctx};
    if (auto installed = installer.install_async(kHostCallGlobal, 3, host_call_function(std::move(host)));
        !installed) {
      return installed;
    }
    return services->install_hosts(installer, job.state, job.run_id, ctx);
  };
  const auto loop = co_await asio::this_coro::executor;
  auto worker = std::make_unique<Worker>(
      *runtime, context->get(), std::move(job.code), job.state, loop, [&signal] { signal.notify(); },
      std::move(install), services->unrestricted());
  RunAnswer result = co_await race(*worker, state, job.deadline, signal);

  // Teardown: the worker (its engine values, its host calls), what wakes the
  // engine, the interrupt handler, the context, then the runtime.
  worker.reset();
  wake.reset();
  runtime->clear_interrupt_handler();
  context.reset();
  runtime.reset();

  // A run whose deadline passed during the teardown counts as timed out.
  if (auto text = terminal_error(state, job.deadline)) result = std::unexpected(std::move(*text));
  co_return result;
}

// Whether the run's raw-CDP scope exists in the browser: some raw-CDP call
// was made and not every one was refused by the browser's scope limit.
bool scope_needs_cleanup(const RunState& state) {
  if (!state.raw_cdp_used.load(std::memory_order_acquire)) return false;
  const std::uint64_t calls = state.raw_cdp_calls.load(std::memory_order_acquire);
  return calls == 0 || calls != state.raw_cdp_rewrites.load(std::memory_order_acquire);
}

// The scope close, or nothing when `bound` came first. At the bound the
// close's cancellation is set, so it ends rather than outlasting it.
asio::awaitable<std::optional<std::expected<void, std::string>>> close_within(RunServices& services,
                                                                              const RunId& run_id,
                                                                              const browser::CallContext& ctx,
                                                                              Deadline bound) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  auto expire = [&]() -> asio::awaitable<void> {
    [[maybe_unused]] auto [error] =
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ctx.cancellation) ctx.cancellation->cancel();
  };
  auto first = co_await (services.close_cdp_scope(run_id, ctx) || expire());
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// After a stop: close the scope under a cancellation of its own (the
// request's may be set already), for at most kScopeReleaseBound; a scope
// that did not close goes with the browser connection.
asio::awaitable<void> release_scope_after_terminal(RunServices& services, const RunId& run_id) {
  const browser::CallContext fresh{browser::BrowserCancellation::create()};
  const Deadline bound = Clock::now() + kScopeReleaseBound;
  auto closed = co_await close_within(services, run_id, fresh, bound);
  if (!closed || !*closed) {
    const browser::CallContext uncancelled{};
    co_await services.abort_raw_cdp_scope(uncancelled);
  }
}

// The end of a run: the raw-CDP scope and the last terminal check.
asio::awaitable<RunAnswer> finish_run(RunJob& job, RunAnswer result) {
  RunState& state = *job.state;
  const bool cleanup = job.services && scope_needs_cleanup(state);
  auto terminal = terminal_error(state, job.deadline);
  if (terminal) {
    if (cleanup) co_await release_scope_after_terminal(*job.services, job.run_id);
    co_return std::unexpected(std::move(*terminal));
  }
  if (!cleanup) co_return result;

  // Closed under a cancellation of its own, so a stop that comes meanwhile
  // does not cut the close; bounded by the run's deadline.
  const browser::CallContext fresh{browser::BrowserCancellation::create()};
  auto closed = co_await close_within(*job.services, job.run_id, fresh, job.deadline);
  const browser::CallContext uncancelled{};
  if (!closed) {
    state.request_stop(StopReason::TimedOut);
    co_await job.services->abort_raw_cdp_scope(uncancelled);
    co_return failed(kTimedOutText);
  }
  if (!*closed) {
    co_await job.services->abort_raw_cdp_scope(uncancelled);
    co_return std::unexpected(std::move(closed->error()));
  }
  if (auto text = terminal_error(state, job.deadline)) co_return std::unexpected(std::move(*text));
  co_return result;
}

asio::awaitable<RunAnswer> run_body(RunJob& job, LoopSignal& signal) {
  RunAnswer result;
  if (auto text = terminal_error(*job.state, job.deadline)) {
    result = std::unexpected(std::move(*text));
  } else {
    result = co_await run_engine(job, signal);
  }
  co_return co_await finish_run(job, std::move(result));
}

// Keeps the run state's wake-ups pointed at the loop while it lives.
class LoopAttachment {
 public:
  LoopAttachment(RunState& state, asio::io_context& loop, LoopSignal& signal) : state_(state) {
    const auto executor = loop.get_executor();
    state_.attach_loop([executor, &signal] { asio::post(executor, [&signal] { signal.notify(); }); },
                       [executor](std::function<void()> task) { asio::post(executor, std::move(task)); });
  }
  LoopAttachment(const LoopAttachment&) = delete;
  LoopAttachment& operator=(const LoopAttachment&) = delete;
  ~LoopAttachment() { state_.detach_loop(); }

 private:
  RunState& state_;
};

}  // namespace

RunId new_run_id() {
  RunId id{};
  while (id == RunId{}) id = domain::random_uuid_v4();
  return id;
}

std::expected<void, std::string> RunServices::install_hosts(HostInstaller& /*installer*/,
                                                            const std::shared_ptr<RunState>& /*state*/,
                                                            const RunId& /*run_id*/,
                                                            const browser::CallContext& /*ctx*/) {
  return {};
}

void run_on_this_thread(RunJob job) {
  std::optional<RunAnswer> answer;
  try {
    asio::io_context loop(1);
    LoopSignal signal(loop.get_executor());
    const LoopAttachment attachment(*job.state, loop, signal);
    asio::co_spawn(loop, run_body(job, signal), [&answer](std::exception_ptr error, RunAnswer result) {
      // A run that threw ends without an answer.
      if (!error) answer.emplace(std::move(result));
    });
    loop.run();
  } catch (const std::system_error& error) {
    // The loop itself could not be built.
    if (Clock::now() < job.deadline) {
      answer.emplace(std::unexpected(std::string(error.what())));
    } else {
      job.state->request_stop(StopReason::TimedOut);
      answer.emplace(failed(kTimedOutText));
    }
  }
  if (answer && job.answer) job.answer(std::move(*answer));
}

std::expected<void, std::string> spawn_run(RunJob job, LiveRuns& runs) {
  auto state = job.state;
  return runs.spawn(std::move(state),
                    [job = std::move(job)]() mutable { run_on_this_thread(std::move(job)); });
}

}  // namespace tovrin_mcp::script
