#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

namespace tovrin_mcp::async {

namespace detail {
class SemaphoreState;
}  // namespace detail

// A counting semaphore for coroutines on any executor and any thread: a fixed
// number of permits, handed out first come, first served. Waiting never
// blocks a thread; a released permit goes straight to the oldest waiter, so
// try_acquire never overtakes one. A waiter resumes on its own executor,
// never inside the release that woke it.
//
// A wait honours Asio per-operation cancellation (the losing side of `a ||
// b`): it leaves the queue and ends with asio::error::operation_aborted
// thrown as a system_error. A permit handed over just before the
// cancellation is not lost: it is released again if nobody takes it.
class Semaphore {
 public:
  // Gives its permit back when destroyed or moved over.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    [[nodiscard]] explicit operator bool() const noexcept { return state_ != nullptr; }
    void release() noexcept;

   private:
    friend class detail::SemaphoreState;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SemaphoreState> state_;
  };

  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit when one is free and nobody waits; nothing otherwise.
  [[nodiscard]] std::optional<Permit> try_acquire();

  // Waits for a permit.
  [[nodiscard]] asio::awaitable<Permit> acquire();

  // Permits free at this moment.
  [[nodiscard]] std::size_t available() const;

  // Changes the number of permits. With fewer, free permits go at once and
  // the rest as their holders give them back (none is taken from a holder);
  // with more, the new ones go to the oldest waiters first.
  void set_permits(std::size_t permits);

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace tovrin_mcp::async
