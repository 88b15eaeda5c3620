#pragma once

// What to fetch and when: the frontier with its hosts, the seen set, the
// budgets, the counters and the journals of admitted and finished entries
// ("queue.jsonl", "done.jsonl", "seen.bin", "state.json"), which let a
// stopped or crashed crawl resume where it was. Politeness lives here
// alone: each host's delay, when its next page may start, and the hold a
// page's request puts on it.
//
// Every journal line is written before the state it stands for changes: a
// line that cannot be written halts the crawl (halt()), and what a resume
// reads agrees with what the crawl did. Once halted, no done line is
// written: an entry not finished in the journals is done again by a resume.
//
// Lock: "scheduler" guards all of it, the journal writes included. It is
// held for in-memory work and one journal write at a time, never across a
// wait; only the halt's own lock is taken while it is held. The pipeline
// may hold its lock while it takes this one (to mark a page record), never
// the reverse.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "async/signal.hpp"
#include "crawl/context.hpp"
#include "crawl/fingerprint.hpp"
#include "crawl/frontier.hpp"
#include "crawl/journal.hpp"
#include "crawl/output.hpp"
#include "crawl/tab.hpp"
#include "domain/json.hpp"

namespace tovrin_mcp::crawl {

namespace engine {

// The wait before a retry: for a status retry whose response carries a
// Retry-After of an optional "+" and decimal digits (trimmed), that many
// seconds but at most 120; otherwise `backoff_ms` doubled per earlier
// attempt, at most 6 times (saturating).
[[nodiscard]] Milliseconds retry_delay(std::uint64_t backoff_ms, std::uint32_t attempts,
                                       std::optional<std::string_view> retry_after);

// The host of a URL as host_of gives it (the empty text when it has none),
// read straight from the text of a canonical one.
[[nodiscard]] std::string url_host(std::string_view url);

}  // namespace engine

// What changes while crawling: the content of "scheduler".
struct Shared {
  explicit Shared(std::uint32_t per_host_limit) : frontier(per_host_limit) {}

  Frontier frontier;         // admitted and not handed out; the hosts' politeness
  std::uint64_t sequence = 0;  // the last number given out
  FingerprintSet seen;       // every URL admitted or refused for good
  rules::BudgetState budget;
  Stats stats;
  std::deque<std::string> recent_errors;  // the last page errors, oldest first
  std::optional<std::string> login;       // "ok" or the failure, once the login step ended
  bool seeded = false;                    // every start URL and sitemap offered (saved, restored)
  // The largest robots.txt Crawl-delay of each host, in seconds.
  std::unordered_map<std::string, double> crawl_delays;
};

inline constexpr std::size_t kRecentErrors = 20;

// Why a crawl stopped for good: the first text given, which stays. Taken
// from any thread.
class Halt {
 public:
  // Halts with `why`: true for the call that halted, false (`why` dropped)
  // when the crawl was halted already.
  bool set(std::string why);
  [[nodiscard]] bool is_set() const { return signal_.is_set(); }
  // The first text, once halted.
  [[nodiscard]] std::optional<std::string> reason() const;
  // Set by the first halt.
  [[nodiscard]] const async::Signal& signal() const { return signal_; }

 private:
  mutable std::mutex mutex_;  // "halt", taken alone or inside "scheduler"
  std::optional<std::string> reason_;
  async::Signal signal_;
};

class Scheduler {
 public:
  struct Journals {
    AppendFile queue;
    AppendFile done;
    AppendFile seen;
  };
  // Opens the journals of the job's output directory. Failures: "cannot
  // open {path}: {error}".
  [[nodiscard]] static std::expected<Journals, std::string> open_journals(const std::filesystem::path& dir);

  Scheduler(const JobContext& context, Journals journals);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // ---- The frontier ----------------------------------------------------------

  // A refused URL: the skip record to write, and the fingerprint to
  // journal as seen once it is written (none for max_pages).
  struct Refusal {
    nlohmann::json record;
    std::optional<Fingerprint> seen;
  };
  // Admits a URL found at `depth` (on `referer`'s page), or refuses it and
  // gives the skip record to write: reason "url_too_long" (canonical form
  // longer than rules::kMaxUrlBytes; the record quotes its start),
  // "max_depth", a policy reason, "invalid_url", "max_pages",
  // "route_template_budget" or "{kind}_budget". A URL offered before counts
  // as a duplicate; one without a canonical form is dropped unnoticed. A
  // URL refused for max_pages stays out of the seen set, so it is judged
  // afresh when offered again. A URL whose queue line cannot be written is
  // not admitted (the crawl halts).
  [[nodiscard]] std::optional<Refusal> offer(std::string_view url, std::uint32_t depth,
                                             std::optional<std::string_view> referer);

  // The next entry (in flight from now on), a wait, or the end.
  [[nodiscard]] NextEntry next();

