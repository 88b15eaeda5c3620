#pragma once

// One crawl job: what it was built from (context.hpp) and the three parts
// that do the work, each behind a lock of its own: the scheduler (what to
// fetch and when, and the journals), the fetcher (the browser side: scope,
// tabs, loading, interception, robots.txt) and the pipeline (the records
// and files the crawl writes). The engine runs the crawl (restore, scope,
// login, seeding, one worker per tab) and reports its status.
//
// Locks: the engine takes none of its own; its parts' locks are each taken
// alone (scheduler.hpp, fetcher.hpp, pipeline.hpp), never across a wait.

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "async/wait_clock.hpp"
#include "background/cdp_road.hpp"
#include "crawl/config.hpp"
#include "crawl/context.hpp"
#include "crawl/fetcher.hpp"
#include "crawl/frontier.hpp"
#include "crawl/job.hpp"
#include "crawl/load.hpp"
#include "crawl/pipeline.hpp"
#include "crawl/scheduler.hpp"
#include "domain/json.hpp"

namespace tovrin_mcp::crawl {

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Builds the context (context.hpp's failures), creates the output
  // directory and opens its journals and files. Nothing of a saved crawl is
  // read here (restore_state does). Further failures: "cannot create
  // {path}: {error}", "cannot open {path}: {error}"; files created before a
  // failure stay.
  [[nodiscard]] static std::expected<std::shared_ptr<Engine>, std::string> create(
      std::shared_ptr<background::CdpRoad> browser, std::shared_ptr<Job> job, CrawlConfig config,
      std::shared_ptr<async::WaitClock> clock = async::WaitClock::steady());

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  [[nodiscard]] const JobContext& context() const { return context_; }
  [[nodiscard]] const CrawlConfig& config() const { return context_.config; }
  [[nodiscard]] const std::shared_ptr<Job>& job() const { return context_.job; }
  [[nodiscard]] async::WaitClock& clock() const { return *context_.clock; }
  [[nodiscard]] Scheduler& scheduler() { return scheduler_; }
  [[nodiscard]] Pipeline& pipeline() { return pipeline_; }
  [[nodiscard]] Fetcher& fetcher() { return fetcher_; }

  // ---- Status ----------------------------------------------------------------

  // The status object (keys in byte order): "elapsedMs", "files",
  // "finishReason", "frontier", "inFlight", "login", "ok", "recentErrors",
  // "seen", "state", "stats".
  [[nodiscard]] nlohmann::json snapshot(std::string_view state,
                                        std::optional<std::string_view> finish_reason = std::nullopt) const;
  // Stores snapshot(state) as the job's snapshot.
  void publish(std::string_view state) const;
  // Ends the run with what crawl() gave: saves "state.json" a last time
  // (unless the saved crawl could not be taken over) and gives the finish
  // reason, the crawl's own or "error" when the crawl failed or the state
  // could not be written (the failure's text then last among the recent
  // errors).
  [[nodiscard]] std::string end_run(std::expected<std::string, std::string> outcome);
  // The final snapshot ("finished" with `finish_reason`), also written to
  // "stats.json" indented by two spaces; when it cannot be written, the
  // snapshot of an "error" finish, the failure's text last among the recent
  // errors. A run that could not take its saved crawl over writes neither
  // file: the directory stays as it was.
  [[nodiscard]] nlohmann::json write_stats(std::string_view finish_reason);

  // ---- The crawl -----------------------------------------------------------------

  // With resume set: the scheduler takes over the saved counters, budget,
  // sequence number and seeding and the journals' frontier and seen set, the
  // pipeline the skip keys. False without resume. Blocks on the files: run
  // it off the event loop. Failures: "cannot read crawl state: {error}",
  // "unreadable crawl state: {error}", "this crawl was saved by an older
  // Tovrin; start it again without resume", "the saved crawl used different
  // settings", "cannot read {journal}: {error}" (a journal that is missing
  // has nothing in it; one that cannot be read stops the resume).
  [[nodiscard]] std::expected<bool, std::string> restore_state();

  // Runs the job from its saved or fresh state: restore, scope, robots.txt
  // of the first page, login, seeding, then one worker per tab. Gives the
  // finish reason ("finished", "stopped", "max_duration", "browser_lost",
  // "login_failed"), or a failure text: restore_state's or ensure_scope's,
  // or "crawl worker failed: {what}" when a worker threw (the other workers
  // then stop between pages, and unfinished entries stay pending).
  [[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> crawl();

 private:
  Engine(JobContext context, Scheduler::Journals journals, Pipeline::Files files);

  // Adds the text of the failure that ends the run, redacted, to the recent
  // errors: neither counted in "errors" nor trimmed to kRecentErrors, as a
  // page's error is.
  void add_failure(std::string_view text);

  JobContext context_;
  Scheduler scheduler_;
  Pipeline pipeline_;
  Fetcher fetcher_;
  // Set when crawl() could not take the saved crawl over: the run then
  // writes nothing of its own into the directory.
  bool resume_refused_ = false;
};

namespace engine {

// What happens to a frontier entry after its load: its record is made, it is
// tried again after `delay` (a status among the retry codes, or a retryable
// failure, while attempts remain), it goes back untouched (the browser is
// gone), or it failed for good.
struct LoadVerdict {
  enum class Kind : std::uint8_t { Record, Retry, BrowserLost, Failed };
  Kind kind = Kind::Record;
  std::optional<Milliseconds> delay;
};
[[nodiscard]] LoadVerdict judge_load(const FetchResult& fetched, std::uint32_t attempts, const RetryConfig& retry);

// What a caught exception says: its what(), or "unknown exception".
[[nodiscard]] std::string exception_text(const std::exception_ptr& error);

}  // namespace engine

}  // namespace tovrin_mcp::crawl
