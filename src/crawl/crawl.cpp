// The crawl run: restore, scope, robots.txt of the first page, login,
// seeding from the start URLs and sitemaps, then one worker per tab taking
// entries from the frontier until it is exhausted or a stop condition holds.

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "crawl/engine.hpp"
#include "crawl/item.hpp"
#include "crawl/scope.hpp"
#include "domain/compact_json.hpp"
#include "domain/utf8.hpp"

namespace tovrin_mcp::crawl {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// log_in makes at most three tries, and only a Stalled try earns another one; any other failure
// ends the login on the first try.
constexpr std::uint32_t kLoginAttempts = 3;
// Counts the sitemaps fetched for one origin, the ones named by an index included. Refused or
// over-long URLs are not counted.
constexpr std::size_t kSitemapsPerOrigin = 50;
// The upper bound on a worker's wait when the scheduler answers WaitFor. The loop then checks
// browser loss, stop, halt and the deadline again at least once a second, even when no signal
// fires: a WaitFor of 5 s becomes a 1 s nap and a fresh look.
constexpr auto kLongestWorkerNap = std::chrono::milliseconds(1000);

// What the workers of one crawl share besides the engine: each worker's
// outcome, in tab order. A worker that throws halts the crawl (the
// scheduler's halt), so that the others stop between pages.
struct WorkerCrew {
  // The crawl sizes outcomes by the worker count so that each completion handler writes only its
  // own slot, i; left starts at that same count.
  explicit WorkerCrew(std::size_t workers) : outcomes(workers), left(workers) {}

