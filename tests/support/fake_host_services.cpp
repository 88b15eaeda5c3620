#include "support/fake_host_services.hpp"

#include <gtest/gtest.h>

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "boundary/tool_context.hpp"
#include "broker/broker.hpp"
#include "har/registry.hpp"
#include "script/host/router.hpp"
#include "support/run_sync.hpp"

namespace tovrin_mcp::script::test {

using nlohmann::json;

FakeCrawlJob::FakeCrawlJob(std::string id, bool finished) : id_(std::move(id)), finished_(finished) {}

FakeCrawlJob::~FakeCrawlJob() {
  if (finisher_.joinable()) finisher_.join();
}

bool FakeCrawlJob::finished() const { return finished_.load(std::memory_order_acquire); }

CompletionNotice& FakeCrawlJob::completion() {
  if (finish_on_wait && !finisher_.joinable()) finisher_ = std::thread([this] { finish(); });
  return notice_;
}

std::expected<json, std::string> FakeCrawlJob::snapshot() const {
  return json{{"id", id_}, {"running", !finished()}, {"stopping", stopped.load()}};
}

void FakeCrawlJob::finish() {
  finished_.store(true, std::memory_order_release);
  notice_.notify_all();
}

FakeHostServices::FakeHostServices() = default;
FakeHostServices::~FakeHostServices() = default;

asio::awaitable<std::expected<ToolReply, std::string>> FakeHostServices::run_tool(const HostCallContext& ctx,
                                                                                  std::string name, json args) {
  if (!serve_pages) co_return co_await HostServices::run_tool(ctx, std::move(name), std::move(args));
  tools.push_back({name, args});
  if (name == "tabs" && args.value("action", "") == "list") {
    registry.insert(registered_by_list.begin(), registered_by_list.end());
  }
  const auto found = replies.find(name);
  co_return found == replies.end() ? reply : found->second;
}

asio::awaitable<std::expected<std::optional<std::uint64_t>, std::string>> FakeHostServices::page_for_tab(
    const HostCallContext& ctx, domain::TabRef tab) {
  if (!serve_pages) co_return co_await HostServices::page_for_tab(ctx, tab);
  ++registry_reads;
  const auto found = registry.find(tab);
  if (found == registry.end()) co_return std::optional<std::uint64_t>();
  co_return std::optional<std::uint64_t>(found->second);
}

asio::awaitable<HostOutcome> FakeHostServices::evaluate_page(const HostCallContext& ctx, std::uint32_t page,
                                                             std::string code, std::uint32_t timeout_ms) {
  if (!serve_pages) co_return co_await HostServices::evaluate_page(ctx, page, std::move(code), timeout_ms);
  evaluations.push_back({page, std::move(code), timeout_ms});
  co_return json("evaluated");
}

asio::awaitable<std::expected<std::string, std::string>> FakeHostServices::page_target_id(
    const HostCallContext& ctx, std::uint32_t page) {
  if (!serve_pages) co_return co_await HostServices::page_target_id(ctx, page);
  target_lookups.push_back(page);
  const auto found = target_ids.find(page);
  if (found == target_ids.end()) co_return std::unexpected(std::string("browser did not report a target id"));
  co_return found->second;
}

asio::awaitable<HostOutcome> FakeHostServices::send_cdp(const HostCallContext& ctx, browser::CdpRequest request) {
  if (!serve_pages) co_return co_await HostServices::send_cdp(ctx, std::move(request));
  cdp.push_back(std::move(request));
  co_return json("sent");
}

asio::awaitable<HostOutcome> FakeHostServices::send_cdp_for_page(const HostCallContext& ctx, std::uint32_t page,
                                                                 std::string method, std::string params_json) {
  if (!serve_pages) {
    co_return co_await HostServices::send_cdp_for_page(ctx, page, std::move(method), std::move(params_json));
  }
  page_cdp.emplace_back(page, std::move(method), std::move(params_json));
  co_return json("sent to page");
}

std::expected<json, std::string> FakeHostServices::crawl_start(json config) {
  started.push_back(config);
  return json{{"started", std::move(config)}};
}

std::expected<std::shared_ptr<CrawlJob>, std::string> FakeHostServices::crawl_job(const std::string& id) {
  const auto found = jobs.find(id);
  if (found == jobs.end()) return std::unexpected("unknown crawl id: " + id);
  return found->second;
}

std::expected<json, std::string> FakeHostServices::crawl_stop(const std::string& id) {
  const auto found = jobs.find(id);
  if (found == jobs.end()) return std::unexpected("unknown crawl id: " + id);
  found->second->stopped = true;
  return found->second->snapshot();
}

std::expected<std::vector<json>, std::string> FakeHostServices::crawl_snapshots() {
  std::vector<json> all = extra_snapshots;
  for (const auto& [id, job] : jobs) all.push_back(*job->snapshot());
  return all;
}

void FakeHostServices::script_browser() {
  fake = std::make_shared<tovrin_mcp::test::FakeBrowser>();
  broker_ = broker::Broker::with_authorization_policy(fake, broker::AuthorizationPolicy::UnrestrictedDevelopment);
  asio::io_context io;
  auto development = tovrin_mcp::test::run_sync(io, broker_->create_unrestricted_development_context());
  tools_ = std::make_unique<boundary::ToolContext>(development.client_id, development.session);
  state = std::make_unique<visual::VisualState>();
  push = std::make_unique<har::CdpPush>(std::nullopt);
  visual.emplace(VisualAccess{*broker_, *tools_, *state, *push, [](broker::BrokerError) { return kBrokerFailure; }});
}

HostOutcome dispatch_now(std::shared_ptr<HostServices> services, HostCallRequest request, domain::Bytes16 run_id) {
  asio::io_context loop(1);
  const HostCallContext ctx{std::move(services), RunState::create(), run_id, {}};
  std::optional<HostOutcome> outcome;
  asio::co_spawn(loop, host::dispatch(ctx, std::move(request)), [&](std::exception_ptr error, HostOutcome result) {
    if (!error) outcome.emplace(std::move(result));
  });
  loop.run();
  if (!outcome) {
    ADD_FAILURE() << "the call threw";
    return std::unexpected(std::string("threw"));
  }
  return std::move(*outcome);
}

}  // namespace tovrin_mcp::script::test
