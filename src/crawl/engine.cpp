/*
 * Builds, reports on and finishes a crawl engine. create compiles a JobContext, makes the output
 * directory, opens the pipeline files, the scheduler journals and the debug file if asked for,
 * then builds the engine, whose scheduler, pipeline and fetcher all work on that one context.
 * snapshot and publish report status from the scheduler's shared state. end_run and write_stats
 * close a run. restore_state rebuilds the frontier from the state file and journals when resuming;
 * it is skipped when resume is off.
 */
#include "crawl/engine.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "crawl/journal.hpp"
#include "crawl/output.hpp"

namespace tovrin_mcp::crawl {

namespace {

using nlohmann::json;

json optional_text(const std::optional<std::string>& text) {
  // Nothing becomes JSON null, as login is before any login is tried.
  return text ? json(*text) : json(nullptr);
}

}  // namespace

std::expected<std::shared_ptr<Engine>, std::string> Engine::create(std::shared_ptr<background::CdpRoad> browser,
                                                                   std::shared_ptr<Job> job, CrawlConfig config,
                                                                   std::shared_ptr<async::WaitClock> clock) {
  auto context = JobContext::build(std::move(browser), std::move(job), std::move(config), std::move(clock));
  if (!context) return std::unexpected(std::move(context.error()));
  const std::filesystem::path& dir = context->output_dir();
  // The directory must exist before any file is opened in it; on failure nothing has been opened
  // yet.
  if (auto created = private_dir(dir); !created) return std::unexpected(std::move(created.error()));
  // The files in the order they have always been opened: a failure leaves
  // the same ones behind.
  auto files = Pipeline::open_files(dir);
  if (!files) return std::unexpected(std::move(files.error()));
  auto journals = Scheduler::open_journals(dir);
  if (!journals) return std::unexpected(std::move(journals.error()));
  if (context->config.debug) {
    auto debug = open_append(dir / kDebugFile, Records::Lines);
    if (!debug) return std::unexpected(std::move(debug.error()));
    files->debug = std::move(*debug);
  }
  auto engine = std::shared_ptr<Engine>(new Engine(std::move(*context), std::move(*journals), std::move(*files)));
  // set_owner needs the shared_ptr, so it can only follow construction.
  engine->fetcher_.set_owner(engine);
  return engine;
}

// The scheduler, pipeline and fetcher each receive members built earlier in this list, so the
// class must declare them in this same order.
Engine::Engine(JobContext context, Scheduler::Journals journals, Pipeline::Files files)
    : context_(std::move(context)),
      scheduler_(context_, std::move(journals)),
      pipeline_(context_, scheduler_, std::move(files)),
      fetcher_(context_, scheduler_, pipeline_) {}

Engine::~Engine() = default;

// ---- Status ------------------------------------------------------------------

json Engine::snapshot(std::string_view state, std::optional<std::string_view> finish_reason) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - context_.started);
  const std::filesystem::path& dir = context_.output_dir();
  json out = json::object();
  // Clamped at 0 in case started lies after now.
  out["elapsedMs"] = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  out["files"] = json::object({{"pages", (dir / kPagesFile).string()},
                               {"skipped", (dir / kSkippedFile).string()},
                               {"stats", (dir / kStatsFile).string()}});
  out["finishReason"] = finish_reason ? json(*finish_reason) : json(nullptr);
  out["state"] = state;
  scheduler_.with_state([&](const Shared& shared) {
    out["frontier"] = shared.frontier.size();
    out["inFlight"] = shared.frontier.in_flight();
    out["login"] = optional_text(shared.login);
    // True only for a "finished" run with no errors; null while no finish reason is given.
    out["ok"] = finish_reason ? json(*finish_reason == "finished" && shared.stats.errors == 0) : json(nullptr);
    out["recentErrors"] = json(shared.recent_errors);
    out["seen"] = shared.seen.size();
    out["stats"] = shared.stats.to_json();
  });
  return out;
}

