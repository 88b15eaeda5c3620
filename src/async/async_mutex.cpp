#include "async/async_mutex.hpp"

#include "async/parking.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

namespace tovrin_mcp::async {
namespace detail {

// The shared part of an AsyncMutex. Guards keep it alive, so dropping a guard
// after the mutex is gone is harmless. Its std::mutex only guards the queue
// bookkeeping; completions are posted after it is released.
class AsyncMutexState final : public Parking, public std::enable_shared_from_this<AsyncMutexState> {
 public:
  using Waiter = std::unique_ptr<AsyncMutex::Waiter>;

  std::uint64_t next_ticket() { return tickets_.fetch_add(1, std::memory_order_relaxed); }

  std::optional<AsyncMutex::Guard> try_lock() {
    {
      const std::lock_guard lock(mutex_);
      // While anyone is queued the lock is held (release hands it over), so
      // this test also keeps try_lock from overtaking a waiter.
      if (locked_) return std::nullopt;
      locked_ = true;
    }
    return AsyncMutex::Guard(shared_from_this());
  }

  void enqueue(std::uint64_t ticket, Waiter waiter, asio::execution_context& context) {
    bool first = false;
    {
      const std::lock_guard lock(mutex_);
      if (locked_) {
        first = parked_in_.first(context);
        queue_.push_back(Entry{ticket, std::move(waiter)});
      } else {
        locked_ = true;
      }
    }
    if (first) park_in(context, shared_from_this());
    if (waiter) waiter->complete({}, AsyncMutex::Guard(shared_from_this()));
  }

  void drop_parked() noexcept override {
    std::deque<Entry> queue;
    const std::lock_guard lock(mutex_);
    queue.swap(queue_);
  }

  // Called by the guard that owns the lock.
  void release() {
    Waiter next;
    {
      const std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(queue_.front().waiter);
      queue_.pop_front();
    }
    next->complete({}, AsyncMutex::Guard(shared_from_this()));
  }

  void cancel(std::uint64_t ticket) {
    Waiter waiter;
    {
      const std::lock_guard lock(mutex_);
      const auto it = std::ranges::find(queue_, ticket, &Entry::ticket);
      // Already handed the lock (or never queued): the waiter keeps it.
      if (it == queue_.end()) return;
      waiter = std::move(it->waiter);
      queue_.erase(it);
    }
    waiter->complete(asio::error::operation_aborted, AsyncMutex::Guard());
  }

  void abort_all() {
    std::deque<Entry> queue;
    {
      const std::lock_guard lock(mutex_);
      queue.swap(queue_);
    }
    for (auto& entry : queue) entry.waiter->complete(asio::error::operation_aborted, AsyncMutex::Guard());
  }

 private:
  struct Entry {
    std::uint64_t ticket;
    Waiter waiter;
  };

  std::atomic<std::uint64_t> tickets_{0};
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<Entry> queue_;  // arrival order
  ParkedIn parked_in_;
};

}  // namespace detail

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() noexcept {
  if (auto state = std::move(state_)) state->release();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::AsyncMutexState>()) {}

AsyncMutex::~AsyncMutex() {
  state_->abort_all();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  return state_->try_lock();
}

std::uint64_t AsyncMutex::next_ticket() {
  return state_->next_ticket();
}

void AsyncMutex::enqueue(std::uint64_t ticket, std::unique_ptr<Waiter> waiter, asio::execution_context& context) {
  state_->enqueue(ticket, std::move(waiter), context);
}

void AsyncMutex::CancelHandler::operator()(asio::cancellation_type_t type) {
  if (type == asio::cancellation_type::none) return;
  if (const auto state = state_.lock()) state->cancel(ticket_);
}

}  // namespace tovrin_mcp::async
