#include "crawl/load.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/race.hpp"
#include "crawl/document_charset.hpp"
#include "crawl/scope.hpp"
#include "domain/compact_json.hpp"
#include "domain/encoding.hpp"
#include "domain/json_fields.hpp"

namespace tovrin_mcp::crawl {

namespace engine {

FetchError classify_net_error(std::string_view text, bool download) {
  if (download) return FetchError{FailureClass::Permanent, "the URL started a download"};
  static constexpr std::string_view kPermanent[] = {"ERR_BLOCKED_BY_CLIENT", "ERR_ABORTED",    "ERR_CERT",
                                                    "ERR_INVALID_URL",       "ERR_UNSAFE",     "ERR_DISALLOWED",
                                                    "ERR_BLOCKED"};
  const bool permanent = std::ranges::any_of(
      kPermanent, [&](std::string_view marker) { return text.find(marker) != std::string_view::npos; });
  return FetchError{permanent ? FailureClass::Permanent : FailureClass::Retryable,
                    "navigation failed: " + std::string(text)};
}

}  // namespace engine

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using engine::FailureClass;
using engine::FetchError;
namespace fields = domain::fields;
using Duration = async::WaitClock::Clock::duration;

constexpr Duration kIdleWindow = 5s;       // networkidle: the longest wait after the load event
constexpr Duration kHeldAge = 2s;          // a document request held this long has stalled
constexpr Duration kStopWait = 3s;         // for "Page.stopLoading" and the navigation after it
constexpr Duration kLongestStep = 250ms;   // between two looks at the deadline and the held request
constexpr Duration kShortestStep = 10ms;
constexpr Duration kDocumentWait = 2s;     // for the document's last bytes after the load
constexpr std::string_view kTimedOut = "page load timed out";
constexpr std::string_view kScopeLost = "the crawl's browser tabs were lost while the page loaded";
constexpr Duration kEvalStep = 1s;         // between two looks at a script's deadline

FetchError retryable(std::string text) {
  return FetchError{FailureClass::Retryable, std::move(text)};
}

// The loads again that one fetch of a page may make, none of them charged
// to the page: after a document request the browser held without sending
// it (5), after the scope the page loaded in was lost or built again (2),
// and once after the tab's last page held its navigation up.
class Reloads {
 public:
  enum class Why : std::uint8_t { Held, ScopeLost, HeldUp };

  // Whether the page may load once more for `why`; counted when it may.
  bool take(Why why) {
    std::uint32_t& made = made_[index(why)];
    if (made == kMost[index(why)]) return false;
    ++made;
    return true;
  }
  [[nodiscard]] std::uint32_t made(Why why) const { return made_[index(why)]; }

 private:
  static constexpr std::size_t index(Why why) { return static_cast<std::size_t>(why); }
  static constexpr std::array<std::uint32_t, 3> kMost{5, 2, 1};
  std::array<std::uint32_t, 3> made_{};
};

// Runs the task `make` gives on a strand: the caller's when it is on one.
template <typename Make>
auto on_strand(Make make) -> decltype(make()) {
  const asio::any_io_executor current = co_await asio::this_coro::executor;
  co_return co_await async::on_a_strand(current, [&](const asio::any_io_executor&) { return make(); });
}

// Whether the scope a page load started in is gone: marked lost, or built
// again since. (A browser that is gone takes every scope with it: that the
// caller learns at once.)
bool scope_lost_under(const Fetcher& fetcher, const domain::Bytes16& scope) {
  return !fetcher.scope_ready || fetcher.scope() != scope;
}

// Ends a stalled or late navigation: the page stops loading, and the
// navigation gets a moment to answer.
asio::awaitable<void> stop_loading(Fetcher& fetcher, std::shared_ptr<Tab> tab,
                                   const std::shared_ptr<PendingCommand>& navigate) {
  using namespace asio::experimental::awaitable_operators;
  (void)co_await fetcher.session_command_within(std::move(tab), "Page.stopLoading", json::object(), kStopWait);
  if (navigate && !navigate->outcome()) co_await (navigate->wait() || fetcher.clock().sleep(kStopWait));
}

bool condition_met(WaitUntil until, bool load, bool content_loaded, bool idle, std::optional<Instant> first_load,
                   Instant now) {
  switch (until) {
    case WaitUntil::Load:
      return load;
    case WaitUntil::DomContentLoaded:
      return content_loaded || load;
    case WaitUntil::NetworkIdle:
      return load && (idle || (first_load && now - *first_load >= kIdleWindow));
  }
  return false;
}

// One wait for a load of the tab, for the navigation sent in `scope` (none
// for a load another command began): what it has seen so far, and the steps
// that a page's and a file's wait both take. Holds the tab's events lock.
class LoadWait {
 public:
  LoadWait(std::shared_ptr<Fetcher> fetcher, std::shared_ptr<Tab> tab, Instant until,
           std::shared_ptr<PendingCommand> navigate, domain::Bytes16 scope)
      : deadline(until),
        fetcher_(std::move(fetcher)),
        tab_(std::move(tab)),
        navigate_(std::move(navigate)),
        scope_(scope),
        target_(tab_->target()),
        committed_(!navigate_) {}

