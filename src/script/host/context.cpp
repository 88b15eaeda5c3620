/*
 * Backs the host-call types. CompletionNotice keeps numbered waiters under one mutex and wakes
 * them all once. not_built and broker_error_text build failure texts. The non-pure HostServices
 * defaults either forward an SDK call to the host-call router or answer not_built for their
 * family. A service that provides crawl jobs, pages, evaluation or raw CDP overrides the matching
 * method, and the methods it leaves alone keep failing with the family's text.
 */
#include "script/host/context.hpp"

#include <utility>

#include "script/host/router.hpp"

namespace tovrin_mcp::script {

std::uint64_t CompletionNotice::subscribe(Waiter waiter) {
  const std::lock_guard lock(mutex_);
  // Ids count up from 0 and are never reused, so an unsubscribe with a stale id cannot remove a
  // later waiter.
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
  // The mutex is not recursive, so a waiter that subscribes or unsubscribes on this notice from
  // inside this loop would block forever. Clearing the map afterwards makes each waiter fire at
  // most once.
  for (auto& [id, waiter] : waiters_) waiter();
  waiters_.clear();
}

std::string not_built(std::string_view family) {
  // For example "crawl" gives "browser.crawl is not built yet in this server".
  return "browser." + std::string(family) + " is not built yet in this server";
}

std::string broker_error_text(broker::BrokerError kind) {
  // A broker kind that wraps a browser kind reports the browser's own text for it; any other kind
  // gets the broker's text.
  if (const auto wrapped = broker::as_browser(kind)) return std::string(browser::message(*wrapped));
  return broker::message(kind);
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

asio::awaitable<std::expected<ToolReply, std::string>> HostServices::run_tool(const HostCallContext& /*ctx*/,
                                                                              std::string /*name*/,
                                                                              nlohmann::json /*args*/) {
  co_return std::unexpected(not_built("pages"));
}

asio::awaitable<std::expected<std::optional<std::uint64_t>, std::string>> HostServices::page_for_tab(
    const HostCallContext& /*ctx*/, domain::TabRef /*tab*/) {
  co_return std::unexpected(not_built("pages"));
}

asio::awaitable<HostOutcome> HostServices::evaluate_page(const HostCallContext& /*ctx*/, std::uint32_t /*page*/,
                                                         std::string /*code*/, std::uint32_t /*timeout_ms*/) {
  co_return std::unexpected(not_built("evaluate"));
}

asio::awaitable<std::expected<std::string, std::string>> HostServices::page_target_id(
    const HostCallContext& /*ctx*/, std::uint32_t /*page*/) {
  co_return std::unexpected(not_built("pages"));
}

asio::awaitable<HostOutcome> HostServices::send_cdp(const HostCallContext& /*ctx*/,
                                                    browser::CdpRequest /*request*/) {
  co_return std::unexpected(not_built("cdp"));
}

asio::awaitable<HostOutcome> HostServices::send_cdp_for_page(const HostCallContext& /*ctx*/,
                                                             std::uint32_t /*page*/, std::string /*method*/,
                                                             std::string /*params_json*/) {
  // The family named here is "cdpJsonForPage", not "cdp", so its text reads
  // "browser.cdpJsonForPage is not built yet in this server".
  co_return std::unexpected(not_built("cdpJsonForPage"));
}

}  // namespace tovrin_mcp::script