  // Stays nullopt for a worker that ran out of entries, saw the halt, or threw; it holds a reason
  // such as "stopped" otherwise. The whole vector goes to finish_reason.
  std::vector<std::optional<std::string>> outcomes;
  // Atomic because the workers run on separate strands. The handler that takes it from 1 to 0 sets
  // done.
  std::atomic<std::size_t> left;
  async::Signal done;
};

// Sleeps until `until`, ending early once the job is stopped, the crawl
// halted or the maxDurationMs deadline passes. True when the whole sleep
// passed.
asio::awaitable<bool> polite_pause(Engine& engine, Instant until) {
  using namespace asio::experimental::awaitable_operators;
  // A deadline earlier than `until` shortens the sleep, and cut then makes the result false even
  // though the shorter sleep ran to its end.
  Instant end = until;
  bool cut = false;
  if (const auto deadline = engine.context().deadline(); deadline && *deadline < end) {
    end = *deadline;
    cut = true;
  }
  const Instant now = engine.clock().now();
  // When end is not in the future nothing is awaited, and the result comes from cut, stop and halt
  // alone; a deadline that has already passed gives false at once.
  if (end > now) {
    // The `||` operator ends with whichever wait finishes first and cancels the other two.
    co_await (engine.clock().sleep(end - now) || engine.job()->stop_signal().wait() ||
              engine.scheduler().halt_signal().wait());
  }
  // The wait does not tell which branch ended it, so stop and halt are read again here.
  co_return !cut && !engine.job()->stop_requested() && !engine.scheduler().halted();
}

// ---- Login ----------------------------------------------------------------------

std::optional<std::string> login_env_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // An unset variable and a value that is not valid UTF-8 both come back as nothing, so login_once
  // reports either one as "not set".
  if (value == nullptr || !domain::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string login_first_field(const LoginConfig& login) {
  // The key that comes first in the fields map's own order, or empty when there are no fields. The
  // submit and check scripts both receive it.
  return login.fields.empty() ? std::string() : login.fields.begin()->first;
}

// Stalled: the login page or the submission did not load, but the browser is still there. Only
// this result is retried.
enum class LoginAttempt : std::uint8_t { LoggedIn, Stalled };

asio::awaitable<std::expected<LoginAttempt, std::string>> login_once(Engine& engine, const std::shared_ptr<Tab>& tab) {
  const LoginConfig& login = *engine.config().login;
  auto page = co_await fetch(engine.fetcher(), login.url, tab, false);
  if (!page) {
    // A browser that is gone ends the login at once instead of stalling it.
    if (page.error().kind == engine::FailureClass::Retryable &&
        engine::connection_of(page.error().text) != engine::Connection::Gone) {
      co_return LoginAttempt::Stalled;
    }
    co_return std::unexpected(std::move(page.error().text));
  }
  // Redirect statuses count as loaded: the accepted range is 200 to 399.
  if (page->status < 200 || page->status > 399) {
    co_return std::unexpected("login page answered HTTP " + std::to_string(page->status));
  }

  // Values from the environment go to the page only: every output masks them.
  json fields = json::object();
  // A literal value goes in as written. Any other value names an environment variable, and an
  // unset one ends the login with that name.
  for (const auto& [selector, value] : login.fields) {
    if (value.kind == FieldValue::Kind::Literal) {
      fields[selector] = value.text;
      continue;
    }
    auto text = login_env_value(value.text);
    if (!text) co_return std::unexpected(value.text + " is not set");
    fields[selector] = std::move(*text);
  }

  engine.pipeline().trace({"login: filling"});
  auto filled = co_await isolated_eval(engine.fetcher(), tab, engine::login_fill_script(fields));
  if (!filled) co_return std::unexpected(std::move(filled.error()));
  engine.pipeline().trace({"login: filled ", domain::compact_json(*filled)});
  // The fill script answers "ok" or a string giving the reason. Any other JSON value gets the
  // generic message.
  if (!filled->is_string()) co_return std::unexpected(std::string("could not fill the login form"));
  if (*filled != "ok") co_return std::unexpected(filled->get<std::string>());

  // The login page was read; its form's submission may now replace it.
  end_reading(*tab);
  co_await drain_tab(tab);
  // The navigation record is cleared and submitting is set before the submit script runs. On each
  // failure path below submitting is set back to false.
  tab->with_navigation([](Navigation& navigation) { navigation = Navigation{}; });
  tab->submitting.store(true);
  // The submission's page loads in the scope the form was submitted in.
  const domain::Bytes16 scope = engine.fetcher().scope();
  auto submitted = co_await isolated_eval(engine.fetcher(), tab, engine::login_submit_script(login.submit, login_first_field(login)));
  if (submitted) engine.pipeline().trace({"login: submitted ", domain::compact_json(*submitted)});
  // Anything but exactly the string "ok" is a failure.
  if (!submitted || *submitted != "ok") {
    tab->submitting.store(false);
    if (!submitted) co_return std::unexpected(std::move(submitted.error()));
    if (submitted->is_string()) co_return std::unexpected(submitted->get<std::string>());
    co_return std::unexpected(std::string("could not submit the login form"));
  }

  // page_timeout_ms from now, saturated so that a huge timeout cannot overflow: with 30000 the
  // deadline is now plus 30 s.
  const Instant deadline = engine::saturating_add(
      engine.clock().now(), engine::saturating_ms(static_cast<double>(engine.config().page_timeout_ms)));
  // It waits in the scope captured before the submission. Held counts as a stall and is retried;
  // an error ends the login.
  auto loaded = co_await wait_loaded(engine.fetcher(), tab, deadline, nullptr, scope);
  tab->submitting.store(false);
  if (!loaded) co_return std::unexpected("login did not load a page: " + loaded.error().text);
  if (*loaded == engine::LoadState::Held) co_return LoginAttempt::Stalled;

  co_await settle(engine.fetcher());
  auto checked = co_await isolated_eval(engine.fetcher(), tab, engine::login_check_script(login.success_selector, login_first_field(login)));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // Only a JSON true passes: a string "true" or a missing element fails.
  if (*checked != true) co_return std::unexpected(std::string("login did not succeed (the success check failed)"));
  co_return LoginAttempt::LoggedIn;
}

// Nothing once logged in, else why not.
asio::awaitable<std::optional<std::string>> log_in(Engine& engine, const std::shared_ptr<Tab>& tab) {
  // An error returns its text and LoggedIn returns nothing. A Stalled result goes round again
  // until attempt 3: three stalls in a row give the load message.
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto outcome = co_await login_once(engine, tab);
    if (!outcome) co_return std::move(outcome.error());
    if (*outcome == LoginAttempt::LoggedIn) co_return std::nullopt;
    if (attempt == kLoginAttempts) co_return std::string("the login page or its submission did not load");
    engine.pipeline().trace({"login: submit stalled, retrying"});
  }
}

// ---- Sitemaps ---------------------------------------------------------------------

// False when the browser went away before every sitemap was read.
asio::awaitable<bool> seed_sitemaps(Engine& engine, const std::shared_ptr<Tab>& tab) {
  // The set removes duplicate origins and orders them. A start URL without an origin adds none.
  std::set<std::string> origins;
  for (const std::string& url : engine.config().start_urls) {
    if (auto origin = rules::origin_of(url)) origins.insert(std::move(*origin));
  }
  for (const std::string& origin : origins) {
    const auto robots = co_await engine.fetcher().robots_for(tab, origin);
    std::vector<std::string> stack =
        robots->sitemaps.empty() ? std::vector<std::string>{origin + "/sitemap.xml"} : robots->sitemaps;
    std::size_t taken = 0;
    while (!stack.empty()) {
      const std::string url = std::move(stack.back());
      stack.pop_back();
      // A site's files name the sitemaps: only http(s) ones inside the
      // crawl's domains are fetched.
      if (const auto refused = engine.context().rules.check_scope(url)) {
        engine.pipeline().sitemap_not_read(url, *refused);
        continue;
      }
      if (url.size() > rules::kMaxUrlBytes) {
        engine.pipeline().sitemap_not_read(url, "url_too_long");
        continue;
      }
      // Checked only after the scope and length tests, so refused URLs do not use up the limit.
      // The message counts the entries still on the stack, which were never checked.
      if (taken == kSitemapsPerOrigin) {
        engine.pipeline().sitemap_not_read(url, "at most " + std::to_string(kSitemapsPerOrigin) + " sitemaps of " + origin +
                                         " are read; " + std::to_string(stack.size()) + " more left out as well");
        break;
      }
      ++taken;
      auto fetched = co_await fetch(engine.fetcher(), url, tab, true, engine::kSitemapBytes, true);
      if (!fetched) {
        // When the browser has gone, seeding stops with false, so crawl() does not mark the crawl
        // seeded and a resume seeds again.
        auto asking = browser_gone(engine.fetcher(), fetched.error().text);
        const bool gone = co_await std::move(asking);
        if (gone) co_return false;
        engine.pipeline().sitemap_not_read(url, fetched.error().text);
        continue;
      }
      // Every fetch that got an answer counts, non-2xx answers included.
      engine.scheduler().with_state([](Shared& state) { ++state.stats.sitemaps_fetched; });
      // Only 2xx is read here, unlike the login page, where 3xx is accepted.
      if (fetched->status < 200 || fetched->status > 299) {
        engine.pipeline().sitemap_not_read(url, "HTTP " + std::to_string(fetched->status));
        continue;
      }
      if (!fetched->body || fetched->body_error) {
        engine.pipeline().sitemap_not_read(url, fetched->body_error.value_or("no body"));
        continue;
      }
      // A lossy reading, so invalid bytes do not prevent parsing. An index's locs go on the stack;
      // a plain sitemap's locs are offered with the same 0 as the start URLs, and with the
      // sitemap's URL where a start URL passes nothing.
      engine::Sitemap sitemap = engine::read_sitemap(domain::lossy_utf8(*fetched->body));
      for (std::string& loc : sitemap.locs) {
        if (sitemap.index) {
          stack.push_back(std::move(loc));
        } else {
          engine.pipeline().offer(loc, 0, url);
        }
      }
    }
  }
  co_return true;
}

// ---- Workers ------------------------------------------------------------------------

asio::awaitable<void> process_entry(Engine& engine, const std::shared_ptr<Tab>& tab, std::uint64_t sequence,
                                    Entry entry) {
  const CrawlConfig& config = engine.config();
  const Instant start = engine.clock().now();

  // A disallowed entry is never loaded. A skipped record is written and the entry is given back
  // marked "robots_txt".
  if (config.obey_robots) {
    if (auto origin = rules::origin_of(entry.url)) {
      const auto robots = co_await engine.fetcher().robots_for(tab, std::move(*origin));
      if (!robots->allowed(rules::path_and_query(entry.url))) {
        json record = json::object();
        record["kind"] = "link";
        record["reason"] = "robots_txt";
        record["route_kind"] = rules::name_of(entry.kind);
        // Redacted before it is bounded, so a masked secret never reaches the skipped file.
        record["url"] = rules::bounded_url(engine.context().redactor.url(entry.url));
        (void)engine.pipeline().write_skipped(std::move(record));
        engine.scheduler().give_back(sequence, entry.url, "robots_txt");
        co_return;
      }
    }
  }

  const std::string host = engine::url_host(entry.url);
  // The host's politeness gap: the worker sleeps until the scheduler's next allowed time. A pause
  // cut short by stop, halt or the deadline puts the entry back untouched, released with no delay.
  if (const auto next = engine.scheduler().next_allowed(host); next && *next > engine.clock().now()) {
    if (!co_await polite_pause(engine, *next)) {
      // Stopped before the page started: it stays for a later run.
      engine.scheduler().restore_untouched(entry, false);
      engine.scheduler().release(sequence, entry.url, std::nullopt);
      co_return;
    }
  }
  // Reached only once the page will really be loaded, after any pause.
  engine.scheduler().start_load(host);

  auto fetched = co_await fetch(engine.fetcher(), entry.url, tab, false);
  engine::LoadVerdict verdict = engine::judge_load(fetched, entry.attempts, config.retry);
  // A page that failed while the browser went away is not charged for it.
  if (!fetched && verdict.kind != engine::LoadVerdict::Kind::BrowserLost) {
    auto asking = browser_gone(engine.fetcher(), fetched.error().text);
    const bool gone = co_await std::move(asking);
    if (gone) verdict = {engine::LoadVerdict::Kind::BrowserLost, std::nullopt};
  }
  switch (verdict.kind) {
    case engine::LoadVerdict::Kind::Record: {
      auto item = co_await page_item(engine.fetcher(), tab, entry, *fetched, start);
      // Called whether or not the item was built.
      end_reading(*tab);
      if (item) {
        // Not recorded (the crawl halted): the page stays pending.
        (void)engine.pipeline().record_page(sequence, entry, *item);
      } else if (engine.scheduler().halted()) {
        // Halted, as when its screenshot could not be written: pending.
      } else if (item.error() == engine::kNavigatedAway && entry.attempts < config.retry.times) {
        // Loaded again, as a page whose load failed, rather than recorded
        // from two documents.
        const auto delay = engine::retry_delay(config.retry.backoff_ms, entry.attempts, std::nullopt);
        engine.scheduler().requeue(entry);
        engine.scheduler().release(sequence, entry.url, delay);
        // Breaking here keeps release from running a second time below.
        break;
      } else {
        auto asking = browser_gone(engine.fetcher(), item.error());
        const bool gone = co_await std::move(asking);
        if (gone) {
          engine.scheduler().restore_untouched(entry);
        } else {
          engine.pipeline().record_error(entry, engine::page_failure_text(std::move(item.error())));
        }
      }
      engine.scheduler().release(sequence, entry.url, std::nullopt);
      break;
    }
    // The delay comes from judge_load: Retry-After when present, else backoff.
    case engine::LoadVerdict::Kind::Retry:
      engine.scheduler().requeue(entry);
      engine.scheduler().release(sequence, entry.url, verdict.delay);
      break;
    case engine::LoadVerdict::Kind::BrowserLost:
      // Every worker reads this flag at the top of its loop, so each ends with "browser_lost".
      engine.fetcher().browser_lost.store(true);
      engine.scheduler().restore_untouched(entry);
      engine.scheduler().release(sequence, entry.url, std::nullopt);
      break;
    // Out of attempts, or not retryable: the error is recorded and the entry given back marked
    // "error".
    case engine::LoadVerdict::Kind::Failed:
      engine.pipeline().record_error(entry, engine::page_failure_text(std::move(fetched.error().text)));
      engine.scheduler().give_back(sequence, entry.url, "error");
      break;
  }
}

// Each pass checks, in order, browser loss, stop, halt and the deadline. Halt and an empty
// frontier both give nothing, so the crawl's finish reason comes from the other workers or from
// the halt.
asio::awaitable<std::optional<std::string>> crawl_worker(std::shared_ptr<Engine> engine, std::shared_ptr<Tab> tab) {
  using namespace asio::experimental::awaitable_operators;
  const Job& job = *engine->job();
  const auto deadline = engine->context().deadline();
  std::uint32_t pages = 0;
  for (;;) {
    if (engine->fetcher().browser_lost.load()) co_return "browser_lost";
    if (job.stop_requested()) co_return "stopped";
    if (engine->scheduler().halted()) co_return std::nullopt;
    if (deadline && engine->clock().now() >= *deadline) co_return "max_duration";

    // Taken before the look, so a change in between still wakes the wait.
    const auto changed = engine->scheduler().changes().signal();
    NextEntry next = engine->scheduler().next();
    if (std::holds_alternative<NothingLeft>(next)) co_return std::nullopt;
    if (const auto* wait = std::get_if<WaitFor>(&next)) {
      // Capped at kLongestWorkerNap; the wait also ends on a frontier change, a stop or a halt.
      const auto nap = std::min<async::WaitClock::Clock::duration>(wait->duration, kLongestWorkerNap);
      co_await (changed->wait() || job.stop_signal().wait() || engine->scheduler().halt_signal().wait() ||
                engine->clock().sleep(nap));
      continue;
    }
    Taken& taken = std::get<Taken>(next);
    ++pages;
    co_await process_entry(*engine, tab, taken.sequence, std::move(taken.entry));

    // State is saved and a "running" snapshot published after every entry, whatever became of it.
    engine->scheduler().save_state(false);
    engine->publish("running");
    const std::uint32_t recycle_after = engine->config().recycle_tabs_after;
    // Zero turns recycling off. With 50, the tab is recycled after its 50th page and the count
    // starts again.
    if (recycle_after != 0 && pages >= recycle_after) {
      co_await recycle(engine->fetcher(), tab);
      pages = 0;
    }
  }
}

}  // namespace

