#pragma once

// A crawl's output directory on disk: the small file functions the engine
// writes with, the preparation of the directory before a job starts, and the
// crawl root in the shared temporary directory.
//
// Directories the crawler creates get mode 0700, files 0600; entries that
// exist keep their modes. The crawl's own files and its "screenshots"
// directory are opened without following a link and without waiting on a
// FIFO or a device: an entry of another kind in their place is refused with
// a text that names it. Links in the output directory's own path are the
// user's and are followed. Every call blocks on the disk only.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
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

// A file open for appending, for the whole job, written by one writer at a
// time (its owner's lock).
class AppendFile {
 public:
  AppendFile() = default;
  // `size`: the bytes in the file when it was opened.
  AppendFile(domain::UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

  // One write of all of `bytes` (retried only after a short write). A write
  // that fails part-way is cut back off the file, so the file ends where it
  // ended before and the next append starts a record of its own; a file
  // whose cut failed takes nothing more (every later append gives that
  // first error).
  [[nodiscard]] std::error_code append(std::string_view bytes);
  // Where the next append starts: the bytes in the file.
  [[nodiscard]] std::uint64_t size() const { return size_; }
  [[nodiscard]] bool is_open() const { return fd_.valid(); }

 private:
  domain::UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::error_code broken_;
};

// What an entry found where the crawl keeps a file or a directory is:
// "symbolic link", "FIFO", "directory", "socket", "character device",
// "block device", "regular file" or "special file".
[[nodiscard]] std::string_view kind_of_entry(mode_t mode);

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

// Opens `path` for appending, creating it 0600 when missing; a torn last
// record is cut off first, so the next append starts a record of its own.
// Failures: "cannot open {path}: it is a {kind}, not a regular file" (a
// link, a FIFO, a directory ...), "cannot open {path}: {system error}".
[[nodiscard]] std::expected<AppendFile, std::string> open_append(const std::filesystem::path& path,
                                                                 Records records = Records::Any);

// Replaces `path` whole: writes a sibling named with the extension
// "tmp-{pid}" (created 0600 or truncated, never through a link, never a
// FIFO or a device), then renames it over `path`, so a reader or a crash
// sees the old or the new file. Failures: "cannot write {path}: {system
// error}", "cannot write {path}: {temporary} is a {kind}, not a regular
// file", the temporary file left where it is.
[[nodiscard]] std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                                            std::string_view bytes);
// write_atomic of `name` in the subdirectory `subdir` of `dir`, which is
// created 0700 when missing and opened without following a link. The file's
// path, or "cannot create {dir}/{subdir}: {system error}", "cannot create
// {dir}/{subdir}: it is a {kind}, not a directory" or write_atomic's texts.
[[nodiscard]] std::expected<std::filesystem::path, std::string> write_atomic_below(
    const std::filesystem::path& dir, std::string_view subdir, std::string_view name, std::string_view bytes);
// The temporary sibling write_atomic uses.
[[nodiscard]] std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// Before a job starts: creates the directory, then checks an existing crawl
// in it against `resume` and `overwrite` (an overwrite deletes the crawler's
// files and "screenshots", never following a link). One of the crawler's
// names held by something else than a regular file ("screenshots": a
// directory) is refused with "cannot use {path}: it is a {kind}, not a
// regular file" ("..., not a directory"), except by an overwrite, which
// deletes it. The failure is the text the start reports.
[[nodiscard]] std::expected<void, std::string> prepare_output(const std::filesystem::path& dir,
                                                              const CrawlConfig& config);

// Creates the crawl root's "tovrin-mcp" and "crawls" in the temporary
// directory as private directories (no link followed, ours, 0700), when a
// crawl goes there. Failure: "cannot create {root}: {error}".
[[nodiscard]] std::expected<void, std::string> ensure_crawl_root();

// The whole of a regular file, opened without following a link or waiting
// on a FIFO. Failures: the system error text, or "it is a {kind}, not a
// regular file".
[[nodiscard]] std::expected<std::string, std::string> read_file(const std::filesystem::path& path);
// The same, or nothing when there is no file at `path`. Failures: "cannot
// read {path}: {system error}", "cannot read {path}: it is a {kind}, not a
// regular file".
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_file_if_present(
    const std::filesystem::path& path);

}  // namespace tovrin_mcp::crawl
