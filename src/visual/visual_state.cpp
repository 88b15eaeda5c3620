/*
 * Implements VisualState's locks: the mine set under a plain mutex, the inner state behind an
 * asynchronous mutex handed out as a guard, and one asynchronous mutex per page, made on first
 * request.
 */
#include "visual/visual_state.hpp"

#include <asio/use_awaitable.hpp>

namespace tovrin_mcp::visual {

void VisualState::record_mine(std::uint32_t page) {
  const std::lock_guard lock(mine_mutex_);
  mine_.insert(page);
}

bool VisualState::is_mine(std::uint32_t page) const {
  const std::lock_guard lock(mine_mutex_);
  return mine_.contains(page);
}

asio::awaitable<VisualState::InnerGuard> VisualState::lock_inner() {
  auto guard = co_await inner_mutex_.async_lock(asio::use_awaitable);
  co_return InnerGuard(std::move(guard), inner_);
}

asio::awaitable<async::AsyncMutex::Guard> VisualState::lock_page_nodes(std::uint32_t page) {
  std::shared_ptr<async::AsyncMutex> mutex;
  {
    const std::lock_guard lock(nodes_mutex_);
    // A new page gets an empty slot that is filled once and kept, so every later caller shares
    // that page's mutex.
    auto& slot = page_nodes_[page];
    if (!slot) slot = std::make_shared<async::AsyncMutex>();
    // The plain mutex is released before the await, so no thread blocks on it while a coroutine
    // waits.
    mutex = slot;
  }
  // The guard keeps the mutex's shared state alive; the map keeps the mutex.
  co_return co_await mutex->async_lock(asio::use_awaitable);
}

}  // namespace tovrin_mcp::visual
