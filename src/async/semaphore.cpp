#include "async/semaphore.hpp"

#include "async/parking.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace tovrin_mcp::async {
namespace detail {

// The shared part of a Semaphore; permits keep it alive, so a permit that
// outlives the semaphore still releases harmlessly. Its std::mutex guards
// only the count and the queue; completions are posted after it is released.
class SemaphoreState final : public Parking, public std::enable_shared_from_this<SemaphoreState> {
 public:
  using Permit = Semaphore::Permit;
  using Completion = std::move_only_function<void(std::error_code, Permit)>;

  explicit SemaphoreState(std::size_t permits) : permits_(permits), available_(permits) {}

  std::optional<Permit> try_acquire() {
    {
      const std::lock_guard lock(mutex_);
      if (!waiters_.empty() || available_ == 0) return std::nullopt;
      --available_;
    }
    return Permit(shared_from_this());
  }

  template <typename Handler>
  void start(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::execution_context& context = context_of(asio::get_associated_executor(handler));
    Completion completion = post_through(std::move(handler));
    std::unique_lock lock(mutex_);
    if (waiters_.empty() && available_ > 0) {
      --available_;
      lock.unlock();
      completion(std::error_code{}, Permit(shared_from_this()));
      return;
    }
    const std::uint64_t id = ++next_id_;
    // Assigned before the wait is visible: once queued, a release on another
    // thread may complete it at any moment.
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
        if (const auto alive = weak.lock()) alive->abort(id);
      });
    }
    const bool first = parked_in_.first(context);
    waiters_.push_back(Waiter{id, std::move(completion)});
    lock.unlock();
    if (first) park_in(context, shared_from_this());
  }

  void drop_parked() noexcept override {
    std::deque<Waiter> dropped;
    const std::lock_guard lock(mutex_);
    dropped.swap(waiters_);
  }

  // A permit comes back: retired if there are too many, else to the oldest
  // waiter, else to the count.
  void release() {
    Completion next;
    {
      const std::lock_guard lock(mutex_);
      if (owed_ > 0) {
        --owed_;
        return;
      }
      if (waiters_.empty()) {
        ++available_;
        return;
      }
      next = std::move(waiters_.front().complete);
      waiters_.pop_front();
    }
    next(std::error_code{}, Permit(shared_from_this()));
  }

  void set_permits(std::size_t permits) {
    std::vector<Completion> woken;
    {
      const std::lock_guard lock(mutex_);
      if (permits < permits_) {
        const std::size_t fewer = permits_ - permits;
        const std::size_t free_now = std::min(fewer, available_);
        available_ -= free_now;
        owed_ += fewer - free_now;
      } else {
        std::size_t more = permits - permits_;
        const std::size_t forgiven = std::min(more, owed_);
        owed_ -= forgiven;
        more -= forgiven;
        while (more > 0 && !waiters_.empty()) {
          woken.push_back(std::move(waiters_.front().complete));
          waiters_.pop_front();
          --more;
        }
        available_ += more;
      }
      permits_ = permits;
    }
    for (Completion& complete : woken) complete(std::error_code{}, Permit(shared_from_this()));
  }

  void abort(std::uint64_t id) {
    Completion complete;
    {
      const std::lock_guard lock(mutex_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->id == id) {
          complete = std::move(it->complete);
          waiters_.erase(it);
          break;
        }
      }
    }
    if (complete) complete(asio::error::operation_aborted, Permit());
  }

  void abort_all() {
    std::deque<Waiter> waiters;
    {
      const std::lock_guard lock(mutex_);
      waiters.swap(waiters_);
    }
    for (auto& waiter : waiters) waiter.complete(asio::error::operation_aborted, Permit());
  }

  std::size_t available() const {
    const std::lock_guard lock(mutex_);
    return available_;
  }

 private:
  struct Waiter {
    std::uint64_t id;
    Completion complete;
  };

  // Runs the handler on its own executor, which counts as busy until then. A
  // permit whose handler never runs is released when the handler goes.
  template <typename Handler>
  static Completion post_through(Handler handler) {
    auto executor =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    return [handler = std::move(handler), executor = std::move(executor)](std::error_code ec,
                                                                          Permit permit) mutable {
      asio::post(executor, [handler = std::move(handler), ec, permit = std::move(permit)]() mutable {
        std::move(handler)(ec, std::move(permit));
      });
    };
  }

  mutable std::mutex mutex_;
  std::size_t permits_;    // in all, handed out or not
  std::size_t available_;
  std::size_t owed_ = 0;   // handed out beyond permits_: retired as they come back
  std::uint64_t next_id_ = 0;
  std::deque<Waiter> waiters_;  // arrival order
  ParkedIn parked_in_;
};

}  // namespace detail

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Semaphore::Permit::release() noexcept {
  if (const auto state = std::move(state_)) state->release();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Semaphore::~Semaphore() { state_->abort_all(); }

std::optional<Semaphore::Permit> Semaphore::try_acquire() { return state_->try_acquire(); }

asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  auto state = state_;
  // A named initiation: g++ 12 mishandles lambda temporaries inside a
  // co_await expression.
  auto initiation = [state](auto handler) { state->start(std::move(handler)); };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, Permit)>(
      std::move(initiation), asio::use_awaitable);
}

std::size_t Semaphore::available() const { return state_->available(); }

void Semaphore::set_permits(std::size_t permits) { state_->set_permits(permits); }

}  // namespace tovrin_mcp::async
