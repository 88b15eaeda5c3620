#include "script/host/context.hpp"

#include <utility>

#include "script/host/router.hpp"

namespace tovrin_mcp::script {

std::uint64_t CompletionNotice::subscribe(Waiter waiter) {
  const std::lock_guard lock(mutex_);
  const std::uint64_t id = next_++;
  waiters_.emplace(id, std::move(waiter));
  return id;
}

void CompletionNotice::unsubscribe(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  waiters_.erase(id);
}

void CompletionNotice::notify_all() {
  const std::lock_guard lock(mutex_);
  for (auto& [id, waiter] : waiters_) waiter();
  waiters_.clear();
}

std::string not_built(std::string_view family) {
  return "browser." + std::string(family) + " is not built yet in this server";
}

asio::awaitable<HostOutcome> HostServices::host_dispatch(const HostCallContext& ctx,
                                                         HostCallRequest request) {
  co_return co_await host::dispatch(ctx, std::move(request));
}

std::expected<nlohmann::json, std::string> HostServices::crawl_start(nlohmann::json /*config*/) {
  return std::unexpected(not_built("crawl"));
}

std::expected<std::shared_ptr<CrawlJob>, std::string> HostServices::crawl_job(const std::string& /*id*/) {
  return std::unexpected(not_built("crawl"));
}

std::expected<nlohmann::json, std::string> HostServices::crawl_stop(const std::string& /*id*/) {
  return std::unexpected(not_built("crawl"));
}

std::expected<std::vector<nlohmann::json>, std::string> HostServices::crawl_snapshots() {
  return std::unexpected(not_built("crawl"));
}

}  // namespace tovrin_mcp::script
