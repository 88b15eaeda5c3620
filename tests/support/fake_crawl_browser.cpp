#include "support/fake_crawl_browser.hpp"

#include <variant>

namespace tovrin_mcp::test {

void FakeCrawlBrowser::queue(const std::string& method, background::CdpOutcome outcome) {
  const std::lock_guard lock(mutex_);
  queued_[method].push_back(std::move(outcome));
}

void FakeCrawlBrowser::queue_capture(std::expected<std::string, std::string> outcome) {
  const std::lock_guard lock(mutex_);
  captures_.push_back(std::move(outcome));
}

std::vector<FakeCrawlBrowser::Sent> FakeCrawlBrowser::sent() const {
  const std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<std::string> FakeCrawlBrowser::methods() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(sent_.size());
  for (const Sent& sent : sent_) out.push_back(sent.method);
  return out;
}

std::size_t FakeCrawlBrowser::count(std::string_view method) const {
  const std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const Sent& sent : sent_) n += sent.method == method ? 1 : 0;
  return n;
}

asio::awaitable<std::expected<domain::TabRef, std::string>> FakeCrawlBrowser::resolve_page(std::uint32_t) {
  co_return std::unexpected(std::string("no page"));
}

asio::awaitable<background::CdpOutcome> FakeCrawlBrowser::raw(domain::Bytes16 scope, browser::CdpTarget target,
                                                         std::string method, nlohmann::json params) {
  std::optional<domain::Bytes16> session;
  if (const auto* in_session = std::get_if<browser::cdp_target::Session>(&target)) session = in_session->session_id;
  Sent sent{scope, session, method, std::move(params)};
  {
    const std::lock_guard lock(mutex_);
    sent_.push_back(sent);
  }
  if (hold) {
    auto holding = hold(sent);
    co_await std::move(holding);
  }
  {
    const std::lock_guard lock(mutex_);
    auto& waiting = queued_[method];
    if (!waiting.empty()) {
      background::CdpOutcome outcome = std::move(waiting.front());
      waiting.pop_front();
      co_return outcome;
    }
  }
  if (respond) {
    if (auto answered = respond(sent)) co_return std::move(*answered);
  }
  co_return nlohmann::json::object();
}

asio::awaitable<void> FakeCrawlBrowser::close_scope(domain::Bytes16 scope) {
  const std::lock_guard lock(mutex_);
  sent_.push_back(Sent{scope, std::nullopt, "close_scope", nullptr});
  co_return;
}

asio::awaitable<std::expected<std::string, std::string>> FakeCrawlBrowser::capture(
    domain::Bytes16 scope, domain::Bytes16 session, nlohmann::json layout_metrics, bool full_page) {
  const std::lock_guard lock(mutex_);
  sent_.push_back(Sent{scope, session, "capture",
                       nlohmann::json::object({{"metrics", std::move(layout_metrics)}, {"fullPage", full_page}})});
  if (captures_.empty()) co_return std::unexpected(std::string("no capture scripted"));
  auto outcome = std::move(captures_.front());
  captures_.pop_front();
  co_return outcome;
}

}  // namespace tovrin_mcp::test
