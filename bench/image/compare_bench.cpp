// compare_images over two 2048 × 4096 images (2^23 pixels), against the floor
// of copying both images with memcpy in the same run (target: ratio ≤ 4),
// and the memory it takes beyond the two images, counted allocation by
// allocation (target: at most the diff image, 4 × 2^23 bytes, plus 1 MiB).

#include "image/compare.hpp"

#include "support/allocation_count.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tovrin_mcp::image {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 2048;
constexpr std::uint32_t kHeight = 4096;
constexpr double kMiB = 1048576.0;

// The second image differs from the first in about half of its pixels, by
// up to 20 in one channel, scattered without a pattern; at tolerance 10
// about a quarter mismatch.
std::pair<Rgba, Rgba> images() {
  Rgba a{std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4), kWidth, kHeight};
  std::uint32_t noise = 99;
  for (std::size_t i = 0; i < a.pixels.size(); i += 4) {
    noise = noise * 1664525u + 1013904223u;
    a.pixels[i] = static_cast<std::uint8_t>(noise >> 24);
    a.pixels[i + 1] = static_cast<std::uint8_t>(i / 4 % kWidth / 8);
    a.pixels[i + 2] = static_cast<std::uint8_t>(i / 4 / kWidth);
    a.pixels[i + 3] = 255;
  }
  Rgba b = a;
  for (std::size_t i = 0; i < b.pixels.size(); i += 4) {
    noise = noise * 1664525u + 1013904223u;
    if ((noise >> 31) != 0) continue;
    std::uint8_t& channel = b.pixels[i + (noise >> 8) % 4];
    const auto step = static_cast<std::uint8_t>((noise >> 16) % 21);
    channel = static_cast<std::uint8_t>(channel >= step ? channel - step : channel + step);
  }
  return {std::move(a), std::move(b)};
}

// The least of the samples: on a shared machine other work only ever adds
// time, so the fastest run is the best estimate of the cost itself.
double best(const std::vector<double>& samples) {
  return *std::min_element(samples.begin(), samples.end());
}

void BM_CompareImages(benchmark::State& state) {
  const auto [a, b] = images();
  std::vector<std::uint8_t> copy_a(a.pixels.size(), 1), copy_b(b.pixels.size(), 1);
  std::vector<double> ours_ms, floor_ms;
  std::size_t extra = 0;
  double mismatch_ratio = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::memcpy(copy_a.data(), a.pixels.data(), a.pixels.size());
    std::memcpy(copy_b.data(), b.pixels.data(), b.pixels.size());
    benchmark::ClobberMemory();
    floor_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

    test::reset_allocation_count();
    const std::size_t before = test::allocation_count().live;
    start = Clock::now();
    Comparison result = compare_images(a, b, 10);
    benchmark::DoNotOptimize(result);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ours_ms.push_back(ms);
    state.SetIterationTime(ms / 1000);
    extra = std::max(extra, test::allocation_count().peak - before);
    mismatch_ratio = result.summary["mismatchRatio"].get<double>();
  }
  const double diff_bytes = 4.0 * kWidth * kHeight;
  state.counters["ms"] = best(ours_ms);
  state.counters["floor_ms"] = best(floor_ms);
  state.counters["ratio"] = best(ours_ms) / best(floor_ms);
  state.counters["extra_MiB"] = static_cast<double>(extra) / kMiB;
  state.counters["extra_budget_MiB"] = (diff_bytes + kMiB) / kMiB;
  state.counters["mismatch_ratio"] = mismatch_ratio;
}
BENCHMARK(BM_CompareImages)->UseManualTime()->Iterations(21)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovrin_mcp::image
