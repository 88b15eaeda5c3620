#include "script/timers.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace tovrin_mcp::script {

namespace {

// What one wait sleeps on: its timer, set to the end of the delay when the
// wait starts, and whether its entry went first. Owned by the wait; its
// entry only looks at it.
struct Sleep {
  Sleep(const asio::any_io_executor& loop, std::chrono::nanoseconds delay)
      : timer(loop, delay), immediate(delay == std::chrono::nanoseconds::zero()) {}
  asio::steady_timer timer;
  // A wait of no delay only lets the loop run what is queued before it: a
  // post, without the kernel timer a sleep costs.
  bool immediate;
  bool woken = false;
};

// The table's entry of one wait. Dropping it, on whatever thread, wakes the
// wait through the run loop.
class WaitEntry final : public TimerEntry {
 public:
  WaitEntry(RunState& state, std::uint64_t token, std::weak_ptr<Sleep> sleep)
      : TimerEntry(token), state_(state), sleep_(std::move(sleep)) {}
  WaitEntry(const WaitEntry&) = delete;
  WaitEntry& operator=(const WaitEntry&) = delete;
  ~WaitEntry() override {
    if (sleep_.expired()) return;
    static_cast<void>(state_.post_to_loop([sleep = std::move(sleep_)] {
      if (const auto alive = sleep.lock()) {
        alive->woken = true;
        alive->timer.cancel();
      }
    }));
  }

  void disarm() override { sleep_.reset(); }

 private:
  RunState& state_;  // the entry lives in its table
  std::weak_ptr<Sleep> sleep_;
};

// A wait's hold on its own entry. However the wait ends, also when its
// coroutine is dropped before it ran, the entry goes with it if it is still
// in place, and wakes nobody.
class Lease {
 public:
  Lease(std::shared_ptr<RunState> state, std::uint32_t id, std::uint64_t token)
      : state_(std::move(state)), id_(id), token_(token) {}
  Lease(Lease&& other) noexcept : state_(std::move(other.state_)), id_(other.id_), token_(other.token_) {}
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (state_) static_cast<void>(release());
  }

  // Takes the entry back: true when it was still in place, which it never is
  // once the table is closed or a later wait under the same id replaced it.
  [[nodiscard]] bool release() {
    bool found = false;
    state_->with_timers([&](TimerTable& table, std::vector<std::unique_ptr<TimerEntry>>& dropped) {
      auto entry = table.take(id_, token_);
      if (!entry) return;
      entry->disarm();
      found = true;
      dropped.push_back(std::move(entry));
    });
    state_.reset();
    return found;
  }

 private:
  std::shared_ptr<RunState> state_;
  std::uint32_t id_;
  std::uint64_t token_;
};

asio::awaitable<HostResult> answer(HostResult result) {
  co_return result;
}

// Fires (true) only when the delay passed with the wait's own entry still in
// place: a wait whose entry was replaced, cancelled or dropped answers false
// whichever of the two was seen first.
asio::awaitable<HostResult> wait(Lease lease, std::shared_ptr<Sleep> sleep) {
  // The entry may have gone before the wait began: the wake-up then found
  // nothing to cancel.
  if (sleep->woken) co_return HostValue(false);
  if (sleep->immediate) {
    co_await asio::post(sleep->timer.get_executor(), asio::use_awaitable);
  } else {
    const auto [error] = co_await sleep->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return HostValue(false);
  }
  if (sleep->woken) co_return HostValue(false);
  co_return HostValue(lease.release());
}

AsyncHost timer_wait(std::shared_ptr<RunState> state, asio::any_io_executor loop) {
  return [state = std::move(state), loop = std::move(loop)](
             const HostArgs& args) -> std::expected<asio::awaitable<HostResult>, HostError> {
    const auto id = args.u32(0);
    if (!id) return std::unexpected(id.error());
    const auto delay = args.number(1);
    if (!delay) return std::unexpected(delay.error());

    enum class Start : std::uint8_t { Closed, Full, Waiting };
    Start start = Start::Waiting;
    std::uint64_t token = 0;
    std::shared_ptr<Sleep> sleep;
    state->with_timers([&](TimerTable& table, std::vector<std::unique_ptr<TimerEntry>>& dropped) {
      if (table.closed) {
        start = Start::Closed;
        return;
      }
      if (table.entries.size() >= kMaxPendingTimers) {
        start = Start::Full;
        return;
      }
      token = table.next_token++;
      sleep = std::make_shared<Sleep>(loop, timer_delay(*delay));
      auto& entry = table.entries[*id];
      if (entry) dropped.push_back(std::move(entry));
      entry = std::make_unique<WaitEntry>(*state, token, sleep);
    });
    switch (start) {
      case Start::Closed:
        return answer(HostValue(false));
      case Start::Full:
        return answer(std::unexpected(HostError{ErrorClass::RangeError, std::string(kTooManyTimers)}));
      case Start::Waiting:
        break;
    }
    return wait(Lease(state, *id, token), std::move(sleep));
  };
}

SyncHost timer_cancel(std::shared_ptr<RunState> state) {
  return [state = std::move(state)](const HostArgs& args) -> HostResult {
    const auto id = args.u32(0);
    if (!id) return std::unexpected(id.error());
    state->with_timers([&](TimerTable& table, std::vector<std::unique_ptr<TimerEntry>>& dropped) {
      const auto found = table.entries.find(*id);
      if (found == table.entries.end()) return;
      dropped.push_back(std::move(found->second));
      table.entries.erase(found);
    });
    return HostValue{};
  };
}

}  // namespace

std::chrono::nanoseconds timer_delay(double delay_ms) {
  if (!std::isfinite(delay_ms) || delay_ms < 0) delay_ms = 0;
  if (delay_ms > kMaxTimerDelayMs) delay_ms = kMaxTimerDelayMs;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::milli>(delay_ms));
}

std::expected<void, std::string> install_timer_hosts(JSContext* ctx, const std::shared_ptr<HostCalls>& calls,
                                                     const std::shared_ptr<RunState>& state) {
  if (auto installed = install_async(ctx, calls, kTimerWaitGlobal, 2, timer_wait(state, calls->loop()));
      !installed) {
    return installed;
  }
  return install_sync(ctx, kTimerCancelGlobal, 1, timer_cancel(state));
}

}  // namespace tovrin_mcp::script
