/*
 * Runs the crawl frontier behind one mutex. offer canonicalises, deduplicates and judges each link
 * found, and writes each admitted link to the queue journal before inserting it. Workers report
 * back through release, give_back, requeue and restore_untouched, which write to the done or queue
 * journal. The queue, done and seen journals, together with a periodic state file, let restore
 * rebuild the frontier after a restart. A failed journal or state write sets a single halt reason
 * and wakes the waiters; after it, no further done lines are written.
 */
#include "crawl/scheduler.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "domain/ids.hpp"
#include "domain/utf8.hpp"

namespace tovrin_mcp::crawl {

namespace engine {

Milliseconds retry_delay(std::uint64_t backoff_ms, std::uint32_t attempts,
                         std::optional<std::string_view> retry_after) {
  // A Retry-After in decimal seconds, with optional blanks and '+', overrides backoff and is
  // capped at 120 s: "30" gives 30,000 ms and "600" gives 120,000 ms. Any other form, such as an
  // HTTP date, falls back to backoff.
  if (retry_after) {
    std::string_view digits = domain::trim_white_space(*retry_after);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (!digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      std::uint64_t seconds = 0;
      for (const char c : digits) {
        seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
        // Stopping at 120 also keeps a long run of digits from overflowing.
        if (seconds >= 120) {
          seconds = 120;
          break;
        }
      }
      return Milliseconds{static_cast<Milliseconds::rep>(seconds * 1000)};
    }
  }
  // The delay doubles per attempt, up to 64 times the base: 500 ms after 3 attempts gives 4,000
  // ms, and after 10 attempts 32,000 ms.
  const unsigned shift = std::min<std::uint32_t>(attempts, 6);
  // A shift that would lose set bits saturates instead, and the next check caps the result at
  // Milliseconds::max().
  const std::uint64_t delay =
      backoff_ms > (std::numeric_limits<std::uint64_t>::max() >> shift) ? std::numeric_limits<std::uint64_t>::max()
                                                                          : backoff_ms << shift;
  if (delay > static_cast<std::uint64_t>(Milliseconds::max().count())) return Milliseconds::max();
  return Milliseconds{static_cast<Milliseconds::rep>(delay)};
}

std::string url_host(std::string_view url) {
  // "http(s)://" and a lower-case name or address, then an optional port,
  // then the path: the host as the URL parser gives it.
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    rest = {};
  }
  std::size_t end = 0;
  while (end < rest.size()) {
    const char c = rest[end];
    // Upper-case letters, '[' or '@' end the scan and send the URL to the full parser below.
    if ((c < 'a' || c > 'z') && (c < '0' || c > '9') && c != '.' && c != '-') break;
    ++end;
  }
  if (end > 0 && end < rest.size()) {
    std::size_t after = end;
    if (rest[after] == ':') {
      ++after;
      while (after < rest.size() && rest[after] >= '0' && rest[after] <= '9') ++after;
    }
    if (after < rest.size() && (rest[after] == '/' || rest[after] == '?')) return std::string(rest.substr(0, end));
  }
  // An unparsable URL or one without a host gives the empty string.
  return rules::host_of(url).value_or(std::string());
}

}  // namespace engine

namespace {

using nlohmann::json;

// A factor uniform in [0, 1) from 53 random bits of a version-4 UUID.
double random_unit() {
  const domain::Bytes16 bytes = domain::random_uuid_v4();
  std::uint64_t bits = 0;
  // Bytes 9 to 15 give 56 bits, of which 53 are kept, a double's precision. Scaled by 2^-53 the
  // value lies in [0, 1).
  for (std::size_t i = 9; i < 16; ++i) bits = (bits << 8) | bytes[i];
  return static_cast<double>(bits & ((std::uint64_t{1} << 53) - 1)) * 0x1.0p-53;
}

}  // namespace

std::expected<Scheduler::Journals, std::string> Scheduler::open_journals(const std::filesystem::path& dir) {
  // The first journal that fails to open gives its error, and the rest are not opened.
  auto queue = open_append(dir / kQueueFile, Records::Lines);
  if (!queue) return std::unexpected(std::move(queue.error()));
  auto done = open_append(dir / kDoneFile, Records::Lines);
  if (!done) return std::unexpected(std::move(done.error()));
  auto seen = open_append(dir / kSeenFile, Records::Bytes16);
  if (!seen) return std::unexpected(std::move(seen.error()));
  return Journals{std::move(*queue), std::move(*done), std::move(*seen)};
}