namespace engine {

// The what() text of a std::exception, "unknown exception" for anything else.
std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A loaded page whose status is listed in retry.http_codes is retried while attempts < times, with
// Retry-After honoured. Any other status, error codes included, is recorded. A lost connection is
// BrowserLost whatever the attempts; other failures retry only when retryable and attempts remain.
// With times 2, a 503 on attempt 2 is recorded.
LoadVerdict judge_load(const FetchResult& fetched, std::uint32_t attempts, const RetryConfig& retry) {
  if (fetched) {
    if (attempts < retry.times && std::ranges::find(retry.http_codes, fetched->status) != retry.http_codes.end()) {
      return {LoadVerdict::Kind::Retry,
              retry_delay(retry.backoff_ms, attempts, header(fetched->headers, "retry-after"))};
    }
    return {LoadVerdict::Kind::Record, std::nullopt};
  }
  if (connection_of(fetched.error().text) == Connection::Gone) return {LoadVerdict::Kind::BrowserLost, std::nullopt};
  if (fetched.error().kind == FailureClass::Retryable && attempts < retry.times) {
    return {LoadVerdict::Kind::Retry, retry_delay(retry.backoff_ms, attempts, std::nullopt)};
  }
  return {LoadVerdict::Kind::Failed, std::nullopt};
}

}  // namespace engine

