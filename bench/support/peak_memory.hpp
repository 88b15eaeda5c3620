#pragma once

// The resident memory a piece of work adds at its peak, for benchmarks that
// report memory beside time.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace tovrin_bench {

// A /proc/self/status field in KiB, or -1.
inline long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// How far the peak resident set rises above the current one while `work`
// runs, in bytes. Whatever `work` needs prepared is prepared before, so that
// only its own memory counts. Linux lets a process reset its peak
// (clear_refs 5); where that is refused, the lifetime peak from getrusage
// serves, which can only under-report.
inline double peak_growth_bytes(const std::function<void()>& work) {
  // Memory that earlier rounds freed would otherwise hide this round's growth.
  malloc_trim(0);
  bool reset = false;
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    reset = std::fputs("5", f) >= 0;
    reset = std::fclose(f) == 0 && reset;
  }
  const long before = status_kib("VmRSS");
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const long lifetime_before = usage.ru_maxrss;
  work();
  // The trim can leave the peak a page or two below the starting point.
  if (reset) return static_cast<double>(std::max(0L, status_kib("VmHWM") - before)) * 1024.0;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(std::max(0L, usage.ru_maxrss - std::max(lifetime_before, before))) * 1024.0;
}

}  // namespace tovrin_bench