  // Takes the tab's events lock, for the whole wait.
  asio::awaitable<void> lock() {
    reading_ = co_await tab_->events_lock().async_lock(asio::use_awaitable);
  }

  Instant deadline;  // the load's; a file's moves on as its body comes

  [[nodiscard]] Fetcher& fetcher() const { return *fetcher_; }
  [[nodiscard]] Tab& tab() const { return *tab_; }
  [[nodiscard]] Instant now() const { return fetcher_->clock().now(); }

  // The configured load condition, met since the navigation committed.
  [[nodiscard]] bool loaded(Instant now) const {
    return committed_ && condition_met(fetcher_->config().wait_until, load_, content_loaded_, idle_, first_load_, now);
  }

  // Ends the load before its condition: the page stops loading, and its
  // navigation gets a moment to answer.
  asio::awaitable<void> stop() {
    reading_.unlock();
    co_await stop_loading(*fetcher_, tab_, navigate_);
  }

  // The steps after a wait's own tests: a document request held too long
  // stops the load (held); so does the end of its time (a failure, the tab
  // marked stuck). The scope the navigation was sent in being gone (marked
  // lost, or built again) ends it at once: its events no longer come, and
  // the page loads again in a new scope rather than wait out its time. Then
  // a wait for what comes next, and the navigation's answer or the tab's
  // next event. Nothing while the load goes on. `outlasted` tells whether a
  // navigation that failed with its outcome unknown (no answer in time)
  // leaves the load going on all the same.
  template <typename Outlasted>
  asio::awaitable<std::optional<engine::WaitOutcome>> go_on(Instant now, Outlasted outlasted) {
    if (held(now)) {
      co_await stop();
      co_return engine::LoadState::Held;
    }
    if (scope_lost_under(*fetcher_, scope_)) co_return std::unexpected(retryable(std::string(kScopeLost)));
    if (now >= deadline) {
      tab_->stuck = true;
      co_await stop();
      co_return std::unexpected(retryable(std::string(kTimedOut)));
    }
    co_await next(now);
    engine::WaitOutcome ended;
    switch (take_answer(ended, outlasted)) {
      case Answer::Ended:
        co_return ended;
      case Answer::Committed:
        co_return std::nullopt;
      case Answer::None:
        break;
    }
    co_return take_event();
  }

 private:
  // Whether the document request let go has not been sent for 2 seconds
  // (the marker is then cleared).
  [[nodiscard]] bool held(Instant now) const {
    return tab_->with_navigation([&](Navigation& navigation) {
      if (!navigation.held || now - navigation.held->second < kHeldAge) return false;
      navigation.held.reset();
      return true;
    });
  }

