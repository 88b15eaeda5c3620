#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "script/run_state.hpp"

// The threads of the runs that are going on. Each run has a thread of its
// own; when serving ends, every live run is cancelled and its thread joined
// before the process lets go of what those threads use.
namespace tovrin_mcp::script {

inline constexpr std::size_t kRunThreadStackBytes = 8388608;  // 8 MiB
inline constexpr std::string_view kRunThreadName = "tovrin-mcp-quickjs-run";
// Linux keeps 15 bytes of a thread's name: the name cut there.
inline constexpr std::string_view kRunThreadSystemName = "tovrin-mcp-quic";

class LiveRuns : public std::enable_shared_from_this<LiveRuns> {
  struct Private {
    explicit Private() = default;
  };

 public:
  explicit LiveRuns(Private) {}
  LiveRuns(const LiveRuns&) = delete;
  LiveRuns& operator=(const LiveRuns&) = delete;
  ~LiveRuns();

  [[nodiscard]] static std::shared_ptr<LiveRuns> create();

  // Runs `body` on a new thread named kRunThreadSystemName with a stack of
  // kRunThreadStackBytes, registered with `state` until the body has
  // returned. Failure: the body is dropped without running; the text says
  // why. Threads that have exited meanwhile are joined here.
  [[nodiscard]] std::expected<void, std::string> spawn(std::shared_ptr<RunState> state,
                                                       std::move_only_function<void()> body);

  // Cancels every live run, then waits up to `bound` for their threads to
  // end and joins them. False when some thread is still running: whatever it
  // uses must then stay as it is.
  [[nodiscard]] bool cancel_and_join(std::chrono::milliseconds bound);

  // Threads whose body has not returned yet.
  [[nodiscard]] std::size_t live() const;

 private:
  struct Entry {
    pthread_t thread{};
    std::weak_ptr<RunState> state;
    bool ended = false;
  };
  struct Start;

  static void* thread_main(void* raw);
  void ended(std::uint64_t id);
  // Joins, without waiting, the threads that have ended and exited.
  void reap_exited();

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::uint64_t next_id_ = 0;               // guarded by mutex_
  std::map<std::uint64_t, Entry> entries_;  // guarded by mutex_
};

}  // namespace tovrin_mcp::script
