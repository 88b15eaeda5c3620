// The crawl's browser side through the stand-in in Chromium mode and the
// service's raw CDP road, each figure beside its floor measured in the same
// run:
// - the interception round trip per paused request: from the sending of the
//   drain that brought the pause to the answer of its "Fetch.continueRequest",
//   with the pump otherwise idle (one tab loads a page of 20 subresources) and
//   busy (another tab loads a page of 100 subresources at the same time),
//   against one bare raw CDP round trip ("Target.getTargetInfo");
// - the load of a page with 100 subresources by Engine::fetch in a crawl tab
//   (every request paused and answered, the document's body taken) against
//   the same page loaded by a plain "Page.navigate" in an uninstrumented tab,
//   waited for by one "Runtime.evaluate" that awaits the load event
//   (target: ratio <= 2).

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "boundary/tool_context.hpp"
#include "broker/broker.hpp"
#include "browser/ipc_browser.hpp"
#include "crawl/config.hpp"
#include "crawl/engine.hpp"
#include "crawl/load.hpp"
#include "crawl/scope.hpp"
#include "support/site.hpp"
#include "support/service_rig.hpp"
#include "support/standin.hpp"
#include "support/timing.hpp"
#include "tool/background_road.hpp"
#include "tool/screenshot.hpp"
#include "tool/service.hpp"
#include "visual/raw.hpp"

namespace {

namespace crawl = tovrin_mcp::crawl;
namespace browser = tovrin_mcp::browser;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Passes every command on, and times each paused request from the sending
// of the drain that brought it to the answer of its continuation.
class TimingBrowser final : public tovrin_mcp::background::CdpRoad {
 public:
  explicit TimingBrowser(std::shared_ptr<tovrin_mcp::background::CdpRoad> inner) : inner_(std::move(inner)) {}

  asio::awaitable<crawl::CdpOutcome> raw(tovrin_mcp::domain::Bytes16 scope, tovrin_mcp::browser::CdpTarget target,
                                         std::string method, Json params) override {
    // The clock starts before the command is forwarded, so a trip includes the drain's own round
    // trip.
    const Clock::time_point sent = Clock::now();
    const bool drain = method == "TovrinMcp.drainEvents";
    const bool resume = method == "Fetch.continueRequest";
    // The requestId is read now, before params is moved into the inner call.
    const std::string request = resume ? params.value("requestId", std::string()) : std::string();
    crawl::CdpOutcome outcome = co_await inner_->raw(scope, std::move(target), std::move(method), std::move(params));
    // The map and the list are shared by every command in flight, so each update is made under the
    // lock.
    const std::lock_guard lock(mutex_);
    if (drain && outcome) {
      for (const Json& event : outcome->value("events", Json::array())) {
        if (event.value("method", std::string()) != "Fetch.requestPaused") continue;
        const Json& paused = event.at("params");
        // Pauses carrying responseStatusCode are at the response stage and are skipped, so only
        // request-stage pauses are timed.
        if (paused.contains("responseStatusCode")) continue;
        // Keyed by requestId; a second pause with the same id replaces the earlier start time.
        paused_[paused.value("requestId", std::string())] = sent;
      }
    } else if (resume) {
      // A continuation with no recorded pause, such as one for a response-stage pause, adds no
      // trip.
      if (const auto found = paused_.find(request); found != paused_.end()) {
        trips_.push_back(std::chrono::duration<double>(Clock::now() - found->second).count());
        paused_.erase(found);
      }
    }
    co_return outcome;
  }
  // The remaining calls go straight to the wrapped road, untimed.
  asio::awaitable<void> close_scope(tovrin_mcp::domain::Bytes16 scope) override { return inner_->close_scope(scope); }
  std::optional<std::size_t> open_request_limit() const override { return inner_->open_request_limit(); }
  asio::awaitable<std::expected<tovrin_mcp::domain::TabRef, std::string>> resolve_page(std::uint32_t page) override {
    return inner_->resolve_page(page);
  }
  asio::awaitable<std::expected<std::string, std::string>> capture(tovrin_mcp::domain::Bytes16 scope,
                                                                   tovrin_mcp::domain::Bytes16 session, Json metrics,
                                                                   bool full_page) override {
    return inner_->capture(scope, session, std::move(metrics), full_page);
  }

  // The round trips since the last call.
  std::vector<double> take() {
    // Pauses still open are dropped so that a later round cannot match them; the trips are handed
    // back and the list starts empty.
    const std::lock_guard lock(mutex_);
    paused_.clear();
    return std::exchange(trips_, {});
  }

