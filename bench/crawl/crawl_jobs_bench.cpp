// Crawl jobs, each figure beside a floor measured in the same run:
//
//   item_2000_links  the record of a page with 2,000 links (the extraction
//                    JSON parsed, every link canonicalised, judged by the
//                    policy and redacted, the record put together), against
//                    ada::parse of the same 2,000 URLs alone;
//   crawl/c          a whole crawl through the server binary and the
//                    stand-in browser with headless Chromium: 1,000 pages of
//                    a local site that answers each request after 20 ms,
//                    spread over 8 hosts of one site, with c tabs (1, 8, 32).
//                    pages_per_s against the latency bound c / 20 ms
//                    (ratio = bound / ours), and the server's CPU per page
//                    (user + system time of the server process, Chromium
//                    excluded).
//
// `ratio` = our time / the floor's time, each the fastest of its runs.

#include <unistd.h>

#include <ada.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crawl/engine.hpp"
#include "stdio/child.hpp"
#include "stdio/run_script.hpp"
#include "support/crawl_site.hpp"
#include "support/proc_cpu.hpp"
#include "support/timing.hpp"

namespace {

using tovrin_bench::best;
using tovrin_bench::seconds_of;
using namespace tovrin_mcp::crawl;
using nlohmann::json;
namespace fs = std::filesystem;

// ---- The record of a page with 2,000 links ------------------------------------

class NoBrowser final : public CrawlBrowser {
 public:
  // Every command returns an empty JSON object, close_scope does nothing and capture returns an
  // empty string. This is all page_record needs here.
  asio::awaitable<CdpOutcome> command(tovrin_mcp::domain::Bytes16, std::optional<tovrin_mcp::domain::Bytes16>,
                                      std::string, json) override {
    co_return json::object();
  }
  asio::awaitable<void> close_scope(tovrin_mcp::domain::Bytes16) override { co_return; }
  asio::awaitable<std::expected<std::string, std::string>> capture(tovrin_mcp::domain::Bytes16,
                                                                   tovrin_mcp::domain::Bytes16, json,
                                                                   bool) override {
    co_return std::string();
  }
};

void BM_Item2000Links(benchmark::State& state) {
  // The directory name carries the process id, so concurrent runs use different directories.
  const fs::path dir = fs::temp_directory_path() / ("crawl-item-bench-" + std::to_string(::getpid()));
  auto config = read_crawl_config(json::parse(R"({"startUrls":["https://shop.test/"],"allowedDomains":["shop.test"]})"));
  (void)config->validate();
  auto job = std::make_shared<Job>(1, "bench", dir);
  auto engine = Engine::create(std::make_shared<NoBrowser>(), job, std::move(*config));
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  std::vector<std::string> links;
  for (int i = 0; i < 2000; ++i) {
    // The four shapes repeat, giving 500 links each: a product with utm_source, a category with
    // page and session parameters, a file on cdn.other.test (outside allowedDomains), and a blog
    // post with a fragment.
    switch (i % 4) {
      case 0:
        links.push_back("https://shop.test/products/" + std::to_string(i) + "?utm_source=news&color=red");
        break;
      case 1:
        links.push_back("https://shop.test/category/shoes?page=" + std::to_string(i) + "&session=abc" + std::to_string(i));
        break;
      case 2:
        links.push_back("https://cdn.other.test/files/report-" + std::to_string(i) + ".pdf");
        break;
      default:
        links.push_back("https://shop.test/blog/2024/" + std::to_string(i) + "/a-long-article-title#comments");
    }
  }
  // The JSON is serialised once here and parsed inside the timed lambda, so the parsing cost
  // counts toward ours.
  const std::string extraction_text =
      json({{"url", "https://shop.test/"}, {"title", "Shop"}, {"links", links}, {"getForms", json::array()},
            {"forms", json::array()}, {"scripts", json::array()}, {"generator", ""}, {"robots", ""},
            {"canonical", ""}, {"lang", "en"}})
          .dump();
  engine::Fetched fetched;
  fetched.url = "https://shop.test/";
  fetched.status = 200;
  fetched.headers = {{"content-type", "text/html"}, {"server", "bench"}};
  // The body is 64 << 10, or 65,536 bytes of 'x'.
  fetched.body = std::string(64 << 10, 'x');
  fetched.size = fetched.body->size();
  const Entry entry{"https://shop.test/", 0, std::nullopt, tovrin_mcp::crawl::rules::RouteKind::List, "/", 0};

  std::vector<double> ours;
  std::vector<double> floor;
  std::size_t offers = 0;
  // Unlike run_pair, ours always runs before the floor here.
  for (auto _ : state) {
    ours.push_back(seconds_of([&] {
      // parts is rebuilt on every run because page_record takes it by move.
      engine::PageParts parts;
      parts.extraction = json::parse(extraction_text);
      const engine::PageItem item = engine::page_record(**engine, entry, fetched, std::move(parts));
      // Only the count from the last run is kept for the counter.
      offers = item.offers.size();
      benchmark::DoNotOptimize(item.record);
    }));
    floor.push_back(seconds_of([&] {
      std::size_t valid = 0;
      for (const std::string& link : links) valid += ada::parse<ada::url_aggregator>(link) ? 1U : 0U;
      benchmark::DoNotOptimize(valid);
    }));
  }
  state.counters["offers"] = static_cast<double>(offers);
  state.counters["ours_ms"] = best(ours) * 1e3;
  state.counters["floor_ms"] = best(floor) * 1e3;
  state.counters["ratio"] = best(ours) / best(floor);
  // engine holds a shared_ptr, so this reset releases the Engine before its directory is removed
  // below.
  engine->reset();
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing.
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_Item2000Links)->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- Whole crawls ------------------------------------------------------------------

constexpr int kPages = 1000;
constexpr auto kLatency = std::chrono::milliseconds(20);

// Page i links to pages 8i+1..8i+8, each answer sent after 20 ms.
class CrawlSetup {
 public:
  CrawlSetup()
      : dir_(fs::temp_directory_path() / ("tovrin-crawl-bench-" + std::to_string(::getpid()))),
        site_(kPages, 8, false, kLatency) {
    fs::create_directories(dir_);
    socket_ = (dir_ / "browser.sock").string();
    peer_ = std::make_unique<tovrin_bench::Child>(
        std::vector<std::string>{TOVRIN_DEV_PEER_BINARY, "--socket", socket_, "--chromium"}, false);
    // This polls for the socket file for up to 3000 × 10 ms = 30 s, then goes on whether or not
    // the file has appeared.
    for (int i = 0; i < 3000 && !fs::exists(socket_); ++i) ::usleep(10000);
  }
  // The peer is released before the directory that holds its socket is removed.
  ~CrawlSetup() {
    peer_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  [[nodiscard]] const std::string& socket() const { return socket_; }
  [[nodiscard]] const fs::path& dir() const { return dir_; }
  [[nodiscard]] const tovrin_bench::CrawlSite& site() const { return site_; }

 private:
  fs::path dir_;
  std::string socket_;
  std::unique_ptr<tovrin_bench::Child> peer_;
  tovrin_bench::CrawlSite site_;
};

// The function-local static creates one setup, shared by all three tab counts, on first use and
// destroys it at exit.
CrawlSetup& crawl_setup() {
  static CrawlSetup setup;
  return setup;
}

void BM_Crawl1000Pages(benchmark::State& state) {
  // round keeps growing across arguments and iterations, so output directories such as c8-1 never
  // repeat.
  static int round = 0;  // every crawl writes a directory of its own
  const int tabs = static_cast<int>(state.range(0));
  CrawlSetup& setup = crawl_setup();
  json hosts = json::array();
  hosts.push_back("crawl.localhost");
  double pages_per_s = 0;
  double cpu_ms_per_page = 0;
  double items = 0;
  for (auto _ : state) {
    // Each iteration starts a fresh server process.
    tovrin_bench::Child server({TOVRIN_STDIO_BINARY, "--browser-socket", setup.socket()}, true);
    // The initialize request is answered before the initialized notification is sent, and only
    // then is the crawl started.
    server.send(tovrin_bench::kInitialize);
    server.receive();
    server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    // perDomainConcurrency equals tabs so the per-domain limit never falls below concurrency.
    // randomizeDelay is false and html output is none.
    const json config = {{"startUrls", {setup.site().url(0)}},
                         {"allowedDomains", hosts},
                         {"outputDir", (setup.dir() / ("c" + std::to_string(tabs) + "-" + std::to_string(round++))).string()},
                         {"concurrency", tabs},
                         {"perDomainConcurrency", tabs},
                         {"randomizeDelay", false},
                         {"output", {{"html", "none"}}}};
    // CPU time is read before and after run_crawl. The difference is the server process's alone.
    const double cpu_before = tovrin_bench::process_cpu(server.pid());
    std::string failure;
    const json done = tovrin_bench::run_crawl(server, config, failure);
    const double cpu = tovrin_bench::process_cpu(server.pid()) - cpu_before;
    // Any finishReason other than "finished" stops the benchmark. The reason shown is failure, or
    // else the first 400 characters of the reply.
    if (!done.is_object() || done.value("finishReason", "") != "finished") {
      state.SkipWithError(("crawl did not finish: " + (failure.empty() ? done.dump().substr(0, 400) : failure)).c_str());
      return;
    }
    items = done["stats"]["items"].get<double>();
    const double elapsed = done["elapsedMs"].get<double>() / 1e3;
    pages_per_s = std::max(pages_per_s, items / elapsed);
    // For example, 2.5 s of CPU over 1,000 items gives 2.5 ms per page.
    cpu_ms_per_page = cpu * 1e3 / items;
    // The iteration time is the elapsedMs reported by the server, not wall time measured here.
    state.SetIterationTime(elapsed);
  }
  // The bound is tabs divided by 0.02 s. For example, c = 8 gives 400 pages/s.
  const double bound = tabs / std::chrono::duration<double>(kLatency).count();
  state.counters["pages"] = items;
  state.counters["pages_per_s"] = pages_per_s;
  state.counters["bound_pages_per_s"] = bound;
  // For example, 320 pages/s at c = 8 gives a ratio of 400 / 320 = 1.25.
  state.counters["ratio"] = bound / pages_per_s;
  state.counters["cpu_ms_per_page"] = cpu_ms_per_page;
}
// Each tab count runs a single crawl.
BENCHMARK(BM_Crawl1000Pages)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
