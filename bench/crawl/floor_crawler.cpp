/*
 * Crawls a site breadth-first through a Chromium driven over its DevTools pipe, with one coroutine
 * worker per tab taking URLs from a shared queue. crawl opens the tabs one after another, spawns a
 * worker for each, waits for all of them to return, then closes the tabs and times the three
 * spans. Browser events reach on_event, which finds the tab by its session, sets that tab's flags
 * and wakes its Wakeup. load sleeps on that Wakeup until the page is ready, evaluates one script,
 * writes a JSON line, records the phase times and queues links not seen before.
 */
#include "crawl/floor_crawler.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "chromium/cdp_pipe.hpp"
#include "support/pipe_chromium.hpp"

namespace tovrin_bench {

namespace {

namespace chromium = tovrin_mcp::dev_peer::chromium;
using chromium::CdpReply;
using chromium::Json;
using Clock = std::chrono::steady_clock;
using asio::experimental::as_tuple;
using namespace std::chrono_literals;

// The deadline for each page, counted from the start of load; a page not ready by then counts as
// failed.
constexpr auto kPageLimit = 20s;

// The minimal floor's one evaluation: the page's links, title and text.
constexpr const char* kMinimalScript =
    "JSON.stringify({url: location.href, title: document.title, "
    "links: Array.from(document.querySelectorAll('a[href]'), a => a.href), "
    "text: document.body ? document.body.innerText : ''})";

// Wakes every waiter; each looks at its own condition again.
class Wakeup {
 public:
  // Cancels every registered timer, so each waiting coroutine resumes early and checks its own
  // condition again. A coroutine that starts waiting after this call is not woken by it.
  void notify() {
    for (asio::steady_timer* timer : waiters_) timer->cancel();
  }
  // Returns at the deadline or at the next notify, whichever comes first. as_tuple turns the
  // cancellation into a value instead of an exception.
  asio::awaitable<void> wait_until(Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    waiters_.insert(&timer);
    co_await timer.async_wait(as_tuple(asio::use_awaitable));
    waiters_.erase(&timer);
  }

 private:
  // Points at timers that live in the waiting coroutines' frames; each entry is erased once its
  // wait ends.
  std::set<asio::steady_timer*> waiters_;
};

// Per-tab state shared by the worker running load and by on_event. by_session and pending
// callbacks hold its address, so each Tab sits behind a unique_ptr and never moves.
struct Tab {
  std::string target;
  std::string session;
  Wakeup changed;
  // The page being loaded.
  bool load = false;
  std::string document;  // the network id of its main document, once paused at its response
  // Set when Network.loadingFinished or loadingFailed arrives for the id in document.
  bool document_done = false;
  // True only while loading the URL equal to traced_url; step records nothing otherwise.
  bool traced = false;
  Clock::time_point traced_from{};
  // This page's steps, and when the tab's last page was recorded.
  Clock::time_point navigated{}, answered{}, loaded{}, ready{};
  // Empty until the tab's first record. It is reset at each navigation so that each gap between
  // pages adds one idle value.
  std::optional<Clock::time_point> recorded;
};

// For example, two points 1.5 ms apart give 1.5.
double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

// Each list is taken by value and sorted. The mean is followed by the elements at size/2 and
// size*9/10; with 10 values these are indices 5 and 9. Empty lists print nothing.
void Phases::print(const char* who) const {
  const auto show = [](const char* name, std::vector<double> values) {
    if (values.empty()) return;
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (const double v : values) sum += v;
    std::fprintf(stderr, " %s %.1f (p50 %.1f, p90 %.1f)", name, sum / static_cast<double>(values.size()),
                 values[values.size() / 2], values[values.size() * 9 / 10]);
  };
  std::fprintf(stderr, "    %-8s ms per page, mean:", who);
  show("idle", idle);
  show("navigate", navigate);
  show("load", load);
  show("ready", ready);
  show("record", record);
  std::fprintf(stderr, "\n");
}

void Spans::print(const char* who) const {
  std::fprintf(stderr, "    %-8s seconds: set-up %.2f, crawl %.2f, closing %.2f\n", who, setup, crawl, closing);
}

struct FloorCrawler::Impl {
  // One crawl.
  Floor floor = Floor::Minimal;
  // Routes events by session id; events for unregistered sessions are dropped. The transparent
  // comparator lets find take raw.session without building a std::string.
  std::map<std::string, Tab*, std::less<>> by_session;
  // URLs waiting to be loaded, in breadth-first order.
  std::deque<std::string> queue;
  // Every URL ever queued, with its fragment cut off, so each is loaded at most once.
  std::unordered_set<std::string> seen;
  // Loads under way. A worker stops only when the queue is empty and this is zero, because a
  // running load may still add links.
  std::size_t in_flight = 0;
  // Notified after every finished load, so that idle workers look at the queue again.
  Wakeup frontier;
  std::FILE* out = nullptr;
  FloorRun run;
  std::string expression;
  std::string traced_url;
  // Last: its thread stops before the rest goes.
  PipeChromium browser{"floor", [this](const chromium::RawEvent& event) { on_event(event); }};

