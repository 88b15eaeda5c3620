#pragma once

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

namespace tovrin_mcp::async {

// The time source and the sleep of code that polls: the steady clock and an
// Asio timer on the caller's executor, or a fake that tests drive. A sleep
// whose coroutine is cancelled ends early without an error.
class WaitClock {
 public:
  using Clock = std::chrono::steady_clock;

  WaitClock() = default;
  WaitClock(const WaitClock&) = delete;
  WaitClock& operator=(const WaitClock&) = delete;
  virtual ~WaitClock() = default;

  [[nodiscard]] virtual Clock::time_point now() const = 0;
  [[nodiscard]] virtual asio::awaitable<void> sleep(Clock::duration duration) = 0;

  // The real one, shared by every user.
  [[nodiscard]] static const std::shared_ptr<WaitClock>& steady();
};

}  // namespace tovrin_mcp::async
