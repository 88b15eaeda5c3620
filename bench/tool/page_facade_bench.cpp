// A script's page calls against the tool calls they wrap, measured in the
// same run over one service and a scripted browser: `pages.list` through the
// host-call router against the `tabs` tool run directly, with 256 tabs; and
// a script's raw CDP command against the broker's raw CDP call.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "boundary/page_generation.hpp"
#include "broker/broker.hpp"
#include "script/host/router.hpp"
#include "support/fake_browser.hpp"
#include "support/run_sync.hpp"
#include "tool/router.hpp"
#include "tool/run.hpp"
#include "tool/service.hpp"
#include "tool/tool_table.hpp"

namespace {

using nlohmann::json;
namespace tm = tovrin_mcp;

constexpr std::size_t kTabs = 256;

struct World {
  // Members are built in declaration order (io, browser, empty service and ctx, tabs), so io and
  // browser already exist here, and the body fills the optionals in order: broker, then the
  // service that takes it, then a host-call context built from that service.
  World() {
    auto broker = tm::broker::Broker::with_authorization_policy(
        browser, tm::broker::AuthorizationPolicy::UnrestrictedDevelopment);
    // run_sync drives io until the coroutine finishes, so the development context's client id and
    // session are ready before the tool context is made from them.
    auto development = tm::test::run_sync(io, broker->create_unrestricted_development_context());
    auto tools = std::make_unique<tm::boundary::ToolContext>(development.client_id, development.session);
    // The broker and tool context are moved into the service, so the benchmarks reach them only
    // through the service afterwards.
    service.emplace(tm::tool::TovrinMcpService::new_unrestricted_development(std::move(broker), std::move(tools)));
    // The script's host calls share the service's run services, a fresh run state, run id
    // Bytes16{1} and a default call context. BM_BrokerRawCdp reuses that run id as its scope.
    ctx.emplace(tm::script::HostCallContext{tm::tool::run_services(*service), tm::script::RunState::create(),
                                            tm::domain::Bytes16{1}, tm::browser::CallContext{}});
    // Every benchmark queues this same list of kTabs records, one copy per call.
    for (std::size_t i = 0; i < kTabs; ++i) {
      // The token holds i's low byte then its high byte, so each tab gets a distinct token. For
      // example, i = 255 gives {255, 0, 0, …}, and with 256 tabs the second byte stays 0.
      tm::domain::Bytes16 token{};
      token[0] = static_cast<std::uint8_t>(i);
      token[1] = static_cast<std::uint8_t>(i >> 8);
      // Tab numbers run from 1 to 256 (i + 1), and each URL and title carries i.
      tabs.push_back(tm::browser::TabRecord{.url = "https://example.com/page/" + std::to_string(i),
                                            .title = "Page " + std::to_string(i),
                                            .tab = tm::domain::TabRef{tm::domain::TabToken(token), i + 1},
                                            .generation = 1,
                                            .ownership = 2});
    }
  }

  asio::io_context io;
  std::shared_ptr<tm::test::FakeBrowser> browser = std::make_shared<tm::test::FakeBrowser>();
  // These are optionals so they can be filled in the constructor body once the broker exists.
  // Reverse destruction drops ctx before the service it was made from.
  std::optional<tm::tool::TovrinMcpService> service;
  std::optional<tm::script::HostCallContext> ctx;
  std::vector<tm::browser::TabRecord> tabs;
};

// The floor: the tabs tool's list, run directly.
void BM_TabsToolList(benchmark::State& state) {
  World world;
  const auto* spec = tm::tool::lookup_canonical_tool("tabs");
  for (auto _ : state) {
    // One list answer is queued before each call, so every iteration's tab query gets its own 256
    // records.
    world.browser->answers.query_tabs.push(world.tabs);
    auto outcome = tm::test::run_sync(
        world.io, tm::tool::dispatch(*world.service, *spec, tm::tool::ToolArguments{json{{"action", "list"}}, {}},
                                     world.ctx->call));
    // A missing outcome, or one flagged as an error, throws and ends the run; an absent is_error
    // counts as success.
    if (!outcome || outcome->is_error.value_or(false)) throw std::runtime_error("tabs list failed");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_TabsToolList)->Unit(benchmark::kMicrosecond);

// The same list as a script's browser.pages.list().
void BM_ScriptPagesList(benchmark::State& state) {
  World world;
  for (auto _ : state) {
    world.browser->answers.query_tabs.push(world.tabs);
    auto outcome = tm::test::run_sync(
        world.io, tm::script::host::dispatch(*world.ctx, tm::script::HostCallRequest{"pages", "list", json::object()}));
    // Both layers must hold a value, and the inner list must have exactly kTabs entries, so a
    // short or empty list also fails.
    if (!outcome || !outcome->has_value() || (**outcome).size() != kTabs) throw std::runtime_error("list failed");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_ScriptPagesList)->Unit(benchmark::kMicrosecond);

// This is the canned answer for Browser.getVersion, queued once per call in both CDP benchmarks.
tm::browser::CdpSuccess version() {
  return tm::browser::CdpSuccess{std::nullopt, tm::browser::CdpCommandResult{json{{"product", "Tovrin"}}}, 0};
}

// The floor: the broker's raw CDP call, as the service makes it.
void BM_BrokerRawCdp(benchmark::State& state) {
  World world;
  for (auto _ : state) {
    world.browser->answers.raw_cdp.push(version());
    // The request targets the browser itself with empty params and is scoped to the script's run
    // id, the scope the host-call path also carries.
    tm::browser::CdpRequest request{.method = "Browser.getVersion",
                                    .target = tm::browser::cdp_target::Browser{},
                                    .params = json::object(),
                                    .scope_id = world.ctx->run_id};
    auto outcome = tm::test::run_sync(world.io, tm::boundary::raw_cdp(*world.service->broker(),
                                                                      world.service->tool_context(),
                                                                      world.ctx->call, std::move(request)));
    if (!outcome) throw std::runtime_error("raw cdp failed");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_BrokerRawCdp)->Unit(benchmark::kMicrosecond);

// The same command as a script's browser.cdp('Browser.getVersion').
void BM_ScriptCdp(benchmark::State& state) {
  World world;
  for (auto _ : state) {
    world.browser->answers.raw_cdp.push(version());
    // The script names only the method; the host router turns it into the CDP call measured above.
    auto outcome = tm::test::run_sync(
        world.io, tm::script::host::dispatch(
                      *world.ctx, tm::script::HostCallRequest{"cdp", "dispatch", json{{"method", "Browser.getVersion"}}}));
    if (!outcome) throw std::runtime_error("script cdp failed");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_ScriptCdp)->Unit(benchmark::kMicrosecond);

}  // namespace
