// The visual tooling through the stand-in in Chromium mode, each figure
// beside its floor measured in the same iterations:
// - the box of an element behind a three-piece selector (two shadow roots,
//   the inner one closed): the scope check and 11 commands, against the same
//   12 commands sent bare through `raw`, ids read with no checks;
// - `persistent_page` on a healthy scope, which sends exactly one command,
//   against that one command sent bare;
// - a full-page capture of a 3000 × 3000 page at scale 1 (24 strips, each
//   decoded, then stacked and encoded), against its 24
//   "Page.captureScreenshot" commands sent bare with their base64 decoded,
//   plus the decoding, stacking and encoding of those same strips alone
//   (target: ratio <= 1.3), and the growth of the peak resident set of one
//   capture beside that of the floor (target: <= 110 MiB). The stand-in
//   browser runs in this process, so both growths include its share;
// - the load of a page of 200 scripts from the local test site while a HAR
//   recording of its tab runs, against the same load unrecorded.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "boundary/tool_context.hpp"
#include "broker/broker.hpp"
#include "browser/ipc_browser.hpp"
#include "chromium/browser.hpp"
#include "dev_peer.hpp"
#include "image/png.hpp"
#include "model/fixture.hpp"
#include "model/model.hpp"
#include "tool/cdp_events.hpp"
#include "tool/background_road.hpp"
#include "tool/screenshot.hpp"
#include "tool/service.hpp"
#include "tool/tool_results.hpp"
#include "visual/capture.hpp"
#include "visual/persistent_scope.hpp"
#include "visual/events.hpp"
#include "visual/selector.hpp"
#include "support/peak_memory.hpp"
#include "support/site.hpp"
#include "support/service_rig.hpp"
#include "support/standin.hpp"

