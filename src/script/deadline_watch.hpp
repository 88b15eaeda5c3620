#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "script/run_state.hpp"

// Wakes a run's engine at the run's deadline. While the engine runs the
// script the run's loop cannot run its own timer, and the engine asks its
// interrupt handler only every so many ticks, which a loop of slow built-ins
// stretches to minutes; this calls `at_deadline` (which forces the engine's
// next check) from a thread of its own.
namespace tovrin_mcp::script {

class DeadlineWatch {
 public:
  // Calls `at_deadline` once when `deadline` passes (at once when it has),
  // unless the watch is destroyed first. When no thread can be started the
  // watch does nothing: the engine's periodic check still ends the run.
  DeadlineWatch(Deadline deadline, std::function<void()> at_deadline);
  // Returns once `at_deadline` is not running and will not run.
  ~DeadlineWatch();

  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace tovrin_mcp::script
