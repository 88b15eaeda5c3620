#include "crawl/engine.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "domain/compact_json.hpp"
#include "domain/debug_text.hpp"
#include "domain/utf8.hpp"

namespace tovrin_mcp::crawl {

namespace engine {

Milliseconds saturating_ms(double milliseconds) {
  // 2^63 is the first double past the range.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(milliseconds > 0)) return Milliseconds{0};
  if (milliseconds >= kLimit) return Milliseconds::max();
  return Milliseconds{static_cast<Milliseconds::rep>(milliseconds)};
}

Instant saturating_add(Instant at, Milliseconds delay) {
  if (delay <= Milliseconds{0}) return at;
  const auto room = std::chrono::duration_cast<Milliseconds>(Instant::max() - at);
  if (delay >= room) return Instant::max();
  return at + std::chrono::duration_cast<Instant::duration>(delay);
}

Milliseconds retry_delay(std::uint64_t backoff_ms, std::uint32_t attempts,
                         std::optional<std::string_view> retry_after) {
  if (retry_after) {
    std::string_view digits = domain::trim_white_space(*retry_after);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (!digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      std::uint64_t seconds = 0;
      for (const char c : digits) {
        seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
        if (seconds >= 120) {
          seconds = 120;
          break;
        }
      }
      return Milliseconds{static_cast<Milliseconds::rep>(seconds * 1000)};
    }
  }
  const unsigned shift = std::min<std::uint32_t>(attempts, 6);
  const std::uint64_t delay =
      backoff_ms > (std::numeric_limits<std::uint64_t>::max() >> shift) ? std::numeric_limits<std::uint64_t>::max()
                                                                          : backoff_ms << shift;
  if (delay > static_cast<std::uint64_t>(Milliseconds::max().count())) return Milliseconds::max();
  return Milliseconds{static_cast<Milliseconds::rep>(delay)};
}

std::string robots_token(const CrawlConfig& config) {
  if (config.robots_agent) return *config.robots_agent;
  if (config.user_agent) {
    const std::string_view agent = *config.user_agent;
    const std::string_view token = agent.substr(0, agent.find_first_of("/ "));
    if (!token.empty()) return std::string(token);
  }
  return "TovrinCrawler";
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
  return rules::host_of(url).value_or(std::string());
}

std::string_view tab_prefix(std::string_view target) {
  if (target.size() < 6) return {};
  if (target.size() > 6 && (static_cast<unsigned char>(target[6]) & 0xC0) == 0x80) return {};
  return target.substr(0, 6);
}

std::string debug_line(double seconds, std::string_view message) {
  char number[64];
  const int length = std::snprintf(number, sizeof number, "%9.3f", seconds);
  std::string line;
  line.reserve(static_cast<std::size_t>(std::max(length, 0)) + message.size() + 2);
  line.append(number, static_cast<std::size_t>(std::max(length, 0)));
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

std::string debug_option(const std::optional<std::string>& text) {
  return text ? "Some(" + domain::debug_quoted(*text) + ")" : std::string("None");
}

}  // namespace engine

namespace {

using nlohmann::json;

domain::Bytes16 draw_scope() {
  for (;;) {
    const domain::Bytes16 id = domain::random_uuid_v4();
    if (id != domain::Bytes16{}) return id;
  }
}

// A factor uniform in [0, 1) from 53 random bits of a version-4 UUID.
double random_unit() {
  const domain::Bytes16 bytes = domain::random_uuid_v4();
  std::uint64_t bits = 0;
  for (std::size_t i = 9; i < 16; ++i) bits = (bits << 8) | bytes[i];
  return static_cast<double>(bits & ((std::uint64_t{1} << 53) - 1)) * 0x1.0p-53;
}

// An environment variable that is set and valid text.
std::optional<std::string> environment_text(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !domain::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

json optional_text(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

}  // namespace

struct Engine::Parts {
  Regex ignore_params;
  Regex sensitive_params;
  PolicyRules rules;
  Redactor redactor;
  AppendFile pages;
  AppendFile skipped;
  AppendFile queue;
  AppendFile done;
  AppendFile seen;
  AppendFile debug;
};

std::expected<std::shared_ptr<Engine>, std::string> Engine::create(std::shared_ptr<CrawlBrowser> browser,
                                                                   std::shared_ptr<Job> job, CrawlConfig config,
                                                                   std::shared_ptr<async::WaitClock> clock) {
  auto ignore_params =
      rules::regex(config.discovery.ignore_params.value_or(std::string(kDefaultIgnoreParams)), "ignoreParams");
  if (!ignore_params) return std::unexpected(std::move(ignore_params.error()));
  auto sensitive_params = rules::regex(
      config.redact.sensitive_params.value_or(std::string(kDefaultSensitiveParams)), "sensitiveParams");
  if (!sensitive_params) return std::unexpected(std::move(sensitive_params.error()));
  auto policy = PolicyRules::build(config.policy, config.allowed_domains);
  if (!policy) return std::unexpected(std::move(policy.error()));

  // Environment values only ever become secrets to mask here.
  std::vector<std::string> secrets = config.redact.secrets;
  for (const std::string& name : config.redact.secret_env) {
    if (auto value = environment_text(name)) secrets.push_back(std::move(*value));
  }
  if (config.login) {
    for (const auto& [selector, field] : config.login->fields) {
      if (field.kind != FieldValue::Kind::Env) continue;
      auto value = environment_text(field.text);
      if (!value) {
        return std::unexpected("login field environment variable " + field.text + " is not set in the helper");
      }
      secrets.push_back(std::move(*value));
    }
  }
  Redactor redactor(std::move(secrets), *sensitive_params, config.redact.strip_query_in_html);

  const std::filesystem::path& dir = job->output_dir();
  if (auto created = private_dir(dir); !created) return std::unexpected(std::move(created.error()));
  auto pages = open_append(dir / kPagesFile, Records::Lines);
  if (!pages) return std::unexpected(std::move(pages.error()));
  auto skipped = open_append(dir / kSkippedFile, Records::Lines);
  if (!skipped) return std::unexpected(std::move(skipped.error()));
  auto queue = open_append(dir / kQueueFile, Records::Lines);
  if (!queue) return std::unexpected(std::move(queue.error()));
  auto done = open_append(dir / kDoneFile, Records::Lines);
  if (!done) return std::unexpected(std::move(done.error()));
  auto seen = open_append(dir / kSeenFile, Records::Bytes16);
  if (!seen) return std::unexpected(std::move(seen.error()));
  AppendFile debug;
  if (config.debug) {
    auto opened = open_append(dir / kDebugFile, Records::Lines);
    if (!opened) return std::unexpected(std::move(opened.error()));
    debug = std::move(*opened);
  }

  Parts parts{std::move(*ignore_params), std::move(*sensitive_params), std::move(*policy), std::move(redactor),
              std::move(*pages),         std::move(*skipped),          std::move(*queue),  std::move(*done),
              std::move(*seen),          std::move(debug)};
  return std::shared_ptr<Engine>(
      new Engine(std::move(parts), std::move(browser), std::move(job), std::move(config), std::move(clock)));
}

Engine::Engine(Parts parts, std::shared_ptr<CrawlBrowser> browser, std::shared_ptr<Job> job, CrawlConfig config,
               std::shared_ptr<async::WaitClock> clock)
    : config_(std::move(config)),
      digest_(config_.digest()),
      browser_(std::move(browser)),
      job_(std::move(job)),
      clock_(std::move(clock)),
      ignore_params_(std::move(parts.ignore_params)),
      sensitive_params_(std::move(parts.sensitive_params)),
      rules_(std::move(parts.rules)),
      budget_(rules::Budget::from(config_)),
      redactor_(std::move(parts.redactor)),
      robots_agent_(engine::robots_token(config_)),
      started_(clock_->now()),
      state_(config_.per_domain_concurrency),
      scope_(draw_scope()),
      pages_(std::move(parts.pages)),
      skipped_(std::move(parts.skipped)),
      queue_(std::move(parts.queue)),
      done_(std::move(parts.done)),
      seen_(std::move(parts.seen)),
      debug_log_(std::move(parts.debug)) {
  tabs_.reserve(config_.concurrency);
  for (std::uint32_t i = 0; i < config_.concurrency; ++i) tabs_.push_back(std::make_shared<Tab>());
}

Engine::~Engine() = default;

void Engine::append_journal(const AppendFile& file, std::string_view bytes) const {
  const std::lock_guard lock(journal_mutex_);
  // A line that cannot be written is missing on resume; the crawl goes on.
  (void)file.append(bytes);
}

// ---- The frontier ------------------------------------------------------------

void Engine::offer(std::string_view url, std::uint32_t depth, std::optional<std::string_view> referer) {
  auto route = rules::canonical_route(url, ignore_params_, sensitive_params_);
  if (!route) return;
  const Fingerprint print = fingerprint(route->url);

  std::optional<std::string_view> reason;
  bool classified_refusal = false;
  std::string line;
  {
    const std::lock_guard lock(state_mutex_);
    if (state_.seen.contains(print)) {
      ++state_.stats.duplicates;
      return;
    }
    if (route->url.size() > rules::kMaxUrlBytes) {
      reason = "url_too_long";
    } else if (config_.max_depth != 0 && depth > config_.max_depth) {
      reason = "max_depth";
    } else if (auto verdict = rules_.check_navigation(route->url, "GET")) {
      reason = verdict;
    } else if (auto refused = budget_.reserve(state_.budget, route->route)) {
      reason = refused;
      classified_refusal = true;
    }
    if (!reason) {
      state_.seen.insert(print);
      Entry entry{std::move(route->url), depth, referer ? std::optional<std::string>(*referer) : std::nullopt,
                  route->route.kind, std::move(route->route.route_template), 0};
      const std::uint64_t sequence = ++state_.sequence;
      append_queue_line(line, sequence, entry);
      state_.frontier.insert(sequence, std::move(entry), route->host);
    } else if (*reason != "max_pages") {
      state_.seen.insert(print);
    }
  }

  if (!reason) {
    // The queue line before the seen record: a crash between the two loses
    // no URL, since a resume counts every queued URL as seen.
    append_journal(queue_, line);
    journal_seen(print);
    changes_.notify_all();
    return;
  }
  if (*reason != "max_pages") journal_seen(print);
  json record = json::object();
  record["kind"] = "link";
  record["reason"] = *reason;
  record["route_kind"] = classified_refusal ? json(rules::name_of(route->route.kind)) : json(nullptr);
  record["route_template"] = classified_refusal ? json(redactor_.text(route->route.route_template)) : json(nullptr);
  record["source"] = referer ? json(rules::bounded_url(redactor_.url(*referer))) : json(nullptr);
  record["url"] = rules::bounded_url(redactor_.url(route->url));
  write_skipped(std::move(record));
}

NextEntry Engine::next() {
  const Instant now = clock_->now();
  const std::lock_guard lock(state_mutex_);
  return state_.frontier.next(now);
}

void Engine::release(std::uint64_t sequence, std::string_view url, std::optional<engine::Milliseconds> delay) {
  const std::string host = engine::url_host(url);
  std::string line = std::to_string(sequence);
  line += '\n';
  {
    const std::lock_guard lock(state_mutex_);
    std::optional<Instant> not_before;
    if (delay) not_before = engine::saturating_add(clock_->now(), *delay);
    state_.frontier.release(sequence, host, not_before);
    append_journal(done_, line);
  }
  changes_.notify_all();
}

void Engine::enqueue_again(Entry entry) {
  const std::string host = engine::url_host(entry.url);
  std::string line;
  {
    const std::lock_guard lock(state_mutex_);
    const std::uint64_t sequence = ++state_.sequence;
    append_queue_line(line, sequence, entry);
    state_.frontier.insert(sequence, std::move(entry), host);
  }
  append_journal(queue_, line);
}

void Engine::requeue(Entry entry) {
  ++entry.attempts;
  with_state([](Shared& state) { ++state.stats.retries; });
  enqueue_again(std::move(entry));
}

void Engine::restore_untouched(Entry entry, bool counted) {
  if (counted) {
    with_state([](Shared& state) {
      if (state.stats.requests > 0) --state.stats.requests;
    });
  }
  enqueue_again(std::move(entry));
}

engine::Milliseconds Engine::delay_for(std::string_view host) const {
  double delay = static_cast<double>(config_.delay_ms);
  if (config_.obey_robots) {
    const std::lock_guard lock(state_mutex_);
    for (const auto& [origin, cached] : state_.robots) {
      if (cached.host == host && cached.robots->crawl_delay) {
        delay = std::max(delay, *cached.robots->crawl_delay * 1000.0);
      }
    }
  }
  if (config_.randomize_delay && delay > 0) delay *= 0.5 + random_unit();
  return engine::saturating_ms(delay);
}

void Engine::start_load(std::string_view host, engine::Milliseconds delay) {
  const Instant at = engine::saturating_add(clock_->now(), delay);
  const std::lock_guard lock(state_mutex_);
  ++state_.stats.requests;
  state_.frontier.set_next_allowed(host, at);
}

void Engine::hold_host(std::string_view host, engine::Milliseconds delay) {
  const Instant at = engine::saturating_add(clock_->now(), delay);
  const std::lock_guard lock(state_mutex_);
  state_.frontier.hold_until(host, at);
}

std::optional<Instant> Engine::next_allowed(std::string_view host) const {
  const std::lock_guard lock(state_mutex_);
  const HostState* state = state_.frontier.host(host);
  return state ? state->next_allowed : std::nullopt;
}

// ---- Status ------------------------------------------------------------------

json Engine::snapshot(std::string_view state, std::optional<std::string_view> finish_reason) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - started_);
  const std::filesystem::path& dir = output_dir();
  json out = json::object();
  out["elapsedMs"] = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  out["files"] = json::object({{"pages", (dir / kPagesFile).string()},
                               {"skipped", (dir / kSkippedFile).string()},
                               {"stats", (dir / kStatsFile).string()}});
  out["finishReason"] = finish_reason ? json(*finish_reason) : json(nullptr);
  out["state"] = state;
  const std::lock_guard lock(state_mutex_);
  out["frontier"] = state_.frontier.size();
  out["inFlight"] = state_.frontier.in_flight();
  out["login"] = optional_text(state_.login);
  out["ok"] = finish_reason ? json(*finish_reason == "finished" && state_.stats.errors == 0) : json(nullptr);
  out["recentErrors"] = json(state_.recent_errors);
  out["seen"] = state_.seen.size();
  out["stats"] = state_.stats.to_json();
  return out;
}

void Engine::publish(std::string_view state) const {
  job_->store_snapshot(snapshot(state));
}

json Engine::write_stats(std::string_view finish_reason) const {
  json final_snapshot = snapshot("finished", finish_reason);
  (void)write_atomic(output_dir() / kStatsFile,
                     final_snapshot.dump(2, ' ', false, json::error_handler_t::replace));
  return final_snapshot;
}

// ---- The browser scope -----------------------------------------------------------

domain::Bytes16 Engine::scope() const {
  const std::lock_guard lock(scope_mutex_);
  return scope_;
}

domain::Bytes16 Engine::new_scope() {
  const domain::Bytes16 id = draw_scope();
  const std::lock_guard lock(scope_mutex_);
  scope_ = id;
  return id;
}

bool Engine::is_large_body(std::string_view url) const {
  const std::lock_guard lock(large_bodies_mutex_);
  return large_bodies_.contains(url);
}

void Engine::add_large_body(std::string url) {
  const std::lock_guard lock(large_bodies_mutex_);
  large_bodies_.insert(std::move(url));
}

// ---- robots.txt ------------------------------------------------------------------

RobotsClaim Engine::robots_claim(const std::string& origin) {
  const std::lock_guard lock(state_mutex_);
  if (const auto found = state_.robots.find(origin); found != state_.robots.end()) {
    return RobotsClaim{found->second.robots, false};
  }
  return RobotsClaim{nullptr, state_.robots_pending.insert(origin).second};
}

std::shared_ptr<const Robots> Engine::robots_store(const std::string& origin, Robots robots) {
  auto shared = std::make_shared<const Robots>(std::move(robots));
  std::string host = rules::host_of(origin).value_or(std::string());
  const std::lock_guard lock(state_mutex_);
  ++state_.stats.robots_fetched;
  state_.robots.insert_or_assign(origin, Shared::CachedRobots{shared, std::move(host)});
  state_.robots_pending.erase(origin);
  return shared;
}

void Engine::robots_abandon(const std::string& origin) {
  const std::lock_guard lock(state_mutex_);
  state_.robots_pending.erase(origin);
}

std::shared_ptr<const Robots> Engine::cached_robots(std::string_view origin) const {
  const std::lock_guard lock(state_mutex_);
  const auto found = state_.robots.find(std::string(origin));
  return found == state_.robots.end() ? nullptr : found->second.robots;
}

bool Engine::robots_allows(std::string_view url) const {
  if (!config_.obey_robots) return true;
  const auto origin = rules::origin_of(url);
  if (!origin) return true;
  const auto robots = cached_robots(*origin);
  if (!robots) return true;
  return robots->allowed(rules::path_and_query(url));
}

// ---- The output directory ------------------------------------------------------------

void Engine::journal_seen(const Fingerprint& print) {
  append_journal(seen_, std::string_view(reinterpret_cast<const char*>(print.data()), print.size()));
}

void Engine::journal_queue(std::uint64_t sequence, const Entry& entry) {
  std::string line;
  append_queue_line(line, sequence, entry);
  append_journal(queue_, line);
}

void Engine::write_skipped(json record) {
  const Fingerprint key = skip_key(record);
  {
    const std::lock_guard lock(skipped_mutex_);
    if (!skip_keys_.insert(key)) return;
    std::string line = domain::compact_json(record);
    line += '\n';
    (void)skipped_.append(line);
  }
  const auto reason = record.find("reason");
  if (reason == record.end() || !reason->is_string()) return;
  const std::lock_guard lock(state_mutex_);
  ++state_.stats.skipped[reason->get<std::string>()];
}

void Engine::record_error(const Entry& entry, std::string_view error) {
  std::string redacted = rules::bounded_text(redactor_.text(error), kErrorTextBytes);
  std::string url = rules::bounded_url(redactor_.url(entry.url));
  {
    const std::lock_guard lock(state_mutex_);
    ++state_.stats.errors;
    state_.recent_errors.push_back(url + ": " + redacted);
    while (state_.recent_errors.size() > kRecentErrors) state_.recent_errors.pop_front();
  }
  json record = json::object();
  record["attempts"] = static_cast<std::uint64_t>(entry.attempts) + 1;
  record["error"] = std::move(redacted);
  record["kind"] = "page";
  record["reason"] = "error";
  record["url"] = std::move(url);
  write_skipped(std::move(record));
}

void Engine::sitemap_not_read(std::string_view url, std::string_view why) {
  std::string text = rules::bounded_url(redactor_.url(url)) + ": sitemap not read: " +
                     rules::bounded_text(redactor_.text(why), kErrorTextBytes);
  trace({text});
  const std::lock_guard lock(state_mutex_);
  state_.recent_errors.push_back(std::move(text));
  while (state_.recent_errors.size() > kRecentErrors) state_.recent_errors.pop_front();
}

std::error_code Engine::append_page(std::string_view line) {
  const std::lock_guard lock(pages_mutex_);
  return pages_.append_whole(line);
}

void Engine::save_state(bool force) {
  {
    const Instant now = clock_->now();
    const std::lock_guard lock(save_mutex_);
    if (!force && last_save_ &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *last_save_) < std::chrono::seconds(5)) {
      return;
    }
    last_save_ = now;
  }
  SavedState saved;
  saved.digest = digest_;
  {
    const std::lock_guard lock(state_mutex_);
    saved.budget = state_.budget;
    saved.stats = state_.stats;
    saved.sequence = state_.sequence;
    saved.seeded = state_.seeded;
  }
  (void)write_atomic(output_dir() / kStateFile, write_saved_state(saved));
}

std::expected<bool, std::string> Engine::restore_state() {
  if (!config_.resume) return false;
  const std::filesystem::path& dir = output_dir();
  const auto text = read_file(dir / kStateFile);
  if (!text) return std::unexpected("cannot read crawl state: " + text.error().message());
  auto saved = read_saved_state(*text);
  if (!saved) return std::unexpected("unreadable crawl state: " + saved.error());
  if (saved->version != kStateVersion) {
    return std::unexpected(std::string("this crawl was saved by an older Tovrin; start it again without resume"));
  }
  if (saved->digest != digest_) return std::unexpected(std::string("the saved crawl used different settings"));

  const auto read_or_empty = [&](std::string_view name) { return read_file(dir / name).value_or(std::string()); };
  Replay replay = replay_journals(read_or_empty(kQueueFile), read_or_empty(kDoneFile), read_or_empty(kSeenFile),
                                  read_or_empty(kSkippedFile));
  std::vector<std::string> hosts;
  hosts.reserve(replay.pending.size());
  for (const QueueLine& line : replay.pending) hosts.push_back(engine::url_host(line.entry.url));

  {
    const std::lock_guard lock(skipped_mutex_);
    skip_keys_ = std::move(replay.skip_keys);
  }
  // A state from before the crawler saved this: its seeding was done once a
  // URL was offered (the start URLs come first).
  const bool seeded = saved->seeded.value_or(replay.seen.size() > 0);
  const std::lock_guard lock(state_mutex_);
  state_.seeded = seeded;
  state_.seen = std::move(replay.seen);
  state_.budget = std::move(saved->budget);
  state_.stats = std::move(saved->stats);
  // Above every number the journals hold: no number is given out twice in
  // one directory, so an old done line never cancels a new entry.
  state_.sequence = std::max(saved->sequence, replay.largest_number);
  for (std::size_t i = 0; i < replay.pending.size(); ++i) {
    QueueLine& line = replay.pending[i];
    state_.frontier.insert(line.sequence, std::move(line.entry), hosts[i]);
  }
  return true;
}

// ---- The debug log -----------------------------------------------------------------

void Engine::trace(std::initializer_list<std::string_view> parts) const {
  if (!tracing()) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now() - started_);
  const double seconds = static_cast<double>(elapsed.count() / 1'000'000'000) +
                         static_cast<double>(elapsed.count() % 1'000'000'000) / 1e9;
  std::string message;
  for (const std::string_view part : parts) message += part;
  const std::string line = engine::debug_line(seconds, redactor_.text(message));
  const std::lock_guard lock(debug_mutex_);
  (void)debug_log_.append(line);
}

}  // namespace tovrin_mcp::crawl
