#include "har/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <compare>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "domain/compact_json.hpp"
#include "domain/private_dir.hpp"
#include "domain/timestamp.hpp"
#include "domain/unique_fd.hpp"
#include "har/fields.hpp"

namespace tovrin_mcp::har {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kDocumentStart = R"({"log":)";
constexpr std::string_view kEntriesStart = R"(,"entries":[)";
constexpr std::string_view kDocumentEnd = "]}}";
// What an export holds of the spool at a time, from a line on, and how much
// before it.
constexpr std::uint64_t kSpoolWindowBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kSpoolLookBehindBytes = std::uint64_t{64} << 10;

// The document's parts, fixed under the recording's lock at one moment.
struct Plan {
  std::string head;  // {"log": the log object without its closing brace, then ,"entries":[
  std::vector<SpoolIndexEntry> order;
  std::uint64_t size = 0;  // of the whole document
};

std::string page_start(double started_wall) {
  const double ms = std::round(started_wall * 1000.0);
  if (!(ms > 0)) return domain::utc_timestamp_from_unix_ms(0);
  if (ms >= 18446744073709551616.0) return domain::utc_timestamp_from_unix_ms(std::numeric_limits<std::uint64_t>::max());
  return domain::utc_timestamp_from_unix_ms(static_cast<std::uint64_t>(ms));
}

json page_object(const PageRecord& page) {
  json timings(json::value_t::object);
  timings.emplace("onContentLoad", page.on_content_load);
  timings.emplace("onLoad", page.on_load);
  json object(json::value_t::object);
  object.emplace("id", page.id);
  object.emplace("pageTimings", std::move(timings));
  object.emplace("startedDateTime", page_start(page.started_wall));
  object.emplace("title", page.title);
  return object;
}

Plan plan_of(Recording& recording) {
  json log(json::value_t::object);
  Plan plan;
  {
    const Recording::Locked inner = recording.lock();
    json summary(json::value_t::object);
    summary.emplace("droppedEvents", inner->dropped_events);
    summary.emplace("excluded", inner->assembler.excluded_count());
    summary.emplace("exportedAt", domain::utc_timestamp_now());
    summary.emplace("gaps", inner->gaps);
    summary.emplace("open", inner->assembler.open_count());
    summary.emplace("recording", recording.id());
    summary.emplace("startedAt", recording.started_at());
    summary.emplace("state", name_of(inner->state));
    json pages = json::array();
    for (const PageRecord& page : inner->assembler.pages()) pages.push_back(page_object(page));
    json creator(json::value_t::object);
    creator.emplace("name", "Tovrin MCP");
    creator.emplace("version", "0.1.0");
    log.emplace("_tovrin", std::move(summary));
    log.emplace("browser", inner->browser);
    log.emplace("creator", std::move(creator));
    log.emplace("pages", std::move(pages));
    log.emplace("version", "1.2");
    plan.order = inner->index;
  }
  // By start time in IEEE total order; equal keys keep their spool order.
  std::stable_sort(plan.order.begin(), plan.order.end(), [](const SpoolIndexEntry& a, const SpoolIndexEntry& b) {
    return std::strong_order(a.key, b.key) < 0;
  });
  plan.head.append(kDocumentStart);
  domain::append_compact_json(log, plan.head);
  plan.head.pop_back();  // the log's "}": "entries" follows inside it
  plan.head.append(kEntriesStart);
  plan.size = plan.head.size() + kDocumentEnd.size();
  for (const SpoolIndexEntry& line : plan.order) plan.size += line.length;
  if (!plan.order.empty()) plan.size += plan.order.size() - 1;
  return plan;
}

// Reads spooled lines through a window of the spool file: a line inside the
// window is served from memory, any other one refills the window around it. Entries come in start order, which is close to spool
// order, so most lines of a window are used before it moves.
class SpoolReader {
 public:
  explicit SpoolReader(int fd) : fd_(fd) {}

