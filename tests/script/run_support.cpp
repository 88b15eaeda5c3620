/*
 * Implements the harness for running scripts in tests. Runs builds jobs with a fresh state, spawns
 * them on its LiveRuns, and sends each answer through the job's callback into an AnswerSlot
 * promise, whose shared future StartedRun::get waits on for up to kHangBound. A slot destroyed
 * without an answer yields nullopt, so a run that ends unanswered still releases the test. Gates
 * hold coroutines until a test opens them; the __testCall host body and the TestServices scope
 * close wait on them, while HostProbe and TestServices record what happened.
 */
#include "run_support.hpp"

#include <algorithm>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "script/convert.hpp"

namespace tovrin_mcp::script::test {

namespace {

// Counts a host call's coroutine as ended however it ends.
struct EndedOnExit {
  std::atomic<int>& ended;
  ~EndedOnExit() { ++ended; }
};

// A refused entry answers the stop text of the current reason, or kCancelledText when stop_text
// gives an empty string.
asio::awaitable<HostResult> test_call_body(std::shared_ptr<RunState> state, Gate& gate, std::string key,
                                           HostProbe& probe) {
  auto in_flight = HostInFlight::enter(state);
  if (!in_flight) {
    const std::string_view text = stop_text(state->stop_reason());
    co_return std::unexpected(
        HostError{ErrorClass::Error, std::string(text.empty() ? kCancelledText : text)});
  }
  ++probe.entered;
  // Built only after entered is counted, so ended counts just calls that passed the tracker; its
  // destructor runs on return, on cancellation or when the frame is destroyed.
  const EndedOnExit counted{probe.ended};
  if (probe.on_enter) probe.on_enter();
  // in_flight lives across this wait, so the call stays counted in the tracker until the coroutine
  // ends.
  const bool opened = co_await gate.wait();
  if (!opened) co_return std::unexpected(HostError{ErrorClass::Error, "cancelled"});
  co_return HostValue{nlohmann::json{{"key", key}}};
}

// Delivers a run's answer once; when the run drops it unanswered, nothing.
class AnswerSlot {
 public:
  AnswerSlot() = default;
  // The moved-from slot is disarmed, so only one destructor can set a value on the promise.
  AnswerSlot(AnswerSlot&& other) noexcept
      : promise_(std::move(other.promise_)), armed_(std::exchange(other.armed_, false)) {}
  AnswerSlot& operator=(AnswerSlot&&) = delete;
  ~AnswerSlot() {
    // A slot dropped unanswered releases its waiters with nullopt.
    if (armed_) promise_.set_value(std::nullopt);
  }
  void deliver(RunAnswer answer) {
    // Disarmed first, so the destructor will not set a second value.
    armed_ = false;
    promise_.set_value(std::move(answer));
  }
  std::shared_future<std::optional<RunAnswer>> future() { return promise_.get_future().share(); }

