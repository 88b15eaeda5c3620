#pragma once

// The whole state of one crawl job, shared by every task of the job (the
// crawl loop and its workers, the event pump and routing, request
// interception, page loading and recording): the frontier with per-host
// politeness and budgets, the counters, the robots.txt cache, the tabs,
// the browser scope, and the output directory's journals, which let a
// stopped or crashed crawl resume where it was.
//
// Locks: "crawl state" is held only for in-memory work; it may be held
// while "journal" is taken (release writes its done line under both), and
// is otherwise taken while no other engine lock is held. "skipped file",
// "snapshot time", "pages file", "debug log", "crawl scope" and "large
// bodies" are each held alone, for one look or one write. No lock is held
// across a wait for the browser or a timer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "async/async_mutex.hpp"
#include "async/semaphore.hpp"
#include "async/signal.hpp"
#include "async/wait_clock.hpp"
#include "crawl/body_limit.hpp"
#include "crawl/browser.hpp"
#include "crawl/config.hpp"
#include "crawl/fingerprint.hpp"
#include "crawl/frontier.hpp"
#include "crawl/job.hpp"
#include "crawl/journal.hpp"
#include "crawl/output.hpp"
#include "crawl/page.hpp"
#include "crawl/pending.hpp"
#include "crawl/policy.hpp"
#include "crawl/redact.hpp"
#include "crawl/robots.hpp"
#include "crawl/rules.hpp"
#include "crawl/tab.hpp"
#include "domain/ids.hpp"
#include "domain/json.hpp"