  // Ends an entry handed out by next(): its done line is written and its
  // host has one page fewer in flight; with a delay, the host's next page
  // starts no earlier than that from now.
  void release(std::uint64_t sequence, std::string_view url, std::optional<engine::Milliseconds> delay);
  // release() of an entry that gives its budget place back ("accepted" one
  // less): robots.txt refused it (`reason` "robots_txt", which counts in
  // "robotsDisallowed") or its load failed for good ("error"). Its done
  // line and the drop are one write.
  void give_back(std::uint64_t sequence, std::string_view url, std::string_view reason);

  // Queues a handed-out entry again under a new number, as a retry
  // ("attempts" and "retries" one more). The old number is still to be
  // released.
  void requeue(Entry entry);
  // Queues a handed-out entry again under a new number as it was, its
  // request (when `counted`) uncounted: its load never happened because the
  // browser went away or the job stopped first. The old number is still to
  // be released.
  void restore_untouched(Entry entry, bool counted = true);

  // Woken when an entry enters the frontier and when one is released.
  [[nodiscard]] ChangeNotice& changes() { return changes_; }

  // ---- Politeness --------------------------------------------------------------

  // The politeness delay of a host: delayMs, raised to the host's
  // robots.txt Crawl-delay when robots are obeyed, spread by a factor in
  // [0.5, 1.5) when randomised.
  [[nodiscard]] engine::Milliseconds delay_for(std::string_view host) const;
  // A page of `host` starts loading: "requests" one more, and the host's
  // next page starts no earlier than `delay` (by default the host's delay)
  // from now.
  void start_load(std::string_view host, std::optional<engine::Milliseconds> delay = std::nullopt);
  // A request of a page goes out to the host: its next start moves to its
  // delay from now, unless it is later already.
  void hold_host(std::string_view host);
  // The host's next start, when it has one.
  [[nodiscard]] std::optional<Instant> next_allowed(std::string_view host) const;
  // A robots.txt of the host was read ("robotsFetched" one more), with its
  // Crawl-delay in seconds when it gives one.
  void robots_read(std::string_view host, std::optional<double> crawl_delay);

  // ---- State ---------------------------------------------------------------------

  // Runs `work` on the shared state under "scheduler"; `work` must not wait
  // or take another lock.
  template <typename Work>
  decltype(auto) with_state(Work&& work) {
    const std::lock_guard lock(mutex_);
    return std::forward<Work>(work)(state_);
  }
  template <typename Work>
  decltype(auto) with_state(Work&& work) const {
    const std::lock_guard lock(mutex_);
    return std::forward<Work>(work)(std::as_const(state_));
  }

  // Writes a queue line for an entry.
  void journal_queue(std::uint64_t sequence, const Entry& entry);
  // Writes a seen record.
  void journal_seen(const Fingerprint& print);
  // Writes the mark of a page record about to be appended, or of the
  // records an earlier crawler left unmarked (journal.hpp). False, writing
  // nothing, once the crawl is halted; false when the line cannot be
  // written (the crawl halts).
  [[nodiscard]] bool journal_record(const PageMark& mark);
  [[nodiscard]] bool journal_record(const EarlierRecords& records);
  // Writes "state.json"; unless forced, at most once per 5 seconds. A
  // failure halts the crawl.
  void save_state(bool force);

  // ---- Halt ----------------------------------------------------------------------

  // Stops the crawl for good: a write failed ("cannot write {path}:
  // {error}") or a worker failed. The first text stays; workers end between
  // pages and no done line or page record is written from now on.
  void halt(std::string why);
  [[nodiscard]] bool halted() const { return halt_.is_set(); }
  // The first halt's text, when halted.
  [[nodiscard]] std::optional<std::string> halt_reason() const { return halt_.reason(); }
  // Set by the first halt.
  [[nodiscard]] const async::Signal& halt_signal() const { return halt_.signal(); }
  // Takes over a saved crawl: its counters, budget, sequence number and
  // seeding from `saved` (for a state that does not say, the seeding was
  // done when the journals saw a URL), and the frontier and seen set from
  // the journals. `saved` holds the journals' counts already
  // (take_journal_counts).
  void restore(SavedState saved, Replay& replay);

 private:
  // Queues an entry handed out before under a new number; a retry counts in
  // "retries", a put-back takes its request back when `uncount` is set.
  void enqueue_again(Entry entry, bool retry, bool uncount);
  // Under "scheduler": appends to a journal. False when the line cannot be
  // written: the crawl halts (a line missing on resume means that step is
  // done again).
  bool append_journal(AppendFile& file, std::string_view name, std::string_view bytes);
  // journal_record's write of a mark line, unless halted.
  bool journal_mark(std::string_view line);

  const JobContext& context_;
  mutable std::mutex mutex_;  // "scheduler"
  Shared state_;
  Journals journals_;
  std::optional<Instant> last_save_;
  ChangeNotice changes_;
  Halt halt_;
};

}  // namespace tovrin_mcp::crawl
