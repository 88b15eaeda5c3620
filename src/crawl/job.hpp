#pragma once

// Crawl jobs: the record of one job (what status, stop and wait calls read,
// what the engine publishes its progress to and takes its stop from) and
// the registry of all jobs of the process, one per service. Jobs stay
// registered for the life of the process, finished ones included.
//
// Locks: "crawl jobs" (the registry) may be held while a job's "crawl
// snapshot" is taken, never the reverse; neither is held across a wait.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "async/signal.hpp"
#include "domain/json.hpp"

namespace tovrin_mcp::crawl {

class Job {
 public:
  // "crawl-{number}"; the snapshot starts as {"state": "starting"}.
  Job(std::uint64_t number, std::string name, std::filesystem::path output_dir);
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::filesystem::path& output_dir() const { return output_dir_; }
  // The output directory with its links resolved as far as it exists, read
  // once when the job was made; empty when it could not be read.
  [[nodiscard]] const std::filesystem::path& canonical_dir() const { return canonical_dir_; }

  // A copy of the stored snapshot with "id", "name", "outputDir",
  // "running" (not finished yet) and "stopping" (stop requested) set.
  [[nodiscard]] nlohmann::json snapshot() const;
  // Replaces the stored snapshot (the engine's progress).
  void store_snapshot(nlohmann::json snapshot);

  // Sets the stop flag and wakes whoever waits on stop_signal().
  void request_stop();
  [[nodiscard]] bool stop_requested() const { return stop_.is_set(); }
  [[nodiscard]] const async::Signal& stop_signal() const { return stop_; }

  // Set once finish_job has stored the final snapshot: whoever sees it set
  // reads that snapshot.
  [[nodiscard]] bool finished() const { return done_.is_set(); }
  [[nodiscard]] const async::Signal& done_signal() const { return done_; }
  // Calls `wake` once the job has finished (at once when it has), unless
  // `owner` is gone by then. Callbacks whose owner is gone are dropped when
  // the next one is added, so a long job keeps only its live watchers.
  // `wake` runs on the finishing thread: it must only post or set a flag.
  void on_finish(std::weak_ptr<const void> owner, std::function<void()> wake);

 private:
  friend void finish_job(Job& job, nlohmann::json final_snapshot);

  std::string id_;
  std::string name_;
  std::filesystem::path output_dir_;
  std::filesystem::path canonical_dir_;
  mutable std::mutex snapshot_mutex_;  // "crawl snapshot"
  nlohmann::json snapshot_;
  // Watchers of the end, under "crawl snapshot".
  std::vector<std::pair<std::weak_ptr<const void>, std::function<void()>>> watchers_;
  async::Signal stop_;
  async::Signal done_;
};

// Stores the final snapshot, then marks the job finished and wakes its
// waiters.
void finish_job(Job& job, nlohmann::json final_snapshot);

// The default crawl root: the temporary directory's "tovrin-mcp/crawls".
// Touches no file.
[[nodiscard]] std::filesystem::path crawl_root();

class CrawlRegistry {
 public:
  // `runtime`: the executor job tasks are started on; none when the service
  // was built outside a runtime.
  explicit CrawlRegistry(std::optional<asio::any_io_executor> runtime) : runtime_(std::move(runtime)) {}
  CrawlRegistry(const CrawlRegistry&) = delete;
  CrawlRegistry& operator=(const CrawlRegistry&) = delete;

  [[nodiscard]] const std::optional<asio::any_io_executor>& runtime() const { return runtime_; }

  // The next job number: 1 for the first call.
  [[nodiscard]] std::uint64_t take_number();

  // The job with this id, or "unknown crawl id: {id}".
  [[nodiscard]] std::expected<std::shared_ptr<Job>, std::string> job(std::string_view id) const;

  // Under one hold of the registry lock: refuses with "a crawl is already
  // writing to {dir}; stop it or choose another outputDir" while an
  // unfinished job writes to the same directory (compared name by name, or
  // by the canonical forms), else registers the job.
  [[nodiscard]] std::expected<void, std::string> add(std::shared_ptr<Job> job);
  // Whether an unfinished job writes to `dir` (compared name by name, or by
  // the canonical forms).
  [[nodiscard]] bool writing_to(const std::filesystem::path& dir) const;

  // The snapshot of every job, in id order of the registry's map.
  [[nodiscard]] std::vector<nlohmann::json> snapshots() const;

 private:
  [[nodiscard]] bool writing_to_locked(const std::filesystem::path& dir,
                                       const std::filesystem::path& canonical) const;

  std::optional<asio::any_io_executor> runtime_;
  mutable std::mutex mutex_;  // "crawl jobs"
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::uint64_t counter_ = 0;
};

}  // namespace tovrin_mcp::crawl