  // Waits for a tick (at most 250 ms, and within the 5 seconds after the
  // first load event), the navigation's answer or the tab's next event.
  asio::awaitable<void> next(Instant now) {
    using namespace asio::experimental::awaitable_operators;
    async::WaitClock& clock = fetcher_->clock();
    Duration step = std::min<Duration>(deadline - now, kLongestStep);
    if (first_load_) step = std::min(step, std::max<Duration>(*first_load_ + kIdleWindow - now, kShortestStep));
    const bool answered = navigate_ && navigate_->outcome();
    if (answered || tab_->events().size() != 0) co_return;
    if (navigate_) {
      co_await (clock.sleep(step) || navigate_->wait() || tab_->events().wait_for_event());
    } else {
      co_await (clock.sleep(step) || tab_->events().wait_for_event());
    }
  }

  // What the navigation's answer, once it has come, says: a failure, or
  // nothing (it committed).
  enum class Answer : std::uint8_t { None, Committed, Ended };
  template <typename Outlasted>
  Answer take_answer(engine::WaitOutcome& ended, Outlasted& outlasted) {
    if (!navigate_) return Answer::None;
    auto outcome = navigate_->outcome();
    if (!outcome) return Answer::None;
    navigate_.reset();
    if (!*outcome) {
      if (engine::connection_of(outcome->error()) == engine::Connection::Unknown && outlasted()) {
        committed_ = true;
        return Answer::Committed;
      }
      // The navigation command itself failed: the scope is lost when the
      // browser no longer knows the tab's session (or could not be asked),
      // never for the page's own troubles.
      if (engine::loses_scope(outcome->error()) && fetcher_->scope() == scope_) fetcher_->scope_ready = false;
      ended = std::unexpected(retryable(std::move(outcome->error())));
      return Answer::Ended;
    }
    if (fetcher_->tracing()) fetcher_->trace({"navigate answered ", domain::compact_json(**outcome)});
    const std::string_view error = fields::text_at(**outcome, "errorText");
    if (!error.empty()) {
      ended = std::unexpected(engine::classify_net_error(error, fields::bool_at(**outcome, "isDownload") == true));
      return Answer::Ended;
    }
    committed_ = true;
    return Answer::Committed;
  }

  // Takes the tab's next event: a failure when its renderer crashed.
  std::optional<engine::WaitOutcome> take_event() {
    const std::optional<json> event = tab_->events().try_pop();
    if (!event) return std::nullopt;
    const std::string_view method = fields::text_at(*event, "method");
    static const json kNoParams = json::object();
    const json* found = fields::member(*event, "params");
    const json& params = found != nullptr ? *found : kNoParams;
    if (method == "Page.loadEventFired") {
      load_ = true;
      if (!first_load_) first_load_ = now();
    } else if (method == "Page.lifecycleEvent") {
      if (fields::text_at(params, "name") == "networkIdle" && fields::string_at(params, "frameId") != nullptr &&
          fields::text_at(params, "frameId") == target_) {
        idle_ = true;
      }
    } else if (method == "Page.domContentEventFired") {
      content_loaded_ = true;
    } else if (method == "Inspector.targetCrashed") {
      // The tab's renderer is gone, not the scope: the tab is replaced
      // before its next page.
      tab_->stuck = true;
      return std::unexpected(retryable("renderer crashed"));
    }
    return std::nullopt;
  }