namespace {

namespace visual = tovrin_mcp::visual;
namespace browser = tovrin_mcp::browser;
namespace dev_peer = tovrin_mcp::dev_peer;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr const char* kPage =
    "data:text/html,<outer-host id=outer></outer-host><script>"
    "const o=document.getElementById('outer').attachShadow({mode:'open'});"
    "o.innerHTML='<div><inner-host></inner-host></div>';"
    "const i=o.querySelector('inner-host').attachShadow({mode:'closed'});"
    "i.innerHTML='<div class=row>x</div>';</script>";

constexpr const char* kBox =
    "function () { const r = this.getBoundingClientRect(); return {x: r.x, y: r.y}; }";

class Rig {
 public:
  Rig() {
    tools_ = rig_.tool_context();
    std::tie(page_, tab_) = rig_.open(kPage, *tools_);
    // The service's own registry binds the same tab for the event
    // benchmarks: its visual state and push.
    auto own = rig_.run(rig_.service().tool_context().compatibility());
    service_page_ = *own->registry().upsert(tab_);
  }
  // Opens `url` in a new tab bound to a page id of its own.
  std::uint32_t open(const std::string& url) { return rig_.open(url, *tools_).first; }
  // Opens `url` in a new tab bound in the service's own page registry.
  std::pair<std::uint32_t, tovrin_mcp::domain::TabRef> open_for_service(const std::string& url) {
    return rig_.open(url);
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return rig_.run(std::move(task));
  }
  visual::VisualContext ctx() {
    return visual::VisualContext{rig_.broker(), *tools_, state_, {}, [](tovrin_mcp::broker::BrokerError e) {
                                   return tovrin_mcp::tool::tool_failure_message(e);
                                 }};
  }
  std::uint32_t page() const { return page_; }
  const tovrin_mcp::tool::TovrinMcpService& service() const { return rig_.service(); }
  std::uint32_t service_page() const { return service_page_; }
  visual::VisualContext service_ctx() const { return tovrin_mcp::tool::visual_context(rig_.service(), {}); }
  asio::io_context& io() { return rig_.io(); }
  // CPU time of the client's io threads: the server's side of every
  // command (the stand-in and Chromium run on threads of their own).
  double client_cpu_seconds() {
    double total = 0;
    for (auto& thread : rig_.loop_threads()) {
      clockid_t clock{};
      timespec spent{};
      if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &spent) != 0) {
        std::abort();
      }
      total += static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
    }
    return total;
  }
  tovrin_mcp::domain::TabRef tab() const { return tab_; }
  visual::VisualState& state() { return state_; }

 private:
  tovrin_bench::StandIn standin_{"tovrin-visual-bench"};
  tovrin_bench::ServiceRig rig_{standin_.socket};
  std::unique_ptr<tovrin_mcp::boundary::ToolContext> tools_;
  visual::VisualState state_;
  std::uint32_t page_ = 0;
  tovrin_mcp::domain::TabRef tab_;
  std::uint32_t service_page_ = 0;
};

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The box's 12 commands sent bare: the same methods and parameters, the ids
// taken straight from the answers.
asio::awaitable<int> bare_box(visual::VisualContext ctx, tovrin_mcp::domain::Bytes16 scope,
                              tovrin_mcp::domain::Bytes16 session, tovrin_mcp::domain::TabRef tab) {
  const browser::CdpTarget page = browser::cdp_target::Page{tab};
  Json check{{"filter", Json::array({Json{{"type", "browser"}, {"exclude", true}}})}};
  (void)co_await visual::raw(ctx, scope, browser::cdp_target::Session{session}, "Target.getTargets",
                             std::move(check));
  Json document_params{{"depth", 0}};
  auto document = co_await visual::raw(ctx, scope, page, "DOM.getDocument", std::move(document_params));
  std::int64_t node = document->result["root"]["nodeId"].get<std::int64_t>();
  const char* pieces[] = {"#outer", "inner-host", ".row"};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      Json describe{{"nodeId", node}, {"depth", 1}, {"pierce", true}};
      auto described = co_await visual::raw(ctx, scope, page, "DOM.describeNode", std::move(describe));
      Json push{
          {"backendNodeIds", Json::array({described->result["node"]["shadowRoots"][0]["backendNodeId"]})}};
      auto pushed =
          co_await visual::raw(ctx, scope, page, "DOM.pushNodesByBackendIdsToFrontend", std::move(push));
      node = pushed->result["nodeIds"][0].get<std::int64_t>();
    }
    Json query{{"nodeId", node}, {"selector", pieces[i]}};
    auto matched = co_await visual::raw(ctx, scope, page, "DOM.querySelector", std::move(query));
    node = matched->result["nodeId"].get<std::int64_t>();
  }
  Json resolve{{"nodeId", node}, {"objectGroup", "bench"}};
  auto resolved = co_await visual::raw(ctx, scope, page, "DOM.resolveNode", std::move(resolve));
  Json call{{"objectId", resolved->result["object"]["objectId"]},
            {"functionDeclaration", kBox},
            {"arguments", Json::array()},
            {"returnByValue", true}};
  (void)co_await visual::raw(ctx, scope, page, "Runtime.callFunctionOn", std::move(call));
  Json release{{"objectGroup", "bench"}};
  (void)co_await visual::raw(ctx, scope, page, "Runtime.releaseObjectGroup", std::move(release));
  co_return 12;
}

asio::awaitable<int> bare_check(visual::VisualContext ctx, tovrin_mcp::domain::Bytes16 scope,
                                tovrin_mcp::domain::Bytes16 session) {
  Json check{{"filter", Json::array({Json{{"type", "browser"}, {"exclude", true}}})}};
  (void)co_await visual::raw(ctx, scope, browser::cdp_target::Session{session}, "Target.getTargets",
                             std::move(check));
  co_return 1;
}

Rig& rig() {
  static Rig* instance = new Rig();  // lives to the end of the process, like Chromium
  return *instance;
}

std::pair<tovrin_mcp::domain::Bytes16, tovrin_mcp::domain::Bytes16> scope_and_session() {
  auto& r = rig();
  if (!r.run(visual::persistent_page(r.ctx(), r.page()))) std::abort();
  auto inner = r.run(r.state().lock_inner());
  return {inner->scope->id, inner->scope->browser_session};
}

void BM_VisualBoxThreePieces(benchmark::State& state) {
  auto& r = rig();
  const auto [scope, session] = scope_and_session();
  double floor = 0;
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto box = r.run(visual::visual_box(r.ctx(), r.page(), "#outer >>> inner-host >>> .row"));
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(r.run(bare_box(r.ctx(), scope, session, r.tab())));
    floor += seconds(Clock::now() - middle);
    if (!box) state.SkipWithError(box.error().c_str());
    state.SetIterationTime(seconds(middle - begin));
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floor / iterations * 1000;
}
BENCHMARK(BM_VisualBoxThreePieces)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

