#pragma once

// A crawl's output directory on disk: the small file functions the engine
// writes with, the preparation of the directory before a job starts, and the
// crawl root in the shared temporary directory.
//
// Directories the crawler creates get mode 0700, files 0600; entries that
// exist keep their modes. No file is opened for writing through a symbolic
// link at its last path component. Every call blocks.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "crawl/config.hpp"
#include "domain/unique_fd.hpp"

namespace tovrin_mcp::crawl {

// The directory's files.
inline constexpr std::string_view kPagesFile = "pages.jsonl";
inline constexpr std::string_view kSkippedFile = "skipped.jsonl";
inline constexpr std::string_view kQueueFile = "queue.jsonl";
inline constexpr std::string_view kDoneFile = "done.jsonl";
inline constexpr std::string_view kSeenFile = "seen.bin";
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kStatsFile = "stats.json";
inline constexpr std::string_view kDebugFile = "debug.log";
inline constexpr std::string_view kScreenshotsDir = "screenshots";

// A file open for appending, for the whole job.
class AppendFile {
 public:
  AppendFile() = default;
  explicit AppendFile(domain::UniqueFd fd) : fd_(std::move(fd)) {}

  // One write of all of `bytes` (retried only after a short write).
  [[nodiscard]] std::error_code append(std::string_view bytes) const;
  // The same, but a write that fails part-way is cut back off the file, so
  // the file ends where it ended before.
  [[nodiscard]] std::error_code append_whole(std::string_view bytes) const;
  [[nodiscard]] bool is_open() const { return fd_.valid(); }

 private:
  domain::UniqueFd fd_;
};

// Creates the directory and every missing parent, each new one 0700; an
// existing directory is accepted as it is. Failure: "cannot create {path}:
// {system error}".
[[nodiscard]] std::expected<void, std::string> private_dir(const std::filesystem::path& path);

// How a journal ends when a crash cut its last write short.
enum class Records : std::uint8_t {
  Lines,     // whole lines: a last line without its line feed is cut off
  Bytes16,   // 16-byte records: the file is cut to a multiple of 16
  Any        // left as it is
};

// Opens `path` for appending, creating it 0600 when missing and refusing a
// symbolic link; a torn last record is cut off first, so the next append
// starts a record of its own. Failure: "cannot open {path}: {system error}".
[[nodiscard]] std::expected<AppendFile, std::string> open_append(const std::filesystem::path& path,
                                                                 Records records = Records::Any);

// Replaces `path` whole: writes a sibling named with the extension
// "tmp-{pid}" (created 0600 or truncated, never through a link), then
// renames it over `path`, so a reader or a crash sees the old or the new
// file. Failure: "cannot write {path}: {system error}", the temporary file
// left where it is.
[[nodiscard]] std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                                            std::string_view bytes);
// The temporary sibling write_atomic uses.
[[nodiscard]] std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// Before a job starts: creates the directory, then checks an existing crawl
// in it against `resume` and `overwrite` (an overwrite deletes the crawler's
// files and "screenshots", never following a link). The failure is the
// text the start reports.
[[nodiscard]] std::expected<void, std::string> prepare_output(const std::filesystem::path& dir,
                                                              const CrawlConfig& config);

// Creates the crawl root's "tovrin-mcp" and "crawls" in the temporary
// directory as private directories (no link followed, ours, 0700), when a
// crawl goes there. Failure: "cannot create {root}: {error}".
[[nodiscard]] std::expected<void, std::string> ensure_crawl_root();

// The whole file; a missing or unreadable file is an error.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace tovrin_mcp::crawl
