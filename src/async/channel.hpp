#pragma once

#include "domain/invariant.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

// Bounded channels between the tasks of a connection, and the wake-up a
// consumer waits on.
//
// A consumer never waits on a channel itself: it takes what is ready with
// try_receive and, when nothing is, waits on its Notifier, which every
// channel it reads signals on each new item and when its last sender goes.
// One consumer can therefore watch several channels and choose among the
// ready ones in any order without ever cancelling a receive (which could
// lose an item), and no item is ever taken out of a channel before the
// consumer decides to handle it.
//
// Producers may wait for room. A wait for room hands out a Permit, a slot
// reserved in the channel that a send later fills; a permit dropped unused
// gives its slot to the next waiting producer. Waits for room are served
// first-come first-served and can be cancelled per operation without losing
// anything.
namespace tovrin_mcp::async {

namespace detail {

// Completes `handler` with `args` on its associated executor (never inside
// the caller), keeping that executor's context busy until then.
template <typename Handler>
auto make_posting_completion(Handler handler, const asio::any_io_executor& fallback) {
  auto work = asio::make_work_guard(asio::get_associated_executor(handler, fallback));
  return [handler = std::move(handler), work = std::move(work)](auto&&... args) mutable {
    const auto executor = work.get_executor();
    asio::post(executor, [handler = std::move(handler), work = std::move(work),
                          ... args = std::forward<decltype(args)>(args)]() mutable {
      std::move(handler)(std::move(args)...);
    });
  };
}

}  // namespace detail

// A wake-up for one consumer. notify() may be called from any thread; it
// leaves a permit when nobody waits, so a notification between the
// consumer's last look at its channels and its wait is never lost. Spurious
// wake-ups are possible; the consumer looks again after every wake-up.
//
// notify() dispatches the waiting consumer: it runs there and then, before
// notify() returns, when the calling thread may run it (on the consumer's
// own strand, as a connection's reader or writer waking its coordinator, or on
// a thread of its context while that strand is idle; on a loop one thread
// runs, anywhere on that thread), instead of queueing it behind every other
// handler of the loop; otherwise it is posted. A caller must therefore hold
// no lock the consumer could take.
class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  explicit Notifier(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void notify() {
    std::unique_lock lock(mutex_);
    if (!waiter_) {
      permit_ = true;
      return;
    }
    auto waiter = std::exchange(waiter_, nullptr);
    lock.unlock();
    waiter(std::error_code{}, Wake::InPlace);
  }

  // Completes with no error once notified (at once when a permit is left,
  // which it consumes), or with asio::error::operation_aborted when the wait
  // is cancelled. One wait at a time.
  template <typename CompletionToken>
  auto async_wait(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [](auto handler, std::shared_ptr<Notifier> self) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          Completion completion = make_completion(std::move(handler), self->executor_);
          std::unique_lock lock(self->mutex_);
          if (self->permit_) {
            self->permit_ = false;
            lock.unlock();
            completion(std::error_code{}, Wake::Posted);
            return;
          }
          if (self->waiter_) domain::invariant_failure("a notifier is awaited twice at once");
          // Filled before the wait becomes visible to a notifying thread.
          if (slot.is_connected()) slot.template emplace<CancelWait>(std::weak_ptr<Notifier>(self));
          self->waiter_ = std::move(completion);
        },
        token, shared_from_this());
  }

 private:
  // Posted: never inside the call that completes it. InPlace: dispatched, so
  // run at once when the caller is on the handler's strand.
  enum class Wake : std::uint8_t { Posted, InPlace };
  using Completion = std::move_only_function<void(std::error_code, Wake)>;

  template <typename Handler>
  static Completion make_completion(Handler handler, const asio::any_io_executor& fallback) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler, fallback));
    return [handler = std::move(handler), work = std::move(work)](std::error_code ec, Wake wake) mutable {
      const auto executor = work.get_executor();
      auto run = [handler = std::move(handler), work = std::move(work), ec]() mutable {
        std::move(handler)(ec);
      };
      if (wake == Wake::InPlace) {
        asio::dispatch(executor, std::move(run));
      } else {
        asio::post(executor, std::move(run));
      }
    };
  }

  struct CancelWait {
    std::weak_ptr<Notifier> notifier;
    void operator()(asio::cancellation_type type) const {
      if ((type & asio::cancellation_type::all) == asio::cancellation_type::none) return;
      const auto self = notifier.lock();
      if (!self) return;
      std::unique_lock lock(self->mutex_);
      auto waiter = std::exchange(self->waiter_, nullptr);
      lock.unlock();
      if (waiter) waiter(asio::error::operation_aborted, Wake::Posted);
    }
  };

  asio::any_io_executor executor_;
  std::mutex mutex_;
  Completion waiter_;
  bool permit_ = false;
};

template <typename T>
class ChannelSender;
template <typename T>
class ChannelReceiver;
template <typename T>
class Permit;