 private:
  std::shared_ptr<tovrin_mcp::background::CdpRoad> inner_;
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> paused_;
  std::vector<double> trips_;
};

// For n, builds n img tags pointing at /r/0.png through /r/(n-1).png.
std::string page_of(int subresources) {
  std::string html = "<!doctype html><html><body>";
  for (int i = 0; i < subresources; ++i) html += "<img src=\"/r/" + std::to_string(i) + ".png\">";
  return html + "</body></html>";
}

class Rig {
 public:
  Rig() {
    site_.route("/page20.html", [](const tovrin_mcp::test::TestSite::Request&) {
      tovrin_mcp::test::TestSite::Response response;
      response.body = page_of(20);
      return response;
    });
    site_.route("/page100.html", [](const tovrin_mcp::test::TestSite::Request&) {
      tovrin_mcp::test::TestSite::Response response;
      response.body = page_of(100);
      return response;
    });
    // All 100 image routes serve 256 bytes; the 20-subresource page uses only the first 20.
    for (int i = 0; i < 100; ++i) {
      site_.route("/r/" + std::to_string(i) + ".png", [](const tovrin_mcp::test::TestSite::Request&) {
        tovrin_mcp::test::TestSite::Response response;
        response.content_type = "image/png";
        response.body = std::string(256, 'p');
        return response;
      });
    }
    // The uninstrumented tab.
    auto created = run(rig_.client().create_tab_with_options({}, site_.url("/r/0.png"), 0));
    if (!created) std::abort();
    plain_ = created->tab;

    // Wrapping the service's background road means every crawl command, drains and continuations
    // included, passes through the timer.
    timing_ = std::make_shared<TimingBrowser>(tovrin_mcp::tool::background_road(rig_.service()));
    // Concurrency is 2; interception uses crawl tabs 0 and 1, and tabs().at throws if there are
    // fewer.
    auto read = crawl::read_crawl_config(Json{{"startUrls", {site_.url("/")}},
                                              {"allowedDomains", {"127.0.0.1"}},
                                              {"concurrency", 2},
                                              {"obeyRobots", false},
                                              {"outputDir", dir_}});
    // A config that fails to read or validate aborts the run, as do the later setup steps.
    if (!read || !read->validate()) std::abort();
    job_ = std::make_shared<crawl::Job>(1, "bench", dir_);
    auto engine = crawl::Engine::create(timing_, job_, std::move(*read));
    if (!engine) std::abort();
    engine_ = std::move(*engine);
    // The pump runs on the rig's executor for the rig's whole life, until the destructor sets
    // pump_stop.
    pump_ = asio::co_spawn(rig_.io(), pump(engine_->fetcher()), asio::use_future);
    if (!run(ensure_scope(engine_->fetcher()))) std::abort();
  }

  // The pump is stopped and waited for before the scope is shut down and the engine released.
  ~Rig() {
    engine_->fetcher().pump_stop = true;
    pump_.wait();
    run(shutdown_scope(engine_->fetcher()));
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return rig_.run(std::move(task));
  }

  // One load through interception in crawl tab `tab`.
  void crawl_load(const std::string& path, std::size_t tab) {
    // Any failed load prints its error and aborts the whole run.
    const auto fetched = run(fetch(engine_->fetcher(), site_.url(path), engine_->fetcher().tabs().at(tab), false));
    if (!fetched) {
      std::fprintf(stderr, "crawl load failed: %s\n", fetched.error().text.c_str());
      std::abort();
    }
  }
  // Starts the load on the rig's executor and returns at once; the future lets the caller wait for
  // it after its own load.
  std::future<void> crawl_load_later(const std::string& path, std::size_t tab) {
    return asio::co_spawn(
        rig_.io(),
        [this, path, tab]() -> asio::awaitable<void> {
          const auto fetched = co_await fetch(engine_->fetcher(), site_.url(path), engine_->fetcher().tabs().at(tab), false);
          if (!fetched) std::abort();
        },
        asio::use_future);
  }