  void step(const Tab& tab, std::string what) {
    if (!tab.traced) return;
    run.timeline.emplace_back(std::chrono::duration<double, std::milli>(Clock::now() - tab.traced_from).count(),
                              std::move(what));
  }

  // Fires a command without waiting for it; then runs when the reply arrives. The callback
  // captures the tab by reference, so the Tab must outlive the reply.
  void send(Tab& tab, const char* method, Json params, std::function<void(CdpReply)> then = {}) {
    step(tab, std::string("send ") + method);
    browser.pipe().send(method, params, tab.session, [this, &tab, method, then = std::move(then)](CdpReply reply) {
      step(tab, std::string("answer ") + method);
      if (then) then(std::move(reply));
    });
  }

  // Everything arrives here, on the crawler's thread.
  void on_event(const chromium::RawEvent& raw) {
    const auto found = by_session.find(raw.session);
    if (found == by_session.end()) return;
    Tab& tab = *found->second;
    if (tab.traced) step(tab, "event " + std::string(raw.method));
    if (raw.method == "Page.loadEventFired") {
      tab.load = true;
      tab.loaded = Clock::now();
      tab.changed.notify();
    } else if (raw.method == "Network.loadingFinished" || raw.method == "Network.loadingFailed") {
      // Network events that arrive before the main document's id is known cannot match it, so they
      // are ignored.
      if (tab.document.empty()) return;
      const chromium::CdpEvent event = raw.parse();
      if (text_of(event.params, "requestId") == tab.document) {
        tab.document_done = true;
        tab.changed.notify();
      }
    } else if (raw.method == "Fetch.requestPaused") {
      paused(tab, raw.parse().params);
    }
  }

  // Handles both Fetch stages. Without responseStatusCode it is a request: requests are let go,
  // except a favicon whose path, with the query cut off, ends in /favicon.ico (for example
  // "/favicon.ico?v=2"). With a status it is a response.
  void paused(Tab& tab, const Json& params) {
    const std::string id = text_of(params, "requestId");
    const std::string type = text_of(params, "resourceType");
    if (!params.contains("responseStatusCode")) {
      const std::string url = text_of(params.value("request", Json::object()), "url");
      const std::string path = url.substr(0, url.find('?'));
      if (type == "Other" && path.ends_with("/favicon.ico")) {
        send(tab, "Fetch.failRequest", Json{{"requestId", id}, {"errorReason", "BlockedByClient"}});
      } else {
        send(tab, "Fetch.continueRequest", Json{{"requestId", id}});
      }
      return;
    }
    const int status = params.value("responseStatusCode", 0);
    // Only a Document response whose frameId equals the tab's target id, and which is not a 3xx,
    // is read. Redirects go through so that the body read is the final one.
    if (type != "Document" || text_of(params, "frameId") != tab.target || (status >= 300 && status <= 399)) {
      send(tab, "Fetch.continueRequest", Json{{"requestId", id}});
      return;
    }
    // networkId is the id that Network events carry, which lets on_event match loadingFinished to
    // this document.
    tab.document = text_of(params, "networkId");
    // The request is continued only once the body reply is back, so the body is read while it is
    // still paused.
    send(tab, "Fetch.getResponseBody", Json{{"requestId", id}}, [this, &tab, id](CdpReply) {
      send(tab, "Fetch.continueRequest", Json{{"requestId", id}});
    });
  }

  asio::awaitable<CdpReply> call(Tab& tab, const char* method, Json params) {
    step(tab, std::string("send ") + method);
    auto calling = browser.pipe().call(method, std::move(params), tab.session);
    CdpReply reply = co_await std::move(calling);
    step(tab, std::string("answer ") + method);
    co_return reply;
  }

