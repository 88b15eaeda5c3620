// The crawl engine's frontier and journals at the sizes a long crawl
// reaches, each figure paired in the same run with a floor doing the least
// work of the same kind:
//
//   offer        Engine::offer of fresh links (canonical form, route class,
//                policy, budget, fingerprint, frontier, two journal
//                appends), against two write(2) calls of the same queue line
//                and seen record per link;
//   next         Engine::next plus release at frontier sizes 1e3 to 1e6, on
//                one host, on 1,000 hosts, and behind 999 busy hosts whose
//                entries all come first, against popping the first entry of
//                std::maps of the same total size, one per host queue for
//                1,000 hosts (target: flat or logarithmic over the sizes);
//   journal      Engine::journal_queue of ready entries, against write(2) of
//                the same lines to an O_APPEND file (target: ratio ≤ 1.5);
//   resume       Engine::restore_state of 1e6 queue lines, 1e6 done lines and
//                a 16 MB seen.bin, against nlohmann::json parsing the same
//                queue lines alone (target: ratio ≤ 1.5).
//
// `ratio` = our time / the floor's time, each the fastest of its runs.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "crawl/engine.hpp"
#include "crawl/frontier.hpp"
#include "crawl/journal.hpp"
#include "support/timing.hpp"

namespace {

using tovrin_bench::best;
using tovrin_bench::seconds_of;
using namespace tovrin_mcp::crawl;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A scratch directory, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "crawl-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

CrawlConfig config_of(const std::string& text) {
  auto config = read_crawl_config(nlohmann::json::parse(text));
  if (!config || !config->validate()) std::abort();
  return std::move(*config);
}

std::shared_ptr<Engine> engine_in(const fs::path& dir, const std::string& config_text) {
  auto job = std::make_shared<Job>(1, "bench", dir);
  auto engine = Engine::create(nullptr, job, config_of(config_text));
  if (!engine) std::abort();
  return std::move(*engine);
}

std::string link(std::size_t n, std::size_t hosts) {
  return "https://h" + std::to_string(n % hosts) + ".test/catalog/" + std::to_string(n) + "/item?color=red&size=M";
}

constexpr const char* kManyHosts = R"({"startUrls":["https://h0.test/"],"allowedDomains":["test"]})";

// Range 0: links offered; range 1: hosts.
void BM_Offer(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto hosts = static_cast<std::size_t>(state.range(1));
  std::vector<std::string> links;
  links.reserve(count);
  for (std::size_t i = 0; i < count; ++i) links.push_back(link(i, hosts));
  std::vector<double> ours, floor;
  for (auto _ : state) {
    const Scratch scratch;
    const auto engine = engine_in(scratch.path() / "out", kManyHosts);
    ours.push_back(seconds_of([&] {
      for (const std::string& url : links) engine->pipeline().offer(url, 1, "https://h0.test/");
    }));
    state.SetIterationTime(ours.back());
    // The floor: the same two appends per link.
    const int queue = ::open((scratch.path() / "q").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int seen = ::open((scratch.path() / "s").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::string line;
    floor.push_back(seconds_of([&] {
      for (std::size_t i = 0; i < links.size(); ++i) {
        line.clear();
        append_queue_line(line, i + 1, Entry{links[i], 1, "https://h0.test/", rules::RouteKind::Detail, "t", 0});
        if (::write(queue, line.data(), line.size()) < 0 || ::write(seen, line.data(), 16) < 0) std::abort();
      }
    }));
    ::close(queue);
    ::close(seen);
  }
  state.counters["links_per_s"] = static_cast<double>(count) / best(ours);
  state.counters["floor_per_s"] = static_cast<double>(count) / best(floor);
  state.counters["ratio"] = best(ours) / best(floor);
}
BENCHMARK(BM_Offer)
    ->Args({100000, 1})
    ->Args({100000, 1000})
    ->Args({1000000, 1000})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Range 0: frontier size; range 1: 0 one host, 1 1,000 hosts, 2 999 busy
// hosts whose entries come first and one free host behind them.
void BM_Next(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto shape = state.range(1);
  constexpr std::size_t kTaken = 1000;
  std::vector<std::string> names;
  for (std::size_t h = 0; h < 1000; ++h) names.push_back(std::string("h").append(std::to_string(h)));
  std::vector<double> ours, floor;
  for (auto _ : state) {
    Frontier frontier(1);
    const Instant now = Clock::now();
    std::uint64_t sequence = 0;
    const Entry entry{"https://a.test/x", 1, std::nullopt, rules::RouteKind::Detail, "a.test/x", 0};
    if (shape == 2) {
      for (std::size_t h = 0; h < 999; ++h) {
        frontier.insert(++sequence, entry, "busy" + std::to_string(h));
        (void)frontier.next(now);  // one page of each busy host in flight
      }
      for (std::size_t i = 0; i < size; ++i) {
        Entry ahead = entry;
        ahead.depth = 0;
        frontier.insert(++sequence, std::move(ahead), "busy" + std::to_string(i % 999));
      }
      for (std::size_t i = 0; i < kTaken; ++i) frontier.insert(++sequence, entry, "free");
    } else {
      for (std::size_t i = 0; i < size; ++i) {
        frontier.insert(++sequence, entry, shape == 0 ? std::string_view("a.test") : names[i % 1000]);
      }
    }
    ours.push_back(seconds_of([&] {
      for (std::size_t i = 0; i < kTaken; ++i) {
        const auto taken = std::get<Taken>(frontier.next(now));
        const std::string_view host =
            shape == 2   ? std::string_view("free")
            : shape == 0 ? std::string_view("a.test")
                         : std::string_view(names[(taken.sequence - 1) % 1000]);
        frontier.release(taken.sequence, host, std::nullopt);
      }
    }));
    state.SetIterationTime(ours.back());
    // The floor pops as many plain ordered maps as the frontier has queues.
    std::vector<std::map<FrontierKey, Entry>> plain(shape == 1 ? 1000 : 1);
    for (std::uint64_t i = 1; i <= size + kTaken; ++i) {
      plain[i % plain.size()].emplace(FrontierKey{1, rules::RouteKind::Detail, i}, entry);
    }
    floor.push_back(seconds_of([&] {
      for (std::size_t i = 0; i < kTaken; ++i) {
        auto& queue = plain[i % plain.size()];
        auto node = queue.extract(queue.begin());
        benchmark::DoNotOptimize(node);
      }
    }));
  }
  state.counters["ns_per_next"] = best(ours) / kTaken * 1e9;
  state.counters["floor_ns"] = best(floor) / kTaken * 1e9;
  state.counters["ratio"] = best(ours) / best(floor);
}
BENCHMARK(BM_Next)
    ->ArgsProduct({{1000, 10000, 100000, 1000000}, {0, 1, 2}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);

void BM_JournalQueue(benchmark::State& state) {
  constexpr std::size_t kLines = 200000;
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < kLines; ++i) {
    entries.push_back(Entry{link(i, 1000), 2, "https://h0.test/", rules::RouteKind::Detail, "h0.test/catalog/{id}", 0});
  }
  std::vector<double> ours, floor;
  for (auto _ : state) {
    const Scratch scratch;
    const auto engine = engine_in(scratch.path() / "out", kManyHosts);
    ours.push_back(seconds_of([&] {
      for (std::size_t i = 0; i < kLines; ++i) engine->scheduler().journal_queue(i + 1, entries[i]);
    }));
    state.SetIterationTime(ours.back());
    const int fd = ::open((scratch.path() / "q").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::string line;
    floor.push_back(seconds_of([&] {
      for (std::size_t i = 0; i < kLines; ++i) {
        line.clear();
        append_queue_line(line, i + 1, entries[i]);
        if (::write(fd, line.data(), line.size()) < 0) std::abort();
      }
    }));
    ::close(fd);
  }
  state.counters["lines_per_s"] = kLines / best(ours);
  state.counters["floor_per_s"] = kLines / best(floor);
  state.counters["ratio"] = best(ours) / best(floor);
  state.counters["target"] = 1.5;
}
BENCHMARK(BM_JournalQueue)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Resume(benchmark::State& state) {
  constexpr std::size_t kLines = 1000000;
  const Scratch scratch;
  const fs::path dir = scratch.path() / "out";
  const std::string config = R"({"startUrls":["https://h0.test/"],"allowedDomains":["test"],"resume":true})";
  std::string queue, done, seen;
  {
    auto writer = engine_in(dir, kManyHosts);  // the directory and its files
    SavedState saved;
    saved.digest = writer->context().digest;
    saved.sequence = kLines;
    std::ofstream(dir / "state.json") << write_saved_state(saved);
  }
  queue.reserve(kLines * 130);
  for (std::size_t i = 1; i <= kLines; ++i) {
    const std::string url = link(i, 1000);
    append_queue_line(queue, i, Entry{url, 2, "https://h0.test/", rules::RouteKind::Detail, "h0.test/catalog/{id}", 0});
    // Every fourth entry is still pending: its number is not among the done lines.
    done += std::to_string(i % 4 == 0 ? i + kLines : i);
    done += '\n';
    const Fingerprint print = fingerprint(url);
    seen.append(reinterpret_cast<const char*>(print.data()), print.size());
  }
  std::ofstream(dir / "queue.jsonl") << queue;
  std::ofstream(dir / "done.jsonl") << done;
  std::ofstream(dir / "seen.bin", std::ios::binary) << seen;

  std::vector<double> ours, floor;
  for (auto _ : state) {
    const auto engine = engine_in(dir, config);
    ours.push_back(seconds_of([&] {
      if (!engine->restore_state().value_or(false)) std::abort();
    }));
    state.SetIterationTime(ours.back());
    state.counters["frontier"] = static_cast<double>(engine->snapshot("running")["frontier"].get<std::size_t>());
    floor.push_back(seconds_of([&] {
      std::size_t parsed = 0;
      for_each_line(queue, [&](std::string_view line) {
        const auto value = nlohmann::json::parse(line, nullptr, false);
        parsed += value.is_discarded() ? 0U : 1U;
      });
      benchmark::DoNotOptimize(parsed);
    }));
  }
  state.counters["ms"] = best(ours) * 1e3;
  state.counters["floor_ms"] = best(floor) * 1e3;
  state.counters["ratio"] = best(ours) / best(floor);
  state.counters["target"] = 1.5;
}
BENCHMARK(BM_Resume)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
