#pragma once

// What a crawl writes: the page records ("pages.jsonl"), the skip records
// ("skipped.jsonl", each key once per output directory), the recent errors
// and the debug log ("debug.log"), and the numbering of screenshot files.
// The counters a record moves are the scheduler's.
//
// A record or skip line that cannot be written halts the crawl (the
// scheduler's halt) and leaves its page pending.
//
// Lock: "output" guards the three files and the skip keys; it is held for
// one write, never across a wait. The only lock taken while it is held is
// the scheduler's, to mark a page record before it is appended (so the
// marks follow the appends' order); everything else takes the scheduler's
// lock after this one is released.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "crawl/context.hpp"
#include "crawl/fingerprint.hpp"
#include "crawl/frontier.hpp"
#include "crawl/output.hpp"
#include "crawl/page.hpp"
#include "crawl/scheduler.hpp"
#include "domain/json.hpp"

namespace tovrin_mcp::crawl {

// The most of a page error's text that its recent error and skip record keep.
inline constexpr std::size_t kErrorTextBytes = 4096;

namespace engine {

// The first 6 bytes of a tab's target id; the empty text when it is shorter
// or byte 6 falls inside a UTF-8 character.
[[nodiscard]] std::string_view tab_prefix(std::string_view target);
// One debug-log line: the seconds right-aligned in 9 characters with 3
// decimals, a space, the message and a line feed.
[[nodiscard]] std::string debug_line(double seconds, std::string_view message);
// An optional text as a debug listing writes it: None, or Some("...") with
// the text quoted as domain::debug_quoted does.
[[nodiscard]] std::string debug_option(const std::optional<std::string>& text);

// Puts a loaded page's record together from what its scripts and capture
// gave (`parts`), and picks the links to offer.
[[nodiscard]] PageItem page_record(const JobContext& context, const Entry& entry, const Fetched& fetched,
                                   PageParts parts);

// The largest number among the "NNNNNN.png" files of a screenshots
// directory; 0 when there are none or the directory cannot be read.
[[nodiscard]] std::uint64_t last_screenshot_number(const std::filesystem::path& dir);

}  // namespace engine

class Pipeline {
 public:
  struct Files {
    AppendFile pages;
    AppendFile skipped;
    AppendFile debug;  // closed without the debug log, which the engine opens
  };
  // Opens the page and skip files of the job's directory. Failures: "cannot
  // open {path}: {error}".
  [[nodiscard]] static std::expected<Files, std::string> open_files(const std::filesystem::path& dir);

  Pipeline(const JobContext& context, Scheduler& scheduler, Files files);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Offers a URL to the scheduler and writes the skip record of a refusal.
  void offer(std::string_view url, std::uint32_t depth, std::optional<std::string_view> referer);

  // What became of a skip record: written now, written before under its key
  // (in this run or an earlier one of the directory), or not written (the
  // crawl halts).
  enum class Skip : std::uint8_t { Written, Known, Failed };
  // Appends a skip record unless one with its key was written before; a
  // first one counts under its "reason".
  Skip write_skipped(nlohmann::json record);
  // A page that failed for good: a skip record with reason "error", then
  // "errors" one more and the redacted text (at most kErrorTextBytes of it,
  // the URL bounded by rules::bounded_url) among the recent errors. Counted
  // once per skip line: nothing when the line was written before (the page
  // failed before a resume too) or cannot be written (the crawl halts).
  void record_error(const Entry& entry, std::string_view error);
  // A sitemap the crawl did not read, and why: among the recent errors (its
  // URL redacted and bounded) and in the debug log; not counted as an error.
  void sitemap_not_read(std::string_view url, std::string_view why);
  // Offers a finished page's links one level deeper, then marks its record
  // in the done journal and appends it to "pages.jsonl" and counts it (the
  // links are queued before the record, so a page whose record is there
  // lost none of them). False when the crawl is halted or a write failed:
  // the page is left pending, "pages.jsonl" as it was.
  bool record_page(std::uint64_t sequence, const Entry& entry, const engine::PageItem& item);
  // Writes a screenshot as the next "NNNNNN.png" of "screenshots"; its
  // path, or the failure (which halts the crawl).
  [[nodiscard]] std::expected<std::string, std::string> write_screenshot(std::string_view png);
  // The skip keys of a resumed directory.
  void restore_skip_keys(FingerprintSet keys);
  // The bytes in "pages.jsonl".
  [[nodiscard]] std::uint64_t pages_size() const;

  // Whether the job keeps a debug log; without one, trace does nothing.
  [[nodiscard]] bool tracing() const { return files_.debug.is_open(); }
  // Writes one line of the concatenated parts (URLs among them already
  // redacted), the whole passed through the text redactor.
  void trace(std::initializer_list<std::string_view> parts) const;

  std::atomic<std::uint64_t> screenshot_count{0};  // the last screenshot file's number

 private:
  // Among the recent errors, the oldest dropped past kRecentErrors.
  void add_recent_error(std::string text);

  const JobContext& context_;
  Scheduler& scheduler_;
  mutable std::mutex mutex_;  // "output"
  mutable Files files_;  // written under "output", also by the const trace()
  FingerprintSet skip_keys_;
};

}  // namespace tovrin_mcp::crawl