Scheduler::Scheduler(const JobContext& context, Journals journals)
    : context_(context), state_(context.config.per_domain_concurrency), journals_(std::move(journals)) {}

// A failed write sets the halt with the full path and the system's message; the caller chooses
// whether to go on.
bool Scheduler::append_journal(AppendFile& file, std::string_view name, std::string_view bytes) {
  const std::error_code error = file.append(bytes);
  if (!error) return true;
  halt("cannot write " + (context_.output_dir() / name).string() + ": " + error.message());
  return false;
}

bool Halt::set(std::string why) {
  {
    const std::lock_guard lock(mutex_);
    // Only the first reason is kept; later calls return false and do not signal.
    if (reason_) return false;
    reason_ = std::move(why);
  }
  signal_.set();
  return true;
}

std::optional<std::string> Halt::reason() const {
  const std::lock_guard lock(mutex_);
  return reason_;
}

void Scheduler::halt(std::string why) {
  // Only the call that set the halt wakes the waiters on changes_.
  if (halt_.set(std::move(why))) changes_.notify_all();
}

// ---- The frontier ------------------------------------------------------------

std::optional<Scheduler::Refusal> Scheduler::offer(std::string_view url, std::uint32_t depth,
                                                   std::optional<std::string_view> referer) {
  auto route = rules::canonical_route(url, context_.ignore_params, context_.sensitive_params);
  // Text that is not an http(s) URL with a host is dropped without a record.
  if (!route) return std::nullopt;
  const Fingerprint print = fingerprint(route->url);
  const std::string_view print_bytes(reinterpret_cast<const char*>(print.data()), print.size());
  const CrawlConfig& config = context_.config;

  std::optional<std::string_view> reason;
  bool classified_refusal = false;
  {
    const std::lock_guard lock(mutex_);
    // A fingerprint already seen is counted as a duplicate and gives no record.
    if (state_.seen.contains(print)) {
      ++state_.stats.duplicates;
      return std::nullopt;
    }
    // Length is checked first, then depth (0 meaning no limit), then the navigation rules, then
    // the budget. Only the budget counts anything, so the earlier refusals reserve nothing.
    if (route->url.size() > rules::kMaxUrlBytes) {
      reason = "url_too_long";
    } else if (config.max_depth != 0 && depth > config.max_depth) {
      reason = "max_depth";
    } else if (auto verdict = context_.rules.check_navigation(route->url, "GET")) {
      reason = verdict;
    } else if (auto refused = context_.budget.reserve(state_.budget, route->route)) {
      reason = refused;
      classified_refusal = true;
    }
    if (!reason) {
      Entry entry{std::move(route->url), depth, referer ? std::optional<std::string>(*referer) : std::nullopt,
                  route->route.kind, std::move(route->route.route_template), 0};
      // The counter moves only after the line is written, so a failed write leaves it unchanged.
      const std::uint64_t sequence = state_.sequence + 1;
      std::string line;
      append_queue_line(line, sequence, entry);
      // Admitted once its queue line is written: a URL the journal lacks is
      // neither seen nor handed out, and a resume offers it again.
      if (!append_journal(journals_.queue, kQueueFile, line)) {
        // Takes back what reserve counted; append_journal has already set the halt.
        rules::uncount_admission(state_.budget, entry.route_template, entry.kind);
        return std::nullopt;
      }
      state_.sequence = sequence;
      state_.seen.insert(print);
      state_.frontier.insert(sequence, std::move(entry), route->host);
      // A seen record missing after a crash loses nothing: a resume counts
      // every queued URL as seen.
      (void)append_journal(journals_.seen, kSeenFile, print_bytes);
    } else if (*reason != "max_pages") {
      state_.seen.insert(print);
    }
  }

  if (!reason) {
    changes_.notify_all();
    return std::nullopt;
  }
  const background::Redactor& redactor = context_.redactor;
  json record = json::object();
  record["kind"] = "link";
  record["reason"] = *reason;
  // Kind and template are reported only for budget refusals, the only ones that were classified
  // against a limit. URLs and the template pass through the redactor.
  record["route_kind"] = classified_refusal ? json(rules::name_of(route->route.kind)) : json(nullptr);
  record["route_template"] = classified_refusal ? json(redactor.text(route->route.route_template)) : json(nullptr);
  record["source"] = referer ? json(rules::bounded_url(redactor.url(*referer))) : json(nullptr);
  record["url"] = rules::bounded_url(redactor.url(route->url));
  // Journalled as seen after its skip record: a crash between the two
  // judges it again, and the skip key keeps its line single.
  return Refusal{std::move(record), *reason != "max_pages" ? std::optional(print) : std::nullopt};
}