void BM_PersistentPageHealthy(benchmark::State& state) {
  auto& r = rig();
  const auto [scope, session] = scope_and_session();
  double floor = 0;
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto page = r.run(visual::persistent_page(r.ctx(), r.page()));
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(r.run(bare_check(r.ctx(), scope, session)));
    floor += seconds(Clock::now() - middle);
    if (!page) state.SkipWithError(page.error().c_str());
    state.SetIterationTime(seconds(middle - begin));
  }
  state.counters["floor_ms"] = floor / static_cast<double>(state.iterations()) * 1000;
}
BENCHMARK(BM_PersistentPageHealthy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

// Loads a page of 200 scripts from the local test site into a same-origin
// frame of a tab and waits for its load event; the number of scripts run.
asio::awaitable<int> load_busy_page(visual::VisualContext ctx, tovrin_mcp::domain::Bytes16 scope,
                                    tovrin_mcp::domain::TabRef tab, int round) {
  const std::string expression =
      "new Promise((resolve) => { document.body.replaceChildren(); const f = document.createElement('iframe');"
      " f.onload = () => resolve(f.contentWindow.loaded); f.src = '/har/busy?n=200&round=" +
      std::to_string(round) + "'; document.body.append(f); })";
  Json params{{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}};
  auto loaded = co_await visual::raw(ctx, scope, browser::cdp_target::Page{tab}, "Runtime.evaluate", std::move(params));
  if (!loaded) co_return -1;
  co_return loaded->result["result"].value("value", -1);
}

// The load of a page of 200 scripts in a tab recorded by browser.har (pages
// mode, response bodies fetched), against the same load with no recording;
// each iteration starts a recording, times one load under it, stops the
// recording (all untimed but the load) and times one load without it.
void BM_LoadUnderRecording(benchmark::State& state) {
  auto& r = rig();
  tovrin_mcp::test::TestSite site;
  const auto [page, tab] = r.open_for_service(site.url("/index.html"));
  tovrin_mcp::domain::Bytes16 scope{};
  scope[0] = 0x42;
  auto& hars = r.service().hars();
  auto access = tovrin_mcp::tool::background_road(r.service());
  const std::string dir = "/tmp/tovrin-visual-bench-har-" + std::to_string(::getpid());
  // The tab shows the site before the first load.
  for (int i = 0; i < 200; ++i) {
    Json ask{{"expression", "document.readyState === 'complete' && location.pathname"}, {"returnByValue", true}};
    auto shown = r.run(visual::raw(r.service_ctx(), scope, browser::cdp_target::Page{tab}, "Runtime.evaluate",
                                   std::move(ask)));
    if (shown && shown->result["result"].value("value", Json()) == "/index.html") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double floor = 0;
  std::uint64_t entries = 0;
  int round = 0;
  for (auto _ : state) {
    Json options{{"pages", {page}}, {"outputDir", dir}};
    auto started = r.run(hars.start(std::move(options), access));
    if (!started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    const auto begin = Clock::now();
    const int recorded = r.run(load_busy_page(r.service_ctx(), scope, tab, ++round));
    const auto middle = Clock::now();
    auto stopped = r.run(hars.stop((*started)["id"].get<std::string>(), Json{{"inline", true}}));
    if (!stopped || !stopped->contains("export")) {
      state.SkipWithError(stopped ? "the recording did not stop" : stopped.error().c_str());
      break;
    }
    entries = (*stopped)["entries"].get<std::uint64_t>();
    const auto floor_begin = Clock::now();
    const int plain = r.run(load_busy_page(r.service_ctx(), scope, tab, ++round));
    floor += seconds(Clock::now() - floor_begin);
    if (recorded != 200 || plain != 200) {
      state.SkipWithError("the page did not run its 200 scripts");
      break;
    }
    state.SetIterationTime(seconds(middle - begin));
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floor / iterations * 1000;
  state.counters["entries"] = static_cast<double>(entries);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_LoadUnderRecording)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

constexpr const char* kLargePage =
    "data:text/html,<body style='margin:0'><div style='width:3000px;height:3000px;"
    "background:linear-gradient(135deg,rgb(200,30,30),rgb(30,30,200) 50%,rgb(30,200,30))'></div></body>";

using tovrin_bench::peak_growth_bytes;
using tovrin_bench::status_kib;

// The strips' commands sent bare, each answer's base64 decoded.
asio::awaitable<std::vector<std::vector<std::uint8_t>>> bare_shots(visual::VisualContext ctx,
                                                                   tovrin_mcp::domain::Bytes16 scope,
                                                                   tovrin_mcp::domain::TabRef tab,
                                                                   std::vector<Json> params) {
  std::vector<std::vector<std::uint8_t>> shots;
  shots.reserve(params.size());
  for (auto& p : params) {
    auto reply = co_await visual::raw(ctx, scope, browser::cdp_target::Page{tab}, "Page.captureScreenshot",
                                      std::move(p));
    if (!reply) std::abort();
    auto bytes = tovrin_mcp::tool::base64_decode(reply->result["data"].get_ref<const std::string&>());
    if (!bytes) std::abort();
    shots.push_back(std::move(*bytes));
  }
  co_return shots;
}

// The strips decoded, stacked into one buffer sized up front, and encoded.
std::size_t decode_stack_encode(const std::vector<std::vector<std::uint8_t>>& shots) {
  std::vector<tovrin_mcp::image::Rgba> tiles;
  tiles.reserve(shots.size());
  for (const auto& shot : shots) tiles.push_back(*tovrin_mcp::image::decode_png(shot));
  auto stacked = visual::stack_vertically(std::move(tiles));
  return tovrin_mcp::image::encode_png(*stacked)->size();
}

double best(const std::vector<double>& samples) {
  return *std::min_element(samples.begin(), samples.end());
}

void BM_FullPage3000Tiled(benchmark::State& state) {
  auto& r = rig();
  static const std::uint32_t page = r.open(kLargePage);
  visual::CaptureOptions options;
  options.full_page = true;
  options.scale = 1;
  const auto first = r.run(visual::capture_unchecked(r.ctx(), page, options));
  if (!first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  const auto prepared = r.run(visual::persistent_page(r.ctx(), page));
  auto layout = r.run(visual::raw(r.ctx(), prepared->scope, browser::cdp_target::Page{prepared->tab},
                                  "Page.getLayoutMetrics", Json::object()));
  const Json& viewport_json = layout->result["cssVisualViewport"];
  const visual::Rect viewport{viewport_json["pageX"].get<double>(), viewport_json["pageY"].get<double>(),
                              viewport_json["clientWidth"].get<double>(),
                              viewport_json["clientHeight"].get<double>()};
  const auto plan = visual::plan_shots(first->region, viewport, options);
  std::vector<Json> params;
  for (const auto& strip : plan->strips) params.push_back(visual::shot_params(strip, *plan, options));

  const double growth = peak_growth_bytes(
      [&] { benchmark::DoNotOptimize(r.run(visual::capture_unchecked(r.ctx(), page, options))); });
  const double floor_growth = peak_growth_bytes([&] {
    benchmark::DoNotOptimize(
        decode_stack_encode(r.run(bare_shots(r.ctx(), prepared->scope, prepared->tab, params))));
  });

  std::vector<double> ours_ms, floor_ms, trips_ms;
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto capture = r.run(visual::capture_unchecked(r.ctx(), page, options));
    const auto middle = Clock::now();
    if (!capture) state.SkipWithError(capture.error().c_str());
    auto shots = r.run(bare_shots(r.ctx(), prepared->scope, prepared->tab, params));
    const auto trips = Clock::now();
    benchmark::DoNotOptimize(decode_stack_encode(shots));
    const auto end = Clock::now();
    ours_ms.push_back(seconds(middle - begin) * 1000);
    trips_ms.push_back(seconds(trips - middle) * 1000);
    floor_ms.push_back(seconds(end - middle) * 1000);
    state.SetIterationTime(seconds(middle - begin));
  }
  state.counters["ms"] = best(ours_ms);
  state.counters["floor_ms"] = best(floor_ms);
  state.counters["round_trips_ms"] = best(trips_ms);
  state.counters["ratio"] = best(ours_ms) / best(floor_ms);
  state.counters["strips"] = static_cast<double>(plan->strips.size());
  state.counters["output_w"] = first->output_width;
  state.counters["output_h"] = first->output_height;
  state.counters["peak_growth_MiB"] = growth / 1048576.0;
  state.counters["floor_peak_growth_MiB"] = floor_growth / 1048576.0;
}
BENCHMARK(BM_FullPage3000Tiled)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

}  // namespace

// ---------------------------------------------------------------------------
// Buffered CDP events, each beside its floor measured in the same run:
// - the push pump carrying 10,000 console events, all already buffered, to
//   its sink (each notification's params serialized, as the client's line
//   would be), against a bare loop of "TovrinMcp.drainEvents" {"max": 1000}
//   over the same buffer (times scaled to 10,000 events);
// - an idle pump at pollMs 10: the CPU time of the client's threads per
//   second of wall time, against the same threads idle (and the whole
//   process, stand-in included, beside it);
// - events() with waitMs 2000: from the console call that makes the event
//   to events() returning, against 40 ms plus one bare drain.


namespace {

using namespace std::chrono_literals;

constexpr int kEventCount = 10000;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

asio::awaitable<int> console_calls(visual::VisualContext ctx, tovrin_mcp::domain::Bytes16 scope,
                                    tovrin_mcp::domain::TabRef tab, int count) {
  Json expression{{"expression", "for (let i = 0; i < " + std::to_string(count) + "; ++i) console.log(i);"}};
  auto done = co_await visual::raw(ctx, scope, browser::cdp_target::Page{tab}, "Runtime.evaluate",
                                   std::move(expression));
  if (!done) std::abort();
  co_return count;
}

// The persistent scope with console events buffered for it: their prefix
// configured and the runtime domain enabled on the scope's page session.
std::pair<tovrin_mcp::domain::Bytes16, tovrin_mcp::domain::TabRef> console_scope() {
  auto& r = rig();
  auto prepared = r.run(visual::persistent_page(r.service_ctx(), r.service_page()));
  if (!prepared) std::abort();
  const Json options{{"methods", {"Runtime.consoleAPICalled"}}};
  if (!r.run(visual::drain_events(r.service_ctx(), options, visual::kEventsPoll))) std::abort();
  Json none = Json::object();
  if (!r.run(visual::raw(r.service_ctx(), prepared->scope, browser::cdp_target::Page{prepared->tab}, "Runtime.enable",
                         std::move(none)))) {
    std::abort();
  }
  return {prepared->scope, prepared->tab};
}

asio::awaitable<int> bare_drain_loop(visual::VisualContext ctx, tovrin_mcp::domain::Bytes16 scope, int wanted) {
  int received = 0;
  while (received < wanted) {
    Json params{{"max", 1000}};
    auto batch = co_await visual::raw(ctx, scope, browser::cdp_target::Browser{}, "TovrinMcp.drainEvents",
                                      std::move(params));
    if (!batch) std::abort();
    received += static_cast<int>(batch->result["events"].size());
  }
  co_return received;
}

// The service the pump needs, over the rig's broker; its sink counts events.
struct PushRig {
  std::optional<tovrin_mcp::tool::TovrinMcpService> service;
  std::atomic<int> received{0};
  std::atomic<std::size_t> bytes{0};
};

asio::awaitable<bool> count_into(PushRig* rig, Json params) {
  rig->bytes += params.dump().size();
  const auto events = params.find("events");
  if (events != params.end()) rig->received += static_cast<int>(events->size());
  co_return true;
}

// Makes the page log `kEventCount + kSpare` console events and waits until
// the stand-in holds all of them, peeking with drains of one event (at most
// kSpare of them). Returns how many are buffered, at least kEventCount.
int buffer_console_events(Rig& r, tovrin_mcp::domain::Bytes16 scope, tovrin_mcp::domain::TabRef tab) {
  constexpr int kSpare = 1000;
  benchmark::DoNotOptimize(r.run(console_calls(r.service_ctx(), scope, tab, kEventCount + kSpare)));
  int consumed = 0;
  for (;;) {
    Json params{{"max", 1}};
    auto peek = r.run(visual::raw(r.service_ctx(), scope, browser::cdp_target::Browser{}, "TovrinMcp.drainEvents",
                                  std::move(params)));
    if (!peek) std::abort();
    consumed += static_cast<int>(peek->result["events"].size());
    const int remaining = peek->result["remaining"].get<int>();
    if (consumed + remaining == kEventCount + kSpare) return remaining;
    if (consumed >= kSpare) std::abort();
    std::this_thread::sleep_for(1ms);
  }
}

void BM_PushCarriesTenThousandEvents(benchmark::State& state) {
  auto& r = rig();
  const auto [scope, tab] = console_scope();
  double floor = 0;
  for (auto _ : state) {
    // The floor: the same buffer drained bare.
    const int bare_count = buffer_console_events(r, scope, tab);
    const auto bare_begin = Clock::now();
    benchmark::DoNotOptimize(r.run(bare_drain_loop(r.service_ctx(), scope, bare_count)));
    floor += seconds(Clock::now() - bare_begin) * kEventCount / bare_count;

    PushRig push;
    push.service.emplace(r.service());
    push.service->cdp_push().set_sink_if_absent(
        [&push](Json params) { return count_into(&push, std::move(params)); });
    const int count = buffer_console_events(r, scope, tab);
    const auto begin = Clock::now();
    Json subscribe{{"methods", {"Runtime.consoleAPICalled"}}};
    auto started = r.run(tovrin_mcp::tool::push_subscribe(*push.service, std::move(subscribe)));
    if (!started) std::abort();
    while (push.received.load() < count) std::this_thread::sleep_for(50us);
    state.SetIterationTime(seconds(Clock::now() - begin) * kEventCount / count);
    (void)r.run(tovrin_mcp::tool::push_unsubscribe(*push.service));
  }
  state.counters["floor_ms"] = floor / static_cast<double>(state.iterations()) * 1000;
}
BENCHMARK(BM_PushCarriesTenThousandEvents)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_IdlePumpCpu(benchmark::State& state) {
  auto& r = rig();
  (void)console_scope();
  constexpr auto kWindow = 3s;
  double idle_share = 0;
  double pump_share = 0;
  double idle_process = 0;
  double pump_process = 0;
  for (auto _ : state) {
    const double idle_begin = r.client_cpu_seconds();
    const double idle_process_begin = cpu_seconds();
    std::this_thread::sleep_for(kWindow);
    idle_share += (r.client_cpu_seconds() - idle_begin) / seconds(kWindow);
    idle_process += (cpu_seconds() - idle_process_begin) / seconds(kWindow);

    PushRig push;
    push.service.emplace(r.service());
    push.service->cdp_push().set_sink_if_absent(
        [&push](Json params) { return count_into(&push, std::move(params)); });
    Json subscribe{{"methods", {"Nothing.ever"}}, {"pollMs", 10}};
    auto started = r.run(tovrin_mcp::tool::push_subscribe(*push.service, std::move(subscribe)));
    if (!started) std::abort();
    const double begin = r.client_cpu_seconds();
    const double process_begin = cpu_seconds();
    std::this_thread::sleep_for(kWindow);
    pump_share += (r.client_cpu_seconds() - begin) / seconds(kWindow);
    pump_process += (cpu_seconds() - process_begin) / seconds(kWindow);
    (void)r.run(tovrin_mcp::tool::push_unsubscribe(*push.service));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pump_cpu_pct"] = pump_share / n * 100;
  state.counters["idle_cpu_pct"] = idle_share / n * 100;
  // The whole process, the stand-in's side of every drain included.
  state.counters["pump_process_pct"] = pump_process / n * 100;
  state.counters["idle_process_pct"] = idle_process / n * 100;
}
BENCHMARK(BM_IdlePumpCpu)->Unit(benchmark::kMillisecond)->Iterations(2);

asio::awaitable<Clock::time_point> console_after(visual::VisualContext ctx, tovrin_mcp::domain::Bytes16 scope,
                                                 tovrin_mcp::domain::TabRef tab, Clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  const auto sent = Clock::now();
  co_await console_calls(ctx, scope, tab, 1);
  co_return sent;
}

void BM_EventsWaitReturnsSoonAfterAnEvent(benchmark::State& state) {
  auto& r = rig();
  const auto [scope, tab] = console_scope();
  double floor = 0;
  for (auto _ : state) {
    auto emitted = asio::co_spawn(r.io(), console_after(r.service_ctx(), scope, tab, 300ms), asio::use_future);
    const Json options{{"waitMs", 2000}};
    auto batch = r.run(visual::drain_events(r.service_ctx(), options, visual::kEventsPoll));
    const auto returned = Clock::now();
    if (!batch || (*batch)["events"].empty()) std::abort();
    state.SetIterationTime(seconds(returned - emitted.get()));
    const auto bare_begin = Clock::now();
    Json params{{"max", 500}};
    benchmark::DoNotOptimize(r.run(visual::raw(r.service_ctx(), scope, browser::cdp_target::Browser{},
                                               "TovrinMcp.drainEvents", std::move(params))));
    floor += 0.040 + seconds(Clock::now() - bare_begin);
  }
  state.counters["floor_ms"] = floor / static_cast<double>(state.iterations()) * 1000;
}
BENCHMARK(BM_EventsWaitReturnsSoonAfterAnEvent)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace
