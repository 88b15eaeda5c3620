#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovrin_mcp::async {

class Cancellation;

namespace detail {

// One pending wait on a cancellation. It completes exactly once: by the
// cancellation being set, by the waiting operation being cancelled, or by
// the shutdown of the execution context it waits on (which destroys the
// waiting handler without running it, as for any pending I/O).
//
// Who owns what: until the wait completes, the waiter is reachable from three
// places: the cancellation's list, its context's service and the abort
// handler in the waiting operation's cancellation slot. Completing hands the
// handler to its executor, and from that moment the waiting side may run on
// another thread, clear its slot and so destroy the abort handler. Therefore
// every path leaves the lists first and wakes the handler as its very last
// step, and whoever wakes it holds its own reference to the waiter rather
// than one borrowed from the slot.
class CancellationWaiter {
 public:
  using Waker = std::move_only_function<void(std::error_code)>;

  CancellationWaiter(Waker waker, class CancellationWaitService& service, std::weak_ptr<Cancellation> owner)
      : waker_(std::move(waker)), service_(&service), owner_(std::move(owner)) {}

  // Ends the wait with `ec` unless it already ended; true when this call
  // ended it. Taken by value: the caller's reference may live in a slot that
  // the woken handler clears.
  static bool complete(std::shared_ptr<CancellationWaiter> waiter, std::error_code ec);
  // Drops the waker without running it, unless the wait already ended.
  void abandon();
  [[nodiscard]] bool done() const { return done_.load(std::memory_order_acquire); }

 private:
  // Marks the wait ended and takes it off the service; the waker, or nothing
  // when the wait had already ended.
  Waker claim();

  std::atomic<bool> done_{false};
  Waker waker_;
  class CancellationWaitService* service_;
  std::weak_ptr<Cancellation> owner_;
};

// Keeps the pending waits of one execution context so that its shutdown can
// release them; without it a wait that is never woken would hold its
// coroutine (and whatever that coroutine owns) forever.
class CancellationWaitService : public asio::execution_context::service {
 public:
  using key_type = CancellationWaitService;
  static inline asio::execution_context::id id;

  explicit CancellationWaitService(asio::execution_context& context);
  ~CancellationWaitService() override;

  // False once the context has shut down: the caller then abandons the wait.
  // A wait that already ended is not kept.
  bool add(const std::shared_ptr<CancellationWaiter>& waiter);
  void remove(CancellationWaiter* waiter);

 private:
  void shutdown() override;

  std::mutex mutex_;
  bool shut_down_ = false;
  std::vector<std::shared_ptr<CancellationWaiter>> waiters_;
};

// Lives in the waiting operation's cancellation slot.
struct CancellationWaitAbort {
  std::shared_ptr<CancellationWaiter> waiter;
  void operator()(asio::cancellation_type_t /*type*/) const {
    // `waiter` is copied into the call before anything runs: the completion
    // may destroy this object.
    CancellationWaiter::complete(waiter, asio::error::operation_aborted);
  }
};

}  // namespace detail

// The cancellation token of one piece of work: a tool call, a script run,
// an MCP request. Shared by reference count: whoever created it cancels it,
// the work reads it and races its waits against it.
//
// Thread-safe: any thread may cancel while coroutines on any executor wait.
class Cancellation : public std::enable_shared_from_this<Cancellation> {
 protected:
  struct Private {
    explicit Private() = default;
  };

 public:
  explicit Cancellation(Private) {}
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;
  // Kinds that record more (a browser call's outcome) derive from it; the
  // holder of a plain pointer may ask which kind it has.
  virtual ~Cancellation() = default;

  [[nodiscard]] static std::shared_ptr<Cancellation> create();

  // Sets the flag once and wakes every current waiter. True only for the call
  // that set it; later calls do nothing.
  bool cancel();
  [[nodiscard]] bool is_cancelled() const { return cancelled_flag_.load(std::memory_order_acquire); }

  // A callback that runs once when the flag is set, on the thread that sets
  // it (here and at once when it is set already), unless the registration
  // was dropped before. Cheaper than a wait for a caller that only needs to
  // be told: no handler to complete when the registration ends. The callback
  // must own what it uses; it may still be running while the registration is
  // dropped on another thread.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept
        : owner_(std::move(other.owner_)), key_(std::exchange(other.key_, 0)) {}
    Registration& operator=(Registration&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = std::move(other.owner_);
        key_ = std::exchange(other.key_, 0);
      }
      return *this;
    }
    ~Registration() { reset(); }
    void reset() {
      if (owner_) owner_->deregister(key_);
      owner_.reset();
    }

   private:
    friend class Cancellation;
    Registration(std::shared_ptr<Cancellation> owner, std::uint64_t key) : owner_(std::move(owner)), key_(key) {}
    std::shared_ptr<Cancellation> owner_;
    std::uint64_t key_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::move_only_function<void()> callback);

  // Completes once the flag is set (at once, through the handler's executor,
  // when it already is) with no error; with asio::error::operation_aborted
  // when the waiting operation itself is cancelled (for instance as the losing
  // side of `a || b`). Spurious wake-ups cannot happen.
  //
  // The waiting handler must have an executor of its own (a coroutine's, or
  // one bound with asio::bind_executor): the wait belongs to that executor's
  // context, which releases it at shutdown, and completes there.
  template <typename CompletionToken = asio::use_awaitable_t<>>
  auto cancelled(CompletionToken&& token = {}) {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [](auto handler, std::shared_ptr<Cancellation> self) {
          static_assert(
              !std::is_same_v<asio::associated_executor_t<decltype(handler)>, asio::system_executor>,
              "a cancellation wait needs a handler with an executor of its own");
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto work =
              asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
          asio::execution_context& context = asio::query(work, asio::execution::context);
          auto& service = asio::use_service<detail::CancellationWaitService>(context);
          auto waiter = std::make_shared<detail::CancellationWaiter>(
              [handler = std::move(handler), work = std::move(work)](std::error_code ec) mutable {
                asio::post(work, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
              },
              service, self);
          // The abort handler goes in before the wait is registered: once
          // registered, a concurrent cancel may complete the handler, after
          // which the slot must not be touched.
          if (slot.is_connected()) slot.template emplace<detail::CancellationWaitAbort>(waiter);
          self->start_wait(service, std::move(waiter));
        },
        token, shared_from_this());
  }

 private:
  friend class detail::CancellationWaiter;

  void start_wait(detail::CancellationWaitService& service,
                  std::shared_ptr<detail::CancellationWaiter> waiter);
  // Takes an ended wait off the list.
  void unlink(const detail::CancellationWaiter* waiter);

  void deregister(std::uint64_t key);

  std::atomic<bool> cancelled_flag_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<detail::CancellationWaiter>> waiters_;
  std::vector<std::pair<std::uint64_t, std::move_only_function<void()>>> callbacks_;
  std::uint64_t next_key_ = 1;
};

}  // namespace tovrin_mcp::async
