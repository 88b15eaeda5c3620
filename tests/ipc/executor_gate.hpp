#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/execution/blocking.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tovrin_mcp::ipc::v7::actor::test {

// Stops everything that runs on one executor at a point a test chooses,
// without blocking a thread. A connection whose socket has a GatedExecutor
// runs its coordinator, reader and writer on a strand of it and starts the
// handles' own tasks on it, so holding the gate freezes the whole connection
// between two steps: work handed over meanwhile waits, in order, until
// release() passes it on to the io_context.
class ExecutorGate : public std::enable_shared_from_this<ExecutorGate> {
 public:
  using Work = std::move_only_function<void()>;

  // Work handed over from now on waits.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }

  // Waits until nothing passed on before the hold is queued or running any
  // more; from then on nothing on the executor runs until release(). False
  // when that takes longer than `timeout`.
  [[nodiscard]] bool wait_quiet(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return quiet_.wait_for(lock, timeout, [this] { return in_flight_ == 0; });
  }

  // Passes everything held on, in order, and lets later work through.
  void release() {
    std::unique_lock lock(mutex_);
    held_ = false;
    auto waiting = std::exchange(queue_, {});
    in_flight_ += waiting.size();
    lock.unlock();
    for (auto& [inner, work] : waiting) pass_on(inner, std::move(work));
  }

  // Runs `f` on this thread, and after it, here and at once, whatever `f`
  // handed to the executor from this thread, and whatever that handed over in
  // turn, until nothing is left; even while the gate is held. Returns how
  // many pieces of work ran besides `f`. Meant for one step whose every
  // effect on the executor the test knows, such as dropping one handle.
  template <typename F>
  std::size_t run_here(F&& f) {
    std::unique_lock lock(mutex_);
    runner_ = std::this_thread::get_id();
    lock.unlock();
    std::forward<F>(f)();
    std::size_t ran = 0;
    for (;;) {
      lock.lock();
      if (here_.empty()) break;
      Work work = std::move(here_.front());
      here_.pop_front();
      lock.unlock();
      work();
      ++ran;
    }
    runner_ = {};
    return ran;
  }

  // The executor's side.
  void submit(const asio::any_io_executor& inner, Work work) {
    std::unique_lock lock(mutex_);
    if (runner_ == std::this_thread::get_id()) {
      here_.push_back(std::move(work));
      return;
    }
    if (held_) {
      queue_.emplace_back(inner, std::move(work));
      return;
    }
    ++in_flight_;
    lock.unlock();
    pass_on(inner, std::move(work));
  }

 private:
  // Counts a piece of passed-on work until it has run (or was destroyed unrun).
  class InFlight {
   public:
    explicit InFlight(std::shared_ptr<ExecutorGate> gate) : gate_(std::move(gate)) {}
    InFlight(InFlight&& other) noexcept : gate_(std::move(other.gate_)) {}
    InFlight& operator=(InFlight&&) = delete;
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() {
      if (gate_) gate_->finished();
    }

   private:
    std::shared_ptr<ExecutorGate> gate_;
  };

  void pass_on(const asio::any_io_executor& inner, Work work) {
    asio::require(inner, asio::execution::blocking.never)
        .execute([token = InFlight(shared_from_this()), work = std::move(work)]() mutable { work(); });
  }

  void finished() {
    std::lock_guard lock(mutex_);
    if (--in_flight_ == 0) quiet_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable quiet_;
  bool held_ = false;
  std::size_t in_flight_ = 0;
  std::deque<std::pair<asio::any_io_executor, Work>> queue_;
  std::thread::id runner_;
  std::deque<Work> here_;
};

// An executor over an io_context's that hands its work through a gate. It
// never runs work inside the call that hands it over.
class GatedExecutor {
 public:
  GatedExecutor(std::shared_ptr<ExecutorGate> gate, asio::any_io_executor inner)
      : gate_(std::move(gate)), inner_(std::move(inner)) {}

  template <typename F>
  void execute(F&& f) const {
    gate_->submit(inner_, ExecutorGate::Work(std::forward<F>(f)));
  }

  [[nodiscard]] asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  [[nodiscard]] GatedExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  [[nodiscard]] GatedExecutor prefer(asio::execution::outstanding_work_t::tracked_t tracked) const {
    return GatedExecutor(gate_, asio::prefer(inner_, tracked));
  }
  [[nodiscard]] GatedExecutor prefer(asio::execution::outstanding_work_t::untracked_t untracked) const {
    return GatedExecutor(gate_, asio::prefer(inner_, untracked));
  }

  friend bool operator==(const GatedExecutor& a, const GatedExecutor& b) noexcept {
    return a.gate_ == b.gate_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const GatedExecutor& a, const GatedExecutor& b) noexcept { return !(a == b); }

 private:
  std::shared_ptr<ExecutorGate> gate_;
  asio::any_io_executor inner_;
};

}  // namespace tovrin_mcp::ipc::v7::actor::test
