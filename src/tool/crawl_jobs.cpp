/*
 * Starts, stops and runs crawl jobs held in the service's crawl registry. crawl_start turns a
 * script's JSON configuration into a registered crawl::Job with a prepared output directory. It
 * then spawns run_crawl_job, detached, on a new strand of the registry's runtime, with a
 * background road to the browser. run_crawl_job creates the engine, spawns the fetcher's pump,
 * runs the crawl, ends the run, stops the pump and waits for it, shuts down the scope, and
 * finishes the job with either a failed snapshot or the engine's stats. crawl_stop only requests a
 * stop and returns the current snapshot.
 */
#include "tool/crawl_jobs.hpp"

#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "async/signal.hpp"
#include "crawl/engine.hpp"
#include "crawl/scope.hpp"
#include "crawl/output.hpp"
#include "crawl/rules.hpp"
#include "tool/background_road.hpp"

namespace tovrin_mcp::tool {

namespace {

using nlohmann::json;

// The name of a job without one of its own: the first start URL's host (or
// "site"), every character but an ASCII letter, a digit or "-" made "-".
std::string default_name(const crawl::CrawlConfig& config) {
  std::string name;
  // Example: a start URL whose host is "docs.example.org" gives "docs-example-org"; no start URL
  // or no host gives "site".
  if (!config.start_urls.empty()) name = crawl::rules::host_of(config.start_urls.front()).value_or(std::string());
  if (name.empty()) name = "site";
  for (char& c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '-';
  }
  return name;
}

// Each file path is the output directory joined with one of the crawl's file-name constants,
// rendered as a string.
json start_result(const crawl::Job& job) {
  const std::filesystem::path& dir = job.output_dir();
  return json::object({{"id", job.id()},
                       {"name", job.name()},
                       {"outputDir", dir.string()},
                       {"files", json::object({{"pages", (dir / crawl::kPagesFile).string()},
                                               {"skipped", (dir / crawl::kSkippedFile).string()},
                                               {"stats", (dir / crawl::kStatsFile).string()},
                                               {"state", (dir / crawl::kStateFile).string()}})}});
}

json failed_snapshot(std::string error) {
  return json::object({{"state", "failed"}, {"finishReason", "error"}, {"error", std::move(error)}, {"ok", false}});
}

// What the script side sees of a job: finished and snapshot read the shared job, while the
// completion notice is a member of its own that script_crawl_job arranges to be notified.
class ScriptCrawlJob final : public script::CrawlJob {
 public:
  explicit ScriptCrawlJob(std::shared_ptr<crawl::Job> job) : job_(std::move(job)) {}

  [[nodiscard]] bool finished() const override { return job_->finished(); }
  [[nodiscard]] script::CompletionNotice& completion() override { return notice_; }
  [[nodiscard]] std::expected<json, std::string> snapshot() const override { return job_->snapshot(); }