// Why a channel gave nothing.
enum class ChannelEmpty : std::uint8_t {
  NotYet,  // no item now, but senders remain
  Closed,  // no item and never one again: every sender is gone (or the receiver was)
};
enum class ChannelFull : std::uint8_t {
  Full,    // no free slot now
  Closed,  // the receiver is gone
};

namespace detail {

template <typename T>
class ChannelState : public std::enable_shared_from_this<ChannelState<T>> {
 public:
  using ReserveCompletion = std::move_only_function<void(std::error_code, Permit<T>)>;

  struct ReserveWaiter {
    ReserveCompletion completion;
  };

  ChannelState(std::size_t capacity, asio::any_io_executor executor, std::shared_ptr<Notifier> consumer)
      : capacity_(capacity), executor_(std::move(executor)), consumer_(std::move(consumer)) {}

  // Counted without the lock: copying and dropping senders is frequent, and
  // only the last one's end has anything to tell the consumer.
  void add_sender() { senders_.fetch_add(1, std::memory_order_relaxed); }

  void remove_sender() {
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    consumer_->notify();
  }

  std::expected<void, ChannelFull> try_send(T& value) {
    std::unique_lock lock(mutex_);
    if (receiver_gone_) return std::unexpected(ChannelFull::Closed);
    if (items_.size() + reserved_ >= capacity_ || !waiters_.empty())
      return std::unexpected(ChannelFull::Full);
    items_.push_back(std::move(value));
    queued_.store(items_.size(), std::memory_order_release);
    lock.unlock();
    consumer_->notify();
    return {};
  }

  // Fills a reserved slot. False (and the value destroyed) when the receiver is gone.
  bool send_reserved(T&& value) {
    std::unique_lock lock(mutex_);
    --reserved_;
    if (receiver_gone_) {
      lock.unlock();
      [[maybe_unused]] T dropped = std::move(value);
      return false;
    }
    items_.push_back(std::move(value));
    queued_.store(items_.size(), std::memory_order_release);
    lock.unlock();
    consumer_->notify();
    return true;
  }

  void release_reserved() {
    std::unique_lock lock(mutex_);
    --reserved_;
    grant_next(lock);
  }

  std::expected<Permit<T>, ChannelFull> try_reserve() {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return std::unexpected(ChannelFull::Closed);
    if (items_.size() + reserved_ >= capacity_ || !waiters_.empty())
      return std::unexpected(ChannelFull::Full);
    ++reserved_;
    return Permit<T>(this->shared_from_this());
  }

  template <typename Handler>
  void start_reserve(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    ReserveCompletion completion = detail::make_posting_completion(std::move(handler), executor_);
    std::unique_lock lock(mutex_);
    if (receiver_gone_) {
      lock.unlock();
      completion(asio::experimental::error::channel_closed, Permit<T>());
      return;
    }
    if (items_.size() + reserved_ < capacity_ && waiters_.empty()) {
      ++reserved_;
      lock.unlock();
      completion(std::error_code{}, Permit<T>(this->shared_from_this()));
      return;
    }
    auto waiter = std::make_shared<ReserveWaiter>(ReserveWaiter{std::move(completion)});
    // Filled before the wait becomes visible to a releasing thread.
    if (slot.is_connected()) {
      slot.template emplace<CancelReserve>(
          CancelReserve{std::weak_ptr<ChannelState>(this->shared_from_this()), waiter});
    }
    waiters_.push_back(std::move(waiter));
  }

  std::expected<T, ChannelEmpty> try_receive() {
    // An empty channel with senders left is seen without the lock: an item
    // or a last sender's end that this look misses notifies the consumer
    // after it, which then looks again.
    if (queued_.load(std::memory_order_acquire) == 0 && senders_.load(std::memory_order_acquire) != 0)
      return std::unexpected(ChannelEmpty::NotYet);
    std::unique_lock lock(mutex_);
    if (items_.empty()) {
      const bool closed = receiver_gone_ || (senders_.load(std::memory_order_acquire) == 0 && reserved_ == 0);
      return std::unexpected(closed ? ChannelEmpty::Closed : ChannelEmpty::NotYet);
    }
    T value = std::move(items_.front());
    items_.pop_front();
    queued_.store(items_.size(), std::memory_order_release);
    grant_next(lock);
    return value;
  }

  void close_receiver() {
    std::unique_lock lock(mutex_);
    receiver_gone_ = true;
    std::deque<T> dropped = std::move(items_);
    items_.clear();
    queued_.store(0, std::memory_order_release);
    std::deque<std::shared_ptr<ReserveWaiter>> waiters = std::move(waiters_);
    waiters_.clear();
    lock.unlock();
    for (auto& waiter : waiters) {
      if (waiter->completion) {
        std::exchange(waiter->completion, nullptr)(asio::experimental::error::channel_closed, Permit<T>());
      }
    }
    // `dropped` is destroyed here, outside the lock.
  }