NextEntry Scheduler::next() {
  const Instant now = context_.clock->now();
  const std::lock_guard lock(mutex_);
  return state_.frontier.next(now);
}

void Scheduler::release(std::uint64_t sequence, std::string_view url, std::optional<engine::Milliseconds> delay) {
  const std::string host = engine::url_host(url);
  // The done line holds only the sequence number.
  std::string line = std::to_string(sequence);
  line += '\n';
  {
    const std::lock_guard lock(mutex_);
    std::optional<Instant> not_before;
    if (delay) not_before = engine::saturating_add(context_.clock->now(), *delay);
    state_.frontier.release(sequence, host, not_before);
    // After a halt the done line is skipped, but the frontier still frees the host.
    if (!halted()) (void)append_journal(journals_.done, kDoneFile, line);
  }
  changes_.notify_all();
}

void Scheduler::give_back(std::uint64_t sequence, std::string_view url, std::string_view reason) {
  const std::string host = engine::url_host(url);
  std::string lines;
  append_dropped_lines(lines, sequence, reason);
  {
    const std::lock_guard lock(mutex_);
    state_.frontier.release(sequence, host, std::nullopt);
    if (!halted() && append_journal(journals_.done, kDoneFile, lines)) {
      // The page count is taken back only once the drop record is written; the per-template and
      // per-kind counts stay.
      if (state_.budget.accepted > 0) --state_.budget.accepted;
      if (reason == "robots_txt") ++state_.stats.robots_disallowed;
    }
  }
  changes_.notify_all();
}

void Scheduler::enqueue_again(Entry entry, bool retry, bool uncount) {
  const std::string host = engine::url_host(entry.url);
  std::string line;
  const std::lock_guard lock(mutex_);
  const std::uint64_t sequence = state_.sequence + 1;
  append_queue_line(line, sequence, entry);
  // On a failed write nothing in memory changes, and append_journal has already set the halt.
  if (!append_journal(journals_.queue, kQueueFile, line)) return;
  state_.sequence = sequence;
  if (retry) ++state_.stats.retries;
  // Takes back the request that start_load counted, never going below zero.
  if (uncount && state_.stats.requests > 0) --state_.stats.requests;
  state_.frontier.insert(sequence, std::move(entry), host);
}

void Scheduler::requeue(Entry entry) {
  // attempts rises with each requeue, while a restored entry keeps its count.
  ++entry.attempts;
  enqueue_again(std::move(entry), true, false);
}

void Scheduler::restore_untouched(Entry entry, bool counted) {
  enqueue_again(std::move(entry), false, counted);
}

// ---- Politeness ----------------------------------------------------------------

engine::Milliseconds Scheduler::delay_for(std::string_view host) const {
  const CrawlConfig& config = context_.config;
  // The wait is the larger of delay_ms and the host's Crawl-delay times 1000, scaled by a factor
  // in [0.5, 1.5) when randomised. With delay_ms 1000 and Crawl-delay 2.5 the wait is 2,500 ms, or
  // between 1,250 and 3,750 ms randomised.
  double delay = static_cast<double>(config.delay_ms);
  if (config.obey_robots) {
    const std::lock_guard lock(mutex_);
    if (const auto found = state_.crawl_delays.find(std::string(host)); found != state_.crawl_delays.end()) {
      delay = std::max(delay, found->second * 1000.0);
    }
  }
  if (config.randomize_delay && delay > 0) delay *= 0.5 + random_unit();
  return engine::saturating_ms(delay);
}

void Scheduler::start_load(std::string_view host, std::optional<engine::Milliseconds> delay) {
  // delay_for locks mutex_ itself, so it runs before this lock is taken. A given delay replaces
  // the politeness delay.
  const engine::Milliseconds wait = delay ? *delay : delay_for(host);
  const Instant at = engine::saturating_add(context_.clock->now(), wait);
  const std::lock_guard lock(mutex_);
  ++state_.stats.requests;
  // Every start counts as a request and moves the host's next allowed time.
  state_.frontier.set_next_allowed(host, at);
}

