#pragma once

#include <asio/thread_pool.hpp>

#include <cstddef>
#include <mutex>
#include <optional>

namespace tovrin_mcp::async {

// A pool for blocking work whose threads start on its first use, so that a
// process that never blocks never pays for them. Thread-safe.
class LazyThreadPool {
 public:
  explicit LazyThreadPool(std::size_t threads) : threads_(threads) {}
  ~LazyThreadPool() { stop_and_join(); }
  LazyThreadPool(const LazyThreadPool&) = delete;
  LazyThreadPool& operator=(const LazyThreadPool&) = delete;

  // The pool, its threads started by the first call.
  [[nodiscard]] asio::thread_pool& get() {
    std::lock_guard lock(mutex_);
    if (!pool_) pool_.emplace(threads_);
    return *pool_;
  }

  // Whether any thread was started.
  [[nodiscard]] bool started() const {
    std::lock_guard lock(mutex_);
    return pool_.has_value();
  }

  // Work not yet begun is dropped; work running finishes. Later get() calls
  // return the stopped pool, which runs nothing and starts no thread.
  void stop_and_join() {
    std::unique_lock lock(mutex_);
    if (!pool_) pool_.emplace(0);
    auto& pool = *pool_;
    lock.unlock();
    pool.stop();
    pool.join();
  }

 private:
  const std::size_t threads_;
  mutable std::mutex mutex_;
  std::optional<asio::thread_pool> pool_;
};

}  // namespace tovrin_mcp::async