  // One load by a plain navigation in the uninstrumented tab.
  void plain_load(const std::string& path) {
    // The plain load goes through the visual raw road in its own scope, plain_scope_, apart from
    // the crawl's.
    const tovrin_mcp::visual::VisualContext ctx = tovrin_mcp::tool::visual_context(rig_.service(), {});
    const browser::CdpTarget target = browser::cdp_target::Page{plain_};
    auto navigated = run(tovrin_mcp::visual::raw(ctx, plain_scope_, target, "Page.navigate",
                                                 Json{{"url", site_.url(path)}}));
    if (!navigated) std::abort();
    // The promise resolves at once if the document is already complete, or else on the load event;
    // awaitPromise makes the command answer only after it resolves.
    Json wait{{"expression",
               "new Promise(r => document.readyState === 'complete' ? r(1) : addEventListener('load', () => r(1)))"},
              {"awaitPromise", true},
              {"returnByValue", true}};
    auto loaded = run(tovrin_mcp::visual::raw(ctx, plain_scope_, target, "Runtime.evaluate", std::move(wait)));
    if (!loaded) std::abort();
  }

  // One bare raw CDP round trip in the crawl's scope.
  void bare_command() {
    // A read-only command, timed as the floor for one raw CDP round trip.
    if (!run(engine_->fetcher().browser_command("Target.getTargetInfo", Json::object()))) std::abort();
  }

  TimingBrowser& timing() { return *timing_; }

 private:
  tovrin_mcp::test::TestSite site_;
  std::string dir_ = "/tmp/tovrin-crawl-bench-out-" + std::to_string(::getpid());
  // Declared before rig_, which connects to its socket, so it is built first and destroyed last.
  tovrin_bench::StandIn standin_{"tovrin-crawl-bench"};
  tovrin_bench::ServiceRig rig_{standin_.socket};
  tovrin_mcp::domain::TabRef plain_;
  tovrin_mcp::domain::Bytes16 plain_scope_{0x42};
  std::shared_ptr<TimingBrowser> timing_;
  std::shared_ptr<crawl::Job> job_;
  std::shared_ptr<crawl::Engine> engine_;
  std::future<void> pump_;
};

Rig& rig() {
  static Rig instance;
  return instance;
}

// Sorts a copy and takes the element at size/2, the upper median for even counts: of 4 samples,
// the third smallest. It needs at least one sample.
double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void interception(benchmark::State& state, bool busy) {
  Rig& r = rig();
  std::vector<double> trips;
  std::vector<double> bare;
  for (auto _ : state) {
    // Clears anything left from the previous round before the loads begin.
    r.timing().take();
    std::optional<std::future<void>> other;
    // When busy, the 100-subresource load starts first in tab 1 and runs alongside the measured
    // load in tab 0.
    if (busy) other = r.crawl_load_later("/page100.html", 1);
    r.crawl_load("/page20.html", 0);
    if (other) other->get();
    // The trips taken cover every paused request of this round, from both tabs when busy.
    const std::vector<double> taken = r.timing().take();
    trips.insert(trips.end(), taken.begin(), taken.end());
    // Five bare round trips per round give the floor samples.
    for (int i = 0; i < 5; ++i) bare.push_back(tovrin_bench::seconds_of([&] { r.bare_command(); }));
  }
  // Medians over all rounds, so a few slow samples do not move the figures.
  const double trip = median(trips);
  const double floor = median(bare);
  state.counters["trip_ms"] = trip * 1e3;
  state.counters["floor_ms"] = floor * 1e3;
  // Trip over floor: for example, a 6 ms trip against a 2 ms floor gives 3.
  state.counters["ratio"] = trip / floor;
  state.counters["paused_requests"] = static_cast<double>(trips.size());
}

void BM_InterceptionRoundTripIdle(benchmark::State& state) { interception(state, false); }
void BM_InterceptionRoundTripBusy(benchmark::State& state) { interception(state, true); }

void BM_PageOf100Subresources(benchmark::State& state) {
  Rig& r = rig();
  std::vector<double> crawled;
  std::vector<double> plain;
  for (auto _ : state) {
    // Each round times one crawl load and then one plain load of the same page, so both see the
    // same conditions in turn.
    crawled.push_back(tovrin_bench::seconds_of([&] { r.crawl_load("/page100.html", 0); }));
    plain.push_back(tovrin_bench::seconds_of([&] { r.plain_load("/page100.html"); }));
  }
  const double crawl = median(crawled);
  const double floor = median(plain);
  state.counters["crawl_ms"] = crawl * 1e3;
  state.counters["plain_ms"] = floor * 1e3;
  // For example, a 30 ms crawl load against a 20 ms plain load gives 1.5.
  state.counters["ratio"] = crawl / floor;
}

// Each is fixed at 10 rounds and timed in real time, since the loads run on the rig's threads.
BENCHMARK(BM_InterceptionRoundTripIdle)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InterceptionRoundTripBusy)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PageOf100Subresources)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
