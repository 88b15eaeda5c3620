#pragma once

#include "domain/invariant.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/post.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <typeinfo>
#include <utility>

namespace tovrin_mcp::async {

// A single value handed from one task to another, possibly across threads.
//
// The sender either sends once or is dropped; dropping it unsent closes the
// one-shot, which the receiver sees as "closed without a value". Dropping the
// receiver closes it too, which the sender can observe (is_closed) before it
// does work for a caller that has gone; a value sent to a receiver that is
// gone, or left unreceived when the receiver goes, is destroyed (closing
// whatever it owns).
//
// Waiting is an Asio asynchronous operation with the completion signature
// void(std::error_code, T), so it can be awaited in a coroutine, raced with
// awaitable operators and cancelled per operation:
//   auto [ec, value] = co_await rx.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
// It completes with no error and the value once sent;
// asio::experimental::error::channel_closed when the sender was dropped unsent
// (or the value was already taken); asio::experimental::error::channel_cancelled
// when the wait was cancelled or the receiver destroyed during it. A cancelled
// wait loses nothing: a value sent later is there for the next wait or
// try_receive. The completion runs on the handler's associated executor (the
// executor given to make_oneshot when it has none), never inside the
// initiating call or inside send(). T must be default-constructible (error
// completions carry a default value).
//
// Asio's own channels are not used here: in Asio 1.22 a cancelled receive
// leaves a buffered channel refusing try_send, which would lose the value.
template <typename T>
class OneShotSender;
template <typename T>
class OneShotReceiver;

// Why try_receive found no value.
enum class OneShotEmpty : std::uint8_t { NotYet, Closed };

namespace detail {

// The io_context behind `executor` (itself, or the inner executor of a
// strand), or null when it runs on some other kind of context. (`target`
// does not check the type by itself.)
inline asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  using PlainStrand = asio::strand<Plain>;
  using AnyStrand = asio::strand<asio::any_io_executor>;
  const std::type_info& type = executor.target_type();
  if (type == typeid(Plain)) return &executor.target<Plain>()->context();
  if (type == typeid(PlainStrand)) return &executor.target<PlainStrand>()->get_inner_executor().context();
  if (type == typeid(AnyStrand)) return io_context_of(executor.target<AnyStrand>()->get_inner_executor());
  return nullptr;
}

// Outstanding work on the io_context behind `executor`, if there is one.
inline std::optional<asio::executor_work_guard<asio::io_context::executor_type>> hold_io_context(
    const asio::any_io_executor& executor) {
  if (auto* context = io_context_of(executor)) return asio::make_work_guard(*context);
  return std::nullopt;
}

template <typename T>
class OneShotState : public std::enable_shared_from_this<OneShotState<T>> {
 public:
  using Completion = std::move_only_function<void(std::error_code, T)>;

