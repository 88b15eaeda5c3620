/*
 * Runs the run tool's body. It checks the code size, takes one of the connection's run permits,
 * hands a job to a run thread through script::spawn_run, and waits on a one-shot channel for the
 * answer while racing that wait against the call's cancellation. ServiceRunServices adapts the
 * service into the host interface the run calls back through for browser, visual, HAR, raw-CDP and
 * crawl work. The answer, the run state's logs and any terminal error are folded into an envelope
 * {ok, logs, value | error}. boundary::validate_run_result must accept that envelope before
 * validated_result turns it into the tool result.
 */
#include "tool/run.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include "domain/json.hpp"

#include "async/oneshot.hpp"
#include "domain/compact_json.hpp"
#include "boundary/page_generation.hpp"
#include "domain/invariant.hpp"
#include "mcp/jsonrpc.hpp"
#include "script/run.hpp"
#include "tool/crawl_jobs.hpp"
#include "tool/har_access.hpp"
#include "tool/screenshot.hpp"
#include "tool/script_pages.hpp"
#include "visual/persistent_scope.hpp"
#include "tool/tool_results.hpp"

namespace tovrin_mcp::tool {

namespace {

using nlohmann::json;
using script::RunAnswer;

// Keeps its own TovrinMcpService by value, as a const member, so the shared RunServices can be
// used by the run thread independently of the tool call's coroutine frame.
class ServiceRunServices final : public script::RunServices {
 public:
  explicit ServiceRunServices(TovrinMcpService service) : service_(std::move(service)) {}

  [[nodiscard]] bool unrestricted() const override { return service_.unrestricted(); }

  [[nodiscard]] std::optional<script::BrowserAccess> browser_access() const override {
    // Always answers a value, never nullopt; the broker pointer is dereferenced here, so
    // service_.broker() must not be null. Broker error kinds become their tool failure texts.
    return script::BrowserAccess{*service_.broker(), service_.tool_context(),
                                 [](broker::BrokerError kind) { return tool_failure_message(kind); }};
  }

  [[nodiscard]] std::optional<script::VisualAccess> visual_access() const override {
    return script::VisualAccess{*service_.broker(), service_.tool_context(), service_.visual(),
                                service_.cdp_push(),
                                [](broker::BrokerError kind) { return tool_failure_message(kind); }};
  }

  [[nodiscard]] har::HarRegistry* har_registry() const override { return &service_.hars(); }

  [[nodiscard]] std::shared_ptr<har::CdpAccess> har_access() const override { return tool::har_access(service_); }