void Scheduler::hold_host(std::string_view host) {
  // Holds the host for one politeness delay from now without counting a request.
  const Instant at = engine::saturating_add(context_.clock->now(), delay_for(host));
  const std::lock_guard lock(mutex_);
  state_.frontier.hold_until(host, at);
}

std::optional<Instant> Scheduler::next_allowed(std::string_view host) const {
  const std::lock_guard lock(mutex_);
  const HostState* state = state_.frontier.host(host);
  return state ? state->next_allowed : std::nullopt;
}

void Scheduler::robots_read(std::string_view host, std::optional<double> crawl_delay) {
  const std::lock_guard lock(mutex_);
  ++state_.stats.robots_fetched;
  // Every robots read is counted, with or without a delay.
  if (!crawl_delay) return;
  auto [at, added] = state_.crawl_delays.try_emplace(std::string(host), *crawl_delay);
  // A host's Crawl-delay only grows; a second read keeps the larger value.
  if (!added) at->second = std::max(at->second, *crawl_delay);
}

// ---- State -----------------------------------------------------------------------

void Scheduler::journal_queue(std::uint64_t sequence, const Entry& entry) {
  std::string line;
  append_queue_line(line, sequence, entry);
  const std::lock_guard lock(mutex_);
  (void)append_journal(journals_.queue, kQueueFile, line);
}

void Scheduler::journal_seen(const Fingerprint& print) {
  const std::string_view bytes(reinterpret_cast<const char*>(print.data()), print.size());
  const std::lock_guard lock(mutex_);
  (void)append_journal(journals_.seen, kSeenFile, bytes);
}

bool Scheduler::journal_record(const PageMark& mark) {
  std::string line;
  append_page_mark(line, mark);
  return journal_mark(line);
}

bool Scheduler::journal_record(const EarlierRecords& records) {
  std::string line;
  append_earlier_records(line, records);
  return journal_mark(line);
}

bool Scheduler::journal_mark(std::string_view line) {
  const std::lock_guard lock(mutex_);
  // After a halt nothing is written, and false tells the caller the mark was not kept.
  return !halted() && append_journal(journals_.done, kDoneFile, line);
}

void Scheduler::save_state(bool force) {
  SavedState saved;
  saved.digest = context_.digest;
  {
    const Instant now = context_.clock->now();
    const std::lock_guard lock(mutex_);
    // Unless forced, the state is saved at most every 5 seconds. The time is recorded before the
    // write, so a failed write also waits out the interval.
    if (!force && last_save_ &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *last_save_) < std::chrono::seconds(5)) {
      return;
    }
    last_save_ = now;
    saved.budget = state_.budget;
    saved.stats = state_.stats;
    saved.sequence = state_.sequence;
    saved.seeded = state_.seeded;
  }
  // The snapshot is written outside the lock; a failed write halts the crawl.
  if (auto written = write_atomic(context_.output_dir() / kStateFile, write_saved_state(saved)); !written) {
    halt(std::move(written.error()));
  }
}

void Scheduler::restore(SavedState saved, Replay& replay) {
  std::vector<std::string> hosts;
  hosts.reserve(replay.pending.size());
  // Hosts are derived before the lock is taken, since url_host may parse the URL.
  for (const QueueLine& line : replay.pending) hosts.push_back(engine::url_host(line.entry.url));
  // A state from before the crawler saved this: its seeding was done once a
  // URL was offered (the start URLs come first).
  const bool seeded = saved.seeded.value_or(replay.seen.size() > 0);
  const std::lock_guard lock(mutex_);
  state_.seeded = seeded;
  state_.seen = std::move(replay.seen);
  state_.budget = std::move(saved.budget);
  state_.stats = std::move(saved.stats);
  // Above every number the journals hold: no number is given out twice in
  // one directory, so an old done line never cancels a new entry.
  state_.sequence = std::max(saved.sequence, replay.largest_number);
  // Pending entries keep their journalled sequence numbers and replay order.
  for (std::size_t i = 0; i < replay.pending.size(); ++i) {
    QueueLine& line = replay.pending[i];
    state_.frontier.insert(line.sequence, std::move(line.entry), hosts[i]);
  }
}

}  // namespace tovrin_mcp::crawl