  std::shared_ptr<Fetcher> fetcher_;
  std::shared_ptr<Tab> tab_;
  std::shared_ptr<PendingCommand> navigate_;
  domain::Bytes16 scope_;
  std::string target_;
  async::AsyncMutex::Guard reading_;
  bool committed_;
  bool load_ = false;
  bool content_loaded_ = false;
  bool idle_ = false;
  std::optional<Instant> first_load_;
};

// A page's wait: for its load condition, or for its document's body to pass
// the limit, read no further.
asio::awaitable<engine::WaitOutcome> wait_page(LoadWait& wait) {
  Fetcher& fetcher = wait.fetcher();
  for (;;) {
    const Instant now = wait.now();
    if (wait.loaded(now)) co_return engine::LoadState::Loaded;
    const std::uint64_t limit = fetcher.body_limit;
    const bool over_limit = wait.tab().with_navigation([&](const Navigation& navigation) {
      return !navigation.docs.empty() && navigation.docs.back().received > limit;
    });
    if (over_limit) {
      // The document's body passed the limit as it came (whatever length it
      // declared): what is left of it would never be read, so the load ends
      // here, and the page is taken as far as it came, without its body.
      fetcher.trace({"body over the limit, loading stopped"});
      co_await wait.stop();
      co_return engine::LoadState::Loaded;
    }
    if (auto ended = co_await wait.go_on(now, [] { return false; })) co_return std::move(*ended);
  }
}

// A robots.txt's or sitemap's wait: it is fetched once interception has
// read its body (the blank page put in its place has nothing to wait for).
// The body comes piece by piece, and the load gets its time again after
// every piece; the navigation answers only once the whole body is read,
// which may take longer than the browser's deadline for any command, so
// while the body comes the file is waited for, not that answer.
asio::awaitable<engine::WaitOutcome> wait_file(LoadWait& wait) {
  Tab& tab = wait.tab();
  const auto allowed = std::chrono::duration_cast<engine::Milliseconds>(wait.deadline - wait.now());
  const auto taken = [&tab] {
    return tab.with_navigation([](const Navigation& navigation) { return !navigation.docs.empty(); });
  };
  for (;;) {
    const Instant now = wait.now();
    if (wait.loaded(now) || taken()) co_return engine::LoadState::Loaded;
    if (tab.file_reading) {
      const Instant piece_at{Duration(tab.file_piece_at.load())};
      wait.deadline = std::max(wait.deadline, engine::saturating_add(piece_at, allowed));
    }
    if (auto ended = co_await wait.go_on(now, [&] { return tab.file_reading || taken(); })) {
      co_return std::move(*ended);
    }
  }
}

asio::awaitable<engine::WaitOutcome> wait_steps(std::shared_ptr<Fetcher> fetcher, std::shared_ptr<Tab> tab,
                                                Instant deadline, std::shared_ptr<PendingCommand> navigate,
                                                domain::Bytes16 scope) {
  const bool file_fetch = tab->file_fetch;
  LoadWait wait(std::move(fetcher), std::move(tab), deadline, std::move(navigate), scope);
  co_await wait.lock();
  if (file_fetch) co_return co_await wait_file(wait);
  co_return co_await wait_page(wait);
}

// `permit` is held until the browser answers.
asio::awaitable<CdpOutcome> navigate_once(std::shared_ptr<Fetcher> fetcher, domain::Bytes16 scope,
                                          domain::Bytes16 session, std::string url, [[maybe_unused]] async::Semaphore::Permit permit) {
  browser::CdpTarget target = browser::cdp_target::Session{session};
  json params{{"url", std::move(url)}};
  co_return co_await fetcher->browser().raw(scope, std::move(target), "Page.navigate", std::move(params));
}

// The page's main document after the load: the last one interception
// recorded (waiting up to 2 seconds for its last bytes, woken as a document
// finishes), with its body.
asio::awaitable<engine::FetchResult> document_steps(Fetcher& fetcher, std::shared_ptr<Tab> tab) {
  using namespace asio::experimental::awaitable_operators;
  async::WaitClock& clock = fetcher.clock();
  co_await settle(fetcher);
  const Instant until = clock.now() + kDocumentWait;
  std::optional<engine::Doc> doc;
  std::vector<json> blocked;
  for (;;) {
    // Taken before the look: a document that finishes after it still wakes
    // the wait.
    const std::shared_ptr<const async::Signal> finished = tab->documents().signal();
    const Instant now = clock.now();
    bool picked = false;
    tab->with_navigation([&](Navigation& navigation) {
      if (!navigation.docs.empty() && !navigation.docs.back().finished && now < until) return;
      if (!navigation.docs.empty()) {
        doc = std::move(navigation.docs.back());
        navigation.docs.pop_back();
      }
      blocked = std::exchange(navigation.blocked, {});
      picked = true;
    });
    if (picked) break;
    auto waiting = finished->wait() || clock.sleep(until - now);
    co_await std::move(waiting);
  }
  if (!doc) co_return std::unexpected(FetchError{FailureClass::Permanent, "no document response was intercepted"});
  // An aborted load of a page that loaded all the same is no failure.
  if (doc->error_text && doc->error_text->find("ERR_ABORTED") == std::string::npos) {
    co_return std::unexpected(engine::classify_net_error(*doc->error_text, false));
  }
  if (doc->deferred && !doc->body) {
    // Its size is what has arrived: of a body still arriving, that says
    // nothing of what asking for it would bring.
    if (fetcher.body_limit < doc->size) {
      doc->body_error = fetcher.body_limit_message();
    } else if (!doc->finished) {
      doc->body_error = "body was still arriving after the page loaded";
    } else {
      json params{{"requestId", doc->request_id}};
      const CdpOutcome answer = co_await fetcher.session_command(*tab, "Network.getResponseBody", std::move(params));
      if (!answer) {
        doc->body_error = answer.error();
      } else {
        const std::string_view text = fields::text_at(*answer, "body");
        if (fields::bool_at(*answer, "base64Encoded") == true) {
          doc->body = domain::from_base64(text);
        } else {
          const std::string_view content_type = engine::header(doc->headers, "content-type").value_or("");
          doc->body = encode_document(text, content_type);
          if (!doc->body) doc->body_error = "body charset cannot be re-encoded exactly";
        }
      }
    }
  }
  engine::Fetched fetched;
  fetched.url = std::move(doc->url);
  fetched.headers = std::move(doc->headers);
  fetched.blocked = std::move(blocked);
  fetched.size = doc->body ? doc->body->size() : doc->size;
  fetched.body = std::move(doc->body);
  fetched.body_error = std::move(doc->body_error);
  fetched.status = doc->status;
  co_return fetched;
}

asio::awaitable<engine::FetchResult> fetch_steps(std::shared_ptr<Fetcher> fetcher, engine::Milliseconds timeout,
                                                 std::shared_ptr<Tab> tab, std::string url, bool file_fetch,
                                                 std::uint64_t file_bytes, bool whole_file) {
  async::WaitClock& clock = fetcher->clock();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Reloads reloads;
  for (;;) {
    // A tab whose last page stopped answering or keeps opening dialogs would
    // not load this one.
    if (tab->needs_replacement()) {
      auto replacing = recycle(*fetcher, tab);
      co_await std::move(replacing);
    }
    async::Semaphore::Permit permit = co_await fetcher->page_commands().acquire();
    const auto scoped = co_await ensure_scope(*fetcher);
    if (!scoped) co_return std::unexpected(retryable(scoped.error()));
    end_reading(*tab);
    co_await drain_tab(tab);
    tab->with_navigation([](Navigation& navigation) { navigation = Navigation{}; });
    tab->set_page(url);
    tab->file_bytes = file_bytes;
    tab->file_whole = whole_file;
    tab->file_fetch = file_fetch;
    const std::optional<TabSession> session = tab->session();
    if (!session) {
      tab->file_fetch = false;
      co_return std::unexpected(retryable("tab has no session"));
    }
    // The page's time runs from here: waiting for a permit, for another
    // tab's replacement or for a scope build is not the page's doing.
    const Instant deadline = engine::saturating_add(clock.now(), timeout);
    const domain::Bytes16 scope = fetcher->scope();
    const auto navigate =
        PendingCommand::start(executor, navigate_once(fetcher, scope, session->id, url, std::move(permit)));
    std::string prefix;
    std::string shown_url;
    if (fetcher->tracing()) {
      prefix = engine::tab_prefix(tab->target());
      shown_url = rules::bounded_url(fetcher->redactor().url(url));
      fetcher->trace({"navigate tab=", prefix, " ", shown_url});
    }
    const engine::WaitOutcome waited = co_await wait_loaded(*fetcher, tab, deadline, navigate, scope);
    const bool loaded = waited && *waited == engine::LoadState::Loaded;
    fetcher->trace({"loaded tab=", prefix, " ", shown_url, " ok=", loaded ? "true" : "false"});
    tab->file_fetch = false;
    if (!waited) {
      // A scope lost or built again while the page loaded took its session
      // away: the page is not charged for that, and loads again in the new
      // scope (a few times at most, should the scope keep going).
      if (waited.error().kind == FailureClass::Retryable && scope_lost_under(*fetcher, scope) &&
          engine::connection_of(waited.error().text) != engine::Connection::Gone &&
          reloads.take(Reloads::Why::ScopeLost)) {
        fetcher->trace({"scope lost, loading again ", shown_url});
        continue;
      }
      // A navigation that timed out before its document was even asked for
      // was held up by the tab's last page (a beforeunload handler that
      // never returns, a script that never yields): that page's trouble,
      // not this one's. The tab, marked stuck, is replaced, and the page
      // loads again in the new one.
      if (waited.error().text == kTimedOut &&
          !tab->with_navigation([](const Navigation& navigation) { return navigation.requested; }) &&
          reloads.take(Reloads::Why::HeldUp)) {
        fetcher->trace({"the tab's last page held up ", shown_url, "; loading again in a new tab"});
        continue;
      }
      co_return std::unexpected(waited.error());
    }
    if (loaded) {
      tab->dialogs_at_load = tab->dialogs.load();
      // From here until its record is read, the page keeps its document.
      if (!file_fetch) tab->with_navigation([](Navigation& navigation) { navigation.reading = true; });
      break;
    }
    if (!reloads.take(Reloads::Why::Held)) {
      co_return std::unexpected(retryable("the browser held the request without sending it"));
    }
    fetcher->trace({"stalled, renavigating ", shown_url, " (", std::to_string(reloads.made(Reloads::Why::Held)), ")"});
  }
  engine::FetchResult fetched = co_await document_steps(*fetcher, tab);
  if (!fetched) end_reading(*tab);
  co_return fetched;
}

// `permit` is held until the script answers, even after the caller has
// stopped waiting for it.
asio::awaitable<std::expected<json, std::string>> eval_steps(std::shared_ptr<Fetcher> fetcher, std::shared_ptr<Tab> tab,
                                                             std::string expression,
                                                             [[maybe_unused]] async::Semaphore::Permit permit) {
  json world{{"frameId", tab->target()}, {"worldName", "tovrin-crawl"}};
  const CdpOutcome made = co_await fetcher->session_command(*tab, "Page.createIsolatedWorld", std::move(world));
  if (!made) co_return std::unexpected(made.error());
  const auto context = fields::non_negative_integer(fields::member(*made, "executionContextId"));
  if (!context) co_return std::unexpected(std::string("no isolated world"));
  json params{{"expression", std::move(expression)},
              {"contextId", *context},
              {"returnByValue", true},
              {"awaitPromise", true}};
  const CdpOutcome evaluated = co_await fetcher->session_command(*tab, "Runtime.evaluate", std::move(params));
  if (!evaluated) co_return std::unexpected(evaluated.error());
  if (const json* details = fields::member(*evaluated, "exceptionDetails")) {
    const json* exception = fields::member(*details, "exception");
    if (const std::string* description = exception != nullptr ? fields::string_at(*exception, "description") : nullptr) {
      co_return std::unexpected(*description);
    }
    if (const std::string* text = fields::string_at(*details, "text")) co_return std::unexpected(*text);
    co_return std::unexpected(std::string("script failed"));
  }
  const json* result = fields::member(*evaluated, "result");
  const json* value = result != nullptr ? fields::member(*result, "value") : nullptr;
  co_return value != nullptr ? *value : json(nullptr);
}

// eval_steps within pageTimeoutMs. A script that has not answered by then
// (a promise that never settles, a loop that never ends) is left to the
// browser, and its tab is marked stuck: it is replaced before its next page,
// which also ends the evaluation.
asio::awaitable<std::expected<json, std::string>> bounded_eval_steps(std::shared_ptr<Fetcher> fetcher,
                                                                     std::shared_ptr<Tab> tab, std::string expression) {
  using namespace asio::experimental::awaitable_operators;
  async::Semaphore::Permit permit = co_await fetcher->page_commands().acquire();
  async::WaitClock& clock = fetcher->clock();
  const std::uint64_t limit_ms = fetcher->config().page_timeout_ms;
  const Instant deadline =
      engine::saturating_add(clock.now(), engine::saturating_ms(static_cast<double>(limit_ms)));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto pending = PendingCommand::start(executor, eval_steps(fetcher, tab, std::move(expression), std::move(permit)));
  for (;;) {
    if (auto outcome = pending->outcome()) co_return std::move(*outcome);
    const Instant now = clock.now();
    if (now >= deadline) break;
    co_await (pending->wait() || clock.sleep(std::min<Duration>(deadline - now, kEvalStep)));
  }
  tab->stuck = true;
  co_return std::unexpected("script timed out after " + std::to_string(limit_ms) + " ms (pageTimeoutMs)");
}

asio::awaitable<void> settle_steps(std::shared_ptr<Fetcher> fetcher) {
  using namespace asio::experimental::awaitable_operators;
  const CrawlConfig& config = fetcher->config();
  if (config.settle_ms == 0) co_return;
  async::WaitClock& clock = fetcher->clock();
  const Instant now = clock.now();
  Instant end = engine::saturating_add(now, engine::saturating_ms(static_cast<double>(config.settle_ms)));
  if (const auto deadline = fetcher->context().deadline()) end = std::min(end, *deadline);
  const Job& job = *fetcher->context().job;
  if (end <= now || job.stop_requested()) co_return;
  co_await (clock.sleep(end - now) || job.stop_signal().wait());
}

}  // namespace

