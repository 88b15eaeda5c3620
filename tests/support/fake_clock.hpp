#pragma once

// A WaitClock that tests drive: time stands still until something sleeps,
// and a sleep moves it on by exactly the duration asked for, after one turn
// of the caller's executor. Every sleep is logged.
//
// With `hold_from(d)`, sleeps of d or longer never pass on their own: they
// last until they are cancelled (a stop, a deadline, the losing side of a
// race) and move no time, so a test sees what ends a long wait early.

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/signal.hpp"
#include "async/wait_clock.hpp"

namespace tovrin_mcp::test {

class FakeClock final : public async::WaitClock {
 public:
  [[nodiscard]] Clock::time_point now() const override {
    const std::lock_guard lock(mutex_);
    return now_;
  }

  [[nodiscard]] asio::awaitable<void> sleep(Clock::duration duration) override {
    if (on_sleep) on_sleep(duration);
    if (record(duration)) co_await never_.wait();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  void hold_from(Clock::duration from) {
    const std::lock_guard lock(mutex_);
    hold_from_ = from;
  }

  // Told of every sleep as it starts, held or not.
  std::function<void(Clock::duration)> on_sleep;

  void advance(Clock::duration duration) {
    const std::lock_guard lock(mutex_);
    now_ += duration;
  }

  // The sleeps that passed (held ones are not among them).
  [[nodiscard]] std::vector<Clock::duration> sleeps() const {
    const std::lock_guard lock(mutex_);
    return sleeps_;
  }

  [[nodiscard]] std::vector<Clock::duration> held() const {
    const std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  // Logs the sleep and moves the time on; true when the sleep is held instead.
  bool record(Clock::duration duration) {
    const std::lock_guard lock(mutex_);
    if (hold_from_ && duration >= *hold_from_) {
      held_.push_back(duration);
      return true;
    }
    now_ += duration;
    sleeps_.push_back(duration);
    return false;
  }

  mutable std::mutex mutex_;
  Clock::time_point now_{};
  std::vector<Clock::duration> sleeps_;
  std::optional<Clock::duration> hold_from_;
  std::vector<Clock::duration> held_;
  async::Signal never_;
};

}  // namespace tovrin_mcp::test