// ---- The crawl run ------------------------------------------------------------------

asio::awaitable<std::expected<std::string, std::string>> Engine::crawl() {
  // A refused restore sets resume_refused_, so end_run saves no state and write_stats writes no
  // stats.json over the earlier run's files.
  auto restored = restore_state();
  if (!restored) {
    resume_refused_ = true;
    co_return std::unexpected(std::move(restored.error()));
  }
  if (auto scope = co_await ensure_scope(fetcher_); !scope) {
    // A browser that went away as the crawl started ends it as any later
    // loss does; anything else is why the crawl could not start.
    auto asking = browser_gone(fetcher_, scope.error());
    if (co_await std::move(asking)) co_return std::string("browser_lost");
    co_return std::unexpected(std::move(scope.error()));
  }
  // Saved before the first-page work, and checked for a halt because the save itself can raise
  // one.
  scheduler_.save_state(true);
  if (auto halted = scheduler_.halt_reason()) co_return std::unexpected(std::move(*halted));
  if (context_.config.output.screenshot != ScreenshotMode::None) {
    // A resumed crawl numbers on after the files an earlier run left.
    const std::uint64_t last = engine::last_screenshot_number(context_.output_dir() / kScreenshotsDir);
    // Only raised, never lowered: a restored count of 3 with files numbered up to 7 becomes 7.
    if (pipeline_.screenshot_count.load() < last) pipeline_.screenshot_count.store(last);
  }

  const std::shared_ptr<Tab> first = fetcher_.tabs().front();
  if (context_.config.obey_robots) {
    // The login page's origin if there is a login, else the first start URL's origin. Its
    // robots.txt is fetched on the first tab before any login, and the result is dropped here.
    const std::string* page = context_.config.login                ? &context_.config.login->url
                              : !context_.config.start_urls.empty() ? &context_.config.start_urls.front()
                                                            : nullptr;
    if (page) {
      if (auto origin = rules::origin_of(*page)) (void)co_await fetcher_.robots_for(first, std::move(*origin));
    }
  }

  if (context_.config.login) {
    // The failure text is stored redacted. The run still returns a finish reason, "browser_lost"
    // or "login_failed", not an error.
    if (auto failure = co_await log_in(*this, first)) {
      auto asking = browser_gone(fetcher_, *failure);
      const bool lost = co_await std::move(asking);
      scheduler_.with_state([&](Shared& state) { state.login = context_.redactor.text(*failure); });
      co_return std::string(lost ? "browser_lost" : "login_failed");
    }
    scheduler_.with_state([](Shared& state) { state.login = "ok"; });
  }

  // A resumed crawl whose seeding was cut short seeds again: what it offered
  // then is seen, and counts as a duplicate now.
  const bool seeded = scheduler_.with_state([](const Shared& state) { return state.seeded; });
  if (!seeded) {
    for (const std::string& url : context_.config.start_urls) pipeline_.offer(url, 0, std::nullopt);
    bool complete = true;
    if (context_.config.sitemaps) {
      auto seeding = seed_sitemaps(*this, first);
      complete = co_await std::move(seeding);
    }
    // Marked seeded only when sitemap seeding completed or was not asked for.
    if (complete) {
      scheduler_.with_state([](Shared& state) { state.seeded = true; });
      scheduler_.save_state(true);
    }
    if (auto halted = scheduler_.halt_reason()) co_return std::unexpected(std::move(*halted));
  }
  publish("running");

  const auto tabs = fetcher_.tabs_in_use();
  const auto crew = std::make_shared<WorkerCrew>(tabs.size());
  const auto executor = co_await asio::this_coro::executor;
  const auto self = shared_from_this();
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    // One worker per tab in use, each on its own strand. The handler holds self, so the engine
    // lives until every worker ends. A throwing worker halts the scheduler, which stops the others
    // between pages.
    asio::co_spawn(asio::make_strand(executor), crawl_worker(self, tabs[i]),
                   [crew, self, i](const std::exception_ptr& error, std::optional<std::string> reason) {
                     if (error) {
                       self->scheduler_.halt("crawl worker failed: " + engine::exception_text(error));
                     } else {
                       crew->outcomes[i] = std::move(reason);
                     }
                     // acq_rel makes each outcome written by an earlier handler visible to the one
                     // that sets done.
                     if (crew->left.fetch_sub(1, std::memory_order_acq_rel) == 1) crew->done.set();
                   });
  }
  co_await crew->done.wait();
  // A halt reason wins over the workers' outcomes.
  if (auto halted = scheduler_.halt_reason()) co_return std::unexpected(std::move(*halted));
  co_return engine::finish_reason(crew->outcomes);
}

}  // namespace tovrin_mcp::crawl