namespace tovrin_mcp::crawl {

namespace engine {

using Milliseconds = std::chrono::milliseconds;

// Whole milliseconds of a non-negative count, truncated; values past the
// range give the largest duration.
[[nodiscard]] Milliseconds saturating_ms(double milliseconds);
// `at` plus `delay`, or the clock's last instant when that lies beyond it.
[[nodiscard]] Instant saturating_add(Instant at, Milliseconds delay);

// The wait before a retry: for a status retry whose response carries a
// Retry-After of an optional "+" and decimal digits (trimmed), that many
// seconds but at most 120; otherwise `backoff_ms` doubled per earlier
// attempt, at most 6 times (saturating).
[[nodiscard]] Milliseconds retry_delay(std::uint64_t backoff_ms, std::uint32_t attempts,
                                       std::optional<std::string_view> retry_after);

// The token matched against robots.txt groups: robotsAgent when given, else
// userAgent up to its first "/" or space when that leaves a text, else
// "TovrinCrawler".
[[nodiscard]] std::string robots_token(const CrawlConfig& config);

// The host of a URL as host_of gives it (the empty text when it has none),
// read straight from the text of a canonical one.
[[nodiscard]] std::string url_host(std::string_view url);

// The first 6 bytes of a tab's target id; the empty text when it is shorter
// or byte 6 falls inside a UTF-8 character.
[[nodiscard]] std::string_view tab_prefix(std::string_view target);
// One debug-log line: the seconds right-aligned in 9 characters with 3
// decimals, a space, the message and a line feed.
[[nodiscard]] std::string debug_line(double seconds, std::string_view message);
// An optional text as a debug listing writes it: None, or Some("...") with
// the text quoted as domain::debug_quoted does.
[[nodiscard]] std::string debug_option(const std::optional<std::string>& text);

// Whether a failed command shows that the browser no longer knows the
// scope's sessions: every failure but a protocol error about the command
// itself ("CDP error..." without "Session with given id not found").
[[nodiscard]] bool loses_scope(std::string_view failure);

// What a failure text says about the browser connection.
enum class Connection : std::uint8_t {
  // The browser answered: a protocol error about a command, or the page's
  // own network error or download.
  Up,
  // No usable connection could be had: the tool layer's texts for a browser
  // that is unavailable, a pairing that is pending, another profile, or an
  // agent session the new connection does not know.
  Gone,
  // Anything else (a command interrupted while it was out, a wait that ran
  // out): only asking the browser again tells.
  Unknown,
};
[[nodiscard]] Connection connection_of(std::string_view failure);

// Whether the URL's path, lower-cased, ends with "/favicon.ico" or
// "/apple-touch-icon.png"; false for a text that is no URL.
[[nodiscard]] bool is_favicon(std::string_view url);

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` in any ASCII case.
[[nodiscard]] std::optional<std::string_view> header(const Headers& headers, std::string_view name);
// Whether the body is sent encoded (a Content-Encoding other than identity):
// its Content-Length then counts encoded bytes, not what the body decodes to.
[[nodiscard]] bool encoded(const Headers& headers);

// Why a page load failed: class 0 may be retried, class 1 is for good.
enum class FailureClass : std::uint8_t { Retryable = 0, Permanent = 1 };

struct FetchError {
  FailureClass kind = FailureClass::Retryable;
  std::string text;

  friend bool operator==(const FetchError&, const FetchError&) = default;
};

// A browser network error as a load failure: a download is permanent ("the
// URL started a download"); so is "navigation failed: {text}" for a text
// holding ERR_BLOCKED_BY_CLIENT, ERR_ABORTED, ERR_CERT, ERR_INVALID_URL,
// ERR_UNSAFE, ERR_DISALLOWED or ERR_BLOCKED (case-sensitive); any other
// text is retryable.
[[nodiscard]] FetchError classify_net_error(std::string_view text, bool download);

// The main document of a loaded page.
struct Fetched {
  std::string url;  // of the response, after redirects
  Headers headers;  // as interception recorded them
  std::vector<nlohmann::json> blocked;  // requests refused during the last attempt
  std::optional<std::string> body;
  std::optional<std::string> body_error;  // why the body is missing
  std::uint64_t size = 0;  // the body's length, else the size interception recorded
  std::uint16_t status = 0;
};

using FetchResult = std::expected<Fetched, FetchError>;

// How a wait for a page ended when it did not fail: the load condition was
// met, or the browser held the document request back.
enum class LoadState : std::uint8_t { Loaded, Held };
using WaitOutcome = std::expected<LoadState, FetchError>;

// The event names a crawl scope buffers: 10, and with the debug log 12.
[[nodiscard]] std::vector<std::string> scope_events(bool debug);

// At most this many events per drain: a drain answer must stay within the
// raw-CDP answer reader's budget of 65,536 JSON values.
inline constexpr std::uint32_t kDrainMax = 250;

// The most of a robots.txt that is read: the 500 KiB every parser must
// take (RFC 9309); what follows is ignored.
inline constexpr std::uint64_t kRobotsBytes = 500 * 1024;
// The largest sitemap read: the 50 MB (52,428,800 bytes) the sitemap
// protocol allows uncompressed; a larger one is not read.
inline constexpr std::uint64_t kSitemapBytes = 50 * 1024 * 1024;
// A file's body is read in pieces of at most this many bytes.
inline constexpr std::uint64_t kFileChunkBytes = 1024 * 1024;
// The pump's pause after a drain that brought no event.
inline constexpr std::chrono::milliseconds kIdlePause{10};
// How long each drain asks the browser to hold an empty answer ("waitMs"),
// answering as soon as an event comes: a paused request is answered as it
// arrives, and an idle pump asks ten times less often than it pauses. A
// browser that answers at once all the same gets the pause between drains.
inline constexpr std::chrono::milliseconds kDrainWait{100};

// At most this many "Page.navigate" open at once. A navigation answers only
// after the commands that let its document through (request interception,
// the event drain), and the browser connection keeps at most 32 requests
// open: with one navigation per tab at 32 tabs, those commands would wait
// behind navigations that wait for them.
inline constexpr std::size_t kMostNavigationsOpen = 16;

}  // namespace engine


// What changes while crawling: the content of "crawl state".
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

  struct CachedRobots {
    std::shared_ptr<const Robots> robots;
    std::string host;
  };
  std::unordered_map<std::string, CachedRobots> robots;  // by origin
  std::unordered_set<std::string> robots_pending;        // origins being fetched
};

// robots_claim's answer: the cached file, or whether this caller fetches it
// (otherwise another one does: ask again later).
struct RobotsClaim {
  std::shared_ptr<const Robots> cached;
  bool fetch = false;
};

inline constexpr std::size_t kRecentErrors = 20;
// The most of a page error's text that its recent error and skip record keep.
inline constexpr std::size_t kErrorTextBytes = 4096;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Compiles the configuration's patterns, gathers the redaction secrets
  // (literal ones, secretEnv variables that are set, and every login field
  // taken from the environment), creates the output directory and opens its
  // journals. Nothing of a saved crawl is read here (restore_state does).
  // Failures: "invalid {label} regex `{pattern}`: {error}", "login field
  // environment variable {name} is not set in the helper", "cannot create
  // {path}: {error}", "cannot open {path}: {error}"; files created before a
  // failure stay.
  [[nodiscard]] static std::expected<std::shared_ptr<Engine>, std::string> create(
      std::shared_ptr<CrawlBrowser> browser, std::shared_ptr<Job> job, CrawlConfig config,
      std::shared_ptr<async::WaitClock> clock = async::WaitClock::steady());

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // ---- What the job was built from -----------------------------------------

  [[nodiscard]] const CrawlConfig& config() const { return config_; }
  [[nodiscard]] const std::string& digest() const { return digest_; }
  [[nodiscard]] CrawlBrowser& browser() const { return *browser_; }
  [[nodiscard]] const std::shared_ptr<Job>& job() const { return job_; }
  [[nodiscard]] const std::filesystem::path& output_dir() const { return job_->output_dir(); }
  [[nodiscard]] const PolicyRules& rules() const { return rules_; }
  [[nodiscard]] const Redactor& redactor() const { return redactor_; }
  [[nodiscard]] const rules::Budget& budget() const { return budget_; }
  [[nodiscard]] const Regex& ignore_params() const { return ignore_params_; }
  [[nodiscard]] const Regex& sensitive_params() const { return sensitive_params_; }
  [[nodiscard]] const std::string& robots_agent() const { return robots_agent_; }
  [[nodiscard]] const std::vector<std::shared_ptr<Tab>>& tabs() const { return tabs_; }
  [[nodiscard]] async::WaitClock& clock() const { return *clock_; }
  [[nodiscard]] Instant started() const { return started_; }

  // ---- The frontier ----------------------------------------------------------

  // Admits a URL found at `depth` (on `referer`'s page), or refuses it with
  // a skip record: "url_too_long" (canonical form longer than
  // rules::kMaxUrlBytes; the record quotes its start), "max_depth", a policy
  // reason, "invalid_url", "max_pages",
  // "route_template_budget" or "{kind}_budget". A URL offered before counts
  // as a duplicate; one without a canonical form is dropped unnoticed. A
  // URL refused for max_pages stays out of the seen set, so it is judged
  // afresh when offered again.
  void offer(std::string_view url, std::uint32_t depth, std::optional<std::string_view> referer);

  // The next entry (in flight from now on), a wait, or the end.
  [[nodiscard]] NextEntry next();

  // Ends an entry handed out by next(): its done line is written and its
  // host has one page fewer in flight; with a delay, the host's next page
  // starts no earlier than that from now.
  void release(std::uint64_t sequence, std::string_view url, std::optional<engine::Milliseconds> delay);

  // Queues a handed-out entry again under a new number, as a retry
  // ("attempts" and "retries" one more). The old number is still to be
  // released.
  void requeue(Entry entry);
  // Queues a handed-out entry again under a new number as it was, its
  // request (when `counted`) uncounted: its load never happened because the
  // browser went away or the job stopped first. The old number is still to
  // be released.
  void restore_untouched(Entry entry, bool counted = true);

  // The politeness delay of a host: delayMs, raised to the host's
  // robots.txt Crawl-delay when robots are obeyed, spread by a factor in
  // [0.5, 1.5) when randomised.
  [[nodiscard]] engine::Milliseconds delay_for(std::string_view host) const;
  // A page of `host` starts loading: "requests" one more, and the host's
  // next page starts no earlier than `delay` from now.
  void start_load(std::string_view host, engine::Milliseconds delay);
  // Moves the host's next start to `delay` from now unless it is later
  // already (a request of a page goes out to the host).
  void hold_host(std::string_view host, engine::Milliseconds delay);
  // The host's next start, when it has one.
  [[nodiscard]] std::optional<Instant> next_allowed(std::string_view host) const;

  // Woken when an entry enters the frontier and when one is released.
  [[nodiscard]] ChangeNotice& changes() { return changes_; }

  // Runs `work` on the shared state under "crawl state"; `work` must not
  // wait or take another engine lock.
  template <typename Work>
  decltype(auto) with_state(Work&& work) {
    const std::lock_guard lock(state_mutex_);
    return std::forward<Work>(work)(state_);
  }

  // ---- Status ----------------------------------------------------------------

  // The status object (keys in byte order): "elapsedMs", "files",
  // "finishReason", "frontier", "inFlight", "login", "ok", "recentErrors",
  // "seen", "state", "stats".
  [[nodiscard]] nlohmann::json snapshot(std::string_view state,
                                        std::optional<std::string_view> finish_reason = std::nullopt) const;
  // Stores snapshot(state) as the job's snapshot.
  void publish(std::string_view state) const;
  // The final snapshot ("finished" with `finish_reason`), also written to
  // "stats.json" indented by two spaces (a write failure is dropped).
  nlohmann::json write_stats(std::string_view finish_reason) const;

  // ---- The browser scope -----------------------------------------------------

  [[nodiscard]] domain::Bytes16 scope() const;
  // Draws a new scope id (a version-4 UUID, never all zero) and makes it
  // current.
  domain::Bytes16 new_scope();
  // Serialises scope builds and tab recycling.
  [[nodiscard]] async::AsyncMutex& scope_build() { return scope_build_; }
  // Permits for open "Page.navigate" commands (engine::kMostNavigationsOpen).
  [[nodiscard]] async::Semaphore& navigations() { return navigations_; }

  std::atomic<std::uint64_t> scope_generation{0};  // successful scope builds
  std::atomic<bool> scope_ready{false};
  std::atomic<bool> pump_stop{false};
  std::atomic<bool> browser_lost{false};
  std::atomic<std::uint64_t> body_limit{kDefaultResponseBodyLimit};  // response-body limit in bytes
  std::atomic<std::uint64_t> screenshot_count{0};

  // URLs whose bodies are never fetched again during the job.
  [[nodiscard]] bool is_large_body(std::string_view url) const;
  void add_large_body(std::string url);

  // ---- robots.txt --------------------------------------------------------------

  // The origin's cached robots.txt; otherwise whether this caller fetches
  // it (the origin is then marked as being fetched until robots_store or
  // robots_abandon).
  [[nodiscard]] RobotsClaim robots_claim(const std::string& origin);
  // Caches the origin's file ("robotsFetched" one more) and clears its mark.
  std::shared_ptr<const Robots> robots_store(const std::string& origin, Robots robots);
  // Clears the origin's mark without caching anything.
  void robots_abandon(const std::string& origin);
  // Whether the URL may be loaded: always when robots are not obeyed, the
  // URL has no http(s) origin or its origin's file is not cached yet.
  [[nodiscard]] bool robots_allows(std::string_view url) const;

  // ---- The output directory ----------------------------------------------------

  void journal_seen(const Fingerprint& fingerprint);
  void journal_queue(std::uint64_t sequence, const Entry& entry);
  // Appends a skip record unless one with its key was written before (in
  // this run or an earlier one of the directory); a first one counts under
  // its "reason".
  void write_skipped(nlohmann::json record);
  // A page that failed for good: "errors" one more, the redacted text (at
  // most kErrorTextBytes of it, the URL bounded by rules::bounded_url) among
  // the recent errors, and a skip record with reason "error".
  void record_error(const Entry& entry, std::string_view error);
  // A sitemap the crawl did not read, and why: among the recent errors (its
  // URL redacted and bounded) and in the debug log; not counted as an error.
  void sitemap_not_read(std::string_view url, std::string_view why);
  // Appends one page record line (line feed included) to "pages.jsonl"; a
  // write that fails leaves the file as it was.
  [[nodiscard]] std::error_code append_page(std::string_view line);
  // Writes "state.json"; unless forced, at most once per 5 seconds. A
  // failure is dropped.
  void save_state(bool force);
  // With resume set: the saved counters, budget, sequence number and
  // whether the seeding was done (for a state that does not say, done when
  // the journals saw a URL), and the frontier, seen set and skip keys from
  // the journals. False without
  // resume. Blocks on the files: run it off the event loop. Failures:
  // "cannot read crawl state: {error}", "unreadable crawl state: {error}",
  // "this crawl was saved by an older Tovrin; start it again without
  // resume", "the saved crawl used different settings".
  [[nodiscard]] std::expected<bool, std::string> restore_state();

  // ---- Commands ------------------------------------------------------------------
  //
  // Every command goes through the crawl's browser in the current scope. A
  // failure marks the scope lost (scope_ready false) unless it is a protocol
  // error about the command itself (engine::loses_scope).

  // A command to the browser itself.
  [[nodiscard]] asio::awaitable<CdpOutcome> browser_command(std::string method, nlohmann::json params);
  // A command in the tab's session; "tab has no browser session" (scope
  // lost) when it has none.
  [[nodiscard]] asio::awaitable<CdpOutcome> session_command(const Tab& tab, std::string method,
                                                            nlohmann::json params);
  // The same, given up after `limit`: nothing then, and the command is left
  // to finish on its own. Runs on a strand.
  [[nodiscard]] asio::awaitable<std::optional<CdpOutcome>> session_command_within(
      std::shared_ptr<Tab> tab, std::string method, nlohmann::json params, async::WaitClock::Clock::duration limit);

  // ---- Scope and tabs --------------------------------------------------------------

  // Builds the scope unless it is ready: a new id (the old scope closed once
  // a build has succeeded), the events it buffers, the browser's body limit,
  // and every tab set up again. Concurrent callers wait for one build.
  // Failures: "crawling needs Tovrin 0.2.19 or newer (CDP event buffering)",
  // the set-up's failures, or a command's failure text.
  [[nodiscard]] asio::awaitable<std::expected<void, std::string>> ensure_scope();
  // Attaches the tab's target in the current scope (opening a new one when
  // it has none or the attach fails) and prepares its session: page,
  // lifecycle and network events, no cache, the user agent and viewport
  // asked for, and every request paused. Failures: "browser did not create
  // a tab", "browser did not attach", "invalid CDP session id", or a
  // command's failure text.
  [[nodiscard]] asio::awaitable<std::expected<void, std::string>> setup_tab(std::shared_ptr<Tab> tab);
  // Closes the tab's target and opens a fresh one when the scope is ready.
  [[nodiscard]] asio::awaitable<void> recycle(std::shared_ptr<Tab> tab);
  // Closes every tab's target, then the scope.
  [[nodiscard]] asio::awaitable<void> shutdown();
  // Whether `failure` came from a browser that is gone: browser_lost already
  // set, a failure whose text says so, or, when the text cannot tell, a
  // browser that does not answer a command of its own now. Sets browser_lost
  // when it is gone.
  [[nodiscard]] asio::awaitable<bool> browser_gone(std::string failure);

  // ---- Events ----------------------------------------------------------------------

  // Drains the scope's events and routes them until pump_stop is set: at
  // once again while events come, every 10 ms when none do, every 50 ms
  // while the scope is not ready; after a second without events it probes
  // the first tab's session.
  [[nodiscard]] asio::awaitable<void> pump();
  // Routes one drained event to its tab: request bookkeeping is done here,
  // paused requests and dialogs get a task of their own on `executor`,
  // everything else goes to the tab's event queue. Events of no tab are
  // dropped. Never waits.
  void dispatch(nlohmann::json event, const asio::any_io_executor& executor);
  // Drops the events queued for the tab, once no one else reads them.
  [[nodiscard]] asio::awaitable<void> drain_tab(std::shared_ptr<Tab> tab);
  // Answers the tab's open JavaScript dialog; the answer is dropped.
  [[nodiscard]] asio::awaitable<void> answer_dialog(std::shared_ptr<Tab> tab, bool accept);

  // ---- Request interception --------------------------------------------------------

  // Answers one paused request of the tab ("Fetch.requestPaused" params):
  // lets it go on or refuses it, and records a main-document response.
  [[nodiscard]] asio::awaitable<void> paused(std::shared_ptr<Tab> tab, nlohmann::json params);
  // "body exceeds the {} MB raw-CDP transfer limit of this browser".
  [[nodiscard]] std::string body_limit_message() const;

  // ---- Page loading ----------------------------------------------------------------

  // Loads `url` in the tab within pageTimeoutMs per attempt.
  [[nodiscard]] asio::awaitable<engine::FetchResult> fetch(std::string url, std::shared_ptr<Tab> tab,
                                                           bool file_fetch,
                                                           std::uint64_t file_bytes = engine::kSitemapBytes);
  // Loads `url` in the tab, each attempt within `timeout`; `file_fetch` for
  // robots.txt files and sitemaps, whose body is read as it comes, at most
  // `file_bytes` of it (body_error says when there was more), and never
  // rendered. Renavigates a held document request up to 5 times.
  [[nodiscard]] asio::awaitable<engine::FetchResult> fetch_within(engine::Milliseconds timeout,
                                                                  std::shared_ptr<Tab> tab, std::string url,
                                                                  bool file_fetch,
                                                                  std::uint64_t file_bytes = engine::kSitemapBytes);
  // Waits for the configured load condition until `deadline`, for the
  // navigation `navigate` when one is given (the wait counts only once it
  // has committed). Runs on a strand.
  [[nodiscard]] asio::awaitable<engine::WaitOutcome> wait_loaded(std::shared_ptr<Tab> tab, Instant deadline,
                                                                 std::shared_ptr<PendingCommand> navigate);
  // Runs `expression` in a fresh isolated world of the tab's main frame,
  // within pageTimeoutMs: its value (null when it has none), or the error
  // text ("script timed out after {n} ms (pageTimeoutMs)", the tab then
  // marked stuck).
  [[nodiscard]] asio::awaitable<std::expected<nlohmann::json, std::string>> isolated_eval(
      std::shared_ptr<Tab> tab, std::string expression);
  // Sleeps settleMs, ending early once the job is stopped or its
  // maxDurationMs has passed.
  [[nodiscard]] asio::awaitable<void> settle();

  // ---- The debug log -----------------------------------------------------------

  // Whether the job keeps a debug log; without one, trace does nothing.
  [[nodiscard]] bool tracing() const { return debug_log_.is_open(); }
  // Writes one line of the concatenated parts (URLs among them already
  // redacted), the whole passed through the text redactor.
  void trace(std::initializer_list<std::string_view> parts) const;

  // ---- The crawl -----------------------------------------------------------------

  // Runs the job from its saved or fresh state: restore, scope, robots.txt
  // of the first page, login, seeding, then one worker per tab. Gives the
  // finish reason ("finished", "stopped", "max_duration", "browser_lost",
  // "login_failed"), or a failure text: restore_state's or ensure_scope's,
  // or "crawl worker failed: {what}" when a worker threw (the other workers
  // then stop between pages, and unfinished entries stay pending).
  [[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> crawl();
  // The origin's robots.txt, fetched in the tab unless cached: one fetch per
  // origin and job (others asking meanwhile poll every 50 ms); a file that
  // cannot be had is an empty one. The in-flight mark is cleared however
  // the fetch ends.
  [[nodiscard]] asio::awaitable<std::shared_ptr<const Robots>> robots_for(std::shared_ptr<Tab> tab,
                                                                          std::string origin);
  // The page record of a loaded entry and the URLs to offer next, or the
  // extraction's failure text. `start` is when the worker took the entry.
  [[nodiscard]] asio::awaitable<std::expected<engine::PageItem, std::string>> item(
      std::shared_ptr<Tab> tab, const Entry& entry, const engine::Fetched& fetched, Instant start);
  // Appends a finished page to "pages.jsonl" and counts it, then offers its
  // links one level deeper. A failed append is cut back off the file and
  // recorded as the page's error instead.
  void record_page(const Entry& entry, const engine::PageItem& item);

 private:
  struct Parts;
  Engine(Parts parts, std::shared_ptr<CrawlBrowser> browser, std::shared_ptr<Job> job, CrawlConfig config,
         std::shared_ptr<async::WaitClock> clock);

  void append_journal(const AppendFile& file, std::string_view bytes) const;
  // Queues an entry handed out before under a new number.
  void enqueue_again(Entry entry);
  std::shared_ptr<const Robots> cached_robots(std::string_view origin) const;

  CrawlConfig config_;
  std::string digest_;
  std::shared_ptr<CrawlBrowser> browser_;
  std::shared_ptr<Job> job_;
  std::shared_ptr<async::WaitClock> clock_;
  Regex ignore_params_;
  Regex sensitive_params_;
  PolicyRules rules_;
  rules::Budget budget_;
  Redactor redactor_;
  std::string robots_agent_;
  std::vector<std::shared_ptr<Tab>> tabs_;
  Instant started_;

  mutable std::mutex state_mutex_;  // "crawl state"
  Shared state_;
  ChangeNotice changes_;

  async::AsyncMutex scope_build_;
  async::Semaphore navigations_{engine::kMostNavigationsOpen};
  mutable std::mutex scope_mutex_;  // "crawl scope"
  domain::Bytes16 scope_{};

  mutable std::mutex large_bodies_mutex_;  // "large bodies"
  std::set<std::string, std::less<>> large_bodies_;

  AppendFile pages_;
  mutable std::mutex pages_mutex_;  // "pages file"
  AppendFile skipped_;
  FingerprintSet skip_keys_;
  mutable std::mutex skipped_mutex_;  // "skipped file": the file and its keys
  AppendFile queue_;
  AppendFile done_;
  AppendFile seen_;
  mutable std::mutex journal_mutex_;  // "journal"
  std::optional<Instant> last_save_;
  std::mutex save_mutex_;  // "snapshot time"
  AppendFile debug_log_;
  mutable std::mutex debug_mutex_;  // "debug log"
};

namespace engine {

// Puts a loaded page's record together from what its scripts and capture
// gave (`parts`), and picks the links to offer.
[[nodiscard]] PageItem page_record(const Engine& engine, const Entry& entry, const Fetched& fetched,
                                   PageParts parts);

// What happens to a frontier entry after its load: its record is made, it is
// tried again after `delay` (a status among the retry codes, or a retryable
// failure, while attempts remain), it goes back untouched (the browser is
// gone), or it failed for good.
struct LoadVerdict {
  enum class Kind : std::uint8_t { Record, Retry, BrowserLost, Failed };
  Kind kind = Kind::Record;
  std::optional<Milliseconds> delay;
};
[[nodiscard]] LoadVerdict judge_load(const FetchResult& fetched, std::uint32_t attempts, const RetryConfig& retry);

// What a caught exception says: its what(), or "unknown exception".
[[nodiscard]] std::string exception_text(const std::exception_ptr& error);

// The largest number among the "NNNNNN.png" files of a screenshots
// directory; 0 when there are none or the directory cannot be read.
[[nodiscard]] std::uint64_t last_screenshot_number(const std::filesystem::path& dir);

}  // namespace engine

}  // namespace tovrin_mcp::crawl
