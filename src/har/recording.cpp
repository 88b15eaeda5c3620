/*
 * Creates a recording's private spool file and keeps its in-memory index in step with the bytes on
 * disk. Entries are turned into compact JSON lines in a SpoolLines batch, written with pwrite at
 * the offset where the last whole line ends, and only then indexed and counted under the recording
 * lock. A failed write is truncated back, so the file and the index always agree. The same lock
 * guards the counters read by snapshot(). The stop and finish steps set an atomic flag before
 * waking their signal, so a woken waiter that reads the flag sees it set.
 */
#include "har/recording.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "domain/compact_json.hpp"
#include "domain/timestamp.hpp"
#include "har/fields.hpp"

namespace tovrin_mcp::har {
namespace {

using nlohmann::json;

// name_of indexes this by the enumerator's value, so the order must match RecordingState: Stopped
// is 3 and gives "stopped".
constexpr std::array<std::string_view, 5> kStateNames = {"starting", "recording", "stopping", "stopped", "failed"};

// Writes all of `data` at `offset`; the errno of the failure, or 0.
int write_all_at(int fd, std::string_view data, std::uint64_t offset) {
  // pwrite may write fewer bytes than asked, so the loop moves both the view and the offset on by
  // what was written until nothing is left.
  while (!data.empty()) {
    const ssize_t written = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (written < 0) {
      // An interrupted call wrote nothing and is simply tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    // A write of zero bytes would otherwise loop forever; it is reported as EIO.
    if (written == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return 0;
}

// True only when "_tovrin" is an object whose "incomplete" is the boolean true; a missing member,
// a string "true" or a non-object "_tovrin" all count as complete.
bool marked_incomplete(const json& entry) {
  const auto remarks = entry.find("_tovrin");
  if (remarks == entry.end() || !remarks->is_object()) return false;
  const auto incomplete = remarks->find("incomplete");
  return incomplete != remarks->end() && incomplete->is_boolean() && incomplete->get<bool>();
}

}  // namespace

std::string_view name_of(RecordingState state) { return kStateNames[static_cast<std::size_t>(state)]; }

std::expected<std::shared_ptr<Recording>, std::string> Recording::create(RecordingSetup setup) {
  const std::filesystem::path spool = setup.dir / kSpoolFileName;
  int fd = -1;
  // A spool left by an earlier recording may still be read through that
  // recording's descriptor: it gets a new file beside it, never its bytes.
  // Nothing there is fine; anything else that stays shows when the file is
  // created.
  static_cast<void>(::unlink(spool.c_str()));
  // O_EXCL with O_NOFOLLOW fails if anything is still at the path after the unlink, whether a file
  // or a link, instead of reusing it.
  do {
    fd = ::open(spool.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  // The spool holds browsing traffic: 0600 whatever the umask.
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    // errno is saved before close, which could change it.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected("cannot create the spool in " + setup.dir.string() + ": " + fields::errno_text(error));
  }
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<Recording>(new Recording(std::move(setup), fd));
}

Recording::Recording(RecordingSetup setup, int spool_fd)
    : id_(std::move(setup.id)),
      name_(std::move(setup.name)),
      dir_(std::move(setup.dir)),
      started_at_(domain::utc_timestamp_now()),
      all_(setup.all),
      spool_fd_(spool_fd),
      inner_(Assembler(std::move(setup.filter), setup.websockets)) {}

// The recording owns the spool descriptor that create opened.
Recording::~Recording() { ::close(spool_fd_); }

void SpoolLines::add(const json& entry, double key) {
  // The length is measured from here, so it covers only this entry's JSON: an entry written as
  // {"a":1} records 7, and text_ grows by 8 with the line feed.
  const std::size_t start = text_.size();
  domain::append_compact_json(entry, text_);
  lines_.push_back(Line{key, text_.size() - start, marked_incomplete(entry)});
  text_.push_back('\n');
}

void SpoolLines::clear() {
  text_.clear();
  lines_.clear();
}

void Recording::write(const json& entry, double key) {
  SpoolLines lines;
  lines.add(entry, key);
  write(lines);
}

void Recording::write(SpoolLines& lines) {
  const Locked inner = lock();
  // Each indexed line moves spool_bytes by its length plus the line feed, so spool_bytes stays the
  // offset where the next line starts.
  const auto indexed = [&](const SpoolLines::Line& line, std::uint64_t offset) {
    inner->spool_bytes += line.length + 1;
    inner->index.push_back(SpoolIndexEntry{line.key, offset, line.length});
    ++inner->entries;
    if (line.incomplete) ++inner->incomplete;
  };
  const auto cut_back = [&](std::uint64_t end) {
    // The spool keeps whole lines only: a part of one is cut off again.
    while (::ftruncate(spool_fd_, static_cast<off_t>(end)) != 0 && errno == EINTR) {
    }
  };
  // Writes go to explicit offsets, so the descriptor's file position plays no part.
  std::uint64_t offset = inner->spool_bytes;
  // Fast path: the whole batch lands in one write, and each line's offset is the running sum of
  // the lengths before it.
  if (write_all_at(spool_fd_, lines.text_, offset) == 0) {
    for (const SpoolLines::Line& line : lines.lines_) {
      indexed(line, offset);
      offset += line.length + 1;
    }
    lines.clear();
    return;
  }
  // The batch may be partly on disk; it is cut back to where it began before the lines are tried
  // one at a time.
  cut_back(offset);
  // Line by line: every line that still fits is kept.
  std::string_view rest = lines.text_;
  for (const SpoolLines::Line& line : lines.lines_) {
    // Each slice includes its line feed, so a kept line keeps its terminator.
    const std::string_view text = rest.substr(0, line.length + 1);
    rest.remove_prefix(text.size());
    // A line that fails is truncated away and skipped. The next line goes to the same offset, and
    // only the first failure's text is kept in error.
    if (const int failure = write_all_at(spool_fd_, text, offset); failure != 0) {
      cut_back(offset);
      if (!inner->error) inner->error = "cannot write the spool: " + fields::errno_text(failure);
      continue;
    }
    indexed(line, offset);
    offset += text.size();
  }
  lines.clear();
}

void Recording::gap(std::string_view reason, const json& extra) {
  // The gap is built before the lock is taken, so the lock is held only for the push.
  json gap(json::value_t::object);
  gap.emplace("at", domain::utc_timestamp_now());
  gap.emplace("reason", std::string(reason));
  if (extra.is_object()) {
    // Members of extra are assigned by key, so an "at" or "reason" in extra replaces the one set
    // above.
    for (auto it = extra.begin(); it != extra.end(); ++it) gap[it.key()] = it.value();
  }
  const Locked inner = lock();
  // Once kMostGaps gaps are held, later ones are dropped without any count.
  if (inner->gaps.size() >= kMostGaps) return;
  inner->gaps.push_back(std::move(gap));
}

json Recording::snapshot() {
  // Every field is read under one lock, so the counters, the gaps and the state all come from the
  // same moment; an unset error or finish reason shows as null.
  const Locked inner = lock();
  json bodies(json::value_t::object);
  bodies.emplace("errors", inner->body_errors);
  bodies.emplace("fetched", inner->bodies_fetched);
  bodies.emplace("skipped", inner->bodies_skipped);
  json status(json::value_t::object);
  status.emplace("bodies", std::move(bodies));
  status.emplace("dir", dir_.string());
  status.emplace("droppedEvents", inner->dropped_events);
  status.emplace("entries", inner->entries);
  status.emplace("error", inner->error ? json(*inner->error) : json());
  status.emplace("excluded", inner->assembler.excluded_count());
  status.emplace("finishReason", inner->finish_reason ? json(*inner->finish_reason) : json());
  status.emplace("gaps", inner->gaps);
  status.emplace("id", id_);
  status.emplace("incomplete", inner->incomplete);
  status.emplace("mode", all_ ? "all" : "pages");
  status.emplace("name", name_);
  status.emplace("open", inner->assembler.open_count());
  status.emplace("scopeRebuilds", inner->scope_rebuilds);
  status.emplace("spoolBytes", inner->spool_bytes);
  status.emplace("startedAt", started_at_);
  status.emplace("state", name_of(inner->state));
  status.emplace("targets", inner->targets);
  return status;
}

void Recording::request_stop() {
  // The flag is stored before the signal is set, so a waiter woken by stop_ that reads
  // stop_requested() sees true.
  stop_requested_.store(true, std::memory_order_release);
  stop_.set();
}

void Recording::finish(std::string_view reason) {
  {
    const Locked inner = lock();
    // Only the exact reason "failed" gives Failed; any other text, including an empty one, gives
    // Stopped.
    inner->state = reason == "failed" ? RecordingState::Failed : RecordingState::Stopped;
    inner->finish_reason = std::string(reason);
  }
  // The flag is stored after the lock is released, so a reader that sees finished() also sees the
  // final state and reason.
  finished_.store(true, std::memory_order_release);
  done_.set();
}

}  // namespace tovrin_mcp::har
