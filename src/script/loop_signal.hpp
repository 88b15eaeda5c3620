#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <vector>

#include "script/run_state.hpp"

namespace tovrin_mcp::script {

// "Something may have changed" for the coroutines of one single-threaded
// loop: notify() wakes every coroutine waiting at that moment and keeps
// nothing for later waits, so a waiter reads the state it waits on, then
// waits. Used on the loop's own thread only; other threads post notify().
class LoopSignal {
 public:
  explicit LoopSignal(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  LoopSignal(const LoopSignal&) = delete;
  LoopSignal& operator=(const LoopSignal&) = delete;

  void notify();

  // True when woken, false when `deadline` came first.
  [[nodiscard]] asio::awaitable<bool> wait_until(Deadline deadline);
  [[nodiscard]] asio::awaitable<void> wait();

 private:
  struct Waiter {
    asio::steady_timer* timer;
    bool woken;
  };
  // Takes a waiter off the list however its coroutine ends, also when the
  // coroutine is destroyed while suspended.
  struct Registration {
    Registration(std::vector<Waiter*>& waiters, Waiter* waiter) : list_(waiters), waiter_(waiter) {
      list_.push_back(waiter_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { std::erase(list_, waiter_); }

   private:
    std::vector<Waiter*>& list_;
    Waiter* waiter_;
  };

  asio::any_io_executor executor_;
  std::vector<Waiter*> waiters_;
};

}  // namespace tovrin_mcp::script
