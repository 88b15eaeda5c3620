#include "script/live_runs.hpp"

#include <system_error>
#include <utility>
#include <vector>

namespace tovrin_mcp::script {

struct LiveRuns::Start {
  std::shared_ptr<LiveRuns> runs;
  std::uint64_t id = 0;
  std::move_only_function<void()> body;
};

LiveRuns::~LiveRuns() {
  // Only threads that have ended can be left (a live one holds this object).
  for (auto& [id, entry] : entries_) pthread_detach(entry.thread);
}

std::shared_ptr<LiveRuns> LiveRuns::create() {
  return std::make_shared<LiveRuns>(Private{});
}

void* LiveRuns::thread_main(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  const std::string name(kRunThreadSystemName);
  pthread_setname_np(pthread_self(), name.c_str());
  start->body();
  start->body = nullptr;  // everything the run held goes before it counts as ended
  start->runs->ended(start->id);
  return nullptr;
}

std::expected<void, std::string> LiveRuns::spawn(std::shared_ptr<RunState> state,
                                                 std::move_only_function<void()> body) {
  reap_exited();

  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0)
    return std::unexpected(std::system_category().message(error));
  pthread_attr_setstacksize(&attributes, kRunThreadStackBytes);

  const std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  auto start = std::make_unique<Start>(Start{shared_from_this(), id, std::move(body)});
  pthread_t thread{};
  // Created under the lock: the thread cannot report its end before it is
  // registered.
  const int error = pthread_create(&thread, &attributes, &LiveRuns::thread_main, start.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) return std::unexpected(std::system_category().message(error));
  static_cast<void>(start.release());  // the thread owns it now
  entries_.emplace(id, Entry{thread, std::move(state), false});
  return {};
}

bool LiveRuns::cancel_and_join(std::chrono::milliseconds bound) {
  std::vector<pthread_t> threads;
  {
    std::unique_lock lock(mutex_);
    for (auto& [id, entry] : entries_) {
      if (entry.ended) continue;
      if (const auto state = entry.state.lock()) state->cancel();
    }
    const bool all_ended = ended_.wait_for(lock, bound, [this] {
      for (const auto& [id, entry] : entries_) {
        if (!entry.ended) return false;
      }
      return true;
    });
    if (!all_ended) return false;
    for (auto& [id, entry] : entries_) threads.push_back(entry.thread);
    entries_.clear();
  }
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  return true;
}

std::size_t LiveRuns::live() const {
  const std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [id, entry] : entries_) count += entry.ended ? 0 : 1;
  return count;
}

void LiveRuns::ended(std::uint64_t id) {
  {
    const std::lock_guard lock(mutex_);
    if (const auto found = entries_.find(id); found != entries_.end()) found->second.ended = true;
  }
  ended_.notify_all();
}

void LiveRuns::reap_exited() {
  const std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // A thread that has ended its run may still be on its way out; it is
    // joined the next time, or when serving ends.
    if (it->second.ended && pthread_tryjoin_np(it->second.thread, nullptr) == 0) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tovrin_mcp::script
