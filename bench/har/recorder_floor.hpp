#pragma once

// The floor of the HAR load benchmark: a recorder with nothing of its own
// between it and the browser. It drives a headless Chromium of its own
// (started like the stand-in's) over its DevTools pipe from one thread, in
// one tab of the test site, and records as little as a recorder over CDP
// can: the tab's Network domain on during the load and, with bodies, each
// response's body asked for ("Network.getResponseBody") the moment its
// request finishes, every ask sent at once. It writes nothing down: what it
// costs beside an unrecorded load is what any recorder over CDP pays.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace tovrin_bench {

class RecorderFloor {
 public:
  // Starts Chromium and opens a tab on `page_url`; aborts when it cannot.
  explicit RecorderFloor(const std::string& page_url);
  ~RecorderFloor();
  RecorderFloor(const RecorderFloor&) = delete;
  RecorderFloor& operator=(const RecorderFloor&) = delete;

  [[nodiscard]] pid_t chromium_pid() const;

  // The tab's Network domain on (with or without fetching bodies) or off.
  void record(bool on, bool bodies);
  // Runs `expression` in the tab, awaiting its promise; its value, or -1.
  int evaluate(const std::string& expression);
  // While recording with bodies: waits until at least `requests` have
  // finished and every one that did has its body in (at most 10 s); how many
  // bodies came in since recording began.
  std::size_t wait_for_bodies(std::size_t requests);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovrin_bench
