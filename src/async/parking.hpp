#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>

namespace tovrin_mcp::async::detail {

// A primitive that keeps the completions of the coroutines waiting on it
// (a signal, a mutex, a semaphore).
//
// A coroutine parked there is owned by nothing but its completion. When the
// coroutine itself holds what owns the primitive (a task that waits on a
// signal of an object it keeps alive), the two keep each other for ever,
// also once the execution context they run on is gone: unlike a pending
// operation of the context's own (a timer, a socket), which the context
// destroys when it shuts down. Each primitive therefore tells the context of
// every waiter it parks, and the context's shutdown drops what is parked.
class Parking {
 public:
  virtual ~Parking() = default;
  // Destroys the completions parked now without running them, and with them
  // their coroutines.
  virtual void drop_parked() noexcept = 0;
};

// Has `parking` dropped when `context` shuts down; harmless once `parking`
// is gone. Called once per pair (ParkedIn tells).
void park_in(asio::execution_context& context, const std::shared_ptr<Parking>& parking);

// The contexts a primitive has told of itself (most of its waiters run on
// one); kept under the primitive's own lock.
class ParkedIn {
 public:
  // True the first time for `context`.
  bool first(asio::execution_context& context) {
    if (std::ranges::find(contexts_, &context) != contexts_.end()) return false;
    contexts_.push_back(&context);
    return true;
  }

 private:
  std::vector<asio::execution_context*> contexts_;
};

// The execution context of an executor.
template <typename Executor>
asio::execution_context& context_of(const Executor& executor) {
  return asio::query(executor, asio::execution::context);
}

}  // namespace tovrin_mcp::async::detail