  bool receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  struct CancelReserve {
    std::weak_ptr<ChannelState> state;
    std::shared_ptr<ReserveWaiter> waiter;
    void operator()(asio::cancellation_type type) const {
      if ((type & asio::cancellation_type::all) == asio::cancellation_type::none) return;
      const auto self = state.lock();
      if (!self) return;
      std::unique_lock lock(self->mutex_);
      for (auto it = self->waiters_.begin(); it != self->waiters_.end(); ++it) {
        if (*it == waiter) {
          self->waiters_.erase(it);
          auto completion = std::exchange(waiter->completion, nullptr);
          lock.unlock();
          completion(asio::error::operation_aborted, Permit<T>());
          return;
        }
      }
    }
  };

  // Hands free slots to waiting producers; releases the lock.
  void grant_next(std::unique_lock<std::mutex>& lock) {
    std::vector<ReserveCompletion> granted;
    while (!receiver_gone_ && !waiters_.empty() && items_.size() + reserved_ < capacity_) {
      auto waiter = std::move(waiters_.front());
      waiters_.pop_front();
      ++reserved_;
      granted.push_back(std::exchange(waiter->completion, nullptr));
    }
    lock.unlock();
    for (auto& completion : granted) completion(std::error_code{}, Permit<T>(this->shared_from_this()));
  }

  const std::size_t capacity_;
  asio::any_io_executor executor_;
  std::shared_ptr<Notifier> consumer_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  // items_.size(), readable without the lock.
  std::atomic<std::size_t> queued_{0};
  std::size_t reserved_ = 0;
  std::atomic<std::size_t> senders_{0};
  bool receiver_gone_ = false;
  std::deque<std::shared_ptr<ReserveWaiter>> waiters_;
};

}  // namespace detail

// One reserved slot of a channel. send() fills it; dropping it unused frees it.
template <typename T>
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  [[nodiscard]] bool valid() const { return state_ != nullptr; }

  // False when the receiver went away meanwhile; the value is then destroyed.
  bool send(T value) {
    const auto state = std::move(state_);
    if (!state) domain::invariant_failure("send through an empty permit");
    return state->send_reserved(std::move(value));
  }

 private:
  friend class detail::ChannelState<T>;
  explicit Permit(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (const auto state = std::move(state_)) state->release_reserved();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The sending end. Copies share the channel; when the last copy (and the
// last unused permit) is gone the receiver sees the channel closed once it
// has taken every item.
template <typename T>
class ChannelSender {
 public:
  ChannelSender() = default;
  ChannelSender(const ChannelSender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(const ChannelSender& other) {
    if (this != &other) *this = ChannelSender(other);
    return *this;
  }
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelSender() { reset(); }

  // Moves `value` into the channel when a slot is free right now; leaves it
  // untouched otherwise.
  [[nodiscard]] std::expected<void, ChannelFull> try_send(T& value) const {
    if (!state_) return std::unexpected(ChannelFull::Closed);
    return state_->try_send(value);
  }

  [[nodiscard]] std::expected<Permit<T>, ChannelFull> try_reserve() const {
    if (!state_) return std::unexpected(ChannelFull::Closed);
    return state_->try_reserve();
  }

  // Waits for a free slot: completes with (no error, permit), with
  // asio::experimental::error::channel_closed when the receiver is gone, or
  // with asio::error::operation_aborted when cancelled.
  template <typename CompletionToken>
  auto async_reserve(CompletionToken&& token) const {
    return asio::async_initiate<CompletionToken, void(std::error_code, Permit<T>)>(
        [](auto handler, std::shared_ptr<detail::ChannelState<T>> state) {
          if (!state) {
            auto completion = detail::make_posting_completion(std::move(handler), asio::any_io_executor{});
            completion(asio::experimental::error::channel_closed, Permit<T>());
            return;
          }
          state->start_reserve(std::move(handler));
        },
        token, state_);
  }

  [[nodiscard]] bool is_closed() const { return !state_ || state_->receiver_gone(); }

  void reset() {
    if (const auto state = std::move(state_)) state->remove_sender();
  }

 private:
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t, asio::any_io_executor,
                                                                      std::shared_ptr<Notifier>);
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    state_->add_sender();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end; one per channel. Dropping it closes the channel for the
// senders and destroys the items still in it.
template <typename T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { reset(); }

  [[nodiscard]] std::expected<T, ChannelEmpty> try_receive() {
    if (!state_) return std::unexpected(ChannelEmpty::Closed);
    return state_->try_receive();
  }

  [[nodiscard]] std::size_t size() const { return state_ ? state_->size() : 0; }

  void reset() {
    if (const auto state = std::move(state_)) state->close_receiver();
  }

 private:
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t, asio::any_io_executor,
                                                                      std::shared_ptr<Notifier>);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel of `capacity` slots whose consumer waits on `consumer`.
template <typename T>
[[nodiscard]] std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(
    std::size_t capacity, asio::any_io_executor executor, std::shared_ptr<Notifier> consumer) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity, std::move(executor), std::move(consumer));
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace tovrin_mcp::async