  // Whether the line is outside the window, so that line() reads again and
  // every view it gave before goes stale.
  [[nodiscard]] bool moves_for(const SpoolIndexEntry& entry) const {
    return entry.offset < start_ || entry.offset + entry.length > start_ + window_.size();
  }

  // The line's bytes, valid until the window moves; an errno on failure.
  std::expected<std::string_view, int> line(const SpoolIndexEntry& entry) {
    if (moves_for(entry)) {
      // The window starts a little before the line: entries that finished
      // in another order than they started lie just before it.
      const std::uint64_t start = entry.offset - std::min(entry.offset, kSpoolLookBehindBytes);
      const std::uint64_t before = entry.offset - start;
      if (const int error = fill(start, before + std::max<std::uint64_t>(entry.length, kSpoolWindowBytes));
          error != 0) {
        return std::unexpected(error);
      }
      // The spool is shorter than its index says.
      if (before + entry.length > window_.size()) return std::unexpected(EIO);
    }
    return std::string_view(window_).substr(entry.offset - start_, entry.length);
  }

 private:
  // Reads up to `length` bytes at `offset`; fewer only at the end of the file.
  int fill(std::uint64_t offset, std::uint64_t length) {
    window_.resize(length);
    std::size_t done = 0;
    while (done < length) {
      const ssize_t got = ::pread(fd_, window_.data() + done, length - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        window_.clear();
        return errno;
      }
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    window_.resize(done);
    start_ = offset;
    return 0;
  }

  int fd_;
  std::uint64_t start_ = 0;
  std::string window_;
};

std::expected<std::uint64_t, std::string> stream(const Plan& plan, int spool, HarWriter& writer) {
  const auto failed = [](std::string text) { return std::unexpected("cannot write the HAR: " + std::move(text)); };
  if (auto written = writer.write(plan.head); !written) return failed(std::move(written.error()));
  SpoolReader reader(spool);
  bool first = true;
  for (const SpoolIndexEntry& entry : plan.order) {
    // The writer may still hold views of the window: they go out first.
    if (reader.moves_for(entry)) {
      if (auto flushed = writer.flush(); !flushed) return failed(std::move(flushed.error()));
    }
    const auto line = reader.line(entry);
    if (!line) return failed(fields::errno_text(line.error()));
    if (!first) {
      if (auto written = writer.write(","); !written) return failed(std::move(written.error()));
    }
    first = false;
    if (auto written = writer.write(*line); !written) return failed(std::move(written.error()));
  }
  if (auto written = writer.write(kDocumentEnd); !written) return failed(std::move(written.error()));
  if (auto flushed = writer.flush(); !flushed) return failed(std::move(flushed.error()));
  return plan.order.size();
}

class StringWriter final : public HarWriter {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  std::expected<void, std::string> write(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }
  std::expected<void, std::string> flush() override { return {}; }

 private:
  std::string& out_;
};

// A file written by gathering: write() keeps views of the pieces and flush()
// hands them to the file in one writev, so the spool's bytes go from the
// read window to the file without another copy in between.
class FileWriter final : public HarWriter {
 public:
  explicit FileWriter(int fd) : fd_(fd) { pieces_.reserve(kMostPieces); }

  std::expected<void, std::string> write(std::string_view bytes) override {
    if (pieces_.size() == kMostPieces) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    pieces_.push_back(iovec{const_cast<char*>(bytes.data()), bytes.size()});
    return {};
  }

