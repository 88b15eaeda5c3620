/*
 * Hands out and takes back the run permits: try_acquire lowers the free count without waiting, and
 * a Permit gives its slot back and lets go of the pool when it is destroyed or moved over.
 */
#include "script/run_permits.hpp"

#include <utility>

namespace tovrin_mcp::script {

RunPermits::Permit& RunPermits::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
  }
  return *this;
}

void RunPermits::Permit::release() noexcept {
  if (pool_) {
    pool_->available_.fetch_add(1, std::memory_order_acq_rel);
    pool_.reset();
  }
}

std::shared_ptr<RunPermits> RunPermits::create(std::size_t count) {
  return std::make_shared<RunPermits>(Private{}, count);
}

std::optional<RunPermits::Permit> RunPermits::try_acquire() {
  std::size_t free = available_.load(std::memory_order_acquire);
  while (free > 0) {
    // A failed swap reloads `free` with the current count, so the loop retries until it takes a
    // slot or sees 0.
    if (available_.compare_exchange_weak(free, free - 1, std::memory_order_acq_rel)) {
      return Permit(shared_from_this());
    }
  }
  return std::nullopt;
}

}  // namespace tovrin_mcp::script
