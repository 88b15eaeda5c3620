/*
 * Builds and keeps the crawl's browser scope: the scope's event filter, the setup of each tab
 * (attach to or create a target, enable its domains and request interception), recycling and
 * closing tabs, and judging whether the browser connection is gone. ensure_scope, recycle and
 * setup under them share the fetcher's scope_build lock, so a build and a recycle never
 * interleave. pump drains the scope's buffered events once scope_ready is set and hands each one
 * to dispatch. dispatch routes it by session id to a tab, where it updates the tab's navigation
 * state or joins the tab's event queue. The public functions return the awaitables of the step
 * coroutines in the unnamed namespace.
 */
#include "crawl/scope.hpp"

#include <algorithm>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "browser/wire/cdp.hpp"
#include "crawl/intercept.hpp"
#include "domain/json_fields.hpp"

namespace tovrin_mcp::crawl {

namespace engine {

// True for any failure that is not a CDP error, and for a CDP error saying the session is gone;
// any other CDP error, such as one about a missing node, keeps the scope.
bool loses_scope(std::string_view failure) {
  return !failure.starts_with("CDP error") || failure.find("Session with given id not found") != std::string_view::npos;
}

// Gone for the tool layer's connection texts, Up for texts only a working connection returns, and
// Unknown for anything else, which gone_steps settles with a probe.
Connection connection_of(std::string_view failure) {
  // The tool layer's texts of a connection that cannot be made or used.
  static constexpr std::string_view kGone[] = {"development browser unavailable", "agent pairing is pending",
                                               "browser profile does not match", "session is not authorized"};
  for (const std::string_view prefix : kGone) {
    if (failure.starts_with(prefix)) return Connection::Gone;
  }
  if (failure.starts_with("CDP error") || failure.starts_with("navigation failed: ") ||
      failure == "the URL started a download") {
    return Connection::Up;
  }
  return Connection::Unknown;
}

// Only the timeout text is reworded; every other failure is returned as given.
std::string page_failure_text(std::string failure) {
  if (failure.starts_with("browser connection interrupted and operation outcome unknown")) {
    return "the browser did not answer one of the page's commands in time (the connection still works)";
  }
  return failure;
}

// The event methods the browser buffers for the scope; debug adds the request and response events
// that only trace_event reads.
std::vector<std::string> scope_events(bool debug) {
  std::vector<std::string> events = {"Fetch.requestPaused",         "Network.requestWillBeSentExtraInfo",
                                     "Network.dataReceived",        "Network.loadingFinished",
                                     "Network.loadingFailed",       "Page.loadEventFired",
                                     "Page.domContentEventFired",   "Page.lifecycleEvent",
                                     "Page.javascriptDialogOpening", "Inspector.targetCrashed"};
  if (debug) {
    events.emplace_back("Network.requestWillBeSent");
    events.emplace_back("Network.responseReceived");
  }
  return events;
}

}  // namespace engine

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fields = domain::fields;
using Duration = async::WaitClock::Clock::duration;

// Returned when the browser does not know the event-buffering command, instead of its raw error.
constexpr std::string_view kVersionGate = "crawling needs Tovrin 0.2.19 or newer (CDP event buffering)";

// Reuses the tab's target when it can be attached. With no target, or one that fails to attach, it
// creates a background window at about:blank, stores its id on the tab and attaches to that. The
// first failing command ends setup with its error.
asio::awaitable<std::expected<void, std::string>> setup_steps(Fetcher& fetcher, std::shared_ptr<Tab> tab) {
  std::string target = tab->target();
  // Starts as an error so that `fresh` below holds when no attach was tried.
  CdpOutcome attached = std::unexpected(std::string());
  if (!target.empty()) {
    json params{{"targetId", target}, {"flatten", true}};
    attached = co_await fetcher.browser_command("Target.attachToTarget", std::move(params));
  }
  const bool fresh = target.empty() || !attached;
  if (fresh) {
    json create{{"url", "about:blank"}, {"newWindow", true}, {"background", true}};
    const CdpOutcome created = co_await fetcher.browser_command("Target.createTarget", std::move(create));
    if (!created) co_return std::unexpected(created.error());
    const std::string* id = fields::string_at(*created, "targetId");
    if (id == nullptr) co_return std::unexpected(std::string("browser did not create a tab"));
    target = *id;
    tab->set_target(target);
    json params{{"targetId", target}, {"flatten", true}};
    attached = co_await fetcher.browser_command("Target.attachToTarget", std::move(params));
    if (!attached) co_return std::unexpected(attached.error());
  }
  const std::string* session_text = fields::string_at(*attached, "sessionId");
  if (session_text == nullptr) co_return std::unexpected(std::string("browser did not attach"));
  const auto session_id = browser::cdp::parse_session_id(*session_text);
  if (!session_id) co_return std::unexpected(std::string("invalid CDP session id"));
  // The session carries the current scope: pump probes only tabs whose session is of this scope,
  // and dispatch finds tabs by this session id.
  tab->set_session(TabSession{*session_id, *session_text, fetcher.scope()});

  const CdpOutcome page = co_await fetcher.session_command(*tab, "Page.enable", json::object());
  if (!page) co_return std::unexpected(page.error());
  // Only a newly created tab waits for its first document, polling every 25 ms; reaching 3 seconds
  // ends the wait without a failure.
  if (fresh) {
    json blank{{"url", "about:blank"}};
    const CdpOutcome navigated = co_await fetcher.session_command(*tab, "Page.navigate", std::move(blank));
    if (!navigated) co_return std::unexpected(navigated.error());
    // The new tab's first document, or at least 3 seconds of asking.
    const Instant until = fetcher.clock().now() + 3s;
    for (;;) {
      json ask{{"expression", "document.readyState"}, {"returnByValue", true}};
      const CdpOutcome state = co_await fetcher.session_command(*tab, "Runtime.evaluate", std::move(ask));
      if (!state) co_return std::unexpected(state.error());
      const json* result = fields::member(*state, "result");
      if (result != nullptr && fields::text_at(*result, "value") == "complete") break;
      if (fetcher.clock().now() >= until) break;
      co_await fetcher.clock().sleep(25ms);
    }
  }

  const CrawlConfig& config = fetcher.config();
  std::vector<std::pair<std::string, json>> steps;
  // Lifecycle events tell only when the network went idle, and show in the
  // debug log: a tab that needs neither goes without their traffic.
  if (config.wait_until == WaitUntil::NetworkIdle || config.debug) {
    steps.emplace_back("Page.setLifecycleEventsEnabled", json{{"enabled", true}});
  }
  steps.emplace_back("Network.enable", json::object());
  steps.emplace_back("Network.setCacheDisabled", json{{"cacheDisabled", true}});
  // A page a service worker answers would come from the worker's cache, past
  // the tab's request interception: the crawl reads what the site serves.
  steps.emplace_back("Network.setBypassServiceWorker", json{{"bypass", true}});
  if (config.user_agent) steps.emplace_back("Network.setUserAgentOverride", json{{"userAgent", *config.user_agent}});
  if (config.viewport) {
    // A device scale factor of 0 leaves the browser's own factor in place; only width and height
    // are overridden.
    steps.emplace_back("Emulation.setDeviceMetricsOverride",
                       json{{"width", config.viewport->width},
                            {"height", config.viewport->height},
                            {"deviceScaleFactor", 0},
                            {"mobile", false}});
  }
  // Every request pauses at its request stage, and document responses pause again at their
  // response stage; both reach dispatch as Fetch.requestPaused.
  json patterns = json::array({json{{"urlPattern", "*"}, {"requestStage", "Request"}},
                               json{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Response"}}});
  steps.emplace_back("Fetch.enable", json{{"patterns", std::move(patterns)}});
  // Steps are sent in order, with interception enabled last, and the first failure ends setup with
  // its error.
  for (auto& [method, params] : steps) {
    const CdpOutcome done = co_await fetcher.session_command(*tab, std::move(method), std::move(params));
    if (!done) co_return std::unexpected(done.error());
  }
  co_return std::expected<void, std::string>();
}

// Sets the scope's event filter, fits the tabs to the connection's open-request limit, takes the
// browser's response body limit, then sets up every tab in use; the first failure ends the build.
asio::awaitable<std::expected<void, std::string>> build_steps(Fetcher& fetcher) {
  json methods = json::array();
  for (std::string& event : engine::scope_events(fetcher.config().debug)) methods.push_back(std::move(event));
  json configure{{"methods", std::move(methods)}};
  const CdpOutcome configured = co_await fetcher.browser_command("TovrinMcp.configureEvents", std::move(configure));
  if (!configured) {
    // An unknown-method error means the browser lacks event buffering, reported as the version
    // gate text.
    if (configured.error().find("wasn't found") != std::string::npos) {
      co_return std::unexpected(std::string(kVersionGate));
    }
    co_return std::unexpected(configured.error());
  }
  // The connection is made by now (the crawl builds its scope before any tab
  // loads a page): the tabs in use and their long commands fit what it keeps
  // open, leaving the rest to the drain, interception and other callers.
  if (const auto open_limit = fetcher.browser().open_request_limit()) {
    auto fitted = fetcher.fit_to_connection(*open_limit);
    if (!fitted) co_return fitted;
  }
  const CdpOutcome limits = co_await fetcher.browser_command("TovrinMcp.limits", json::object());
  // A failed limits command is ignored: body_limit keeps its current value.
  if (limits) {
    if (const auto limit = background::response_body_limit(*limits)) fetcher.body_limit = *limit;
  }
  for (const std::shared_ptr<Tab>& tab : fetcher.tabs_in_use()) {
    auto set = co_await setup_tab(fetcher, tab);
    if (!set) co_return set;
  }
  co_return std::expected<void, std::string>();
}

// Serialised with recycling by the scope_build lock. A ready scope returns at once. Once a build
// has succeeded (generation above 0) the current scope is closed before a new one is made. The
// generation counts only successful builds: the first build traces "generation=1" and, on success,
// moves the count from 0 to 1.
asio::awaitable<std::expected<void, std::string>> ensure_steps(Fetcher& fetcher) {
  const async::AsyncMutex::Guard building = co_await fetcher.scope_build().async_lock(asio::use_awaitable);
  if (fetcher.scope_ready) co_return std::expected<void, std::string>();
  if (fetcher.scope_generation != 0) {
    const domain::Bytes16 old = fetcher.scope();
    co_await fetcher.browser().close_scope(old);
  }
  fetcher.new_scope();
  fetcher.trace({"scope build generation=", std::to_string(fetcher.scope_generation + 1)});
  // The pump drains the new scope from here on, while its tabs are set up.
  fetcher.scope_ready = true;
  auto built = co_await build_steps(fetcher);
  if (built) {
    ++fetcher.scope_generation;
  } else {
    // A failed build clears readiness, so the pump stops draining and the next call builds again.
    fetcher.scope_ready = false;
  }
  co_return built;
}

// Under the build lock, closes the tab's target (its result ignored), then clears target and
// session so setup_tab creates a new tab. Setup happens only while the scope is ready; if it
// fails, readiness is cleared so the next ensure_scope rebuilds.
asio::awaitable<void> recycle_steps(Fetcher& fetcher, std::shared_ptr<Tab> tab) {
  const async::AsyncMutex::Guard building = co_await fetcher.scope_build().async_lock(asio::use_awaitable);
  const std::string target = tab->target();
  fetcher.trace({"recycle tab=", engine::tab_prefix(target)});
  if (!target.empty()) {
    json params{{"targetId", target}};
    (void)co_await fetcher.browser_command("Target.closeTarget", std::move(params));
  }
  tab->set_target(std::string());
  tab->set_session(std::nullopt);
  tab->stuck = false;
  // The dialog count so far becomes the baseline, so only dialogs opened after this point count as
  // new.
  tab->dialogs_at_load = tab->dialogs.load();
  if (fetcher.scope_ready) {
    const auto set = co_await setup_tab(fetcher, std::move(tab));
    if (!set) fetcher.scope_ready = false;
  }
}

// Closes each tab that has a target, ignoring the results, and then the scope itself.
asio::awaitable<void> shutdown_steps(Fetcher& fetcher) {
  for (const std::shared_ptr<Tab>& tab : fetcher.tabs()) {
    const std::string target = tab->target();
    if (target.empty()) continue;
    json params{{"targetId", target}};
    (void)co_await fetcher.browser_command("Target.closeTarget", std::move(params));
  }
  const domain::Bytes16 scope = fetcher.scope();
  co_await fetcher.browser().close_scope(scope);
}

// Once the browser is judged lost it stays lost. An Unknown failure is settled by a command with
// no tab: success, or a failure that connection_of calls Up, shows a working connection; anything
// else marks the browser lost.
asio::awaitable<bool> gone_steps(Fetcher& fetcher, std::string failure) {
  if (fetcher.browser_lost) co_return true;
  engine::Connection connection = engine::connection_of(failure);
  if (connection == engine::Connection::Unknown) {
    // A command the browser answers itself, in no tab: any answer at all
    // shows a connection that works.
    json no_params = json::object();
    auto probing = fetcher.browser_command("TovrinMcp.limits", std::move(no_params));
    const CdpOutcome probed = co_await std::move(probing);
    connection = probed || engine::connection_of(probed.error()) == engine::Connection::Up
                     ? engine::Connection::Up
                     : engine::Connection::Gone;
  }
  if (connection == engine::Connection::Up) co_return false;
  fetcher.browser_lost = true;
  co_return true;
}

// Runs until pump_stop. It sleeps 50 ms while no scope is ready and 100 ms after a failed drain.
// After a drain that returned events it asks again at once, with no pause.
asio::awaitable<void> pump_steps(std::shared_ptr<Fetcher> fetcher) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  async::WaitClock& clock = fetcher->clock();
  Instant last_activity = clock.now();
  while (!fetcher->pump_stop) {
    if (!fetcher->scope_ready) {
      co_await clock.sleep(50ms);
      continue;
    }
    const Instant asked = clock.now();
    json drain{{"max", engine::kDrainMax}, {"waitMs", engine::kDrainWait.count()}};
    CdpOutcome drained = co_await fetcher->browser_command("TovrinMcp.drainEvents", std::move(drain));
    const Duration waited = clock.now() - asked;
    if (!drained) {
      co_await clock.sleep(100ms);
      continue;
    }
    json* events = fields::member(*drained, "events");
    if (events != nullptr && events->is_array() && !events->empty()) {
      last_activity = clock.now();
      for (json& event : *events) dispatch(*fetcher, std::move(event), executor);
      continue;
    }
    // After more than a second without events, one session command goes to a tab of this scope.
    // Its result is ignored, and the idle clock restarts either way.
    if (clock.now() - last_activity > 1s) {
      // Only a tab with a session of this scope is probed: a tab still being
      // set up or recycled has none, nor has one of a scope being built.
      const auto& tabs = fetcher->tabs();
      const domain::Bytes16 scope = fetcher->scope();
      const auto found = std::ranges::find_if(tabs, [&scope](const std::shared_ptr<Tab>& tab) {
        const std::optional<TabSession> session = tab->session();
        return session && session->scope == scope;
      });
      if (found != tabs.end()) {
        // The shared pointer keeps the tab alive while the probe command runs, even if the tab
        // list changes.
        const std::shared_ptr<Tab> probed = *found;  // held while the command runs
        (void)co_await fetcher->session_command(*probed, "Target.getTargetInfo", json::object());
      }
      last_activity = clock.now();
    }
    // A browser that holds an empty drain until events come has spent the
    // pause already; after one that answers at once, the rest of it is slept.
    if (waited < engine::kIdlePause) co_await clock.sleep(engine::kIdlePause - waited);
  }
}

// Waits for the tab's events lock, so a reader holding it finishes before the queue is emptied.
asio::awaitable<void> drain_tab_steps(std::shared_ptr<Tab> tab) {
  const async::AsyncMutex::Guard reading = co_await tab->events_lock().async_lock(asio::use_awaitable);
  tab->events().clear();
}

// The dialog's answer is sent and its result ignored.
asio::awaitable<void> dialog_steps(std::shared_ptr<Fetcher> fetcher, std::shared_ptr<Tab> tab, bool accept) {
  json params{{"accept", accept}};
  (void)co_await fetcher->session_command(*tab, "Page.handleJavaScriptDialog", std::move(params));
}

// The debug line of one routed event.
void trace_event(const Fetcher& fetcher, const Tab& tab, std::string_view method, const json& params) {
  // The id shown is networkId when the event has it as a string, requestId otherwise.
  std::string_view id = fields::text_at(params, "networkId");
  if (fields::string_at(params, "networkId") == nullptr) id = fields::text_at(params, "requestId");
  const json* request = fields::member(params, "request");
  const std::string_view request_method = request != nullptr ? fields::text_at(*request, "method") : "";
  const std::string* url = request != nullptr ? fields::string_at(*request, "url") : nullptr;
  // The URL comes from the request, then the response, then the ":path" header; it is redacted and
  // bounded before it is shown.
  if (url == nullptr) {
    if (const json* response = fields::member(params, "response")) url = fields::string_at(*response, "url");
  }
  if (url == nullptr) {
    if (const json* headers = fields::member(params, "headers")) url = fields::string_at(*headers, ":path");
  }
  const std::string shown_url = url != nullptr ? rules::bounded_url(fetcher.redactor().url(*url)) : std::string();
  std::string status;
  if (const auto code = fields::non_negative_integer(fields::member(params, "responseStatusCode"))) {
    status = " status=" + std::to_string(*code);
  }
  const std::string target = tab.target();
  fetcher.trace({"event ", method, " tab=", engine::tab_prefix(target), " id=", id, " ", request_method, " ",
                shown_url, status});
}

}  // namespace

// ---- Scope and tabs --------------------------------------------------------------

asio::awaitable<std::expected<void, std::string>> ensure_scope(Fetcher& fetcher) {
  return ensure_steps(fetcher);
}

asio::awaitable<std::expected<void, std::string>> setup_tab(Fetcher& fetcher, std::shared_ptr<Tab> tab) {
  return setup_steps(fetcher, std::move(tab));
}

asio::awaitable<void> recycle(Fetcher& fetcher, std::shared_ptr<Tab> tab) {
  return recycle_steps(fetcher, std::move(tab));
}

asio::awaitable<void> shutdown_scope(Fetcher& fetcher) {
  return shutdown_steps(fetcher);
}

asio::awaitable<bool> browser_gone(Fetcher& fetcher, std::string failure) {
  return gone_steps(fetcher, std::move(failure));
}

// ---- Events ----------------------------------------------------------------------

asio::awaitable<void> pump(Fetcher& fetcher) {
  // The pump gets the fetcher's shared pointer, which it holds for its whole run.
  return pump_steps(fetcher.shared());
}

asio::awaitable<void> drain_tab(std::shared_ptr<Tab> tab) {
  return drain_tab_steps(std::move(tab));
}

asio::awaitable<void> answer_dialog(Fetcher& fetcher, std::shared_ptr<Tab> tab, bool accept) {
  // The detached answer holds the fetcher's shared pointer rather than a reference.
  return dialog_steps(fetcher.shared(), std::move(tab), accept);
}

// Events without a session id, or whose session matches no tab, are dropped. Routed events are
// traced before they are handled.
void dispatch(Fetcher& fetcher, nlohmann::json event, const asio::any_io_executor& executor) {
  const std::string* session = fields::string_at(event, "sessionId");
  if (session == nullptr) return;
  std::shared_ptr<Tab> tab;
  for (const std::shared_ptr<Tab>& candidate : fetcher.tabs()) {
    if (candidate->has_session(*session)) {
      tab = candidate;
      break;
    }
  }
  if (!tab) return;

  static const json kNoParams = json::object();
  json* found = fields::member(event, "params");
  const json& params = found != nullptr ? *found : kNoParams;
  const std::string method(fields::text_at(event, "method"));
  if (fetcher.tracing()) trace_event(fetcher, *tab, method, params);

  if (method == "Fetch.requestPaused") {
    // The params are moved out of the event, which is not used again, into a detached coroutine
    // that handles the paused request.
    json taken = found != nullptr ? std::move(*found) : json::object();
    asio::co_spawn(executor, paused(fetcher, std::move(tab), std::move(taken)), asio::detached);
    return;
  }
  if (method == "Network.dataReceived") {
    const std::string_view id = fields::text_at(params, "requestId");
    // A missing or invalid dataLength counts as 0.
    const std::uint64_t length = fields::non_negative_integer(fields::member(params, "dataLength")).value_or(0);
    // Every document's body is counted as it comes, whatever length it
    // declared (a body past the limit that declares so is not read, but the
    // browser still renders all of it). A body counted past the limit wakes
    // the page's loader, which stops the load: the rest would never be read.
    const std::uint64_t limit = fetcher.body_limit;
    const bool passed = tab->with_navigation([&](Navigation& navigation) {
      for (engine::Doc& doc : navigation.docs) {
        if (doc.request_id != id) continue;
        // Only the chunk that carries a document past the limit is queued. With a limit of 1000
        // and 900 received, a 200-byte chunk makes 1100: it was within before and is past now, so
        // it is queued. The next chunk finds 1100 already past and is not. A document with a
        // declared size keeps that size, while its received count still grows.
        const bool within = doc.received <= limit;
        doc.received += length;
        if (!doc.declared) doc.size += length;
        return within && doc.received > limit;
      }
      return false;
    });
    // Other data events stay off the queue.
    if (passed) tab->events().push(std::move(event));
    return;
  }
  if (method == "Network.loadingFinished" || method == "Network.loadingFailed") {
    const std::string_view id = fields::text_at(params, "requestId");
    const std::string* error = fields::string_at(params, "errorText");
    // The matching document is marked finished, with any error text. Waiters on the tab's
    // documents are woken only when a document matched, yet the event is queued in every case.
    const bool finished = tab->with_navigation([&](Navigation& navigation) {
      for (engine::Doc& doc : navigation.docs) {
        if (doc.request_id != id) continue;
        doc.finished = true;
        if (error != nullptr) doc.error_text = *error;
        return true;
      }
      return false;
    });
    if (finished) tab->documents().notify_all();
    tab->events().push(std::move(event));
    return;
  }
  if (method == "Page.javascriptDialogOpening") {
    // The dialog is counted. A beforeunload dialog is accepted and any other is dismissed,
    // answered in a detached coroutine so routing goes on.
    ++tab->dialogs;
    const bool accept = fields::text_at(params, "type") == "beforeunload";
    asio::co_spawn(executor, answer_dialog(fetcher, std::move(tab), accept), asio::detached);
    return;
  }
  if (method == "Network.requestWillBeSentExtraInfo") {
    // Extra info for the held request's id clears the hold; these events never join the tab's
    // queue.
    const std::string_view id = fields::text_at(params, "requestId");
    tab->with_navigation([&](Navigation& navigation) {
      if (navigation.held && navigation.held->first == id) navigation.held.reset();
    });
    return;
  }
  // Every other event joins the tab's queue unchanged.
  tab->events().push(std::move(event));
}

}  // namespace tovrin_mcp::crawl