  std::expected<void, std::string> flush() override {
    std::size_t next = 0;
    while (next < pieces_.size()) {
      const auto count = static_cast<int>(std::min<std::size_t>(pieces_.size() - next, kMostPieces));
      ssize_t written = ::writev(fd_, pieces_.data() + next, count);
      if (written < 0) {
        if (errno == EINTR) continue;
        pieces_.clear();
        return std::unexpected(fields::errno_text(errno));
      }
      // Steps over what went out; a piece written in part keeps its rest.
      while (next < pieces_.size() && static_cast<std::size_t>(written) >= pieces_[next].iov_len) {
        written -= static_cast<ssize_t>(pieces_[next].iov_len);
        ++next;
      }
      if (next < pieces_.size()) {
        pieces_[next].iov_base = static_cast<char*>(pieces_[next].iov_base) + written;
        pieces_[next].iov_len -= static_cast<std::size_t>(written);
      }
    }
    pieces_.clear();
    return {};
  }

 private:
  static constexpr std::size_t kMostPieces = 1024;  // IOV_MAX on Linux
  int fd_;
  std::vector<iovec> pieces_;
};

// Refuses a target that exists and is anything but a regular file (a
// device, a directory, a link, a socket): a file export only ever replaces
// a regular file. `file` is looked at; the text names the target as given.
std::expected<void, std::string> replaceable(const fs::path& file, const fs::path& target) {
  struct stat meta {};
  if (::lstat(file.c_str(), &meta) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected("cannot write " + target.string() + ": " + fields::errno_text(errno));
  }
  if (S_ISREG(meta.st_mode)) return {};
  return std::unexpected("cannot write " + target.string() + ": it exists and is not a regular file");
}

// The directory a target goes into: the deepest one of its parents that
// exists, as written, and the names of the missing ones below it, outermost
// first. A missing directory that a later ".." leaves again is never made:
// "new/.." is where "new" would have been made.
struct Parents {
  fs::path existing;
  std::vector<fs::path> missing;
};

std::expected<Parents, std::error_code> parents_of(const fs::path& dir) {
  Parents parents;
  for (const fs::path& part : dir) {
    if (part.empty() || part == ".") continue;
    if (!parents.missing.empty()) {
      if (part == "..") {
        parents.missing.pop_back();
      } else {
        parents.missing.push_back(part);
      }
      continue;
    }
    fs::path next = parents.existing / part;
    struct stat meta {};
    if (::stat(next.c_str(), &meta) == 0) {
      if (!S_ISDIR(meta.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
      parents.existing = std::move(next);
    } else if (errno == ENOENT && part != "..") {
      parents.missing.push_back(part);
    } else {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
  }
  return parents;
}

// The directories an export made for its target, removed again (deepest
// first, and only while empty) unless the export succeeds.
class MadeDirectories {
 public:
  MadeDirectories() = default;
  MadeDirectories(const MadeDirectories&) = delete;
  MadeDirectories& operator=(const MadeDirectories&) = delete;
  ~MadeDirectories() {
    for (auto dir = made_.rbegin(); dir != made_.rend(); ++dir) static_cast<void>(::rmdir(dir->c_str()));
  }

  // Makes the missing parents, each 0700 whatever the umask; the directory
  // the target goes into.
  std::expected<fs::path, std::error_code> make(Parents parents) {
    fs::path dir = std::move(parents.existing);
    for (fs::path& name : parents.missing) {
      dir /= name;
      if (::mkdir(dir.c_str(), 0700) == 0) {
        made_.push_back(dir);
        const domain::UniqueFd made(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made || ::fchmod(made.get(), 0700) != 0) {
          return std::unexpected(std::error_code(errno, std::system_category()));
        }
        continue;
      }
      const int error = errno;
      struct stat meta {};
      if (error == EEXIST && ::stat(dir.c_str(), &meta) == 0) {
        // Made by someone else meanwhile: used, never removed.
        if (S_ISDIR(meta.st_mode)) continue;
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
      }
      return std::unexpected(std::error_code(error, std::system_category()));
    }
    return dir;
  }

  // The export succeeded: what it made stays.
  void keep() { made_.clear(); }

 private:
  std::vector<fs::path> made_;
};

}  // namespace

bool names_a_file(const fs::path& path) {
  const fs::path name = path.filename();
  return !name.empty() && name != "." && name != "..";
}

std::filesystem::path partial_path(const std::filesystem::path& target, std::string_view tag) {
  std::filesystem::path partial = target;
  partial.replace_extension(tag.empty() ? std::string("har.partial") : std::string(tag) + ".har.partial");
  return partial;
}

std::expected<std::uint64_t, std::string> write_har(Recording& recording, HarWriter& writer) {
  const Plan plan = plan_of(recording);
  return stream(plan, recording.spool_fd(), writer);
}

std::expected<json, std::string> export_inline(Recording& recording) {
  const Plan plan = plan_of(recording);
  if (plan.size > kMostInlineHarBytes) {
    return std::unexpected("the HAR is " + std::to_string(plan.size) +
                           " bytes, more than a run can return; export it to a file (path) instead");
  }
  std::string document;
  document.reserve(plan.size);
  StringWriter writer(document);
  auto count = stream(plan, recording.spool_fd(), writer);
  if (!count) return std::unexpected(std::move(count.error()));
  json result(json::value_t::object);
  result.emplace("bytes", document.size());
  result.emplace("entries", *count);
  result.emplace("har", std::move(document));
  return result;
}

std::expected<json, std::string> export_to_file(Recording& recording, const fs::path& target) {
  // The system would cut the name at a NUL and write another file.
  if (target.native().find('\0') != std::string::npos) {
    return std::unexpected(std::string("path must not contain a NUL byte"));
  }
  if (!names_a_file(target)) return std::unexpected(std::string("path must be an absolute file path"));
  // Everything that refuses the target is known before a directory is made,
  // but for what the system says while making them or the file: then the
  // directories made so far go again.
  const fs::path parent = target.parent_path();
  auto parents = parents_of(parent);
  if (!parents) return std::unexpected("cannot create " + parent.string() + ": " + parents.error().message());
  const bool all_there = parents->missing.empty();
  if (all_there) {
    if (auto checked = replaceable(parents->existing / target.filename(), target); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  MadeDirectories made;
  auto dir = made.make(std::move(*parents));
  if (!dir) return std::unexpected("cannot create " + parent.string() + ": " + dir.error().message());
  const fs::path file = *dir / target.filename();
  if (!all_there) {
    if (auto checked = replaceable(file, target); !checked) return std::unexpected(std::move(checked.error()));
  }
  auto created = domain::create_new_file([&](std::string_view tag) { return partial_path(file, tag); });
  if (!created) {
    return std::unexpected("cannot create " + partial_path(target).string() + ": " + created.error().message());
  }
  const fs::path partial = std::move(created->path);

  FileWriter writer(created->fd.get());
  auto count = write_har(recording, writer);
  if (::close(created->fd.release()) != 0 && count && errno != EINTR) {
    count = std::unexpected("cannot write the HAR: " + fields::errno_text(errno));
  }
  // What the target has become while the document was written counts too.
  if (count) {
    if (auto checked = replaceable(file, target); !checked) count = std::unexpected(std::move(checked.error()));
  }
  if (!count) {
    static_cast<void>(::unlink(partial.c_str()));
    return std::unexpected(std::move(count.error()));
  }
  if (::rename(partial.c_str(), file.c_str()) != 0) {
    // Nothing of a failed export stays: the directories it made go too.
    std::string failure = "cannot write " + target.string() + ": " + fields::errno_text(errno);
    static_cast<void>(::unlink(partial.c_str()));
    return std::unexpected(std::move(failure));
  }
  made.keep();
  struct stat written {};
  const std::uint64_t bytes = ::stat(file.c_str(), &written) == 0 ? static_cast<std::uint64_t>(written.st_size) : 0;
  json result(json::value_t::object);
  result.emplace("bytes", bytes);
  result.emplace("entries", *count);
  result.emplace("path", target.string());
  return result;
}

}  // namespace tovrin_mcp::har
