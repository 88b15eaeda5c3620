/*
 * Carries the crawl family's host operations and the wait behind crawl.wait. Each operation checks
 * its args, calls the HostServices crawl methods and hands the result back. status either returns
 * one job's snapshot or lists every job sorted by id. The wait loops between looking at the job
 * and sleeping on a shared timer, which the job's completion notice or the run's stop cancels
 * through a posted wake-up, and a Subscription takes each registration back when its pass ends.
 */
#include "script/host/crawl.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "script/host/args.hpp"

namespace tovrin_mcp::script::host {

namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kIdRequired = "a crawl id is required";
constexpr std::string_view kTimeoutRange = "wait timeoutMs must be 0..115000";

// The string under "id" of a snapshot, or the empty text.
std::string_view id_of(const json& snapshot) {
  // A snapshot without a string id gives the empty text, so it sorts before every named one.
  const json& id = value_at(snapshot, "id");
  return id.is_string() ? std::string_view(id.get_ref<const std::string&>()) : std::string_view();
}

HostOutcome status(HostServices& service, const json& args) {
  // With a string id only that job is read; any other id value, including the null sent by
  // crawl.list, lists every job.
  if (const json& id = value_at(args, "id"); id.is_string()) {
    auto job = service.crawl_job(id.get<std::string>());
    if (!job) return std::unexpected(std::move(job.error()));
    return (*job)->snapshot();
  }
  auto snapshots = service.crawl_snapshots();
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  // The sort is stable, so snapshots with equal ids keep the order crawl_snapshots gave them.
  std::stable_sort(snapshots->begin(), snapshots->end(),
                   [](const json& a, const json& b) { return id_of(a) < id_of(b); });
  return json(std::move(*snapshots));
}

// Takes a waiter back when the wait ends, however it ends.
class Subscription {
 public:
  Subscription(CompletionNotice& notice, std::uint64_t id) : notice_(notice), id_(id) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { notice_.unsubscribe(id_); }

 private:
  CompletionNotice& notice_;
  std::uint64_t id_;
};

}  // namespace

std::expected<std::chrono::milliseconds, std::string> crawl_wait_timeout(const json& args) {
  const json& timeout = value_at(value_at(args, "options"), "timeoutMs");
  // Anything but a number under options.timeoutMs, such as a missing key or a string, gives the
  // 25000 ms default rather than an error.
  if (!timeout.is_number()) return kCrawlWaitDefault;
  const double ms = timeout.get<double>();
  if (!std::isfinite(ms) || ms < 0 || ms > kCrawlWaitMaxMs) return failed(kTimeoutRange);
  // Fractions are cut off, so 1500.9 gives 1500 ms. 0 is allowed, while -1 or 115000.5 fail the
  // range check.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::trunc(ms)));
}

asio::awaitable<std::expected<json, std::string>> crawl_wait(std::shared_ptr<CrawlJob> job,
                                                             std::chrono::milliseconds timeout,
                                                             std::chrono::milliseconds poll,
                                                             std::shared_ptr<async::Cancellation> run_end) {
  const auto deadline = SteadyClock::now() + timeout;
  const auto executor = co_await asio::this_coro::executor;
  // Shared so that a wake-up posted by the job's thread finds it only while
  // the wait still holds it.
  const auto timer = std::make_shared<asio::steady_timer>(executor);
  // The posted handler runs on the wait's executor, and the weak pointer makes a wake-up that
  // arrives after the wait has returned do nothing.
  const auto wake = [executor, weak = std::weak_ptr(timer)] {
    asio::post(executor, [weak] {
      if (const auto held = weak.lock()) held->cancel();
    });
  };
  async::Cancellation::Registration run_ended;
  if (run_end) run_ended = run_end->on_cancel(wake);
  for (;;) {
    if (job->finished() || (run_end && run_end->is_cancelled())) break;
    const auto now = SteadyClock::now();
    // With a 1200 ms timeout and a 500 ms poll, the sleeps are 500, 500 and 200 ms before this
    // break.
    if (now >= deadline) break;
    // A new subscription is made on each pass and taken back when the pass ends, because
    // notify_all forgets its waiters after firing once.
    const Subscription subscription(job->completion(), job->completion().subscribe(wake));
    // The job is looked at again after subscribing. A job that finished between the first check
    // and the subscription has already notified, so without this check the wait would sleep until
    // the timer ran out.
    if (job->finished()) break;
    timer->expires_at(std::min(deadline, now + poll));
    // Ends when the sleep is over or the job's wake-up cancelled it; either
    // way the job is looked at again.
    [[maybe_unused]] const auto [error] =
        co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  // Whatever ended the wait, the caller gets the job's current snapshot, not an error for a
  // timeout.
  co_return job->snapshot();
}

namespace {

asio::awaitable<HostOutcome> crawl_start(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                         HostCallRequest request) {
  // These handlers use return, not co_return, so they are plain functions that hand back the
  // awaitable settled gives.
  return settled(ctx.service->crawl_start(value_at(request.args, "config")));
}

asio::awaitable<HostOutcome> crawl_status(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                          HostCallRequest request) {
  return settled(status(*ctx.service, request.args));
}

asio::awaitable<HostOutcome> crawl_stop(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                        HostCallRequest request) {
  const json& id = value_at(request.args, "id");
  if (!id.is_string()) return settled(failed(kIdRequired));
  return settled(ctx.service->crawl_stop(id.get<std::string>()));
}

asio::awaitable<HostOutcome> crawl_wait_for(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                            HostCallRequest request) {
  const json& args = request.args;
  auto timeout = crawl_wait_timeout(args);
  if (!timeout) co_return std::unexpected(std::move(timeout.error()));
  const json& id = value_at(args, "id");
  // The timeout is checked before the id, so a bad timeoutMs is reported even when the id is
  // missing.
  if (!id.is_string()) co_return failed(kIdRequired);
  auto job = ctx.service->crawl_job(id.get<std::string>());
  if (!job) co_return std::unexpected(std::move(job.error()));
  // A run that stopped does not wait on for the crawl. Named first: g++ 12
  // destroys a temporary made in a co_await's arguments twice.
  std::shared_ptr<async::Cancellation> run_end = ctx.state ? ctx.state->stopped() : nullptr;
  co_return co_await crawl_wait(std::move(*job), *timeout, kCrawlWaitPoll, std::move(run_end));
}

// ---- The table ---------------------------------------------------------------

constexpr HostOperation kCrawlRows[] = {
    {"start", {"crawl.start", "config", "{ config }"}, crawl_start},
    {"status", {"crawl.status", "id", "{ id: orNull(id) }"}, crawl_status},
    {"status", {"crawl.list", "", "{ id: null }"}, crawl_status},
    {"stop", {"crawl.stop", "id", "{ id }"}, crawl_stop},
    {"wait", {"crawl.wait", "id, options = {}", "{ id, options }"}, crawl_wait_for},
};

}  // namespace

constinit const HostOperations kCrawlOperations{kCrawlRows};

}  // namespace tovrin_mcp::script::host