  // Loads one page and records it. Every failure adds one to run.failed and returns without
  // writing a line or queuing links.
  asio::awaitable<void> load(Tab& tab, std::string url) {
    tab.load = false;
    tab.document.clear();
    tab.document_done = false;
    tab.traced = url == traced_url;
    tab.traced_from = Clock::now();
    tab.navigated = tab.traced_from;
    if (tab.recorded) run.phases.idle.push_back(ms_between(*tab.recorded, tab.navigated));
    tab.recorded.reset();
    const Clock::time_point deadline = Clock::now() + kPageLimit;
    Json target{{"url", url}};
    auto navigating = call(tab, "Page.navigate", std::move(target));
    const CdpReply navigated = co_await std::move(navigating);
    tab.answered = Clock::now();
    // A navigation counts as failed on a protocol error or on a non-empty errorText, such as an
    // unreachable host.
    if (navigated.error || !text_of(navigated.body, "errorText").empty()) {
      ++run.failed;
      co_return;
    }
    // Minimal needs only the load event; Required also needs the main document finished. Any
    // notify wakes this loop, which then checks the condition again.
    while (!(tab.load && (floor == Floor::Minimal || tab.document_done))) {
      if (Clock::now() >= deadline) {
        ++run.failed;
        co_return;
      }
      auto waiting = tab.changed.wait_until(deadline);
      co_await std::move(waiting);
    }
    tab.ready = Clock::now();
    Json evaluation{{"expression", floor == Floor::Minimal ? std::string(kMinimalScript) : expression},
                    {"returnByValue", true}};
    // Required evaluates in a fresh isolated world and awaits the expression's promise.
    if (floor == Floor::Required) {
      Json frame{{"frameId", tab.target}, {"worldName", "floor"}};
      auto creating = call(tab, "Page.createIsolatedWorld", std::move(frame));
      const CdpReply world = co_await std::move(creating);
      if (world.error) {
        ++run.failed;
        co_return;
      }
      evaluation["contextId"] = world.body.value("executionContextId", 0);
      evaluation["awaitPromise"] = true;
    }
    auto evaluating = call(tab, "Runtime.evaluate", std::move(evaluation));
    const CdpReply evaluated = co_await std::move(evaluating);
    const Json& value = evaluated.body.value("result", Json::object()).value("value", Json());
    // Minimal's value is the record's JSON text itself. Required's value is an object whose "e"
    // holds that text. Parsing without exceptions yields a discarded value on bad text, which the
    // is_object check then rejects.
    const Json record =
        Json::parse(floor == Floor::Minimal ? text_of(evaluated.body.value("result", Json::object()), "value")
                                            : text_of(value, "e"),
                    nullptr, false);
    if (evaluated.error || !record.is_object()) {
      ++run.failed;
      co_return;
    }
    Json line{{"url", url},
              {"title", record.value("title", "")},
              {"links", record.value("links", Json::array())},
              {"text", floor == Floor::Minimal ? record.value("text", Json("")) : value.value("t", Json())}};
    // The replace handler keeps invalid UTF-8 in page text from throwing during dump.
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), out);
    ++run.pages;
    step(tab, "recorded");
    tab.recorded = Clock::now();
    run.phases.navigate.push_back(ms_between(tab.navigated, tab.answered));
    // The load event can arrive before the navigation's answer. The max then makes load zero and
    // starts ready at the answer.
    run.phases.load.push_back(ms_between(tab.answered, std::max(tab.answered, tab.loaded)));
    run.phases.ready.push_back(ms_between(std::max(tab.answered, tab.loaded), tab.ready));
    run.phases.record.push_back(ms_between(tab.ready, *tab.recorded));
    for (const Json& link : record.value("links", Json::array())) {
      if (!link.is_string()) continue;
      std::string href = link.get<std::string>();
      href = href.substr(0, href.find('#'));
      if (seen.insert(href).second) queue.push_back(std::move(href));
    }
  }

  // Waits on the frontier at most 1 s at a time, then checks the queue and in_flight again.
  asio::awaitable<void> worker(Tab& tab) {
    for (;;) {
      while (queue.empty()) {
        if (in_flight == 0) co_return;
        const Clock::time_point until = Clock::now() + 1s;
        auto waiting = frontier.wait_until(until);
        co_await std::move(waiting);
      }
      std::string url = std::move(queue.front());
      queue.pop_front();
      // Counted before load starts, so that other workers facing an empty queue wait instead of
      // returning.
      ++in_flight;
      auto loading = load(tab, std::move(url));
      co_await std::move(loading);
      --in_flight;
      frontier.notify();
    }
  }

