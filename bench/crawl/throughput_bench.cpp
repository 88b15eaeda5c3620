// Crawl throughput beside two floors in the same run: a local site of 1,000
// pages of 20 links each (answers after 0 or 20 ms, headers and body in one
// write), crawled breadth-first with 1, 8 and 32 tabs
//
//   - by the server binary through the stand-in browser in Chromium mode
//     (the stand-in runs in this process; the crawl is a job started and
//     waited for by `run` calls);
//   - by the minimal floor and by the required-work floor (floor_crawler.hpp),
//     each driving a Chromium of its own over its DevTools pipe at the same
//     concurrency.
//
// The three take turns within each round (three rounds per cell, the order
// rotating), so that the machine's load falls on all alike. Per cell:
// pages/s (median of the rounds), the CPU per page of the server, of the
// stand-in and of Chromium (all its processes), the time per page of
// Chromium's browser main thread (which carries all DevTools
// traffic), and for ours the DevTools traffic per page as the stand-in's pipe
// saw it: the server's requests, the commands Chromium got from the server
// and from the stand-in itself, the events on the server's sessions, on the
// stand-in's own sessions and on the browser connection. Every run, with the
// load average when it ended, goes to standard error; so does, for 1 tab, a
// timeline of one page (ours and the required floor's).
//
// Environment: TOVRIN_BENCH_CRAWL_PAGES (default 1000), TOVRIN_BENCH_CRAWL_ROUNDS
// (default 3); TOVRIN_BENCH_CRAWL_PHASES=1 prints, for every run, where the
// tabs' time goes page by page (idle between pages, navigation, load, the
// wait before the record, the record), ours from the stand-in's trace, and
// each crawl's seconds in its tabs' set-up, its pages and its tabs' closing;
// TOVRIN_BENCH_CRAWL_BEFORE=PATH crawls with the server binary at PATH too,
// as a fourth turn of every round ("before").

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crawl/floor_crawler.hpp"
#include "background/body_limit.hpp"
#include "crawl/page.hpp"
#include "stdio/child.hpp"
#include "stdio/run_script.hpp"
#include "support/crawl_site.hpp"
#include "support/proc_cpu.hpp"
#include "support/standin.hpp"