 private:
  std::promise<std::optional<RunAnswer>> promise_;
  bool armed_ = true;
};

}  // namespace

nlohmann::json ok(nlohmann::json value) {
  return nlohmann::json{{"ok", true}, {"value", std::move(value)}};
}

Engine::Engine() {
  // The context is made from the runtime, so the destructor resets it before the runtime.
  runtime_.emplace(std::move(*Runtime::create()));
  runtime_->set_limits(kMemoryLimitBytes, kMaxStackBytes);
  context_.emplace(std::move(*Context::create(*runtime_)));
}

Engine::~Engine() {
  context_.reset();
  runtime_.reset();
}

std::expected<Value, std::string> Engine::eval(const std::string& code) {
  auto value = eval_script(ctx(), code);
  // Pending jobs run before returning, so promise reactions of the code have already happened.
  runtime_->drain_jobs();
  return value;
}

std::expected<nlohmann::json, std::string> Engine::json(const std::string& body) {
  // The body runs inside an arrow function called at once; for "return 1" the text is "1", which
  // parses to the JSON 1.
  auto text = eval("JSON.stringify((() => {\n" + body + "\n})())");
  if (!text) return std::unexpected(std::move(text.error()));
  // JSON.stringify gives undefined for undefined or a function; that becomes JSON null.
  if (JS_IsUndefined(text->get())) return nlohmann::json(nullptr);
  auto bytes = string_from_js(ctx(), text->get());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return parse_json_text(*bytes);
}

void Gate::open() {
  const std::lock_guard lock(mutex_);
  // Set under the lock, so any wait that arrives later returns true without queuing.
  open_ = true;
  for (const Waiter& waiter : waiters_) {
    asio::post(waiter.executor, [this, timer = waiter.timer] {
      // The waiter may have gone meanwhile (cancelled); it leaves the list
      // on the same thread this runs on.
      const std::lock_guard relock(mutex_);
      const bool present =
          std::ranges::any_of(waiters_, [timer](const Waiter& w) { return w.timer == timer; });
      // Cancelling the timer ends its async_wait, and that waiter then reads open_ as true.
      if (present) timer->cancel();
    });
  }
}

asio::awaitable<bool> Gate::wait() {
  const auto executor = co_await asio::this_coro::executor;
  // This timer never fires on its own; only open() or a cancellation of the coroutine ends its
  // wait.
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  {
    const std::lock_guard lock(mutex_);
    // Counted even when the gate is already open.
    ++arrived_;
    if (open_) co_return true;
    waiters_.push_back(Waiter{executor, &timer});
  }
  // as_tuple turns the aborted wait into a value instead of an exception; the error is ignored
  // because open_ decides the answer.
  [[maybe_unused]] auto [error] =
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  const std::lock_guard lock(mutex_);
  // Removed under the lock, so an open task posted later no longer finds this timer.
  std::erase_if(waiters_, [&timer](const Waiter& w) { return w.timer == &timer; });
  // false when the wait was ended by a cancellation before the gate opened.
  co_return open_;
}

Gate& Gates::operator[](const std::string& key) {
  const std::lock_guard lock(mutex_);
  auto& gate = gates_[key];
  // Made on first use; the unique_ptr gives each key one Gate whose reference stays valid while
  // other keys are added.
  if (!gate) gate = std::make_unique<Gate>();
  return *gate;
}

AsyncHost test_call(std::shared_ptr<RunState> state, Gates& gates, HostProbe& probe) {
  // gates and probe are captured by reference and must outlive every call the run makes.
  return [state = std::move(state), &gates,
          &probe](const HostArgs& args) -> std::expected<asio::awaitable<HostResult>, HostError> {
    auto key = args.string(0);
    // A missing or non-string argument rejects at once, without entering the tracker.
    if (!key) return std::unexpected(key.error());
    Gate& gate = gates[*key];
    return test_call_body(state, gate, *key, probe);
  };
}

std::expected<void, std::string> TestServices::install_hosts(HostInstaller& installer,
                                                             const std::shared_ptr<RunState>& state,
                                                             const RunId& /*run_id*/,
                                                             const browser::CallContext& /*ctx*/) {
  // Without install, no host function is added and installing succeeds.
  if (!install) return {};
  return install(installer, state);
}

asio::awaitable<std::expected<void, std::string>> TestServices::close_cdp_scope(
    const RunId& run_id, const browser::CallContext& ctx) {
  {
    const std::lock_guard lock(mutex_);
    // Recorded before any wait, so a test can inspect the close's cancellation while the close is
    // held.
    closed_.push_back(run_id);
    close_cancellations_.push_back(ctx.cancellation);
  }
  if (close_waits) {
    const bool opened = co_await close_gate.wait();
    // The gate answers false when the close's coroutine was cancelled.
    if (!opened) co_return std::unexpected(std::string("close cancelled"));
  }
  if (close_failure) co_return std::unexpected(*close_failure);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> TestServices::abort_raw_cdp_scope(const browser::CallContext& /*ctx*/) {
  ++aborts_;
  co_return;
}

std::vector<RunId> TestServices::closed_scopes() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

std::vector<std::shared_ptr<browser::BrowserCancellation>> TestServices::close_cancellations() const {
  const std::lock_guard lock(mutex_);
  return close_cancellations_;
}

std::optional<RunAnswer> StartedRun::get() {
  if (answer_.wait_for(kHangBound) != std::future_status::ready) {
    ADD_FAILURE() << "the run did not answer";
    // Aborting keeps a hung run from blocking the rest of the tests after the failure is recorded.
    std::abort();
  }
  return answer_.get();
}

Runs::~Runs() {
  // Cancels any runs still live and expects every run thread to end within kHangBound.
  EXPECT_TRUE(live_->cancel_and_join(kHangBound));
}

RunJob Runs::job(std::string code, std::chrono::milliseconds timeout, std::shared_ptr<RunServices> services) {
  RunJob job;
  job.code = std::move(code);
  // The deadline is absolute, counted from when the job is built.
  job.deadline = Clock::now() + timeout;
  job.state = RunState::create();
  job.run_id = new_run_id();
  job.services = std::move(services);
  return job;
}

StartedRun Runs::start(RunJob job, std::function<void()> on_answer) {
  auto slot = std::make_shared<AnswerSlot>();
  StartedRun started;
  started.answer_ = slot->future();
  job.answer = [slot, on_answer = std::move(on_answer)](RunAnswer answer) {
    // Runs before the answer is delivered, so a test can record state from before get returns.
    if (on_answer) on_answer();
    slot->deliver(std::move(answer));
  };
  auto spawned = spawn_run(std::move(job), *live_);
  EXPECT_TRUE(spawned.has_value());
  return started;
}

std::optional<RunAnswer> Runs::run(RunJob job) {
  return start(std::move(job)).get();
}

}  // namespace tovrin_mcp::script::test
