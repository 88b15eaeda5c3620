/*
 * Implements Signal over a shared SignalState that holds the flag and the queued completions of
 * pending waits. A wait checks the flag, then rechecks it under the mutex and queues a completion
 * with an id that its cancellation slot uses to remove it. set flips the flag once and completes
 * the waiters it took out. The first wait from each execution context registers the state with
 * park_in, so that context's shutdown can drop what is queued.
 */
#include "async/signal.hpp"

#include "async/completion.hpp"
#include "async/parking.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

namespace tovrin_mcp::async {
namespace detail {

struct SignalState final : Parking, std::enable_shared_from_this<SignalState> {
  struct Waiter {
    std::uint64_t id;
    std::move_only_function<void(std::error_code)> complete;
  };

  std::atomic<bool> flag{false};
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::vector<Waiter> waiters;
  ParkedIn parked_in;

  void drop_parked() noexcept override {
    // The dropped completions are destroyed when the function returns, after the mutex is
    // released.
    std::vector<Waiter> dropped;
    {
      std::lock_guard lock(mutex);
      dropped.swap(waiters);
    }
  }

  ~SignalState() override {
    // Nobody can set the signal any more; release the waiters instead of
    // leaving their coroutines suspended for ever.
    for (auto& waiter : waiters) waiter.complete(asio::error::operation_aborted);
  }

  bool set() noexcept {
    // Only the first caller sees false here and wakes the waiters; later calls return at once.
    if (flag.exchange(true, std::memory_order_acq_rel)) return false;
    std::vector<Waiter> woken;
    {
      std::lock_guard lock(mutex);
      // Completions run after the mutex is released, so none of them runs while it is held.
      woken.swap(waiters);
    }
    for (auto& waiter : woken) waiter.complete(std::error_code{});
    return true;
  }

  void abort(std::uint64_t id) {
    std::move_only_function<void(std::error_code)> complete;
    {
      std::lock_guard lock(mutex);
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->id == id) {
          complete = std::move(it->complete);
          waiters.erase(it);
          break;
        }
      }
    }
    if (complete) complete(asio::error::operation_aborted);
  }
};

}  // namespace detail

Signal::Signal() : state_(std::make_shared<detail::SignalState>()) {}

Signal::~Signal() = default;

bool Signal::is_set() const noexcept {
  return state_->flag.load(std::memory_order_acquire);
}

bool Signal::set() noexcept {
  return state_->set();
}

asio::awaitable<void> Signal::wait() const {
  if (is_set()) co_return;
  auto state = state_;
  // The initiation is a named object: GCC 12 mishandles lambda temporaries
  // inside a co_await expression.
  auto initiation = [state](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(state->mutex);
    // Rechecked under the mutex: set() flips the flag before it takes the waiters under this
    // mutex, so a wait is either queued before that swap and woken, or sees the flag here.
    if (state->flag.load(std::memory_order_acquire)) {
      lock.unlock();
      detail::make_completion(std::move(handler))(std::error_code{});
      return;
    }
    const auto id = ++state->next_id;
    if (slot.is_connected()) {
      // The slot holds only a weak pointer, so a pending cancellation handler does not keep the
      // state alive.
      slot.assign([weak = std::weak_ptr<detail::SignalState>(state), id](asio::cancellation_type) {
        if (auto alive = weak.lock()) alive->abort(id);
      });
    }
    asio::execution_context& context = detail::context_of(asio::get_associated_executor(handler));
    // park_in is called only for a context's first waiter, and after unlocking.
    const bool first = state->parked_in.first(context);
    state->waiters.push_back({id, detail::make_completion(std::move(handler))});
    lock.unlock();
    if (first) detail::park_in(context, state);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(std::move(initiation),
                                                                                       asio::use_awaitable);
}

}  // namespace tovrin_mcp::async
