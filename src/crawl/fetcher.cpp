#include "crawl/fetcher.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "crawl/load.hpp"
#include "crawl/pending.hpp"
#include "crawl/scope.hpp"
#include "domain/utf8.hpp"

namespace tovrin_mcp::crawl {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Duration = async::WaitClock::Clock::duration;

constexpr int kRobotsAttempts = 5;
constexpr auto kRobotsPoll = 50ms;

domain::Bytes16 draw_scope() {
  for (;;) {
    const domain::Bytes16 id = domain::random_uuid_v4();
    if (id != domain::Bytes16{}) return id;
  }
}

// The outcome as it is, after marking the scope lost when it shows a loss
// of the scope it was sent in. A late answer from a scope built again since
// says nothing of the new one.
CdpOutcome noting_loss(Fetcher& fetcher, const domain::Bytes16& scope, CdpOutcome outcome) {
  if (!outcome && engine::loses_scope(outcome.error()) && fetcher.scope() == scope) fetcher.scope_ready = false;
  return outcome;
}

// Arguments reach the browser's coroutine named: g++ 12 miscompiles
// class-type temporaries handed to a coroutine inside a co_await.
asio::awaitable<CdpOutcome> browser_steps(Fetcher& fetcher, std::string method, json params) {
  const domain::Bytes16 scope = fetcher.scope();
  browser::CdpTarget target = browser::cdp_target::Browser{};
  CdpOutcome outcome = co_await fetcher.browser().raw(scope, std::move(target), std::move(method), std::move(params));
  co_return noting_loss(fetcher, scope, std::move(outcome));
}

asio::awaitable<CdpOutcome> session_steps(Fetcher& fetcher, const Tab& tab, std::string method, json params) {
  const std::optional<TabSession> session = tab.session();
  if (!session) {
    fetcher.scope_ready = false;
    co_return std::unexpected(std::string("tab has no browser session"));
  }
  // A session of a scope since replaced went with it; the tab is being set
  // up in the new scope, which its loss says nothing of.
  const domain::Bytes16 scope = fetcher.scope();
  if (session->scope != scope) co_return std::unexpected(std::string("tab has no browser session"));
  browser::CdpTarget target = browser::cdp_target::Session{session->id};
  CdpOutcome outcome = co_await fetcher.browser().raw(scope, std::move(target), std::move(method), std::move(params));
  // A session the tab has since left (it was set up afresh) was lost alone.
  if (tab.session() != session) co_return outcome;
  co_return noting_loss(fetcher, scope, std::move(outcome));
}

// A session command that keeps its fetcher and tab alive until it answers,
// also when nobody waits for it any more.
asio::awaitable<CdpOutcome> detached_session_steps(std::shared_ptr<Fetcher> fetcher, std::shared_ptr<Tab> tab,
                                                   std::string method, json params) {
  co_return co_await session_steps(*fetcher, *tab, std::move(method), std::move(params));
}

asio::awaitable<std::optional<CdpOutcome>> bounded_steps(std::shared_ptr<Fetcher> fetcher, std::shared_ptr<Tab> tab,
                                                         std::string method, json params, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto pending = PendingCommand::start(
      executor, detached_session_steps(fetcher, std::move(tab), std::move(method), std::move(params)));
  if (!pending->outcome()) co_await (pending->wait() || fetcher->clock().sleep(limit));
  co_return pending->outcome();
}

}  // namespace

Fetcher::Fetcher(const JobContext& context, Scheduler& scheduler, Pipeline& pipeline)
    : context_(context),
      scheduler_(scheduler),
      pipeline_(pipeline),
      tabs_in_use_(context.config.concurrency),
      scope_(draw_scope()) {
  tabs_.reserve(context_.config.concurrency);
  for (std::uint32_t i = 0; i < context_.config.concurrency; ++i) tabs_.push_back(std::make_shared<Tab>());
}

std::expected<void, std::string> Fetcher::fit_to_connection(std::size_t open_limit) {
  const std::size_t carried = engine::page_command_bound(open_limit);
  if (carried == 0) {
    return std::unexpected("crawling needs a browser connection that keeps at least 2 requests open; this one keeps " +
                           std::to_string(open_limit));
  }
  page_commands_.set_permits(carried);
  if (!fitted_) {
    fitted_ = true;
    if (carried < tabs_.size()) {
      tabs_in_use_ = carried;
      trace({"tabs fitted to the browser connection: ", std::to_string(carried), " of ", std::to_string(tabs_.size()),
             " (it keeps ", std::to_string(open_limit), " requests open)"});
    }
  }
  return {};
}

std::shared_ptr<Fetcher> Fetcher::shared() {
  return std::shared_ptr<Fetcher>(std::const_pointer_cast<void>(owner_.lock()), this);
}

