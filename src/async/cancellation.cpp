#include "async/cancellation.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace tovrin_mcp::async {
namespace detail {

CancellationWaiter::Waker CancellationWaiter::claim() {
  if (done_.exchange(true, std::memory_order_acq_rel)) return nullptr;
  service_->remove(this);
  return std::exchange(waker_, nullptr);
}

bool CancellationWaiter::complete(std::shared_ptr<CancellationWaiter> waiter, std::error_code ec) {
  Waker waker = waiter->claim();
  if (!waker) return false;
  if (const auto owner = waiter->owner_.lock()) owner->unlink(waiter.get());
  // The last step: from here on the waiting side owns everything again.
  waker(ec);
  return true;
}

void CancellationWaiter::abandon() {
  // Destroying the handler releases the coroutine that waits, as the
  // context's own pending operations are released at shutdown.
  [[maybe_unused]] const Waker dropped = claim();
}

CancellationWaitService::CancellationWaitService(asio::execution_context& context)
    : asio::execution_context::service(context) {}

CancellationWaitService::~CancellationWaitService() = default;

bool CancellationWaitService::add(const std::shared_ptr<CancellationWaiter>& waiter) {
  const std::lock_guard lock(mutex_);
  if (shut_down_) return false;
  // complete() marks the wait done before it takes this lock to remove it.
  if (!waiter->done()) waiters_.push_back(waiter);
  return true;
}

void CancellationWaitService::remove(CancellationWaiter* waiter) {
  const std::lock_guard lock(mutex_);
  const auto it = std::find_if(waiters_.begin(), waiters_.end(),
                               [waiter](const auto& held) { return held.get() == waiter; });
  if (it != waiters_.end()) {
    *it = std::move(waiters_.back());
    waiters_.pop_back();
  }
}

void CancellationWaitService::shutdown() {
  std::vector<std::shared_ptr<CancellationWaiter>> pending;
  {
    const std::lock_guard lock(mutex_);
    shut_down_ = true;
    pending.swap(waiters_);
  }
  for (const auto& waiter : pending) waiter->abandon();
}

}  // namespace detail

std::shared_ptr<Cancellation> Cancellation::create() {
  return std::make_shared<Cancellation>(Private{});
}

bool Cancellation::cancel() {
  if (cancelled_flag_.exchange(true, std::memory_order_acq_rel)) return false;
  std::vector<std::shared_ptr<detail::CancellationWaiter>> woken;
  std::vector<std::pair<std::uint64_t, std::move_only_function<void()>>> told;
  {
    const std::lock_guard lock(mutex_);
    woken.swap(waiters_);
    told.swap(callbacks_);
  }
  for (auto& waiter : woken) detail::CancellationWaiter::complete(std::move(waiter), {});
  for (auto& [key, callback] : told) callback();
  return true;
}

Cancellation::Registration Cancellation::on_cancel(std::move_only_function<void()> callback) {
  {
    const std::lock_guard lock(mutex_);
    // Checked under the lock: cancel() sets the flag before it takes the list.
    if (!cancelled_flag_.load(std::memory_order_acquire)) {
      const std::uint64_t key = next_key_++;
      callbacks_.emplace_back(key, std::move(callback));
      return Registration(shared_from_this(), key);
    }
  }
  callback();
  return {};
}

void Cancellation::deregister(std::uint64_t key) {
  std::move_only_function<void()> dropped;  // destroyed outside the lock
  const std::lock_guard lock(mutex_);
  const auto it = std::find_if(callbacks_.begin(), callbacks_.end(),
                               [key](const auto& held) { return held.first == key; });
  if (it != callbacks_.end()) {
    dropped = std::move(it->second);
    *it = std::move(callbacks_.back());
    callbacks_.pop_back();
  }
}

void Cancellation::start_wait(detail::CancellationWaitService& service,
                              std::shared_ptr<detail::CancellationWaiter> waiter) {
  if (!service.add(waiter)) {
    waiter->abandon();
    return;
  }
  bool ready = false;
  {
    const std::lock_guard lock(mutex_);
    if (cancelled_flag_.load(std::memory_order_acquire)) {
      ready = true;
    } else if (!waiter->done()) {
      // A wait aborted before it got here is not kept: the abort marks it done
      // before it looks for it in the list, under the same lock.
      waiters_.push_back(waiter);
    }
  }
  if (ready) detail::CancellationWaiter::complete(std::move(waiter), {});
}

void Cancellation::unlink(const detail::CancellationWaiter* waiter) {
  const std::lock_guard lock(mutex_);
  const auto it = std::find_if(waiters_.begin(), waiters_.end(),
                               [waiter](const auto& held) { return held.get() == waiter; });
  if (it != waiters_.end()) {
    *it = std::move(waiters_.back());
    waiters_.pop_back();
  }
}

}  // namespace tovrin_mcp::async
