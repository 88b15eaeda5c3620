#pragma once

// Timing a piece of work inside a benchmark that pairs its figure with a
// floor measured in the same run.
#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace tovrin_bench {

// Wall seconds `work` takes.
inline double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fastest of a run's samples.
inline double best(const std::vector<double>& samples) {
  return *std::min_element(samples.begin(), samples.end());
}

}  // namespace tovrin_bench