// ---- The browser scope -----------------------------------------------------------

domain::Bytes16 Fetcher::scope() const {
  const std::lock_guard lock(mutex_);
  return scope_;
}

domain::Bytes16 Fetcher::new_scope() {
  const domain::Bytes16 id = draw_scope();
  const std::lock_guard lock(mutex_);
  scope_ = id;
  return id;
}

bool Fetcher::is_large_body(std::string_view url) const {
  const std::lock_guard lock(mutex_);
  return large_bodies_.contains(url);
}

void Fetcher::add_large_body(std::string url) {
  const std::lock_guard lock(mutex_);
  large_bodies_.insert(std::move(url));
}

std::string Fetcher::body_limit_message() const {
  char megabytes[64];
  std::snprintf(megabytes, sizeof megabytes, "%.1f", static_cast<double>(body_limit.load()) / 1'000'000.0);
  return "body exceeds the " + std::string(megabytes) + " MB raw-CDP transfer limit of this browser";
}

// ---- Commands ------------------------------------------------------------------

asio::awaitable<CdpOutcome> Fetcher::browser_command(std::string method, nlohmann::json params) {
  return browser_steps(*this, std::move(method), std::move(params));
}

asio::awaitable<CdpOutcome> Fetcher::session_command(const Tab& tab, std::string method, nlohmann::json params) {
  return session_steps(*this, tab, std::move(method), std::move(params));
}

asio::awaitable<std::optional<CdpOutcome>> Fetcher::session_command_within(std::shared_ptr<Tab> tab,
                                                                           std::string method,
                                                                           nlohmann::json params,
                                                                           async::WaitClock::Clock::duration limit) {
  return bounded_steps(shared(), std::move(tab), std::move(method), std::move(params), limit);
}

// ---- robots.txt ------------------------------------------------------------------

RobotsClaim Fetcher::robots_claim(const std::string& origin) {
  const std::lock_guard lock(mutex_);
  if (const auto found = robots_.find(origin); found != robots_.end()) return RobotsClaim{found->second, false};
  return RobotsClaim{nullptr, robots_pending_.insert(origin).second};
}

std::shared_ptr<const Robots> Fetcher::robots_store(const std::string& origin, Robots robots) {
  auto shared = std::make_shared<const Robots>(std::move(robots));
  // The host's delay is known before the file is: a page the file allows
  // already waits as long as it asks.
  scheduler_.robots_read(rules::host_of(origin).value_or(std::string()), shared->crawl_delay);
  const std::lock_guard lock(mutex_);
  robots_.insert_or_assign(origin, shared);
  robots_pending_.erase(origin);
  return shared;
}

void Fetcher::robots_abandon(const std::string& origin) {
  const std::lock_guard lock(mutex_);
  robots_pending_.erase(origin);
}

bool Fetcher::robots_allows(std::string_view url) const {
  if (!context_.config.obey_robots) return true;
  const auto origin = rules::origin_of(url);
  if (!origin) return true;
  std::shared_ptr<const Robots> robots;
  {
    const std::lock_guard lock(mutex_);
    const auto found = robots_.find(*origin);
    if (found == robots_.end()) return true;
    robots = found->second;
  }
  return robots->allowed(rules::path_and_query(url));
}

asio::awaitable<std::shared_ptr<const Robots>> Fetcher::robots_for(std::shared_ptr<Tab> tab, std::string origin) {
  for (;;) {
    RobotsClaim claim = robots_claim(origin);
    if (claim.cached) co_return std::move(claim.cached);
    if (claim.fetch) break;
    co_await clock().sleep(kRobotsPoll);
  }
  // Whatever ends the fetch (an exception, the task dropped), the origin
  // does not stay marked, or every other tab would poll for it for ever.
  struct Unmark {
    Fetcher* fetcher;
    const std::string* origin;
    bool armed = true;
    ~Unmark() {
      if (armed) fetcher->robots_abandon(*origin);
    }
  } unmark{this, &origin};

  Robots robots;
  const auto timeout = engine::Milliseconds(std::min<std::uint64_t>(config().page_timeout_ms, 4000));
  for (int attempt = 1; attempt <= kRobotsAttempts; ++attempt) {
    auto fetched = co_await fetch_within(*this, timeout, tab, origin + "/robots.txt", true, engine::kRobotsBytes);
    if (fetched) {
      if (fetched->body && fetched->status >= 200 && fetched->status <= 299) {
        robots = Robots::parse(domain::lossy_utf8(*fetched->body), context_.robots_agent);
      }
      break;
    }
    if (fetched.error().kind != engine::FailureClass::Retryable) break;
  }
  unmark.armed = false;
  co_return robots_store(origin, std::move(robots));
}

}  // namespace tovrin_mcp::crawl