  explicit OneShotState(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  bool send(T&& value) {
    std::unique_lock lock(mutex_);
    if (receiver_gone_ || sender_done_) return false;
    sender_done_ = true;
    if (waiter_) {
      Completion waiter = std::exchange(waiter_, nullptr);
      lock.unlock();
      waiter(std::error_code{}, std::move(value));
      return true;
    }
    value_.emplace(std::move(value));
    return true;
  }

  void close_sender() {
    std::unique_lock lock(mutex_);
    if (sender_done_) return;
    sender_done_ = true;
    Completion waiter = std::exchange(waiter_, nullptr);
    lock.unlock();
    if (waiter) waiter(asio::experimental::error::channel_closed, T{});
  }

  void close_receiver() {
    std::unique_lock lock(mutex_);
    receiver_gone_ = true;
    [[maybe_unused]] std::optional<T> unreceived = std::exchange(value_, std::nullopt);
    Completion waiter = std::exchange(waiter_, nullptr);
    lock.unlock();
    if (waiter) waiter(asio::experimental::error::channel_cancelled, T{});
    // `unreceived` is destroyed here, outside the lock.
  }

  bool receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

  std::expected<T, OneShotEmpty> try_receive() {
    std::unique_lock lock(mutex_);
    if (value_) return std::move(*std::exchange(value_, std::nullopt));
    return std::unexpected(sender_done_ ? OneShotEmpty::Closed : OneShotEmpty::NotYet);
  }

  // Ends the wait in progress, if there is one, as cancelled.
  void cancel_wait() {
    std::unique_lock lock(mutex_);
    Completion waiter = std::exchange(waiter_, nullptr);
    lock.unlock();
    if (waiter) waiter(asio::experimental::error::channel_cancelled, T{});
  }

  template <typename Handler>
  void start_wait(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::make_work_guard(asio::get_associated_executor(handler, executor_));
    Completion completion = [handler = std::move(handler), work = std::move(work)](std::error_code ec,
                                                                                   T value) mutable {
      // The completion may run on another thread (a blocking pool). Once the
      // handler is posted it may run, and its context be destroyed, before
      // this thread has dropped its own copies of the handler's executor; a
      // strand's executor outliving its context is a use after free. A guard
      // on the context itself keeps it running until those copies are gone.
      const auto hold = hold_io_context(work.get_executor());
      {
        const auto executor = work.get_executor();
        asio::post(executor,
                   [handler = std::move(handler), work = std::move(work), ec,
                    value = std::move(value)]() mutable { std::move(handler)(ec, std::move(value)); });
      }
    };
    std::unique_lock lock(mutex_);
    if (value_) {
      T value = std::move(*std::exchange(value_, std::nullopt));
      lock.unlock();
      completion(std::error_code{}, std::move(value));
      return;
    }
    if (sender_done_) {
      lock.unlock();
      completion(asio::experimental::error::channel_closed, T{});
      return;
    }
    if (waiter_) domain::invariant_failure("a one-shot receiver is awaited twice at once");
    // The slot is filled before the wait becomes visible: once it is, a send
    // on another thread may complete it, and the woken handler may clear the
    // slot at any moment.
    if (slot.is_connected()) slot.template emplace<CancelWait>(this->weak_from_this());
    waiter_ = std::move(completion);
  }

 private:
  // Installed in the waiting handler's cancellation slot. Holds the state
  // weakly, so a signal emitted after the wait ended does nothing.
  struct CancelWait {
    std::weak_ptr<OneShotState> state;
    void operator()(asio::cancellation_type type) const {
      using asio::cancellation_type;
      if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
          cancellation_type::none) {
        return;
      }
      if (const auto s = state.lock()) s->cancel_wait();
    }
  };

  asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::optional<T> value_;
  Completion waiter_;
  bool sender_done_ = false;  // sent, or dropped unsent
  bool receiver_gone_ = false;
};

}  // namespace detail

template <typename T>
[[nodiscard]] std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(
    const asio::any_io_executor& executor);

template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;  // sends nowhere
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  // Delivers the value and uses the sender up. False when the receiver is
  // gone (or the sender is empty); the value is then destroyed.
  bool send(T value) {
    const auto state = std::move(state_);
    return state && state->send(std::move(value));
  }

  // True when nobody can receive a value any more.
  [[nodiscard]] bool is_closed() const { return !state_ || state_->receiver_gone(); }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>(const asio::any_io_executor&);
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (const auto state = std::move(state_)) state->close_sender();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;  // closed: never receives anything
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { close(); }

  // Asynchronous wait for the value; see above. At most one wait at a time.
  template <typename CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, T)>(
        [](auto handler, std::shared_ptr<detail::OneShotState<T>> state) {
          if (state) {
            state->start_wait(std::move(handler));
          } else {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(work.get_executor(), [handler = std::move(handler), work = std::move(work)]() mutable {
              std::move(handler)(asio::experimental::error::channel_closed, T{});
            });
          }
        },
        token, state_);
  }

  // Takes the value if it has arrived, without waiting.
  [[nodiscard]] std::expected<T, OneShotEmpty> try_receive() {
    if (!state_) return std::unexpected(OneShotEmpty::Closed);
    return state_->try_receive();
  }

  // A callable that ends the wait then in progress, if there is one, as if
  // that wait were cancelled; it may be called from any thread, and does
  // nothing once the one-shot is gone. Small enough to be held by a
  // std::move_only_function without an allocation.
  struct WaitCanceller {
    std::weak_ptr<detail::OneShotState<T>> state;
    void operator()() const {
      if (const auto s = state.lock()) s->cancel_wait();
    }
  };
  [[nodiscard]] WaitCanceller wait_canceller() const { return WaitCanceller{state_}; }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>(const asio::any_io_executor&);
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (const auto state = std::move(state_)) state->close_receiver();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(const asio::any_io_executor& executor) {
  auto state = std::make_shared<detail::OneShotState<T>>(executor);
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace tovrin_mcp::async
