#pragma once

// The record formats of a crawl's output directory and their readers: the
// queue, done and skip journals, the statistics and the saved state, and
// the replay of the journals that rebuilds a stopped crawl's frontier.
//
//   queue.jsonl   {"seq":N,"url":...,"depth":N,"referer":...|null,"kind":...,
//                 "template":...,"attempts":N} per admission, retry and put-back
//   done.jsonl    the sequence number of every released entry, in decimal;
//                 {"seq":N,"dropped":reason} in the same write as the number
//                 of an entry that gave its budget place back;
//                 {"seq":N,"page":at,"length":n,"depth":d,"status":s,"bytes":b}
//                 before the page record of entry N is appended to
//                 pages.jsonl at byte `at` (n bytes with its line feed);
//                 {"page":0,"length":n,"records":r,"bytes":b,"depthMax":d,
//                 "status":{...}} once for the first n bytes of a pages.jsonl
//                 written by a crawler that did not mark its records
//   seen.bin      16-byte fingerprints, back to back
//   skipped.jsonl one skip record per skip key, keys in byte order
//   state.json    {"version":2,"digest":...,"budget":{...},"stats":{...},"sequence":N,
//                 "seeded":true|false}

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crawl/fingerprint.hpp"
#include "crawl/frontier.hpp"
#include "crawl/rules.hpp"
#include "domain/json.hpp"

namespace tovrin_mcp::crawl {

// The counters of a crawl, in the order "state.json" lists them.
struct Stats {
  std::uint64_t requests = 0;
  std::uint64_t responses = 0;
  std::uint64_t items = 0;
  std::uint64_t retries = 0;
  std::uint64_t errors = 0;
  std::uint64_t blocked_requests = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t robots_disallowed = 0;
  std::uint64_t robots_fetched = 0;
  std::uint64_t sitemaps_fetched = 0;
  std::uint64_t bytes = 0;
  std::uint32_t depth_max = 0;
  std::map<std::string, std::uint64_t> status;   // response status in decimal to pages
  std::map<std::string, std::uint64_t> skipped;  // skip reason to skip lines written

  // Compact JSON, keys in declared order.
  void append_json(std::string& out) const;
  // The same counters as a JSON object (keys in byte order).
  [[nodiscard]] nlohmann::json to_json() const;

  friend bool operator==(const Stats&, const Stats&) = default;
};

inline constexpr std::uint32_t kStateVersion = 2;

// What "state.json" keeps: counters and the budget, not the frontier.
struct SavedState {
  std::uint32_t version = kStateVersion;
  std::string digest;
  rules::BudgetState budget;
  Stats stats;
  std::uint64_t sequence = 0;  // the last number given out
  // Whether the start URLs and sitemaps were all offered; nothing in a
  // state written before the crawler kept this.
  std::optional<bool> seeded;

  friend bool operator==(const SavedState&, const SavedState&) = default;
};

// Compact JSON, keys in declared order, no line feed.
[[nodiscard]] std::string write_saved_state(const SavedState& state);
// An object with the five keys and "seeded" (every one but "sequence" and
// "seeded" required, as are
// every key of the budget and the statistics; a key given twice refused;
// others ignored), or an array of the values in that order. The failure is
// the reader's text.
[[nodiscard]] std::expected<SavedState, std::string> read_saved_state(std::string_view text);

// One line of "queue.jsonl", line feed included.
void append_queue_line(std::string& out, std::uint64_t sequence, const Entry& entry);

struct QueueLine {
  std::uint64_t sequence = 0;
  Entry entry;
};
// A queue line (without its line feed): "seq", "url", "depth", "kind" and
// "template" required, "referer" null or missing for none, "attempts"
// missing for 0, other keys ignored, a key given twice refused. Nothing for
// anything else.
[[nodiscard]] std::optional<QueueLine> parse_queue_line(std::string_view line);

// An unsigned decimal number that fits 64 bits, with an optional leading
// "+", white space around it allowed (a line of "done.jsonl", a declared
// Content-Length).
[[nodiscard]] std::optional<std::uint64_t> parse_decimal(std::string_view text);
// A line of "done.jsonl": the sequence number parse_decimal reads.
[[nodiscard]] inline std::optional<std::uint64_t> parse_done_line(std::string_view line) {
  return parse_decimal(line);
}

// The done line of an entry that gave its budget place back (robots.txt
// refused it, or its load failed for good): its number, then the drop,
// line feeds included. Readers of numbers alone take the first line.
void append_dropped_lines(std::string& out, std::uint64_t sequence, std::string_view reason);

// The mark of one page record: written to done.jsonl before the record of
// entry `sequence` is appended to pages.jsonl at byte `offset` (`length`
// bytes with its line feed), with what the record adds to the counters.
struct PageMark {
  std::uint64_t sequence = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint32_t depth = 0;
  std::uint64_t status = 0;  // the record's response status
  std::uint64_t bytes = 0;   // the record's "size"

