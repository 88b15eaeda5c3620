#include "script/deadline_watch.hpp"

#include <system_error>
#include <utility>

namespace tovrin_mcp::script {

DeadlineWatch::DeadlineWatch(Deadline deadline, std::function<void()> at_deadline) {
  try {
    thread_ = std::jthread([this, deadline, at_deadline = std::move(at_deadline)](std::stop_token stop) {
      {
        std::unique_lock lock(mutex_);
        // Wakes early only for the stop; false means the deadline came.
        if (wake_.wait_until(lock, stop, deadline, [] { return false; }) || stop.stop_requested()) return;
      }
      at_deadline();
    });
  } catch (const std::system_error&) {
    // No thread: nothing watches.
  }
}

DeadlineWatch::~DeadlineWatch() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace tovrin_mcp::script
