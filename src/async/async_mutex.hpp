#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/system_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace tovrin_mcp::async {

namespace detail {
class AsyncMutexState;
}  // namespace detail

// A fair (first-in first-out) mutex for Asio coroutines and handlers that may
// run on several threads at once.
//
// Waiting never blocks a thread: `async_lock` queues the caller and completes
// with a `Guard` once the lock is handed to it. Release hands the lock straight
// to the oldest waiter, so a `try_lock` never overtakes a queued waiter. Every
// completion is posted to the waiter's associated executor (or the system
// executor when it has none), never run inside `unlock` or inside the call
// that started the wait.
//
// A waiter leaves the queue without the lock when its cancellation slot is
// signalled (any cancellation type): it completes with
// `asio::error::operation_aborted` and an empty guard. A cancellation that
// arrives after the lock was handed over is ignored and the waiter gets the
// lock; whoever drops that guard passes the lock on. That makes "lock, but give
// up when cancelled" a plain race:
//
//   auto r = co_await (mutex.async_lock(asio::use_awaitable) || cancelled());
//
// or, with an explicit signal,
//
//   mutex.async_lock(asio::bind_cancellation_slot(signal.slot(), handler));
//
// On an io_context run by several threads, a coroutine that uses `||` must run
// on a strand: Asio's parallel group otherwise cancels one branch while the
// other resumes on another thread. The mutex itself needs no strand; waiters on
// different strands and threads share it freely.
//
// Destroying the mutex completes the waiters still queued with
// `operation_aborted`; guards that are still alive stay harmless. Like any Asio
// I/O object, destroy it before the execution contexts of its waiters.
class AsyncMutex {
 public:
  // Owns the lock while non-empty; unlocks when destroyed or moved over.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    [[nodiscard]] bool owns_lock() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }
    // Releases early; does nothing on an empty guard.
    void unlock() noexcept;

   private:
    friend class detail::AsyncMutexState;
    explicit Guard(std::shared_ptr<detail::AsyncMutexState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::AsyncMutexState> state_;
  };

  using Signature = void(std::error_code, Guard);

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The lock when it is free and nobody is queued; nothing otherwise.
  [[nodiscard]] std::optional<Guard> try_lock();

  // Completes with (error_code{}, owning guard), or with (operation_aborted,
  // empty guard) when cancelled while queued or when the mutex is destroyed.
  template <asio::completion_token_for<Signature> Token>
  auto async_lock(Token&& token) {
    return asio::async_initiate<Token, Signature>([this](auto handler) { initiate(std::move(handler)); },
                                                  token);
  }

 private:
  // One queued lock request; completes exactly once.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    virtual void complete(std::error_code ec, Guard guard) = 0;
  };

  template <typename Handler>
  class HandlerWaiter final : public Waiter {
   public:
    explicit HandlerWaiter(Handler handler)
        : work_(asio::get_associated_executor(handler, asio::system_executor())),
          handler_(std::move(handler)) {}

    void complete(std::error_code ec, Guard guard) override {
      auto executor = work_.get_executor();
      asio::post(executor, [handler = std::move(handler_), ec, guard = std::move(guard)]() mutable {
        std::move(handler)(ec, std::move(guard));
      });
      work_.reset();
    }

   private:
    // Keeps the waiter's execution context from running out of work while it
    // waits, as any pending Asio operation does.
    asio::executor_work_guard<asio::associated_executor_t<Handler, asio::system_executor>> work_;
    Handler handler_;
  };

  // Lives in the waiter's cancellation slot, possibly longer than the wait
  // itself, so it names the wait by ticket and tolerates a vanished mutex.
  class CancelHandler {
   public:
    CancelHandler(std::weak_ptr<detail::AsyncMutexState> state, std::uint64_t ticket)
        : state_(std::move(state)), ticket_(ticket) {}
    void operator()(asio::cancellation_type_t type);

   private:
    std::weak_ptr<detail::AsyncMutexState> state_;
    std::uint64_t ticket_;
  };

  template <typename Handler>
  void initiate(Handler handler) {
    const std::uint64_t ticket = next_ticket();
    // Installed before the wait becomes visible to other threads: once it is
    // queued, the handler may complete (and the slot get reused) at any time.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelHandler>(state_, ticket);
    asio::execution_context& context =
        asio::query(asio::get_associated_executor(handler, asio::system_executor()), asio::execution::context);
    enqueue(ticket, std::make_unique<HandlerWaiter<Handler>>(std::move(handler)), context);
  }

  [[nodiscard]] std::uint64_t next_ticket();
  // `context` is where the waiter runs: its shutdown drops the waiter when it
  // is still queued then.
  void enqueue(std::uint64_t ticket, std::unique_ptr<Waiter> waiter, asio::execution_context& context);

  friend class detail::AsyncMutexState;
  std::shared_ptr<detail::AsyncMutexState> state_;
};

}  // namespace tovrin_mcp::async
