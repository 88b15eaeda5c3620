/*
 * Keeps the process's HAR recordings in one list guarded by a mutex, and carries out start, stop,
 * export and list on them. A start checks its options and resolves its pages. It then reserves a
 * place in the list, so that the count check, the directory check and the insertion happen as one
 * step. After that it makes the directory and the spool, spawns the recorder on a serial executor
 * and waits on a oneshot for the first report. A stop asks the recording to stop, waits for the
 * end up to a deadline and then exports. Exports run on a two-thread pool with a one-hour limit.
 */
#include "har/registry.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/blocking_task.hpp"
#include "async/one_thread.hpp"
#include "async/oneshot.hpp"
#include "domain/private_dir.hpp"
#include "domain/temp_dir.hpp"
#include "background/job_wait.hpp"
#include "har/export.hpp"
#include "har/recorder.hpp"

namespace tovrin_mcp::har {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using StatusOutcome = std::expected<json, std::string>;

// Only a file system that stopped answering takes this long; the export is
// then abandoned.
constexpr std::chrono::hours kExportLimit{1};

std::unexpected<std::string> failed(std::string text) { return std::unexpected(std::move(text)); }

std::string too_many() {
  return "at most " + std::to_string(kMostRunningRecordings) + " HAR recordings may run at once; stop one first";
}

// The path's parts without empty ones and ".", every run of slashes the same.
std::vector<std::string_view> components(const fs::path& path) {
  // A leading slash becomes its own "/" part, so an absolute path never equals a relative one.
  // "/tmp//a/./b/" gives "/", "tmp", "a", "b"; ".." is kept as written. The views point into
  // path's own string.
  std::vector<std::string_view> parts;
  std::string_view rest = path.native();
  if (rest.starts_with('/')) parts.emplace_back("/");
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

fs::path canonical_of(const fs::path& dir) {
  std::error_code error;
  // weakly_canonical resolves links in the part of the path that exists. On error the lexical
  // normal form is used, so the comparison still has something to compare.
  fs::path canonical = fs::weakly_canonical(dir, error);
  return error ? dir.lexically_normal() : canonical;
}

// The number after "har-" in an id; 0 without one.
std::uint64_t id_number(std::string_view id) {
  std::uint64_t number = 0;
  // "har-12" gives 12. "har-12x", "har-" and a number too large for 64 bits all give 0, because
  // from_chars must succeed and consume the whole rest.
  if (!id.starts_with("har-")) return 0;
  id.remove_prefix(4);
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), number);
  return error == std::errc{} && end == id.data() + id.size() ? number : 0;
}

std::uint64_t unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch gives 0 rather than wrapping around.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// A recording's directory under har_root(): "tovrin-mcp" and "har" opened
// without following links, private to this user (0700), then the
// recording's own directory, 0700 too.
std::error_code make_private_directory(std::string_view name) {
  // The two fixed names plus the recording's name, opened one below the other from the temporary
  // directory.
  const std::array<std::string_view, 3> names = {"tovrin-mcp", "har", name};
  auto opened = domain::open_private_path(domain::temporary_directory(), names);
  return opened ? std::error_code() : opened.error();
}

// The target of an export from its options; `inline_document` is set when
// the document goes back as text.
std::expected<fs::path, std::string> export_target(const Recording& recording, const json& options,
                                                   bool& inline_document) {
  static const json kNone = json::object();
  // A non-object options value is read as an empty object, which leads to the default file with
  // inline off.
  const json& given = options.is_object() ? options : kNone;
  inline_document = false;
  // "inline" is read first because the path check below needs it; a null counts as absent.
  if (const auto found = given.find("inline"); found != given.end() && !found->is_null()) {
    if (!found->is_boolean()) return failed("inline must be a boolean");
    inline_document = found->get<bool>();
  }
  const auto path = given.find("path");
  // Without a path the default file is chosen even when inline is true; export_of then ignores the
  // path.
  if (path == given.end() || path->is_null()) return recording.dir() / "recording.har";
  if (path->is_string()) {
    // The system would cut the name at a NUL and write another file.
    if (path->get_ref<const std::string&>().find('\0') != std::string::npos) {
      return failed("path must not contain a NUL byte");
    }
    fs::path target(path->get<std::string>());
    // The path must be absolute and must pass names_a_file; an explicit path together with inline
    // true is refused.
    if (target.is_absolute() && names_a_file(target)) {
      if (inline_document) return failed("pass path or inline: true, not both");
      return target;
    }
  }
  // Also reached for any path value that is not a string, such as a number.
  return failed("path must be an absolute file path");
}

}  // namespace

fs::path har_root() { return domain::temporary_directory() / "tovrin-mcp" / "har"; }

std::expected<std::chrono::milliseconds, std::string> stop_timeout(const json& options) {
  static const json kNone;
  // A missing key or non-object options passes null, so job_wait applies kDefaultStopTimeout.
  const auto found = options.is_object() ? options.find("timeoutMs") : options.end();
  return background::job_wait(options.is_object() && found != options.end() ? *found : kNone, kDefaultStopTimeout,
                              "stop");
}