void Engine::publish(std::string_view state) const {
  context_.job->store_snapshot(snapshot(state));
}

void Engine::add_failure(std::string_view text) {
  // Redacted before it joins the recent errors shown in snapshots.
  std::string shown = context_.redactor.text(text);
  scheduler_.with_state([&](Shared& state) { state.recent_errors.push_back(std::move(shown)); });
}

std::string Engine::end_run(std::expected<std::string, std::string> outcome) {
  // Unless the resume was refused, state is saved, and a successful outcome gives way to any halt
  // reason raised since. Errors are logged and come back as "error".
  if (!resume_refused_) {
    scheduler_.save_state(true);
    if (outcome) {
      if (auto halted = scheduler_.halt_reason()) outcome = std::unexpected(std::move(*halted));
    }
  }
  if (outcome) return std::move(*outcome);
  add_failure(outcome.error());
  return "error";
}

json Engine::write_stats(std::string_view finish_reason) {
  json final_snapshot = snapshot("finished", finish_reason);
  // A refused resume leaves the earlier stats.json in place.
  if (resume_refused_) return final_snapshot;
  auto written =
      write_atomic(context_.output_dir() / kStatsFile, final_snapshot.dump(2, ' ', false, json::error_handler_t::replace));
  if (written) return final_snapshot;
  add_failure(written.error());
  // A failed write is logged, and the returned snapshot then carries finish reason "error".
  return snapshot("finished", "error");
}

// ---- Resume --------------------------------------------------------------------

std::expected<bool, std::string> Engine::restore_state() {
  // False when not resuming, true after a restore. An error stops the crawl before anything is
  // written.
  if (!context_.config.resume) return false;
  const std::filesystem::path& dir = context_.output_dir();
  const auto text = read_file(dir / kStateFile);
  if (!text) return std::unexpected("cannot read crawl state: " + text.error());
  auto saved = read_saved_state(*text);
  if (!saved) return std::unexpected("unreadable crawl state: " + saved.error());
  // Both the state version and the settings digest must match the current run.
  if (saved->version != kStateVersion) {
    return std::unexpected(std::string("this crawl was saved by an older Tovrin; start it again without resume"));
  }
  if (saved->digest != context_.digest) return std::unexpected(std::string("the saved crawl used different settings"));

  // A journal that is not there has nothing in it; one that cannot be read
  // is no empty one, and taken as such would record pages twice or lose
  // them: the resume stops before anything is written.
  static constexpr std::string_view kJournals[] = {kQueueFile, kDoneFile, kSeenFile, kSkippedFile};
  std::array<std::string, std::size(kJournals)> journals;
  for (std::size_t i = 0; i < journals.size(); ++i) {
    auto journal = read_file_if_present(dir / kJournals[i]);
    if (!journal) return std::unexpected(std::move(journal.error()));
    if (*journal) journals[i] = std::move(**journal);
  }
  // pages.jsonl as the engine opened it, its torn last line cut.
  const std::uint64_t pages_size = pipeline_.pages_size();
  // The four journals are passed in kJournals order, queue, done, seen and skipped; an absent one
  // is empty text.
  Replay replay = replay_journals(journals[0], journals[1], journals[2], journals[3], pages_size);
  // Records an earlier crawler wrote unmarked count as its state counted
  // them, once marked here for every later resume.
  if (auto earlier = earlier_records(replay, *saved, pages_size)) {
    if (!scheduler_.journal_record(*earlier)) {
      return std::unexpected(scheduler_.halt_reason().value_or("cannot write " + (dir / kDoneFile).string()));
    }
    count_marked(replay.records, *earlier);
  }
  take_journal_counts(*saved, replay);
  pipeline_.restore_skip_keys(std::move(replay.skip_keys));
  scheduler_.restore(std::move(*saved), replay);
  return true;
}

}  // namespace tovrin_mcp::crawl