 private:
  std::shared_ptr<crawl::Job> job_;
  script::CompletionNotice notice_;
};

}  // namespace

std::expected<json, std::string> crawl_start(const TovrinMcpService& service, const json& value) {
  auto config = crawl::read_crawl_config(value);
  if (!config) return std::unexpected("invalid crawl config: " + config.error());
  if (auto valid = config->validate(); !valid) return std::unexpected(std::move(valid.error()));

  crawl::CrawlRegistry& registry = service.crawls();
  const std::uint64_t number = registry.take_number();
  // An explicit name is used as given; only the default name is filtered down to letters, digits
  // and '-'.
  std::string name = config->name ? *config->name : default_name(*config);
  std::filesystem::path dir;
  if (config->output_dir) {
    // The system would cut the name at a NUL and write to another directory.
    if (config->output_dir->find('\0') != std::string::npos) {
      return std::unexpected(std::string("outputDir must not contain a NUL byte"));
    }
    dir = *config->output_dir;
    if (!dir.is_absolute()) return std::unexpected(std::string("outputDir must be an absolute path"));
  } else {
    if (auto root = crawl::ensure_crawl_root(); !root) return std::unexpected(std::move(root.error()));
    // Without outputDir, the directory is the crawl root joined with the name, so two jobs with
    // the same name share a directory, and the writing_to check below refuses the second one while
    // the first is writing.
    dir = crawl::crawl_root() / name;
  }
  if (registry.writing_to(dir)) {
    return std::unexpected("a crawl is already writing to " + dir.string() + "; stop it or choose another outputDir");
  }
  if (auto prepared = crawl::prepare_output(dir, *config); !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  const auto& runtime = registry.runtime();
  // Refused before the job exists, so nothing has been registered yet when this fails.
  if (!runtime) return std::unexpected(std::string("crawl jobs need the helper's runtime"));

  auto job = std::make_shared<crawl::Job>(number, std::move(name), std::move(dir));
  // Registration can still fail, and the task is spawned only once the job is in the registry.
  if (auto added = registry.add(job); !added) return std::unexpected(std::move(added.error()));
  // Built before the job is moved into the task.
  json result = start_result(*job);
  // The job's browser calls belong to the job, not to the run that started it.
  auto browser = background_road(service);
  // Detached: the task reports only through finish_job, and the start returns at once with the
  // job's paths.
  asio::co_spawn(asio::make_strand(*runtime),
                 run_crawl_job(std::move(browser), std::move(job), std::move(*config), async::WaitClock::steady()),
                 asio::detached);
  return result;
}

std::expected<json, std::string> crawl_stop(const TovrinMcpService& service, const std::string& id) {
  auto job = service.crawls().job(id);
  if (!job) return std::unexpected(std::move(job.error()));
  (*job)->request_stop();
  return (*job)->snapshot();
}

std::shared_ptr<script::CrawlJob> script_crawl_job(std::shared_ptr<crawl::Job> job) {
  auto view = std::make_shared<ScriptCrawlJob>(job);
  // The callback captures a raw pointer to the view, with the view itself passed alongside it;
  // notify_all wakes every script waiting on this job.
  job->on_finish(view, [raw = view.get()] { raw->completion().notify_all(); });
  return view;
}

asio::awaitable<void> run_crawl_job(std::shared_ptr<background::CdpRoad> browser, std::shared_ptr<crawl::Job> job,
                                    crawl::CrawlConfig config, std::shared_ptr<async::WaitClock> clock) {
  std::shared_ptr<crawl::Engine> engine;
  // Both a failed result and an exception from Engine::create finish the job as failed before any
  // pump is started.
  try {
    auto created = crawl::Engine::create(std::move(browser), job, std::move(config), std::move(clock));
    if (!created) {
      crawl::finish_job(*job, failed_snapshot(std::move(created.error())));
      co_return;
    }
    engine = std::move(*created);
  } catch (...) {
    crawl::finish_job(*job, failed_snapshot(crawl::engine::exception_text(std::current_exception())));
    co_return;
  }

  const auto executor = co_await asio::this_coro::executor;
  const auto pump_ended = std::make_shared<async::Signal>();
  // The pump runs on its own strand of the same executor; its completion handler sets pump_ended
  // whether the pump returned or threw.
  asio::co_spawn(asio::make_strand(executor), crawl::pump(engine->fetcher()),
                 [pump_ended](const std::exception_ptr&) { pump_ended->set(); });
  engine->publish("starting");

  // Whatever the crawl throws, the job still saves, closes and finishes.
  std::expected<std::string, std::string> outcome;
  try {
    outcome = co_await engine->crawl();
  } catch (...) {
    outcome = std::unexpected("crawl failed: " + crawl::engine::exception_text(std::current_exception()));
  }
  std::string reason;
  try {
    // The order matters: end_run saves with the outcome, an atomic flag tells the pump to stop,
    // the task waits until the pump has ended, and only then is the browser scope shut down.
    reason = engine->end_run(std::move(outcome));
    engine->fetcher().pump_stop.store(true, std::memory_order_release);
    co_await pump_ended->wait();
    co_await crawl::shutdown_scope(engine->fetcher());
  } catch (...) {
    // An exception in any of these steps only changes the reason to "error"; the stats are still
    // written and the job is still finished.
    reason = "error";
  }
  crawl::finish_job(*job, engine->write_stats(reason));
}

}  // namespace tovrin_mcp::tool
