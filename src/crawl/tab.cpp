/*
 * Implements the tab's lock-guarded state and its two wake-ups. ChangeNotice and EventQueue each
 * make a shared Signal only when someone waits. The next notify or push takes that signal out
 * under the lock and sets it after the lock is released, so each signal wakes one round of waiters
 * and later waiters get a fresh one.
 */
#include "crawl/tab.hpp"

namespace tovrin_mcp::crawl {

std::shared_ptr<const async::Signal> ChangeNotice::signal() const {
  const std::lock_guard lock(mutex_);
  if (!next_) next_ = std::make_shared<async::Signal>();
  return next_;
}

void ChangeNotice::notify_all() {
  std::shared_ptr<async::Signal> current;
  {
    const std::lock_guard lock(mutex_);
    // Moving leaves next_ empty, so the next signal() call makes a new, unset signal.
    current = std::move(next_);
  }
  if (current) current->set();
}

void EventQueue::push(nlohmann::json event) {
  std::shared_ptr<async::Signal> arrival;
  {
    const std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    // Empty when no one waits, so such a push sets nothing.
    arrival = std::move(arrival_);
  }
  if (arrival) arrival->set();
}

std::optional<nlohmann::json> EventQueue::try_pop() {
  const std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  nlohmann::json event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void EventQueue::clear() {
  // Declared before the lock, so the dropped events are destroyed after the lock is released.
  std::deque<nlohmann::json> dropped;
  const std::lock_guard lock(mutex_);
  dropped.swap(events_);
}

std::size_t EventQueue::size() const {
  const std::lock_guard lock(mutex_);
  return events_.size();
}

asio::awaitable<void> EventQueue::wait_for_event() {
  std::shared_ptr<async::Signal> arrival;
  {
    const std::lock_guard lock(mutex_);
    // Checked under push's lock, so a push between this check and the wait still sets the shared
    // signal.
    if (!events_.empty()) co_return;
    if (!arrival_) arrival_ = std::make_shared<async::Signal>();
    arrival = arrival_;
  }
  co_await arrival->wait();
}

std::string Tab::target() const {
  const std::lock_guard lock(target_mutex_);
  return target_;
}

void Tab::set_target(std::string target) {
  const std::lock_guard lock(target_mutex_);
  target_ = std::move(target);
}

std::optional<TabSession> Tab::session() const {
  const std::lock_guard lock(session_mutex_);
  return session_;
}

void Tab::set_session(std::optional<TabSession> session) {
  const std::lock_guard lock(session_mutex_);
  session_ = std::move(session);
}

bool Tab::has_session(std::string_view text) const {
  const std::lock_guard lock(session_mutex_);
  return session_ && session_->text == text;
}

std::string Tab::page() const {
  const std::lock_guard lock(page_mutex_);
  return page_;
}

void Tab::set_page(std::string page) {
  const std::lock_guard lock(page_mutex_);
  page_ = std::move(page);
}

}  // namespace tovrin_mcp::crawl