bool same_directory(const fs::path& a, const fs::path& a_canonical, const fs::path& b,
                    const fs::path& b_canonical) {
  // Matching either way is enough: the component check catches spellings that differ only in
  // slashes or ".", and the canonical check catches links and "..".
  return components(a) == components(b) || components(a_canonical) == components(b_canonical);
}

// Holds a start's place under "har jobs" from its checks on, so that two
// starts cannot both pass them: the place counts as a running recording in
// that directory. Given up when the start fails before the task runs.
class HarRegistry::Reservation {
 public:
  Reservation(HarRegistry& registry, std::string id) : registry_(registry), id_(std::move(id)) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  // Only a place that was taken and never kept is removed. A start that fails after take, for
  // example when the directory or spool cannot be made or there is no runtime, gives its place
  // back here.
  ~Reservation() {
    if (!held_ || kept_) return;
    const std::lock_guard lock(registry_.mutex_);
    std::erase_if(registry_.jobs_, [&](const Job& job) { return job.id == id_; });
  }

  // The count and the directory check, and the place taken, as one step.
  std::expected<void, std::string> take(fs::path dir, fs::path canonical) {
    // The count, the directory scan and the push all happen under one lock, so of two concurrent
    // starts on one directory only one can pass.
    const std::lock_guard lock(registry_.mutex_);
    if (registry_.running_locked() >= kMostRunningRecordings) return failed(too_many());
    for (const Job& job : registry_.jobs_) {
      // Finished recordings no longer hold their directory, but a place that is only reserved,
      // with a null recording, does.
      if (job.recording && job.recording->finished()) continue;
      if (same_directory(job.dir, job.canonical, dir, canonical)) {
        return failed("a recording is already writing to " + dir.string());
      }
    }
    registry_.jobs_.push_back(Job{id_, nullptr, std::move(dir), std::move(canonical)});
    held_ = true;
    return {};
  }

  // The place becomes the registered recording.
  void keep(std::shared_ptr<Recording> recording) {
    const std::lock_guard lock(registry_.mutex_);
    for (Job& job : registry_.jobs_) {
      // Ids come from next_id_, so at most one job matches.
      if (job.id == id_) job.recording = std::move(recording);
    }
    kept_ = true;
  }

 private:
  HarRegistry& registry_;
  const std::string id_;
  bool held_ = false;
  bool kept_ = false;
};

HarRegistry::HarRegistry(std::optional<asio::any_io_executor> runtime, std::shared_ptr<async::WaitClock> clock)
    : runtime_(std::move(runtime)), clock_(std::move(clock)) {}

HarRegistry::~HarRegistry() = default;

std::size_t HarRegistry::running_locked() const {
  return static_cast<std::size_t>(std::count_if(jobs_.begin(), jobs_.end(), [](const Job& job) {
    // A reservation without a recording yet counts as running, so it takes up one of the
    // kMostRunningRecordings places.
    return !job.recording || !job.recording->finished();
  }));
}

std::expected<std::shared_ptr<Recording>, std::string> HarRegistry::job(const std::string& id) const {
  const std::lock_guard lock(mutex_);
  for (const Job& job : jobs_) {
    // A place that is only reserved is not visible by id until keep.
    if (job.id == id && job.recording) return job.recording;
  }
  return failed("unknown HAR recording id: " + id);
}

