/*
 * Builds broker-backed services for script tests, plus a hold point that parks a coroutine until
 * it is released. The constructor creates a broker under the unrestricted development policy,
 * synchronously opens a development context, and keeps its client id and session as the tool
 * context. browser_access hands these out only when the services were built with a browser. The
 * CDP scope hooks succeed without doing anything. AnswerHold::pause waits on a timer with no
 * deadline that release() cancels, and mutex_ guards released_ and the timer pointer between the
 * two sides.
 */
#include "broker_services.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <system_error>
#include <utility>

#include "support/run_sync.hpp"

namespace tovrin_mcp::script::test {

std::string_view failure_text(broker::BrokerError kind) {
  // The texts are built once, on the first call, as "failure N" by error number, so a kind
  // numbered 2 maps to "failure 2". at() throws if the number is not below kBrokerErrorCount.
  static const std::array<std::string, broker::kBrokerErrorCount> texts = [] {
    std::array<std::string, broker::kBrokerErrorCount> made;
    for (std::size_t i = 0; i < made.size(); ++i) made[i] = "failure " + std::to_string(i);
    return made;
  }();
  return texts.at(broker::number(kind));
}

BrokerServices::BrokerServices(std::shared_ptr<browser::BrowserPort> port, bool with_browser)
    : with_browser_(with_browser) {
  broker_ = broker::Broker::with_authorization_policy(std::move(port),
                                                      broker::AuthorizationPolicy::UnrestrictedDevelopment);
  // run_sync blocks until the context exists, because tools_ needs its client id and session.
  auto development = tovrin_mcp::test::run_sync(broker_->create_unrestricted_development_context());
  tools_ = std::make_unique<boundary::ToolContext>(development.client_id, development.session);
}

std::optional<BrowserAccess> BrokerServices::browser_access() const {
  if (!with_browser_) return std::nullopt;
  return BrowserAccess{*broker_, *tools_, failure_text};
}

asio::awaitable<std::expected<void, std::string>> BrokerServices::close_cdp_scope(
    const RunId& /*run_id*/, const browser::CallContext& /*ctx*/) {
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> BrokerServices::abort_raw_cdp_scope(const browser::CallContext& /*ctx*/) { co_return; }

void AnswerHold::release() {
  const std::lock_guard lock(mutex_);
  released_ = true;
  // The cancel is posted to the timer's executor. The lambda captures this, so the hold must
  // outlive it.
  if (timer_) asio::post(executor_, [this] { cancel_timer(); });
}

void AnswerHold::cancel_timer() {
  const std::lock_guard lock(mutex_);
  if (timer_) timer_->cancel();
}

asio::awaitable<void> AnswerHold::pause() {
  if (!hold) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  bool wait = false;
  {
    const std::lock_guard lock(mutex_);
    // If release() came first, pause does not wait.
    wait = !released_;
    if (wait) {
      timer_ = &timer;
      executor_ = timer.get_executor();
    }
  }
  // held counts every pause, including those that return without waiting.
  ++held;
  if (!wait) co_return;
  // The deadline is the largest time point, so only a cancel wakes the timer. as_tuple returns the
  // error instead of throwing it.
  [[maybe_unused]] auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  const std::lock_guard lock(mutex_);
  // The pointer is cleared before the local timer is destroyed, so a later release() finds no
  // timer to cancel.
  timer_ = nullptr;
  // Woken without a release: the caller went away.
  if (!released_) throw std::system_error(asio::error::operation_aborted);
}

}  // namespace tovrin_mcp::script::test
