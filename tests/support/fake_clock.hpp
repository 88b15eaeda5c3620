#pragma once

// A WaitClock that tests drive: time stands still until something sleeps,
// and a sleep moves it on by exactly the duration asked for, after one turn
// of the caller's executor. Every sleep is logged.

#include <mutex>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/wait_clock.hpp"

namespace tovrin_mcp::test {

class FakeClock final : public async::WaitClock {
 public:
  [[nodiscard]] Clock::time_point now() const override {
    const std::lock_guard lock(mutex_);
    return now_;
  }

  [[nodiscard]] asio::awaitable<void> sleep(Clock::duration duration) override {
    {
      const std::lock_guard lock(mutex_);
      now_ += duration;
      sleeps_.push_back(duration);
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  void advance(Clock::duration duration) {
    const std::lock_guard lock(mutex_);
    now_ += duration;
  }

  [[nodiscard]] std::vector<Clock::duration> sleeps() const {
    const std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  Clock::time_point now_{};
  std::vector<Clock::duration> sleeps_;
};

}  // namespace tovrin_mcp::test