asio::awaitable<engine::FetchResult> fetch(Fetcher& fetcher, std::string url, std::shared_ptr<Tab> tab,
                                         bool file_fetch, std::uint64_t file_bytes, bool whole_file) {
  const engine::Milliseconds timeout = engine::saturating_ms(static_cast<double>(fetcher.config().page_timeout_ms));
  return fetch_within(fetcher, timeout, std::move(tab), std::move(url), file_fetch, file_bytes, whole_file);
}

asio::awaitable<engine::FetchResult> fetch_within(Fetcher& fetcher, engine::Milliseconds timeout,
                                                std::shared_ptr<Tab> tab, std::string url, bool file_fetch,
                                                std::uint64_t file_bytes, bool whole_file) {
  return on_strand(
      [fetcher = fetcher.shared(), timeout, tab = std::move(tab), url = std::move(url), file_fetch, file_bytes,
       whole_file] { return fetch_steps(fetcher, timeout, tab, url, file_fetch, file_bytes, whole_file); });
}

asio::awaitable<engine::WaitOutcome> wait_loaded(Fetcher& fetcher, std::shared_ptr<Tab> tab, Instant deadline,
                                               std::shared_ptr<PendingCommand> navigate, domain::Bytes16 scope) {
  return on_strand([fetcher = fetcher.shared(), tab = std::move(tab), deadline, navigate = std::move(navigate),
                    scope] { return wait_steps(fetcher, tab, deadline, navigate, scope); });
}

asio::awaitable<std::expected<nlohmann::json, std::string>> isolated_eval(Fetcher& fetcher, std::shared_ptr<Tab> tab,
                                                                        std::string expression) {
  return on_strand([fetcher = fetcher.shared(), tab = std::move(tab), expression = std::move(expression)] {
    return bounded_eval_steps(fetcher, tab, expression);
  });
}

asio::awaitable<void> settle(Fetcher& fetcher) {
  return on_strand([fetcher = fetcher.shared()] { return settle_steps(fetcher); });
}

void end_reading(Tab& tab) {
  tab.with_navigation([](Navigation& navigation) { navigation.reading = false; });
}

}  // namespace tovrin_mcp::crawl
