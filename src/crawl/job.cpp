#include "crawl/job.hpp"

#include <utility>

#include "domain/path.hpp"
#include "domain/temp_dir.hpp"

namespace tovrin_mcp::crawl {

namespace {

// Two spellings of one directory (a link, "..") give one form; the empty
// path when the existing part cannot be read.
std::filesystem::path canonical_form(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(dir, error);
  return error ? std::filesystem::path() : canonical;
}

}  // namespace

Job::Job(std::uint64_t number, std::string name, std::filesystem::path output_dir)
    : id_("crawl-" + std::to_string(number)),
      name_(std::move(name)),
      output_dir_(std::move(output_dir)),
      canonical_dir_(canonical_form(output_dir_)),
      snapshot_(nlohmann::json::object({{"state", "starting"}})) {}

nlohmann::json Job::snapshot() const {
  nlohmann::json copy;
  {
    const std::lock_guard lock(snapshot_mutex_);
    copy = snapshot_;
  }
  if (!copy.is_object()) copy = nlohmann::json::object();
  copy["id"] = id_;
  copy["name"] = name_;
  copy["outputDir"] = output_dir_.string();
  copy["running"] = !finished();
  copy["stopping"] = stop_requested();
  return copy;
}

void Job::store_snapshot(nlohmann::json snapshot) {
  const std::lock_guard lock(snapshot_mutex_);
  snapshot_.swap(snapshot);
}

void Job::request_stop() {
  stop_.set();
}

void Job::on_finish(std::weak_ptr<const void> owner, std::function<void()> wake) {
  {
    const std::lock_guard lock(snapshot_mutex_);
    if (!done_.is_set()) {
      std::erase_if(watchers_, [](const auto& watcher) { return watcher.first.expired(); });
      watchers_.emplace_back(std::move(owner), std::move(wake));
      return;
    }
  }
  if (const auto alive = owner.lock()) wake();
}

void finish_job(Job& job, nlohmann::json final_snapshot) {
  decltype(job.watchers_) watchers;
  {
    const std::lock_guard lock(job.snapshot_mutex_);
    job.snapshot_.swap(final_snapshot);
    job.done_.set();
    watchers.swap(job.watchers_);
  }
  for (auto& [owner, wake] : watchers) {
    if (const auto alive = owner.lock()) wake();
  }
}

std::filesystem::path crawl_root() {
  return domain::temporary_directory() / "tovrin-mcp" / "crawls";
}

std::uint64_t CrawlRegistry::take_number() {
  const std::lock_guard lock(mutex_);
  return ++counter_;
}

std::expected<std::shared_ptr<Job>, std::string> CrawlRegistry::job(std::string_view id) const {
  const std::lock_guard lock(mutex_);
  const auto found = jobs_.find(std::string(id));
  if (found == jobs_.end()) return std::unexpected("unknown crawl id: " + std::string(id));
  return found->second;
}

bool CrawlRegistry::writing_to_locked(const std::filesystem::path& dir,
                                      const std::filesystem::path& canonical) const {
  const domain::PathComponents wanted = domain::path_components(dir.native());
  for (const auto& [id, job] : jobs_) {
    if (job->finished()) continue;
    if (domain::path_components(job->output_dir().native()) == wanted) return true;
    if (!canonical.empty() && job->canonical_dir() == canonical) return true;
  }
  return false;
}

bool CrawlRegistry::writing_to(const std::filesystem::path& dir) const {
  const std::filesystem::path canonical = canonical_form(dir);
  const std::lock_guard lock(mutex_);
  return writing_to_locked(dir, canonical);
}

std::expected<void, std::string> CrawlRegistry::add(std::shared_ptr<Job> job) {
  const std::lock_guard lock(mutex_);
  if (writing_to_locked(job->output_dir(), job->canonical_dir())) {
    return std::unexpected("a crawl is already writing to " + job->output_dir().string() +
                           "; stop it or choose another outputDir");
  }
  jobs_.emplace(job->id(), std::move(job));
  return {};
}

std::vector<nlohmann::json> CrawlRegistry::snapshots() const {
  const std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  out.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_) out.push_back(job->snapshot());
  return out;
}

}  // namespace tovrin_mcp::crawl