  // Creates a background tab, attaches a flattened session and registers it before Page.enable, so
  // that its events are routed from the start.
  asio::awaitable<void> open_tab(Tab& tab) {
    Json blank{{"url", "about:blank"}, {"newWindow", true}, {"background", true}};
    auto creating = browser.pipe().call("Target.createTarget", std::move(blank));
    const CdpReply created = co_await std::move(creating);
    tab.target = text_of(created.body, "targetId");
    Json target{{"targetId", tab.target}, {"flatten", true}};
    auto attaching = browser.pipe().call("Target.attachToTarget", std::move(target));
    const CdpReply attached = co_await std::move(attaching);
    tab.session = text_of(attached.body, "sessionId");
    by_session[tab.session] = &tab;
    auto paging = browser.pipe().call("Page.enable", Json::object(), tab.session);
    (void)co_await std::move(paging);
    // Minimal tabs get only the Page domain.
    if (floor == Floor::Minimal) co_return;
    auto settling = settle_blank(tab);
    co_await std::move(settling);
    // Enabled in this order after the blank page settles. Fetch pauses every request at its
    // request stage and document responses at their response stage.
    std::vector<std::pair<const char*, Json>> steps{
        {"Network.enable", Json::object()},
        {"Network.setCacheDisabled", Json{{"cacheDisabled", true}}},
        {"Network.setBypassServiceWorker", Json{{"bypass", true}}},
        {"Fetch.enable",
         Json{{"patterns", Json::array({Json{{"urlPattern", "*"}, {"requestStage", "Request"}},
                                        Json{{"urlPattern", "*"},
                                             {"resourceType", "Document"},
                                             {"requestStage", "Response"}}})}}}};
    for (auto& [method, params] : steps) {
      auto enabling = browser.pipe().call(method, std::move(params), tab.session);
      (void)co_await std::move(enabling);
    }
  }

  // What the crawler does for a new tab before anything else: a navigation
  // to a blank page and the wait for its document (asked every 25 ms, at
  // most 3 s).
  asio::awaitable<void> settle_blank(Tab& tab) {
    auto navigating = browser.pipe().call("Page.navigate", Json{{"url", "about:blank"}}, tab.session);
    (void)co_await std::move(navigating);
    // Polls readyState every 25 ms and gives up after 3 s even if it is not complete.
    const Clock::time_point until = Clock::now() + 3s;
    for (;;) {
      Json ask{{"expression", "document.readyState"}, {"returnByValue", true}};
      auto asking = browser.pipe().call("Runtime.evaluate", std::move(ask), tab.session);
      const CdpReply state = co_await std::move(asking);
      if (text_of(state.body.value("result", Json::object()), "value") == "complete" || Clock::now() >= until) break;
      asio::steady_timer pause(browser.io(), 25ms);
      co_await pause.async_wait(as_tuple(asio::use_awaitable));
    }
  }

  // Opens the tabs one at a time; the set-up span ends when the last tab is ready.
  asio::awaitable<void> crawl(int tabs) {
    const Clock::time_point start = Clock::now();
    std::vector<std::unique_ptr<Tab>> open;
    for (int i = 0; i < tabs; ++i) {
      open.push_back(std::make_unique<Tab>());
      auto opening = open_tab(*open.back());
      co_await std::move(opening);
    }
    const Clock::time_point opened = Clock::now();
    // Each worker's completion handler decrements this count, whether or not the worker threw, and
    // the last one notifies done.
    auto left = std::make_shared<std::size_t>(open.size());
    Wakeup done;
    for (auto& tab : open) {
      asio::co_spawn(browser.io(), worker(*tab), [left, &done](const std::exception_ptr&) {
        if (--*left == 0) done.notify();
      });
    }
    // Waits in 1 s slices until every worker has finished.
    while (*left != 0) {
      const Clock::time_point until = Clock::now() + 1s;
      auto waiting = done.wait_until(until);
      co_await std::move(waiting);
    }
    const Clock::time_point crawled = Clock::now();
    for (auto& tab : open) {
      // Unregistered before closing, so that events arriving during close are dropped.
      by_session.erase(tab->session);
      Json target{{"targetId", tab->target}};
      auto closing = browser.pipe().call("Target.closeTarget", std::move(target));
      (void)co_await std::move(closing);
    }
    const Clock::time_point closed = Clock::now();
    run.seconds = std::chrono::duration<double>(closed - start).count();
    run.spans = {std::chrono::duration<double>(opened - start).count(),
                 std::chrono::duration<double>(crawled - opened).count(),
                 std::chrono::duration<double>(closed - crawled).count()};
  }
};

FloorCrawler::FloorCrawler() : impl_(std::make_unique<Impl>()) {}

FloorCrawler::~FloorCrawler() = default;

pid_t FloorCrawler::chromium_pid() const {
  return impl_->browser.pid();
}

// Resets all crawl state; start is both queued and marked seen. The process aborts if the output
// file cannot be opened. The file is closed after run returns, and the results are moved out.
FloorRun FloorCrawler::crawl(Floor floor, const std::string& start, int tabs, const std::string& out,
                             const std::string& traced, const std::string& expression) {
  Impl& impl = *impl_;
  impl.floor = floor;
  impl.queue = {start};
  impl.seen = {start};
  impl.in_flight = 0;
  impl.run = {};
  impl.expression = expression;
  impl.traced_url = traced;
  impl.out = std::fopen(out.c_str(), "w");
  if (impl.out == nullptr) std::abort();
  impl.browser.run(impl.crawl(tabs));
  std::fclose(impl.out);
  impl.out = nullptr;
  return std::move(impl.run);
}

}  // namespace tovrin_bench
