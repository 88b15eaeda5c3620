// Figures for the tool boundary's pure engines: the snapshot diff at its
// input limits, grep over a large page text, and JSON size checks whose cost
// must follow the budget rather than the value.

#include <benchmark/benchmark.h>

#include <string>

#include "boundary/diff.hpp"
#include "boundary/grep.hpp"
#include "boundary/json_budget.hpp"

namespace {

using namespace tovrin_mcp::boundary;
using nlohmann::json;

// A snapshot of just under 2 MiB and 20000 lines, like an accessibility tree
// with a reference on every line. `ref_base` renumbers the references.
std::string snapshot(std::size_t ref_base, std::string_view word = "item") {
  std::string text;
  // Stops at whichever limit comes first, within 200 bytes of kDiffMaxBytes or at kDiffMaxLines
  // lines, so the text sits at the diff's input limits.
  for (std::size_t i = 0; text.size() < kDiffMaxBytes - 200 && i < kDiffMaxLines; ++i) {
    std::string line = "    - listitem: button \"" + std::string(word) + " " + std::to_string(i) +
                       " with a label of ordinary length for a page\" [ref=e" + std::to_string(ref_base + i) +
                       "]";
    // Short lines are padded with spaces to at least 104 bytes, so every line has a width floor
    // whatever the digits of i and the reference; longer lines stay whole.
    line.resize(std::max<std::size_t>(line.size(), 104), ' ');
    // A line that would take the text past kDiffMaxBytes, counting its newline, ends the loop
    // instead, so the returned text never exceeds the limit.
    if (text.size() + line.size() + 1 > kDiffMaxBytes) break;
    text += line;
    text += '\n';
  }
  return text;
}

// Every baseline gets the same URL, tab instance and generation, so the two sides of each diff
// differ only in their text.
DiffBaseline baseline(std::string text) {
  DiffBaseline b;
  b.url = "https://example.test/";
  b.text = std::move(text);
  b.tab.instance = 1;
  b.generation = 1;
  return b;
}

void run_diff(benchmark::State& state, const DiffBaseline& before, const DiffBaseline& after) {
  for (auto _ : state) {
    auto out = format_diff(1, &before, after);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(before.text.size() + after.text.size()));
  state.counters["lines"] = static_cast<double>(std::count(after.text.begin(), after.text.end(), '\n'));
}

void BM_FormatDiffIdentical(benchmark::State& state) {
  // Function-local statics build each snapshot once, on the first run, so construction stays out
  // of every timed loop.
  static const auto before = baseline(snapshot(1));
  static const auto after = baseline(snapshot(1));
  run_diff(state, before, after);
}
BENCHMARK(BM_FormatDiffIdentical)->Unit(benchmark::kMicrosecond);

void BM_FormatDiffReferencesRenumbered(benchmark::State& state) {
  static const auto before = baseline(snapshot(1));
  // Same labels, but every reference is shifted by 99999: line i holds e(i+1) before and
  // e(i+100000) after.
  static const auto after = baseline(snapshot(100000));
  run_diff(state, before, after);
}
BENCHMARK(BM_FormatDiffReferencesRenumbered)->Unit(benchmark::kMicrosecond);

void BM_FormatDiffOneChangeInTheMiddle(benchmark::State& state) {
  static const auto before = baseline(snapshot(1));
  static const auto after = [] {
    auto text = snapshot(1);
    // The first newline at or after the halfway byte, plus one, is the start of the next line, so
    // the inserted heading lands on a line boundary.
    const auto middle = text.find('\n', text.size() / 2) + 1;
    text.insert(middle, "    - heading \"inserted\"\n");
    return baseline(std::move(text));
  }();
  run_diff(state, before, after);
}
BENCHMARK(BM_FormatDiffOneChangeInTheMiddle)->Unit(benchmark::kMicrosecond);

void BM_FormatDiffAllChanged(benchmark::State& state) {
  // Only the word differs, "old" against "new", so every line's label changes while the references
  // stay the same.
  static const auto before = baseline(snapshot(1, "old"));
  static const auto after = baseline(snapshot(1, "new"));
  run_diff(state, before, after);
}
BENCHMARK(BM_FormatDiffAllChanged)->Unit(benchmark::kMicrosecond);

// 16 MiB of page text in lines of about 80 bytes.
const std::string& page_text() {
  static const std::string text = [] {
    std::string t;
    // 16 << 20 is 16 MiB, the size the loop aims for.
    t.reserve(16 << 20);
    for (std::size_t i = 0; t.size() < (16u << 20); ++i) {
      t += "Paragraph " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog again";
      if (i % 50000 == 25000) t += " CHECKOUT";
      t += '\n';
    }
    return t;
  }();
  return text;
}

void run_grep(benchmark::State& state, std::string_view pattern) {
  const auto& text = page_text();
  // A pattern that compile_grep_regex refuses marks the benchmark as failed instead of running it.
  const auto regex = compile_grep_regex(pattern);
  if (!regex) {
    state.SkipWithError("pattern refused");
    return;
  }
  std::int64_t count = 0;
  for (auto _ : state) {
    auto out = grep_output(1, "content", *regex, text, 50);
    // The count is read every round, and the last one read is reported as the matches counter.
    count = out.structured["count"].get<std::int64_t>();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["matches"] = static_cast<double>(count);
}

void BM_GrepRareLiteral(benchmark::State& state) {
  run_grep(state, "checkout");
}
BENCHMARK(BM_GrepRareLiteral)->Unit(benchmark::kMillisecond);

void BM_GrepRareClass(benchmark::State& state) {
  run_grep(state, "\\bcheck(out|in)\\b");
}
BENCHMARK(BM_GrepRareClass)->Unit(benchmark::kMillisecond);

void BM_GrepNoMatch(benchmark::State& state) {
  // No line holds "zebra", so this times a scan of the whole text that finds nothing.
  run_grep(state, "zebra\\d+");
}
BENCHMARK(BM_GrepNoMatch)->Unit(benchmark::kMillisecond);

// About 100 MB: 1,000,000 strings of 100 bytes.
const json& hundred_megabytes() {
  static const json value = [] {
    json v = json::array();
    auto& items = v.get_ref<json::array_t&>();
    items.reserve(1000000);
    // Each element is 100 copies of one letter, cycling from a to z by index.
    for (int i = 0; i < 1000000; ++i) items.emplace_back(std::string(100, static_cast<char>('a' + i % 26)));
    return v;
  }();
  return value;
}

// Limits from 64 KiB to 2 MiB over the same 100 MB value: the time follows
// the limit.
void BM_FitsJsonHundredMegabytes(benchmark::State& state) {
  const auto& value = hundred_megabytes();
  // The limits run 64 KiB, 256 KiB, 1 MiB and 2 MiB: multiplier 4, with the 2 MiB end included.
  const auto limit = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(fits_json(value, limit));
  }
  // Throughput is charged per byte of limit, not of value, so the figure stays flat when the cost
  // follows the limit.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FitsJsonHundredMegabytes)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 2 << 20)
    ->Unit(benchmark::kMicrosecond);

// One 100 MB string.
void BM_FitsJsonHundredMegabyteString(benchmark::State& state) {
  // A single 100,000,000-byte string, built once and checked against a 2 MiB limit (2 << 20).
  static const json value(std::string(100'000'000, 'x'));
  for (auto _ : state) {
    benchmark::DoNotOptimize(fits_json(value, 2 << 20));
  }
}
BENCHMARK(BM_FitsJsonHundredMegabyteString)->Unit(benchmark::kMicrosecond);

// For comparison: the full compact text of the 100 MB value.
void BM_CompactJsonHundredMegabytes(benchmark::State& state) {
  const auto& value = hundred_megabytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tovrin_mcp::domain::compact_json(value));
  }
}
// Three fixed iterations, since each one writes out the whole 100 MB value.
BENCHMARK(BM_CompactJsonHundredMegabytes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