  // Closes the run's raw-CDP scope: a request with an empty method, the CloseScope target and the
  // run id as scope id, sent through boundary::raw_cdp; a broker failure comes back as its failure
  // text.
  asio::awaitable<std::expected<void, std::string>> close_cdp_scope(
      const script::RunId& run_id, const browser::CallContext& ctx) override {
    browser::CdpRequest request{.method = {},
                                .target = browser::cdp_target::CloseScope{},
                                .params = json(nullptr),
                                .scope_id = run_id};
    auto closing = boundary::raw_cdp(*service_.broker(), service_.tool_context(), ctx, std::move(request));
    auto closed = co_await std::move(closing);
    if (!closed) co_return std::unexpected(std::string(tool_failure_message(closed.error())));
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<void> abort_raw_cdp_scope(const browser::CallContext& ctx) override {
    co_await service_.broker()->abort_raw_cdp_scope(ctx);
  }

  // Each host call below builds its awaitable first and then co_awaits it, so this frame only
  // passes the answer on.
  asio::awaitable<std::expected<script::ToolReply, std::string>> run_tool(const script::HostCallContext& ctx,
                                                                          std::string name,
                                                                          json args) override {
    auto running = script_run_tool(service_, ctx, std::move(name), std::move(args));
    co_return co_await std::move(running);
  }

  asio::awaitable<std::expected<std::optional<std::uint64_t>, std::string>> page_for_tab(
      const script::HostCallContext& ctx, domain::TabRef tab) override {
    auto running = script_page_for_tab(service_, ctx, tab);
    co_return co_await std::move(running);
  }

  asio::awaitable<script::HostOutcome> evaluate_page(const script::HostCallContext& ctx, std::uint32_t page,
                                                     std::string code, std::uint32_t timeout_ms) override {
    auto running = script_evaluate_page(service_, ctx, page, std::move(code), timeout_ms);
    co_return co_await std::move(running);
  }

  asio::awaitable<std::expected<std::string, std::string>> page_target_id(const script::HostCallContext& ctx,
                                                                         std::uint32_t page) override {
    // The visual context is built from ctx.call, the browser call context the host call runs
    // under.
    const visual::VisualContext visual = visual_context(service_, ctx.call);
    auto reading = visual::visual_target_id(visual, page);
    co_return co_await std::move(reading);
  }

  asio::awaitable<script::HostOutcome> send_cdp(const script::HostCallContext& ctx,
                                                browser::CdpRequest request) override {
    auto running = script_send_cdp(service_, ctx, std::move(request));
    co_return co_await std::move(running);
  }

  // The crawl calls are synchronous and go straight to the crawl registry; a lookup failure's text
  // is passed through unchanged.
  std::expected<json, std::string> crawl_start(json config) override {
    return tool::crawl_start(service_, config);
  }

  std::expected<std::shared_ptr<script::CrawlJob>, std::string> crawl_job(const std::string& id) override {
    auto job = service_.crawls().job(id);
    if (!job) return std::unexpected(std::move(job.error()));
    return script_crawl_job(std::move(*job));
  }

  std::expected<json, std::string> crawl_stop(const std::string& id) override {
    return tool::crawl_stop(service_, id);
  }

  std::expected<std::vector<json>, std::string> crawl_snapshots() override { return service_.crawls().snapshots(); }

  asio::awaitable<script::HostOutcome> send_cdp_for_page(const script::HostCallContext& ctx, std::uint32_t page,
                                                         std::string method, std::string params_json) override {
    auto running = script_send_cdp_for_page(service_, ctx, page, std::move(method), std::move(params_json));
    co_return co_await std::move(running);
  }

 private:
  const TovrinMcpService service_;
};

}  // namespace

std::shared_ptr<script::RunServices> run_services(TovrinMcpService service) {
  return std::make_shared<ServiceRunServices>(std::move(service));
}

namespace {

// JSON-RPC internal error carrying kRunWorkerFailed; used only when the worker could not start or
// ended without answering.
mcp::RpcError worker_failed() {
  return {mcp::kInternalError, std::string(kRunWorkerFailed)};
}

// Converts fractional milliseconds to the script clock; duration_cast truncates toward zero, so
// 30000.7 ms gives a deadline about 30 s from now.
script::Deadline deadline_after(double timeout_ms) {
  const std::chrono::duration<double, std::milli> timeout(timeout_ms);
  return script::Clock::now() + std::chrono::duration_cast<script::Clock::duration>(timeout);
}

// Builds {ok: false, logs, error}; the same shape is used for both run failures and terminal
// errors.
json failure_envelope(std::string_view error, std::span<const std::string> logs) {
  json envelope = json::object();
  envelope["ok"] = false;
  envelope["logs"] = json(std::vector<std::string>(logs.begin(), logs.end()));
  envelope["error"] = error;
  return envelope;
}

// Why no answer came: the run thread ended without one, or the wait itself
// was cancelled (the call is going away).
enum class NoAnswer : std::uint8_t { WorkerEnded, CallCancelled };

// channel_closed means the sender was dropped without sending, so the worker ended; any other
// error code is taken as the wait being cancelled.
NoAnswer no_answer(std::error_code error) {
  return error == asio::experimental::error::channel_closed ? NoAnswer::WorkerEnded : NoAnswer::CallCancelled;
}

// Waits for the run's answer. When the call's cancellation fires first
// (and no answer has come meanwhile), the run is cancelled and its answer,
// which always comes, is still awaited.
asio::awaitable<std::expected<RunAnswer, NoAnswer>> await_answer(
    async::OneShotReceiver<RunAnswer>& receiver, script::RunState& state,
    const std::shared_ptr<browser::BrowserCancellation>& cancellation) {
  using namespace asio::experimental::awaitable_operators;
  using asio::experimental::as_tuple;
  // Without a cancellation object there is nothing to race, so the wait falls straight through to
  // the plain receive below.
  if (cancellation) {
    // The || operator completes with whichever wait finishes first and cancels the other; index 0
    // is the receive and index 1 the cancellation.
    auto first = co_await (receiver.async_receive(as_tuple(asio::use_awaitable)) ||
                           cancellation->cancelled(as_tuple(asio::use_awaitable)));
    if (first.index() == 0) {
      auto [error, answer] = std::move(std::get<0>(first));
      if (error) co_return std::unexpected(no_answer(error));
      co_return std::move(answer);
    }
    // Both waits were cancelled: so was the call.
    if (const auto [error] = std::get<1>(first); error) co_return std::unexpected(NoAnswer::CallCancelled);
    // The cancellation fired; an answer that came in the same turn wins.
    if (auto ready = receiver.try_receive()) co_return std::move(*ready);
    // The run is told to stop, and the code falls through to wait for the answer it still sends.
    state.cancel();
  }
  auto [error, answer] = co_await receiver.async_receive(as_tuple(asio::use_awaitable));
  if (error) co_return std::unexpected(no_answer(error));
  co_return std::move(answer);
}

}  // namespace

asio::awaitable<ToolOutcome> canonical_run(const TovrinMcpService& service, RunArgs args,
                                           const browser::CallContext& ctx) {
  // Checked before a permit is taken or anything is spawned; the refusal is a success result that
  // holds a failure envelope, not a protocol error.
  if (args.code.size() > boundary::kRunEnvelopeLimits.code_bytes) co_return run_failure(kCodeBytesExceeded);

  const script::Deadline deadline = deadline_after(args.timeout);
  // try_acquire does not wait: once all of the connection's permits are held, the call answers
  // kTooManyRuns at once.
  auto permit = service.run_permits()->try_acquire();
  if (!permit) co_return run_failure(kTooManyRuns);

  const auto state = script::RunState::create();
  // While armed, the guard cancels the run if this coroutine is dropped, for example when the call
  // is destroyed mid-wait.
  script::CancelOnDrop guard(state);
  const std::shared_ptr<browser::BrowserCancellation> cancellation = ctx.cancellation;
  const auto executor = co_await asio::this_coro::executor;
  // The channel lives on this coroutine's executor, so the run thread's send resumes the wait on
  // it.
  auto [sender, receiver] = async::make_oneshot<RunAnswer>(executor);

  script::RunJob job;
  job.code = std::move(args.code);
  job.deadline = deadline;
  job.state = state;
  job.run_id = script::new_run_id();
  job.cancellation = cancellation;
  job.services = run_services(service);
  // The callback owns both the permit and the sender. Releasing the permit first means that a call
  // woken by the answer can already start a new run in the freed slot.
  job.answer = [permit = std::move(*permit), sender = std::move(sender)](RunAnswer answer) mutable {
    {
      // The permit goes back before the answer does.
      const auto released = std::move(permit);
    }
    sender.send(std::move(answer));
  };
  // A spawn failure is the one pre-answer protocol error: -32603 with the worker-failed text.
  if (auto spawned = script::spawn_run(std::move(job), *service.live_runs()); !spawned) {
    co_return std::unexpected(worker_failed());
  }

  auto answer = co_await await_answer(receiver, *state, cancellation);
  if (!answer) {
    // A call that goes away while it waits leaves its guard armed, which
    // cancels the run as dropped.
    if (answer.error() == NoAnswer::CallCancelled) co_return run_failure(script::kCancelledText);
    // WorkerEnded: the channel closed without an answer.
    co_return std::unexpected(worker_failed());
  }
  // An answer arrived, so the run is over and dropping this frame must no longer cancel it.
  guard.disarm();

  // Logs are read from the shared state after the answer, so every console.log line of the run is
  // included.
  const std::vector<std::string> logs = state->logs();
  // With a deadline ahead, this only reports a stop already recorded or a
  // set cancel flag; the run's own deadline was the run thread's to judge.
  const auto terminal = script::terminal_error(*state, script::Clock::now() + std::chrono::seconds(1));
  json envelope;
  // A recorded stop or a set cancel flag outranks whatever the run answered.
  if (terminal) {
    envelope = failure_envelope(*terminal, logs);
  } else if (*answer) {
    // A successful answer is used as the envelope. Its logs are replaced by the state's logs only
    // when it is an object; any other JSON is left for the validator to refuse.
    envelope = std::move(**answer);
    if (envelope.is_object()) envelope["logs"] = logs;
  } else {
    envelope = failure_envelope(answer->error(), logs);
  }
  // An envelope the validator refuses becomes a smaller failure envelope carrying the validator's
  // message.
  auto validated = boundary::validate_run_result(std::move(envelope), boundary::kRunEnvelopeLimits);
  if (!validated) co_return run_failure(boundary::message(validated.error()));
  co_return validated_result(std::move(*validated));
}

// value and error are written only when present, so an envelope holds one of them, or neither.
mcp::ToolResult validated_result(boundary::ValidatedRunResult result) {
  json envelope = json::object();
  envelope["ok"] = result.ok;
  envelope["logs"] = std::move(result.logs);
  if (result.value) envelope["value"] = std::move(*result.value);
  if (result.error) envelope["error"] = std::move(*result.error);
  std::string text = domain::compact_json(envelope);
  return canonical_success(boundary::CanonicalOutput{std::move(text), std::move(envelope)});
}

// Validates its own failure envelope; a refusal here stops the program through invariant_failure,
// which is why only short fixed texts may be passed.
mcp::ToolResult run_failure(std::string_view message, std::span<const std::string> logs) {
  auto validated =
      boundary::validate_run_result(failure_envelope(message, logs), boundary::kRunEnvelopeLimits);
  if (!validated) domain::invariant_failure("bounded run failure is valid");
  return validated_result(std::move(*validated));
}

}  // namespace tovrin_mcp::tool