json HarRegistry::list() const {
  std::vector<std::pair<std::uint64_t, json>> statuses;
  {
    const std::lock_guard lock(mutex_);
    for (const Job& job : jobs_) {
      // Each snapshot takes its recording's lock while "har jobs" is held, so the locks are taken
      // in that order.
      if (job.recording) statuses.emplace_back(id_number(job.id), job.recording->snapshot());
    }
  }
  // The list is sorted after the lock is released. The sort is stable, so ids that give 0 keep
  // their registration order.
  std::stable_sort(statuses.begin(), statuses.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json all = json::array();
  for (auto& [number, status] : statuses) all.push_back(std::move(status));
  return all;
}

asio::awaitable<StatusOutcome> HarRegistry::start(json options, std::shared_ptr<background::CdpRoad> browser) {
  if (options.is_null()) options = json::object();
  auto read = read_har_config(options);
  if (!read) co_return failed("invalid har options: " + read.error());
  auto checked = read->validate();
  if (!checked) co_return failed(std::move(checked.error()));
  auto config = std::make_shared<const HarConfig>(std::move(*read));
  {
    const std::lock_guard lock(mutex_);
    // This is an early refusal only; the count is checked again in take, because the page awaits
    // below let other starts run in between.
    if (running_locked() >= kMostRunningRecordings) co_return failed(too_many());
  }
  // Pages are resolved one after another, and the first failure ends the start before any id is
  // used.
  for (const std::uint32_t page : config->pages.value_or(std::vector<std::uint32_t>{})) {
    auto resolving = browser->resolve_page(page);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return failed(std::move(resolved.error()));
  }

  // fetch_add returns the previous value, so the first id is "har-1".
  const std::uint64_t number = next_id_.fetch_add(1) + 1;
  std::string id = "har-" + std::to_string(number);
  std::string name = config->name.value_or(id + "-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(unix_ms_now()));
  const fs::path dir = config->output_dir ? fs::path(*config->output_dir) : har_root() / name;

  Reservation place(*this, id);
  // The place is taken before any directory is made, so a refused start leaves nothing on disk.
  if (auto taken = place.take(dir, canonical_of(dir)); !taken) co_return failed(std::move(taken.error()));
  std::error_code made;
  if (config->output_dir) {
    made = domain::make_private_directories(dir);
  } else {
    made = make_private_directory(name);
  }
  if (made) co_return failed("cannot create " + dir.string() + ": " + made.message());

  auto [filter, sanitizer] = std::move(*checked);
  auto created = Recording::create(
      RecordingSetup{id, std::move(name), dir, config->all, std::move(filter), config->websockets});
  if (!created) co_return failed(std::move(created.error()));
  std::shared_ptr<Recording> recording = std::move(*created);
  if (!runtime_) co_return failed("HAR recording needs the helper's runtime");

  const asio::any_io_executor executor = async::serial_executor(*runtime_);
  auto recorder = Recorder::create(RecorderSetup{std::move(browser), recording, std::move(config),
                                                 std::make_shared<const Sanitizer>(std::move(sanitizer)), clock_,
                                                 executor});
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  auto [sender, receiver] = async::make_oneshot<StartReport>(here);
  // The place becomes the recording before the task is spawned, so the Reservation's destructor
  // leaves it registered.
  place.keep(recording);
  asio::co_spawn(executor, run_recording(std::move(recorder), std::move(sender)), asio::detached);

  auto [error, report] = co_await receiver.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  // An error here means the sender was dropped without a report. The recording then stays
  // registered.
  if (error) co_return failed("the HAR recorder stopped unexpectedly");
  if (report.failure) {
    {
      // After keep the Reservation no longer removes the job, so a failed first build takes it out
      // here.
      const std::lock_guard lock(mutex_);
      std::erase_if(jobs_, [&](const Job& job) { return job.id == id; });
    }
    co_return failed(std::move(*report.failure));
  }
  co_return recording->snapshot();
}

asio::awaitable<StatusOutcome> HarRegistry::stop(const std::string& id, json options) {
  using namespace asio::experimental::awaitable_operators;
  auto found = job(id);
  if (!found) co_return failed(std::move(found.error()));
  const auto timeout = stop_timeout(options);
  if (!timeout) co_return failed(timeout.error());
  std::shared_ptr<Recording> recording = std::move(*found);
  recording->request_stop();
  const auto deadline = clock_->now() + *timeout;
  // Each round waits for the end or a sleep of at most kStopPoll, whichever comes first, then
  // checks finished() again.
  while (!recording->finished()) {
    const auto now = clock_->now();
    // Past the deadline the current status is returned without an export, not as an error.
    if (now >= deadline) co_return recording->snapshot();
    // The end wakes the wait at once, also when it came just before it.
    auto ending = recording->done_signal().wait();
    auto sleeping = clock_->sleep(std::min<async::WaitClock::Clock::duration>(deadline - now, kStopPoll));
    static_cast<void>(co_await (std::move(ending) || std::move(sleeping)));
  }
  // timeoutMs is removed, so only the export's own options are passed on.
  if (options.is_object()) options.erase("timeoutMs");
  auto exporting = export_of(recording, options);
  auto exported = co_await std::move(exporting);
  if (!exported) co_return failed(std::move(exported.error()));
  json status = recording->snapshot();
  status["export"] = std::move(*exported);
  co_return status;
}

asio::awaitable<StatusOutcome> HarRegistry::export_recording(const std::string& id, json options) {
  auto found = job(id);
  if (!found) co_return failed(std::move(found.error()));
  auto exporting = export_of(std::move(*found), options);
  co_return co_await std::move(exporting);
}

asio::awaitable<StatusOutcome> HarRegistry::export_of(std::shared_ptr<Recording> recording, const json& options) {
  bool inline_document = false;
  // The target is worked out on the calling executor, so a bad option fails before any pool thread
  // is used.
  auto target = export_target(*recording, options, inline_document);
  if (!target) co_return failed(std::move(target.error()));
  auto running = async::run_blocking<StatusOutcome>(
      exports_.get(), kExportLimit,
      [recording = std::move(recording), target = std::move(*target), inline_document]() -> StatusOutcome {
        return inline_document ? export_inline(*recording) : export_to_file(*recording, target);
      });
  auto outcome = co_await std::move(running);
  // Only a timeout or a failing pool thread is turned into text here; an export's own error comes
  // through unchanged in the outcome.
  if (!outcome) {
    co_return failed(std::string("HAR export failed: ") +
                     (outcome.error() == async::BlockingTaskError::TimedOut ? "the export did not end in time"
                                                                            : "the export thread failed"));
  }
  co_return std::move(*outcome);
}

}  // namespace tovrin_mcp::har
