#pragma once

#include <memory>

#include <asio/awaitable.hpp>

namespace tovrin_mcp::async {

namespace detail {
struct SignalState;
}

// A one-shot event that many coroutines can wait for, on any executor and any
// thread. Setting it is a single atomic exchange plus a wake-up of the waiters
// present at that moment; a wait that starts afterwards completes at once.
class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  Signal(Signal&&) = delete;
  Signal& operator=(Signal&&) = delete;

  [[nodiscard]] bool is_set() const noexcept;

  // Sets the signal and wakes every waiter. Returns true only for the call
  // that actually set it.
  bool set() noexcept;

  // Completes once the signal is set. Honours Asio per-operation cancellation
  // (for example the losing side of `a || b`): a cancelled wait ends with
  // asio::error::operation_aborted thrown as a system_error, like any Asio
  // operation awaited with use_awaitable.
  [[nodiscard]] asio::awaitable<void> wait() const;

 private:
  std::shared_ptr<detail::SignalState> state_;
};

}  // namespace tovrin_mcp::async