namespace {

namespace fs = std::filesystem;
namespace chromium = tovrin_mcp::dev_peer::chromium;
using nlohmann::json;
using tovrin_bench::Floor;

int env_number(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// The Chromium browser process's main thread, which carries its DevTools
// traffic: "CrBrowserMain" in some builds; Debian's keeps the process's name,
// and is found as the thread whose id is the process's.
double main_thread_cpu(pid_t browser) {
  const double named = tovrin_bench::threads_cpu(browser, "CrBrowserMain");
  if (named > 0) return named;
  const auto stat = tovrin_bench::read_stat("/proc/" + std::to_string(browser) + "/task/" + std::to_string(browser) +
                                            "/stat");
  return stat ? stat->cpu() : 0.0;
}

struct Setup {
  Setup()
      : dir(fs::temp_directory_path() / ("tovrin-throughput-bench-" + std::to_string(::getpid()))),
        site(env_number("TOVRIN_BENCH_CRAWL_PAGES", 1000), 20, true, std::chrono::milliseconds(0)),
        standin("tovrin-throughput-bench") {
    fs::create_directories(dir);
  }
  ~Setup() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  fs::path dir;
  tovrin_bench::CrawlSite site;
  tovrin_bench::StandIn standin;
  tovrin_bench::FloorCrawler minimal;
  tovrin_bench::FloorCrawler required;
  int runs = 0;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

struct Figures {
  double pages = 0;
  double seconds = 0;
  double server_cpu = 0;
  double standin_cpu = 0;
  double chromium_cpu = 0;
  double main_thread = 0;
  double load = 0;

  [[nodiscard]] double pages_per_s() const { return seconds > 0 ? pages / seconds : 0; }
  [[nodiscard]] double per_page_ms(double cpu) const { return pages > 0 ? cpu * 1e3 / pages : 0; }
};

// What the stand-in's counts grew by, per page.
using Counts = chromium::CdpCounts::ByMethod;
Counts grown(const Counts& after, const Counts& before) {
  Counts out;
  for (const auto& [method, n] : after) {
    const auto was = before.find(method);
    const std::uint64_t old = was == before.end() ? 0 : was->second;
    if (n > old) out[method] = n - old;
  }
  return out;
}

std::uint64_t total(const Counts& counts) {
  std::uint64_t sum = 0;
  for (const auto& [method, n] : counts) sum += n;
  return sum;
}

void print_counts(const char* what, const Counts& counts, double pages) {
  std::fprintf(stderr, "    %-34s %7.2f /page:", what, static_cast<double>(total(counts)) / pages);
  for (const auto& [method, n] : counts) {
    const double per_page = static_cast<double>(n) / pages;
    if (per_page >= 0.05) std::fprintf(stderr, " %s %.2f", method.c_str(), per_page);
  }
  std::fprintf(stderr, "\n");
}

// The stand-in's trace of the page at `url`: from the answer of the last
// evaluation before its navigation (its tab was free from then on) to the
// answer of its last evaluation.
void print_our_timeline(const std::vector<chromium::CdpTraceEntry>& trace, const std::string& url) {
  const std::string navigate = "Page.navigate " + url;
  const auto at = std::find_if(trace.begin(), trace.end(),
                               [&](const chromium::CdpTraceEntry& e) { return e.kind == '>' && e.method == navigate; });
  if (at == trace.end()) return;
  const std::string session = at->session;
  auto from = at;
  for (auto it = at; it != trace.begin();) {
    --it;
    if (it->kind == '<' && it->method == "Runtime.evaluate" && it->session == session) {
      from = it;
      break;
    }
  }
  auto to = at;
  for (auto it = at + 1; it != trace.end(); ++it) {
    if (it->kind == '>' && it->method.starts_with("Page.navigate") && it->session == session) break;
    if (it->kind == '<' && it->method == "Runtime.evaluate" && it->session == session) to = it;
  }
  std::fprintf(stderr, "  ours, one page (%s): '>' server request in, '<' answered, 'c' command to Chromium,\n"
                       "  'a' its answer, 'e' event, 'd' drain answered; empty drains left out\n", url.c_str());
  int empty_drains = 0;
  for (auto it = from; it != to + 1; ++it) {
    if (it->kind == 'd' && it->method == "0 events") {
      ++empty_drains;
      continue;
    }
    if (it->method.starts_with("TovrinMcp.drainEvents")) continue;
    const double ms = std::chrono::duration<double, std::milli>(it->at - from->at).count();
    std::fprintf(stderr, "    %8.2f ms  %c %s%s\n", ms, it->kind, it->method.c_str(),
                 it->session.empty() || it->session == session ? "" : " (another session)");
  }
  std::fprintf(stderr, "    (%d empty drains)\n", empty_drains);
}

// The same phases as the floors' (floor_crawler.hpp), from the stand-in's
// trace, per session of the server: a page runs from its "Page.navigate"
// arriving to the answer of its last evaluation, its load is the session's
// load event and its record starts with the isolated world's creation. A
// tab's set-up (its blank page) is left out.
tovrin_bench::Phases our_phases(const std::vector<chromium::CdpTraceEntry>& trace) {
  using Clock = std::chrono::steady_clock;
  struct Page {
    std::optional<Clock::time_point> navigated, answered, loaded, ready, evaluated, recorded;
  };
  const auto ms = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  };
  tovrin_bench::Phases phases;
  std::map<std::string, Page, std::less<>> pages;
  const auto close = [&](Page& page) {
    if (page.navigated && page.answered && page.loaded && page.ready && page.evaluated) {
      const auto loaded = std::max(*page.answered, *page.loaded);
      phases.navigate.push_back(ms(*page.navigated, *page.answered));
      phases.load.push_back(ms(*page.answered, loaded));
      phases.ready.push_back(ms(loaded, std::max(loaded, *page.ready)));
      phases.record.push_back(ms(*page.ready, *page.evaluated));
      page.recorded = page.evaluated;
    }
    page.navigated = page.answered = page.loaded = page.ready = page.evaluated = std::nullopt;
  };
  for (const chromium::CdpTraceEntry& e : trace) {
    if (e.session.empty()) continue;
    const bool web = e.method.starts_with("Page.navigate http");
    if (e.kind == '>' && web) {
      Page& page = pages[e.session];
      close(page);
      if (page.recorded) phases.idle.push_back(ms(*page.recorded, e.at));
      page.recorded.reset();
      page.navigated = e.at;
      continue;
    }
    const auto it = pages.find(e.session);
    if (it == pages.end() || !it->second.navigated) continue;
    Page& page = it->second;
    if (e.kind == '<' && web) {
      page.answered = e.at;
    } else if (e.kind == 'e' && e.method == "Page.loadEventFired") {
      page.loaded = e.at;
    } else if (e.kind == '>' && e.method == "Page.createIsolatedWorld" && !page.ready) {
      page.ready = e.at;
    } else if (e.kind == '<' && e.method == "Runtime.evaluate" && page.ready) {
      page.evaluated = e.at;
    }
  }
  for (auto& [session, page] : pages) close(page);
  return phases;
}

// Ours in the floors' three parts, from the stand-in's trace: the crawl
// runs from the first page's navigation to its last record's answer, the
// closing from the first tab's closing after the last page (a tab recycled
// on the way closes too) to the last answer; the set-up is the rest of the
// job's time.
tovrin_bench::Spans our_spans(const std::vector<chromium::CdpTraceEntry>& trace, double seconds) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> first_page, last_record, first_close;
  for (const chromium::CdpTraceEntry& e : trace) {
    const bool page = e.method.starts_with("Page.navigate http");
    if (e.kind == '>' && page) {
      if (!first_page) first_page = e.at;
      first_close.reset();
    }
    if (e.kind == '<' && e.method == "Runtime.evaluate" && !first_close) last_record = e.at;
    if (e.kind == '>' && e.method == "Target.closeTarget" && !first_close) first_close = e.at;
  }
  tovrin_bench::Spans spans;
  if (trace.empty() || !first_page || !last_record || !first_close) return spans;
  const auto s = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  spans.crawl = s(*first_page, *last_record);
  spans.closing = s(*first_close, trace.back().at);
  spans.setup = seconds - spans.crawl - spans.closing;
  return spans;
}

Figures run_ours(Setup& s, int tabs, bool trace, const std::string& traced, const char* binary = TOVRIN_STDIO_BINARY) {
  Figures f;
  chromium::ChromiumBrowser& browser = *s.standin.chromium;
  const pid_t chromium_pid = browser.chromium_pid();
  tovrin_bench::Child server({binary, "--browser-socket", s.standin.socket}, true);
  server.send(tovrin_bench::kInitialize);
  server.receive();
  server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  const json config = {{"startUrls", {s.site.url(0)}},
                       {"allowedDomains", {"crawl.localhost"}},
                       {"outputDir", (s.dir / ("ours-" + std::to_string(s.runs++))).string()},
                       {"concurrency", tabs},
                       {"perDomainConcurrency", tabs},
                       {"randomizeDelay", false}};
  const bool phases = env_number("TOVRIN_BENCH_CRAWL_PHASES", 0) != 0;
  if (trace || phases) browser.trace(true);
  const chromium::CdpCounts counts_before = browser.cdp_counts();
  const double server_before = tovrin_bench::process_cpu(server.pid());
  const double standin_before = tovrin_bench::threads_cpu(::getpid(), "dev-peer");
  const double chromium_before = tovrin_bench::tree_cpu(chromium_pid);
  const double main_before = main_thread_cpu(chromium_pid);
  std::string failure;
  const json done = tovrin_bench::run_crawl(server, config, failure);
  f.server_cpu = tovrin_bench::process_cpu(server.pid()) - server_before;
  f.standin_cpu = tovrin_bench::threads_cpu(::getpid(), "dev-peer") - standin_before;
  f.chromium_cpu = tovrin_bench::tree_cpu(chromium_pid) - chromium_before;
  f.main_thread = main_thread_cpu(chromium_pid) - main_before;
  f.load = load_average();
  const chromium::CdpCounts counts = browser.cdp_counts();
  if (!done.is_object() || done.value("finishReason", "") != "finished") {
    std::fprintf(stderr, "our crawl did not finish: %s\n",
                 (failure.empty() ? done.dump().substr(0, 400) : failure).c_str());
    return f;
  }
  f.pages = done["stats"]["items"].get<double>();
  f.seconds = done["elapsedMs"].get<double>() / 1e3;
  print_counts("server's requests", grown(counts.requests, counts_before.requests), f.pages);
  print_counts("commands from the server", grown(counts.caller_commands, counts_before.caller_commands), f.pages);
  Counts own = grown(counts.commands, counts_before.commands);
  for (const auto& [method, n] : grown(counts.caller_commands, counts_before.caller_commands)) {
    if ((own[method] -= n) == 0) own.erase(method);
  }
  print_counts("the stand-in's own commands", own, f.pages);
  print_counts("events on the server's sessions", grown(counts.caller_events, counts_before.caller_events), f.pages);
  print_counts("events on the stand-in's sessions", grown(counts.own_events, counts_before.own_events), f.pages);
  print_counts("events on the browser connection", grown(counts.browser_events, counts_before.browser_events),
               f.pages);
  if (trace || phases) {
    const std::vector<chromium::CdpTraceEntry> steps = browser.cdp_trace();
    if (trace) print_our_timeline(steps, traced);
    if (phases) {
      our_phases(steps).print("ours");
      our_spans(steps, f.seconds).print("ours");
    }
    browser.trace(false);
  }
  return f;
}

Figures run_floor(Setup& s, Floor floor, int tabs, bool trace, const std::string& traced) {
  Figures f;
  tovrin_bench::FloorCrawler& crawler = floor == Floor::Minimal ? s.minimal : s.required;
  const pid_t chromium_pid = crawler.chromium_pid();
  const std::string expression =
      tovrin_mcp::crawl::engine::record_script(
          std::nullopt, true, std::nullopt,
          tovrin_mcp::crawl::engine::slice_units(0, tovrin_mcp::background::kDefaultResponseBodyLimit));
  const std::string out = (s.dir / ("floor-" + std::to_string(s.runs++) + ".jsonl")).string();
  const double own_before = tovrin_bench::threads_cpu(::getpid(), "floor");
  const double chromium_before = tovrin_bench::tree_cpu(chromium_pid);
  const double main_before = main_thread_cpu(chromium_pid);
  const tovrin_bench::FloorRun run = crawler.crawl(floor, s.site.url(0), tabs, out, trace ? traced : "", expression);
  f.server_cpu = tovrin_bench::threads_cpu(::getpid(), "floor") - own_before;
  f.chromium_cpu = tovrin_bench::tree_cpu(chromium_pid) - chromium_before;
  f.main_thread = main_thread_cpu(chromium_pid) - main_before;
  f.load = load_average();
  f.pages = static_cast<double>(run.pages);
  f.seconds = run.seconds;
  if (run.failed != 0) std::fprintf(stderr, "  the floor's crawl lost %zu pages\n", run.failed);
  if (env_number("TOVRIN_BENCH_CRAWL_PHASES", 0) != 0) {
    run.phases.print(floor == Floor::Minimal ? "minimal" : "required");
    run.spans.print(floor == Floor::Minimal ? "minimal" : "required");
  }
  if (trace && !run.timeline.empty()) {
    std::fprintf(stderr, "  %s floor, one page (%s):\n", floor == Floor::Minimal ? "minimal" : "required",
                 traced.c_str());
    for (const auto& [ms, what] : run.timeline) std::fprintf(stderr, "    %8.2f ms  %s\n", ms, what.c_str());
  }
  return f;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void report(const char* name, const Figures& f) {
  std::fprintf(stderr,
               "  %-8s %6.0f pages in %6.2f s: %6.1f pages/s; CPU/page: crawler %5.2f ms, stand-in %5.2f ms, "
               "Chromium %6.1f ms (main thread %5.1f ms); load %.1f\n",
               name, f.pages, f.seconds, f.pages_per_s(), f.per_page_ms(f.server_cpu), f.per_page_ms(f.standin_cpu),
               f.per_page_ms(f.chromium_cpu), f.per_page_ms(f.main_thread), f.load);
}

void BM_CrawlThroughput(benchmark::State& state) {
  const auto delay = std::chrono::milliseconds(state.range(0));
  const int tabs = static_cast<int>(state.range(1));
  const int rounds = env_number("TOVRIN_BENCH_CRAWL_ROUNDS", 3);
  Setup& s = setup();
  s.site.set_latency(delay);
  const std::string traced = s.site.url(s.site.pages() / 2);
  std::vector<Figures> ours;
  std::vector<Figures> minimal;
  std::vector<Figures> required;
  std::vector<Figures> before;
  // Another build of the server, crawling in the same rounds: a change's
  // effect measured beside the floors.
  const char* other = std::getenv("TOVRIN_BENCH_CRAWL_BEFORE");
  const int turns = other != nullptr && *other != '\0' ? 4 : 3;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      std::fprintf(stderr, "delay %lld ms, %d tabs, round %d\n", static_cast<long long>(delay.count()), tabs,
                   round + 1);
      const bool trace = tabs == 1 && round == 0;
      for (int turn = 0; turn < turns; ++turn) {
        switch ((round + turn) % turns) {
          case 3:
            before.push_back(run_ours(s, tabs, false, traced, other));
            report("before", before.back());
            break;
          case 0:
            ours.push_back(run_ours(s, tabs, trace, traced));
            report("ours", ours.back());
            break;
          case 1:
            minimal.push_back(run_floor(s, Floor::Minimal, tabs, false, traced));
            report("minimal", minimal.back());
            break;
          default:
            required.push_back(run_floor(s, Floor::Required, tabs, trace, traced));
            report("required", required.back());
            break;
        }
      }
    }
    if (std::any_of(ours.begin(), ours.end(), [](const Figures& f) { return f.pages == 0; })) {
      state.SkipWithError("a crawl of ours did not finish");
      return;
    }
    double seconds = 0;
    for (const Figures& f : ours) seconds += f.seconds;
    state.SetIterationTime(seconds);
  }
  const auto rate = [](const std::vector<Figures>& runs) {
    std::vector<double> out;
    for (const Figures& f : runs) out.push_back(f.pages_per_s());
    return median(out);
  };
  const auto per_page = [](const std::vector<Figures>& runs, double Figures::*field) {
    std::vector<double> out;
    for (const Figures& f : runs) out.push_back(f.per_page_ms(f.*field));
    return median(out);
  };
  std::vector<double> loads;
  for (const auto* runs : {&ours, &minimal, &required, &before}) {
    for (const Figures& f : *runs) loads.push_back(f.load);
  }
  state.counters["ours_pages_per_s"] = rate(ours);
  state.counters["required_pages_per_s"] = rate(required);
  state.counters["minimal_pages_per_s"] = rate(minimal);
  state.counters["ours_to_required"] = rate(ours) / rate(required);
  state.counters["ours_to_minimal"] = rate(ours) / rate(minimal);
  state.counters["main_ms_ours"] = per_page(ours, &Figures::main_thread);
  state.counters["main_ms_required"] = per_page(required, &Figures::main_thread);
  state.counters["main_ms_minimal"] = per_page(minimal, &Figures::main_thread);
  state.counters["main_ours_to_required"] =
      per_page(ours, &Figures::main_thread) / per_page(required, &Figures::main_thread);
  state.counters["chromium_ms_ours"] = per_page(ours, &Figures::chromium_cpu);
  state.counters["chromium_ms_required"] = per_page(required, &Figures::chromium_cpu);
  state.counters["chromium_ms_minimal"] = per_page(minimal, &Figures::chromium_cpu);
  state.counters["server_ms"] = per_page(ours, &Figures::server_cpu);
  state.counters["standin_ms"] = per_page(ours, &Figures::standin_cpu);
  state.counters["load"] = median(loads);
  if (!before.empty()) {
    state.counters["before_pages_per_s"] = rate(before);
    state.counters["before_to_required"] = rate(before) / rate(required);
    state.counters["main_before_to_required"] =
        per_page(before, &Figures::main_thread) / per_page(required, &Figures::main_thread);
    state.counters["chromium_ms_before"] = per_page(before, &Figures::chromium_cpu);
  }
}
BENCHMARK(BM_CrawlThroughput)
    ->ArgNames({"delay_ms", "tabs"})
    ->ArgsProduct({{0, 20}, {1, 8, 32}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
