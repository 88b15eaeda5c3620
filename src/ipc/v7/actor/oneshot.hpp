#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace tovrin_mcp::ipc::v7::actor {

namespace detail {

template <typename T>
struct OneShotState {
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, T)>;
  explicit OneShotState(const asio::any_io_executor& executor) : channel(executor, 1) {}
  Channel channel;
  std::atomic<bool> receiver_alive{true};
};

}  // namespace detail

// A single value handed from one task to another, possibly across threads.
//
// The sender either sends once or is dropped; dropping it unsent closes the
// channel, which the receiver sees as "closed without a value". Dropping the
// receiver closes it too, which the sender can observe (is_closed) before it
// does any work for a caller that has gone. A value sent to a receiver that is
// gone is destroyed (closing whatever it owns).
//
// Waiting is an Asio asynchronous operation, so it can be awaited in a
// coroutine, raced with awaitable operators and cancelled per operation:
//   auto [ec, value] = co_await rx.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
// completes with no error and the value once sent,
// asio::experimental::error::channel_closed when the sender was dropped
// unsent, and asio::experimental::error::channel_cancelled when the wait was
// cancelled (the value, if it comes later, is still there for the next wait).
// T must be default-constructible (error completions carry a default value).
template <typename T>
class OneShotSender;
template <typename T>
class OneShotReceiver;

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
  // gone (or the sender was already used); the value is then destroyed.
  bool send(T value) {
    auto state = std::move(state_);
    if (!state || !state->receiver_alive.load(std::memory_order_acquire)) return false;
    return state->channel.try_send(std::error_code{}, std::move(value));
  }

  // True when nobody can receive a value any more.
  [[nodiscard]] bool is_closed() const {
    return !state_ || !state_->receiver_alive.load(std::memory_order_acquire);
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>(const asio::any_io_executor&);
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (state_) {
      state_->channel.close();
      state_.reset();
    }
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// Why try_receive found no value.
enum class OneShotEmpty : std::uint8_t { NotYet, Closed };

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;  // never receives anything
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

  // Asynchronous wait for the value; completion signature
  // void(std::error_code, T), see above. Requires a receiver made by make_oneshot.
  template <typename CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return state_->channel.async_receive(std::forward<CompletionToken>(token));
  }

  // Takes the value if it has arrived, without waiting.
  [[nodiscard]] std::expected<T, OneShotEmpty> try_receive() {
    if (!state_) return std::unexpected(OneShotEmpty::Closed);
    std::optional<T> value;
    const bool ran = state_->channel.try_receive([&value](std::error_code ec, T v) {
      if (!ec) value.emplace(std::move(v));
    });
    if (value) return std::move(*value);
    if (ran || !state_->channel.is_open()) return std::unexpected(OneShotEmpty::Closed);
    return std::unexpected(OneShotEmpty::NotYet);
  }

  [[nodiscard]] bool valid() const { return state_ != nullptr; }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>(const asio::any_io_executor&);
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (state_) {
      state_->receiver_alive.store(false, std::memory_order_release);
      state_->channel.close();
      state_.reset();
    }
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(const asio::any_io_executor& executor) {
  auto state = std::make_shared<detail::OneShotState<T>>(executor);
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace tovrin_mcp::ipc::v7::actor