  friend bool operator==(const PageMark&, const PageMark&) = default;
};
// One line of "done.jsonl", line feed included.
void append_page_mark(std::string& out, const PageMark& mark);

// The records an earlier crawler, which marked none, wrote at the start of
// pages.jsonl: where they lie and what they add to the counters, as that
// crawler's saved state counted them. Marked once, so that later resumes
// count them like any marked record.
struct EarlierRecords {
  std::uint64_t offset = 0;  // where in pages.jsonl: its start
  std::uint64_t length = 0;  // bytes, line feeds included
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;  // the records' "size" summed
  std::uint32_t depth_max = 0;
  std::map<std::string, std::uint64_t> status;

  friend bool operator==(const EarlierRecords&, const EarlierRecords&) = default;
};
// One line of "done.jsonl", line feed included.
void append_earlier_records(std::string& out, const EarlierRecords& records);

// Adds what marked records count to `records`: "responses" and "items",
// "bytes", "depthMax" and "status".
void count_marked(Stats& records, const PageMark& mark);
void count_marked(Stats& records, const EarlierRecords& earlier);

// The fingerprint of a skip record's JSON "url" member, "|" and its JSON
// "reason" member (a missing member reads as null): one line per key.
[[nodiscard]] Fingerprint skip_key(const nlohmann::json& record);

// Calls `line` for every line of `text`: lines end at a line feed, a
// carriage return before it is dropped, and a last line without a line
// feed counts.
template <typename Visit>
void for_each_line(std::string_view text, Visit&& line) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view current = text.substr(0, end);
    if (!current.empty() && current.back() == '\r') current.remove_suffix(1);
    line(current);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// A crawl's journals read back.
struct Replay {
  // The entries still to do, by sequence number: queued, without a done
  // line and without a page record in pages.jsonl, and only the newest of
  // those sharing a URL.
  std::vector<QueueLine> pending;
  // The largest number of any queue or done line (0 without).
  std::uint64_t largest_number = 0;
  // seen.bin's records, and the URL of every queue line.
  FingerprintSet seen;
  // The key of every skipped.jsonl line that is JSON.
  FingerprintSet skip_keys;

  // Every URL admitted: "accepted" is their number (before drops), the
  // templates and kinds are counted once per URL.
  rules::BudgetState admitted;
  // Entries that gave their budget place back, and of those robots.txt's.
  std::uint64_t dropped = 0;
  std::uint64_t robots_dropped = 0;
  // The page records in pages.jsonl: "responses" and "items", "bytes",
  // "depthMax" and "status" of the marks whose record is there.
  Stats records;
  // Whether the marks account for pages.jsonl from its first byte (an
  // empty file needs none).
  bool marked_from_start = true;
  // The skip lines of each reason, one per key.
  std::map<std::string, std::uint64_t> skipped;
};

// Lines that do not parse are skipped; a short last record of seen.bin is
// ignored. `pages_size`: the bytes of pages.jsonl, whose torn last line was
// cut. A mark counts when its record lies inside those bytes and no later
// mark names its place (an append that failed was cut back off, and the
// next one starts where it did).
[[nodiscard]] Replay replay_journals(std::string_view queue, std::string_view done, std::string_view seen,
                                     std::string_view skipped, std::uint64_t pages_size = 0);

// The mark for the records of a pages.jsonl whose start no mark accounts
// for (written by an earlier crawler): its first `pages_size` bytes, counted
// as the saved state counts them. Nothing when the marks account for it.
[[nodiscard]] std::optional<EarlierRecords> earlier_records(const Replay& replay, const SavedState& saved,
                                                        std::uint64_t pages_size);

// The saved state as a resume takes it over: the budget and the counters
// that the journals hold come from them, whatever an older "state.json"
// says. The budget's URLs and their templates and kinds are the admitted
// ones, less the drops (the journal's, or those the saved state implies
// when it knows more: a directory of an earlier crawler); the page
// counters are the records'; the skip counts the skip lines'; "errors",
// "robotsDisallowed" and "requests" are raised to what the journals show
// at least. The other counters stay as saved.
void take_journal_counts(SavedState& saved, const Replay& replay);

}  // namespace tovrin_mcp::crawl
