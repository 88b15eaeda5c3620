// The Chromium-backed stand-in: start-up and shutdown, the events that keep
// the tabs' state (targets, navigations, dialogs, console), the tab
// operations and raw CDP with its scopes and event buffers.

#include "chromium/impl.hpp"

#include "domain/encoding.hpp"
#include "domain/json_text.hpp"
#include "domain/utf8.hpp"
#include "domain/operation_codes.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <pthread.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <future>

namespace tovrin_mcp::dev_peer::chromium {

namespace {

using asio::experimental::as_tuple;
using namespace std::chrono_literals;

// Runs one Chromium process behind a CDP pipe and serves the peer's tab operations from coroutines
// on a single io_context thread. Events reach on_event, which routes them by session: sessions
// opened for the tabs feed ChromeTab state through on_tab_event and follow, sessions opened for
// raw-CDP scopes fill that scope's buffer through on_scope_event, and browser-level events adopt,
// forget or relabel tabs and track downloads. Operations send commands through send and wait with
// until on the shared changed Notifier, which is notified after the state changes they wait for.
// mirror copies the ready tabs into the shared model state. The public methods post work onto the
// io thread and block until it has run, so Impl state is read and changed on that thread.
constexpr auto kStartLimit = 60s;
// What one tab keeps of its console: the latest lines within both bounds.
constexpr std::size_t kMaxConsole = 10000;
// Counted in bytes of each line as held: raw event text until console_lines formats it, then the
// formatted line. An event larger than this on its own is dropped without evicting anything.
constexpr std::size_t kMaxConsoleBytes = 8 * 1024 * 1024;
// What one scope buffers before it discards (and counts) further events.
constexpr std::size_t kMaxBufferedEvents = 20000;
// Counted from each event's raw text size, not from the stored text. The same size is subtracted
// on drain, so additions and removals balance.
constexpr std::size_t kMaxBufferedBytes = 64 * 1024 * 1024;
// Kept across all tabs together. remember drops the oldest once 64 are held, after which node_of
// no longer resolves references into it.
constexpr std::size_t kKeptSnapshots = 64;

// Non-objects, missing keys and non-string values all give an empty string, so callers treat
// absent and empty alike.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// An event as a drain hands it over: {"method":M,"params":P} and its
// "sessionId" when it has one, the params as Chromium wrote them (its method
// and session hold nothing to escape), each escaped unpaired surrogate as
// U+FFFD, as when the text is read.
std::string event_text(std::string_view method, std::string_view params, std::string_view session) {
  std::string out;
  // The 40 spare bytes cover the fixed punctuation: 11 for the method opening, 11 for the params
  // key, 14 for the sessionId key and 2 closing characters, 38 in all.
  out.reserve(method.size() + params.size() + session.size() + 40);
  out.append("{\"method\":\"").append(method).append("\",\"params\":");
  if (const auto repaired = domain::replace_unpaired_surrogate_escapes(params)) {
    out.append(*repaired);
  } else {
    out.append(params);
  }
  // With an empty session the key is left out. on_scope_event passes "" for the scope's own
  // browser session, so those events read as browser events.
  if (!session.empty()) out.append(",\"sessionId\":\"").append(session).append("\"");
  out.push_back('}');
  return out;
}

// True when any prefix starts the method. An empty list matches nothing, and an empty prefix
// string matches every method.
bool starts_with_any(const std::string& method, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& prefix) { return method.starts_with(prefix); });
}

// A protocol error as the client reads it: a code, a message and maybe data.
Json protocol_error(const Json& error) {
  // Starts from these defaults and takes the code only if numeric and the message only if a
  // string. data is copied whatever its type.
  Json out{{"code", -32000}, {"message", ""}};
  if (error.is_object()) {
    if (const auto code = error.find("code"); code != error.end() && code->is_number()) out["code"] = *code;
    if (const auto message = error.find("message"); message != error.end() && message->is_string()) {
      out["message"] = *message;
    }
    if (const auto data = error.find("data"); data != error.end()) out["data"] = *data;
  }
  return out;
}

// The reason goes into data, so the caller sees which parameter was refused.
Json invalid_params(std::string why) {
  return Json{{"code", -32602}, {"message", "Invalid parameters"}, {"data", std::move(why)}};
}

// Joins the arguments with single spaces. Strings go in as they are, other values as JSON (a
// number 3 gives "3"), and arguments without a value use their description. The separator is added
// only once out holds text: [{}, {"value":"a"}] gives "a", and [{"value":"x"},{"value":3}] gives
// "x 3".
std::string console_text(const Json& args) {
  std::string out;
  if (!args.is_array()) return out;
  for (const auto& arg : args) {
    if (!out.empty()) out += ' ';
    if (const auto value = arg.find("value"); value != arg.end()) {
      out += value->is_string() ? value->get<std::string>() : value->dump();
    } else {
      out += text_of(arg, "description");
    }
  }
  return out;
}

// Looks the method up as a string_view, so a std::string is built only when a method is seen for
// the first time, and then counted as 1.
void bump(CdpCounts::ByMethod& counts, std::string_view method) {
  if (const auto it = counts.find(method); it != counts.end()) {
    ++it->second;
  } else {
    counts.emplace(std::string(method), 1);
  }
}

// Once a million entries are held, note records nothing more; trace(false) empties the list.
constexpr std::size_t kMaxTraceSteps = 1'000'000;

}  // namespace

// ---------------------------------------------------------------------------
// Small helpers

void ChromiumBrowser::Impl::note(char kind, std::string_view method, std::string_view session) {
  // The kinds used in this file are 'c' for a command sent, 'a' for its answer, 'e' for an event,
  // '>' and '<' for a raw request in and out, and 'd' for a drain.
  if (!tracing || trace_steps.size() >= kMaxTraceSteps) return;
  trace_steps.push_back(CdpTraceEntry{Clock::now(), kind, std::string(method), std::string(session)});
}

// Cancels every pending wait. Waiters resume with an aborted error that as_tuple turns into a
// value, and they recheck their condition. A notify with no waiters is lost, which is why until
// tests done() before each wait.
void Notifier::notify() {
  for (auto* timer : waiters_) timer->cancel();
}

// The timer lives in this coroutine's frame and its address is registered only while suspended. It
// is removed whether the deadline passed or notify cancelled it.
asio::awaitable<void> Notifier::wait_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  waiters_.insert(&timer);
  co_await timer.async_wait(as_tuple(asio::use_awaitable));
  waiters_.erase(&timer);
}

// Room for text.size()/4*3+3 bytes: 8 characters give 9, enough for the 6 they decode to. Uses the
// padded standard alphabet and returns nothing when libsodium rejects the text, then trims to the
// decoded length.
std::optional<Bytes> from_base64(std::string_view text) {
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Takes exactly 16 bytes of hex, which is 32 digits. Any other length, a bad digit or an all-zero
// id gives nothing.
std::optional<Id16> session_bytes(std::string_view text) {
  const auto bytes = domain::from_hex(text);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  Id16 id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  if (model::all_zero(id)) return std::nullopt;
  return id;
}

// Upper-case hex, 32 characters for 16 bytes. raw_cdp_parsed compares this text with session ids
// as Chromium reported them, so the case must match.
std::string session_text(const Id16& id) {
  std::string text = domain::to_hex(id);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// ---------------------------------------------------------------------------
// Plumbing

asio::awaitable<CdpReply> ChromiumBrowser::Impl::call(std::string method, Json params, std::string session) {
  // A plain function handing its arguments to the coroutine call_steps, whose frame owns the moved
  // values until the answer comes.
  return call_steps(std::move(method), std::move(params), std::move(session));
}

asio::awaitable<CdpReply> ChromiumBrowser::Impl::call_steps(std::string method, Json params, std::string session) {
  // The answer resumes this caller alone (every command is answered, a
  // closed pipe failing the open ones), from the executor's queue.
  auto initiation = [this, &method, &params, &session](auto handler) {
    // The completion handler goes into a shared_ptr, so the callback given to send stays copyable
    // while the handler is invoked once.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    send(method, params, session, [this, shared](CdpReply reply) {
      asio::post(io, [shared, reply = std::move(reply)]() mutable { (*shared)(std::move(reply)); });
    });
  };
  CdpReply reply = co_await asio::async_initiate<decltype(asio::use_awaitable), void(CdpReply)>(
      initiation, asio::use_awaitable);
  co_return reply;
}

void ChromiumBrowser::Impl::send(const std::string& method, const Json& params, const std::string& session,
                                 CdpPipe::Done done) {
  // Counting and tracing come before the step_faults check, so a command failed here is still
  // counted and traced.
  bump(counts.commands, method);
  note('c', method, session);
  // traced holds the method only if tracing was on at send time, so an answer is noted only for
  // commands sent while tracing. changed is notified after done has stored the reply, so woken
  // waiters see it.
  auto finished = [this, done = std::move(done), traced = tracing ? method : std::string()](CdpReply reply) {
    if (!traced.empty()) note('a', traced, {});
    done(std::move(reply));
    changed.notify();
  };
  // step_faults is a per-method count set by fail_own_commands. Each send of that method uses one
  // up and gets a posted error reply instead of reaching Chromium: with a count of 2, the next two
  // sends fail and the third goes out. Posting keeps done from running inside send.
  if (const auto fault = step_faults.find(method); fault != step_faults.end()) {
    if (--fault->second == 0) step_faults.erase(fault);
    asio::post(io, [finished = std::move(finished), method] {
      finished(CdpReply{true, Json{{"code", -32000}, {"message", "failed on request: " + method}}});
    });
    return;
  }
  pipe->send(method, params, session, std::move(finished));
}

asio::awaitable<std::expected<CdpReply, Reply>> ChromiumBrowser::Impl::page_call(const TabId& id, std::string method,
                                                                                 Json params) {
  return page_call_steps(id, std::move(method), std::move(params));
}

asio::awaitable<std::expected<CdpReply, Reply>> ChromiumBrowser::Impl::page_call_steps(TabId id, std::string method,
                                                                                       Json params) {
  // Refuses at once if the tab is gone or a dialog is open. The wait then has no deadline, but it
  // ends when the reply comes, when the tab is forgotten, when a dialog opens (which holds page
  // answers) or when the pipe closes. The reply slot is shared, so an answer arriving after this
  // returns writes into live memory.
  const ChromeTab* tab = find(id);
  if (tab == nullptr) co_return std::unexpected(fail(failure::TargetClosed));
  if (tab->dialog) co_return std::unexpected(fail(failure::DialogPending));
  auto reply = std::make_shared<std::optional<CdpReply>>();
  send(method, params, tab->session, [reply](CdpReply r) { *reply = std::move(r); });
  co_await until(
      [&] {
        const ChromeTab* t = find(id);
        return reply->has_value() || t == nullptr || t->dialog.has_value();
      },
      Clock::time_point::max());
  // The reply wins if it came. Otherwise a gone tab or closed pipe reads as TargetClosed, and only
  // a still-open dialog as DialogPending.
  if (reply->has_value()) co_return std::move(**reply);
  if (find(id) == nullptr || pipe->closed()) co_return std::unexpected(fail(failure::TargetClosed));
  co_return std::unexpected(fail(failure::DialogPending));
}

// The pointer stays valid until that map entry is erased. Code holding it across a co_await looks
// the tab up again, as page_info and prepare do.
ChromeTab* ChromiumBrowser::Impl::find(const TabId& id) {
  const auto it = tabs.find(id);
  return it == tabs.end() ? nullptr : &it->second;
}

// The caller's generation must equal the tab's current one. Each committed navigation bumps it, so
// a request made against an older document gets DocumentChanged. page_free also refuses while a
// dialog is open.
std::expected<ChromeTab*, Reply> ChromiumBrowser::Impl::tab_at(const TabId& id, std::uint32_t generation,
                                                               bool page_free) {
  ChromeTab* tab = find(id);
  if (tab == nullptr || !tab->ready) return std::unexpected(fail(failure::TargetClosed));
  if (tab->generation != generation) return std::unexpected(fail(failure::DocumentChanged));
  if (page_free && tab->dialog) return std::unexpected(fail(failure::DialogPending));
  return tab;
}

asio::awaitable<bool> ChromiumBrowser::Impl::until(std::function<bool()> done, Clock::time_point deadline) {
  return until_steps(std::move(done), deadline);
}

// Returns true without waiting if done already holds. It gives false at the deadline or once the
// pipe closes, and rechecks after every notify. Clock::time_point::max() means waiting until done
// or the pipe closes.
asio::awaitable<bool> ChromiumBrowser::Impl::until_steps(std::function<bool()> done, Clock::time_point deadline) {
  while (!done()) {
    if (Clock::now() >= deadline || pipe->closed()) co_return false;
    co_await changed.wait_until(deadline);
  }
  co_return true;
}

asio::awaitable<void> ChromiumBrowser::Impl::sleep_until(Clock::time_point deadline) {
  // A plain timer: a cancelled or failed wait just ends early, since as_tuple keeps the error from
  // throwing.
  asio::steady_timer timer(io, deadline);
  co_await timer.async_wait(as_tuple(asio::use_awaitable));
}

asio::awaitable<std::pair<std::string, std::string>> ChromiumBrowser::Impl::page_info(const ChromeTab& tab) {
  // The id is copied before the await because the tab may be erased meanwhile. A failed reply
  // keeps the cached url and title, and a tab gone by the answer gives an empty pair.
  const TabId id = tab.id;
  Json params{{"targetId", tab.target}};
  const CdpReply reply = co_await call("Target.getTargetInfo", std::move(params));
  ChromeTab* current = find(id);
  if (current == nullptr) co_return std::pair<std::string, std::string>{};
  if (!reply.error) {
    const Json& info = reply.body.value("targetInfo", Json::object());
    current->url = text_of(info, "url");
    current->title = text_of(info, "title");
    mirror();
  }
  co_return std::pair{current->url, current->title};
}

void ChromiumBrowser::Impl::remember(NodeSnapshot snapshot) {
  // A first-in, first-out ring: with 64 held, the oldest goes before the new one enters.
  if (snapshots.size() == kKeptSnapshots) snapshots.pop_front();
  snapshots.push_back(std::move(snapshot));
}

const NodeSnapshot* ChromiumBrowser::Impl::find_snapshot(const Id16& id) const {
  for (const auto& snapshot : snapshots) {
    if (snapshot.id == id) return &snapshot;
  }
  return nullptr;
}

std::optional<std::int64_t> ChromiumBrowser::Impl::node_of(const Id16& snapshot_id, const TabId& tab,
                                                           std::uint32_t generation,
                                                           std::uint32_t reference) const {
  // References are 1-based indexes into the snapshot's nodes, so reference 1 is nodes[0]. A
  // reference of 0 or past the end, another tab or an older generation gives nothing.
  const NodeSnapshot* snapshot = find_snapshot(snapshot_id);
  if (snapshot == nullptr || snapshot->tab != tab || snapshot->generation != generation || reference == 0 ||
      reference > snapshot->nodes.size()) {
    return std::nullopt;
  }
  return snapshot->nodes[reference - 1];
}

// ---------------------------------------------------------------------------
// Events

void ChromiumBrowser::Impl::on_event(const RawEvent& raw) {
  note('e', raw.method, raw.session);
  if (!raw.session.empty()) {
    // A page may send events by the hundred thousand (console lines): each
    // is parsed only when something here keeps it, so the pipe stays drained.
    const std::string session(raw.session);
    // Sessions the tabs own are checked before scope sessions. A session known to neither is
    // neither counted nor parsed.
    if (const auto it = by_session.find(session); it != by_session.end()) {
      bump(counts.own_events, raw.method);
      if (ChromeTab* tab = find(it->second)) on_tab_event(*tab, raw);
    } else if (const auto scope = scope_of_session.find(session); scope != scope_of_session.end()) {
      bump(counts.caller_events, raw.method);
      on_scope_event(scope->second, raw);
    }
    return;
  }
  // Browser-level events, those with no session, are few and are parsed in full.
  bump(counts.browser_events, raw.method);
  const CdpEvent event = raw.parse();
  if (event.method == "Target.targetCreated") {
    const Json& info = event.params.value("targetInfo", Json::object());
    const std::string target = text_of(info, "targetId");
    // Only page targets not yet known are adopted. adopt runs detached, so on_event returns at
    // once and the pipe keeps draining while the attach goes on.
    if (text_of(info, "type") == "page" && !target.empty() && !by_target.contains(target)) {
      asio::co_spawn(io, adopt(target, text_of(info, "url")), asio::detached);
    }
  } else if (event.method == "Target.targetDestroyed") {
    const std::string target = text_of(event.params, "targetId");
    // Clearing the mark ends close_tab's wait once the notify below runs.
    closing.erase(target);
    forget(target);
  } else if (event.method == "Target.targetInfoChanged") {
    const Json& info = event.params.value("targetInfo", Json::object());
    if (const auto it = by_target.find(text_of(info, "targetId")); it != by_target.end()) {
      if (ChromeTab* tab = find(it->second)) {
        tab->url = text_of(info, "url");
        tab->title = text_of(info, "title");
        mirror();
      }
    }
  } else if (event.method == "Browser.downloadWillBegin") {
    // A download starts as "inProgress". download_order keeps arrival order, while the map holds
    // the latest record per guid, so a guid seen again is appended again and its record replaced.
    Download download{text_of(event.params, "guid"), text_of(event.params, "url"),
                      text_of(event.params, "suggestedFilename"), "inProgress"};
    download_order.push_back(download.guid);
    downloads[download.guid] = std::move(download);
  } else if (event.method == "Browser.downloadProgress") {
    if (const auto it = downloads.find(text_of(event.params, "guid")); it != downloads.end()) {
      // The state is copied as Chromium names it. Progress for an unknown guid is ignored.
      it->second.state = text_of(event.params, "state");
    }
  }
  changed.notify();
}

void ChromiumBrowser::Impl::on_tab_event(ChromeTab& tab, const RawEvent& raw) {
  if (raw.method == "Runtime.consoleAPICalled" || raw.method == "Runtime.exceptionThrown") {
    // Held as it came, parsed when read; the oldest lines go first.
    if (raw.text.size() > kMaxConsoleBytes) return;
    // Evicts the oldest lines until both bounds hold: with 10000 lines held, one goes before the
    // new one enters. The size check above means an empty console always satisfies both bounds, so
    // the loop never pops an empty deque.
    while (tab.console.size() >= kMaxConsole || tab.console_bytes + raw.text.size() > kMaxConsoleBytes) {
      tab.console_bytes -= tab.console.front().text.size();
      tab.console.pop_front();
    }
    tab.console.push_back({std::string(raw.text)});
    tab.console_bytes += raw.text.size();
    return;
  }
  // A transparent comparator lets the string_view method be looked up without building a string.
  // Other events on the tab's sessions are dropped unparsed.
  static const std::set<std::string_view, std::less<>> kFollowed{
      "Page.frameNavigated",          "Page.navigatedWithinDocument", "Page.domContentEventFired",
      "Page.loadEventFired",          "Page.frameRequestedNavigation", "Page.frameStartedNavigating",
      "Page.frameStartedLoading",     "Page.frameStoppedLoading",      "Page.javascriptDialogOpening",
      "Page.javascriptDialogClosed",  "Input.dragIntercepted"};
  if (!kFollowed.contains(raw.method)) return;
  const CdpEvent event = raw.parse();
  follow(tab, event);
  changed.notify();
}

void ChromiumBrowser::Impl::follow(ChromeTab& tab, const CdpEvent& event) {
  const Json& p = event.params;
  // False until the main frame's id is known, so frame-scoped events are ignored before then.
  const auto main_frame = [&](const std::string& frame) { return !tab.frame.empty() && frame == tab.frame; };
  if (event.method == "Page.frameNavigated") {
    const Json& frame = p.value("frame", Json::object());
    // Only a frame without a parent, the main frame, moves the tab to a new document.
    if (frame.contains("parentId")) return;
    tab.frame = text_of(frame, "id");
    tab.loader = text_of(frame, "loaderId");
    tab.url = text_of(frame, "url");
    // Lifecycle names are kept for the new loader only, so settle reads the current document's
    // progress.
    std::erase_if(tab.lifecycle, [&](const auto& entry) { return entry.first != tab.loader; });
    // A page restored from the back-forward cache loaded long ago; no lifecycle event repeats that.
    if (text_of(p, "type") == "BackForwardCacheRestore") {
      tab.lifecycle[tab.loader].insert({"commit", "DOMContentLoaded", "load"});
      tab.navigating = false;
    }
    // A new document starts with an empty console and no dialog.
    tab.console.clear();
    tab.console_bytes = 0;
    tab.dialog.reset();
    // Only a ready tab moves to a new generation and records a history visit, through
    // mirror(&tab). A tab still being prepared keeps its generation.
    if (tab.ready) {
      ++tab.generation;
      mirror(&tab);
    }
  } else if (event.method == "Page.navigatedWithinDocument") {
    if (!main_frame(text_of(p, "frameId"))) return;
    // A same-document change bumps the generation but keeps the console and records no visit.
    tab.url = text_of(p, "url");
    if (tab.ready) {
      ++tab.generation;
      mirror();
    }
  } else if (event.method == "Page.domContentEventFired") {
    // The main frame's current document: its lifecycle, without the
    // traffic of lifecycle events.
    tab.lifecycle[tab.loader].insert("DOMContentLoaded");
  } else if (event.method == "Page.loadEventFired") {
    // load implies DOMContentLoaded, so a missed domContentEventFired still lets settle reach
    // level 3.
    tab.lifecycle[tab.loader].insert({"DOMContentLoaded", "load"});
    tab.navigating = false;
  } else if (event.method == "Page.frameRequestedNavigation" || event.method == "Page.frameStartedNavigating" ||
             event.method == "Page.frameStartedLoading") {
    if (main_frame(text_of(p, "frameId"))) tab.navigating = true;
  } else if (event.method == "Page.frameStoppedLoading") {
    if (main_frame(text_of(p, "frameId"))) tab.navigating = false;
  } else if (event.method == "Page.javascriptDialogOpening") {
    // Any opening sets the optional, even with an empty message, and has_value is what marks a
    // dialog as open.
    tab.dialog = text_of(p, "message");
  } else if (event.method == "Page.javascriptDialogClosed") {
    tab.dialog.reset();
  } else if (event.method == "Input.dragIntercepted") {
    // Each intercepted drag replaces the data kept from the one before.
    tab.drag_data = p.value("data", Json::object());
  }
}

std::pair<std::string, std::uint32_t> ChromiumBrowser::Impl::console_lines(ChromeTab& tab) {
  // Ten thousand held events are parsed for a few members each: the call
  // stacks are dropped as they are read and nothing read is copied.
  static const Json kNone;
  const auto member = [](const Json& object, const char* key) -> const Json& {
    if (!object.is_object()) return kNone;
    const auto it = object.find(key);
    return it != object.end() ? *it : kNone;
  };
  // Returning false for a key discards the key and its value. Dropping "stackTrace" keys at the
  // first three depths covers params.stackTrace and params.exceptionDetails.stackTrace.
  static const Json::parser_callback_t kWithoutStacks = [](int depth, Json::parse_event_t event, Json& parsed) {
    return event != Json::parse_event_t::key || depth > 3 || parsed != "stackTrace";
  };
  std::string out;
  for (auto& entry : tab.console) {
    // Each entry is parsed once. Afterwards its text is the formatted line, marked shown, and
    // console_bytes follows the new size: a 2000-byte event that becomes "[log] hi" lowers the
    // count by 1992.
    if (!entry.shown) {
      const Json message = parse_message(entry.text, kWithoutStacks);
      const Json& p = member(message, "params");
      std::string line;
      if (text_of(message, "method") == "Runtime.exceptionThrown") {
        const Json& details = member(p, "exceptionDetails");
        std::string text = text_of(member(details, "exception"), "description");
        // The exception's description is preferred, and the details' text is used only when it is
        // empty.
        if (text.empty()) text = text_of(details, "text");
        line.append("[error] ").append(text);
      } else {
        line.append("[").append(text_of(p, "type")).append("] ").append(console_text(member(p, "args")));
      }
      tab.console_bytes = tab.console_bytes - entry.text.size() + line.size();
      entry = {std::move(line), true};
    }
    out.append(entry.text).append("\n");
  }
  // The second value is the number of lines held, each of which is now formatted.
  return {std::move(out), static_cast<std::uint32_t>(tab.console.size())};
}

void ChromiumBrowser::Impl::on_scope_event(const Id16& scope_id, const RawEvent& raw) {
  const auto found = scopes.find(scope_id);
  if (found == scopes.end()) return;
  Scope& scope = found->second;
  // Attach and detach events are always read, even when no prefix asks for them, so the scope's
  // session maps stay current.
  const bool sessions_change = raw.method == "Target.attachedToTarget" || raw.method == "Target.detachedFromTarget";
  const bool wanted = std::any_of(scope.prefixes.begin(), scope.prefixes.end(),
                                  [&](const std::string& prefix) { return raw.method.starts_with(prefix); });
  if (wanted && !sessions_change &&
      (scope.events.size() >= kMaxBufferedEvents || scope.buffered_bytes + raw.text.size() > kMaxBufferedBytes)) {
    ++scope.dropped;
    return;
  }
  if (!wanted && !sessions_change) return;
  // An event of the usual frame is held as Chromium wrote it; only one that
  // changes the scope's sessions (or is not UTF-8, which reading drops) is read.
  if (wanted && !sessions_change && !raw.params.empty() && domain::valid_utf8(raw.params)) {
    if (scope.events.size() >= kMaxBufferedEvents || scope.buffered_bytes + raw.text.size() > kMaxBufferedBytes) {
      ++scope.dropped;
      return;
    }
    const bool own_session = raw.session == scope.browser_session;
    scope.buffered_bytes += raw.text.size();
    // The session is left out for the scope's own browser session, and the stored size is the raw
    // size that drains subtract.
    scope.events.push_back(
        BufferedEvent{std::string(raw.method), event_text(raw.method, raw.params, own_session ? "" : raw.session),
                      raw.text.size()});
    scope.arrivals->notify();
    return;
  }
  CdpEvent event = raw.parse();
  if (event.method == "Target.attachedToTarget") {
    const std::string session = text_of(event.params, "sessionId");
    const Json& info = event.params.value("targetInfo", Json::object());
    if (!session.empty()) {
      // The new session is routed to this scope from now on. event.session is the session the
      // event came on, the parent of the new one.
      scope_of_session[session] = scope_id;
      const auto page = by_target.find(text_of(info, "targetId"));
      const auto parent = scope.sessions.find(event.session);
      // A page target that is a known tab maps to that tab. Otherwise a child of a session already
      // tied to a tab takes that tab, and anything else, such as a worker or the browser, is
      // tabless.
      if (text_of(info, "type") == "page" && page != by_target.end()) {
        scope.sessions[session] = page->second;
      } else if (parent != scope.sessions.end()) {
        scope.sessions[session] = parent->second;
      } else {
        scope.tabless.insert(session);
      }
    }
  } else if (event.method == "Target.detachedFromTarget") {
    const std::string session = text_of(event.params, "sessionId");
    scope.sessions.erase(session);
    scope.tabless.erase(session);
    std::erase_if(scope.pages, [&](const auto& entry) { return entry.second == session; });
    // The scope's browser session stays routed until close_scope, even after Chromium reports it
    // detached.
    if (session != scope.browser_session) scope_of_session.erase(session);
  }
  if (!wanted) return;
  // The parse path counts the parsed event's size against the same bounds as the fast path.
  if (scope.events.size() >= kMaxBufferedEvents || scope.buffered_bytes + event.size > kMaxBufferedBytes) {
    ++scope.dropped;
    return;
  }
  Json buffered{{"method", event.method}, {"params", std::move(event.params)}};
  // Events of the scope's own browser session are the browser's events to the caller.
  if (event.session != scope.browser_session) buffered["sessionId"] = event.session;
  scope.buffered_bytes += event.size;
  scope.events.push_back(BufferedEvent{std::move(event.method),
                                       buffered.dump(-1, ' ', false, Json::error_handler_t::replace), event.size});
  scope.arrivals->notify();
}

// ---------------------------------------------------------------------------
// Tabs

asio::awaitable<void> ChromiumBrowser::Impl::adopt(std::string target, std::string url) {
  return adopt_steps(std::move(target), std::move(url));
}

asio::awaitable<void> ChromiumBrowser::Impl::adopt_steps(std::string target, std::string url) {
  // A target already listed is not adopted twice. by_target is set below before the first await,
  // so a repeated targetCreated stops here or at on_event's check.
  if (by_target.contains(target)) co_return;
  ChromeTab fresh;
  fresh.id = TabId{model::random_id(), next_tab_number++};
  fresh.target = target;
  fresh.url = url;
  const TabId id = fresh.id;
  tabs.emplace(id, std::move(fresh));
  by_target[target] = id;

  // A tab that a raw-CDP caller opened is driven by that caller: it is
  // listed at once, and gets a session of the stand-in's own (whose events
  // cost Chromium's browser thread on every page) only once an operation
  // of the protocol needs one. Whether it is such a tab is known once the
  // caller's command has its answer.
  if (caller_creations > 0) {
    // While a caller's createTarget is unanswered, this waits up to 10 s for it to claim the
    // target or for no creation to be pending. raw_cdp_parsed notifies changed when the answer
    // lands.
    co_await until([&] { return caller_creations == 0 || caller_targets.contains(target); },
                   Clock::now() + std::chrono::seconds(10));
  }
  // Erasing consumes the mark. Such a tab is listed ready without a session of the tabs' own, and
  // detached makes attach_detached attach it before the first operation that needs one.
  if (caller_targets.erase(target) > 0) {
    ChromeTab* tab = find(id);
    if (tab == nullptr) co_return;
    tab->frame = target;  // a page's main frame has its target's id
    tab->detached = true;
    tab->ready = true;
    if (!foreground) foreground = id;
    mirror();
    changed.notify();
    co_return;
  }
  // Every other page is attached and its domains enabled before it is listed.
  co_await prepare(id);
}

asio::awaitable<void> ChromiumBrowser::Impl::prepare(TabId id) {
  const ChromeTab* adopted = find(id);
  if (adopted == nullptr) co_return;
  const std::string target = adopted->target;
  Json params{{"targetId", target}, {"flatten", true}};
  // A failed attach forgets the tab entirely, so it is never listed.
  const CdpReply attached = co_await call("Target.attachToTarget", std::move(params));
  ChromeTab* tab = find(id);
  if (tab == nullptr) co_return;
  if (attached.error) {
    forget(target);
    co_return;
  }
  const std::string session = text_of(attached.body, "sessionId");
  tab->session = session;
  tab->frame = target;  // a page's main frame has its target's id
  // Mapped before the domains are enabled, so the events they start route to on_tab_event.
  by_session[session] = id;
  // The domains go on and the document's state is read in one go. A dialog
  // the page opens meanwhile holds the page's answers until it closes: the
  // tab is ready as soon as it shows, so that the dialog can be answered.
  struct Prepared {
    std::size_t answered = 0;
    CdpReply tree;
    CdpReply state;
  };
  auto prepared = std::make_shared<Prepared>();
  // All four commands go out without awaiting each other. Each answer raises answered, and the
  // wait ends at 4. The counters are shared, so answers arriving after a dialog ends the wait
  // early land in live memory.
  const auto count = [prepared](CdpReply) { ++prepared->answered; };
  send("Page.enable", Json::object(), session, count);
  send("Runtime.enable", Json::object(), session, count);
  send("Page.getFrameTree", Json::object(), session, [prepared](CdpReply reply) {
    prepared->tree = std::move(reply);
    ++prepared->answered;
  });
  // The document may have loaded before the Page domain was on.
  send("Runtime.evaluate", Json{{"expression", "document.readyState"}, {"returnByValue", true}}, session,
       [prepared](CdpReply reply) {
         prepared->state = std::move(reply);
         ++prepared->answered;
       });
  co_await until(
      [&] {
        const ChromeTab* t = find(id);
        return prepared->answered == 4 || t == nullptr || t->dialog.has_value();
      },
      Clock::time_point::max());
  tab = find(id);
  if (tab == nullptr) co_return;
  // When a dialog ended the wait, the frame tree and ready state are left unread and the tab is
  // still made ready.
  if (prepared->answered == 4) {
    const Json& frame = prepared->tree.body.value("frameTree", Json::object()).value("frame", Json::object());
    if (const std::string main = text_of(frame, "id"); !main.empty()) tab->frame = main;
    // The loader is taken only if no frameNavigated already set a newer one.
    if (const std::string loader = text_of(frame, "loaderId"); !loader.empty() && tab->loader.empty()) {
      tab->loader = loader;
    }
    if (const std::string shown = text_of(frame, "url"); !shown.empty()) tab->url = shown;
    const std::string ready_state = text_of(prepared->state.body.value("result", Json::object()), "value");
    auto& names = tab->lifecycle[tab->loader];
    // "interactive" gives commit and DOMContentLoaded, "complete" adds load, and "loading" or an
    // error adds nothing.
    if (ready_state == "interactive" || ready_state == "complete") names.insert({"commit", "DOMContentLoaded"});
    if (ready_state == "complete") names.insert("load");
  }
  tab->detached = false;
  tab->ready = true;
  // The first tab to become ready is the foreground tab until something else chooses one.
  if (!foreground) foreground = id;
  mirror();
  changed.notify();
}

asio::awaitable<void> ChromiumBrowser::Impl::attach_detached() {
  // Ids are collected first because prepare awaits, and tabs may change meanwhile.
  std::vector<TabId> waiting;
  for (const auto& [id, tab] : tabs) {
    if (tab.detached) waiting.push_back(id);
  }
  for (const TabId& id : waiting) {
    ChromeTab* tab = find(id);
    if (tab == nullptr || !tab->detached) continue;
    tab->detached = false;  // one attach, also when two operations come at once
    // preparing counts attaches in flight across concurrent operations. The wait after the loop
    // lets this caller go on only once none is in flight, including those started by other
    // operations.
    ++preparing;
    auto attaching = prepare(id);
    co_await std::move(attaching);
    --preparing;
    changed.notify();
  }
  // Another operation's attaches are awaited too.
  co_await until([this] { return preparing == 0; }, Clock::time_point::max());
}

void ChromiumBrowser::Impl::mirror(const ChromeTab* visit) {
  // Runs inside the model's state access. The first pass drops mirrored tabs that are gone or not
  // ready, and the second places newly ready tabs and refreshes every ready tab's generation, url
  // and title.
  model.with_state([&](model::State& state) {
    for (auto it = mirrored.begin(); it != mirrored.end();) {
      const ChromeTab* tab = find(*it);
      if (tab != nullptr && tab->ready) {
        ++it;
        continue;
      }
      model::ops::remove_tab(state, *it);
      it = mirrored.erase(it);
    }
    for (const auto& [id, tab] : tabs) {
      if (!tab.ready) continue;
      if (mirrored.insert(id).second) {
        if (state.windows.empty()) {
          // With no window at all, an active window with id 1 is made to hold the first tab.
          state.windows.push_back(model::Window{1, true, {}, std::nullopt});
          state.active_window = 1;
        }
        model::Window* window = model::ops::find_window(state, state.active_window);
        // Falls back to the first window when active_window names none.
        if (window == nullptr) window = &state.windows.front();
        window->tabs.push_back(id);
        if (!window->active_tab) window->active_tab = id;
      }
      model::Tab& shown = state.tabs[id];
      shown.id = id;
      shown.generation = tab.generation;
      shown.url = tab.url;
      shown.page.title = tab.title;
      // The foreground tab becomes the active tab of each window that lists it, and that window
      // becomes the active one.
      if (foreground == id) {
        for (auto& window : state.windows) {
          if (std::find(window.tabs.begin(), window.tabs.end(), id) == window.tabs.end()) continue;
          window.active_tab = id;
          state.active_window = window.id;
        }
      }
    }
    if (visit != nullptr) model::ops::record_visit(state, visit->url, visit->title);
    // A title arrives after its page: the visit of the page shown takes it.
    for (const auto& [id, tab] : tabs) {
      for (auto& entry : state.history) {
        if (entry.url == tab.url && !tab.title.empty()) entry.title = tab.title;
      }
    }
  });
}

void ChromiumBrowser::Impl::forget(const std::string& target) {
  const auto it = by_target.find(target);
  if (it == by_target.end()) return;
  const TabId id = it->second;
  by_target.erase(it);
  // The tab's session mapping goes first, so later events on it are neither counted nor parsed as
  // the tab's.
  if (ChromeTab* tab = find(id)) by_session.erase(tab->session);
  tabs.erase(id);
  // mirror runs after the erase, so the model drops the tab too.
  mirror();
  std::erase_if(snapshots, [&](const NodeSnapshot& s) { return s.tab == id; });
  for (auto& [scope_id, scope] : scopes) scope.pages.erase(id);
  // If the foreground tab went, the ready tab that comes last in map order takes its place, or
  // none if no tab is ready.
  if (foreground == id) {
    foreground.reset();
    for (const auto& [other, tab] : tabs) {
      if (tab.ready) foreground = other;
    }
  }
  changed.notify();
}

asio::awaitable<std::expected<TabId, Reply>> ChromiumBrowser::Impl::open_tab(std::string url, bool background) {
  return open_tab_steps(std::move(url), background);
}

asio::awaitable<std::expected<TabId, Reply>> ChromiumBrowser::Impl::open_tab_steps(std::string url,
                                                                                   bool background) {
  // One 20 s deadline covers creation, preparation and the first load.
  const auto deadline = Clock::now() + 20s;
  Json params{{"url", "about:blank"}, {"background", background}};
  // The target starts at about:blank and is adopted inline, so it has a session before any
  // navigation.
  const CdpReply created = co_await call("Target.createTarget", std::move(params));
  const std::string target = text_of(created.body, "targetId");
  if (created.error || target.empty()) co_return std::unexpected(fail(failure::Refused));
  co_await adopt(target, "about:blank");
  const bool ready = co_await until(
      [&] {
        const auto it = by_target.find(target);
        const ChromeTab* tab = it == by_target.end() ? nullptr : find(it->second);
        // A tab that disappears also ends the wait. The lookup below then reports it closed.
        return tab == nullptr || tab->ready;
      },
      deadline);
  const auto it = by_target.find(target);
  if (!ready || it == by_target.end()) co_return std::unexpected(fail(failure::TargetClosed));
  const TabId id = it->second;
  if (!url.empty() && url != "about:blank") {
    const std::uint32_t from = find(id)->generation;
    Json navigation{{"url", url}};
    const CdpReply navigated = co_await call("Page.navigate", std::move(navigation), find(id)->session);
    if (navigated.error) co_return std::unexpected(fail(failure::InvalidUrl));
    // Waits for load (level 3). Missing the deadline still returns the tab.
    co_await settle(id, from, 3, deadline);
    // A new tab's first document is its generation 1, however it got there.
    if (ChromeTab* tab = find(id)) tab->generation = 1;
  }
  if (find(id) == nullptr) co_return std::unexpected(fail(failure::TargetClosed));
  if (!background) {
    foreground = id;
    mirror();
    Json activation{{"targetId", target}};
    // The activation's answer is not checked.
    co_await call("Target.activateTarget", std::move(activation));
  }
  co_return id;
}

asio::awaitable<std::optional<std::uint8_t>> ChromiumBrowser::Impl::settle(const TabId& id, std::uint32_t from,
                                                                            std::uint8_t level,
                                                                            Clock::time_point deadline) {
  // Levels: 0 means no document newer than from, 1 committed, 2 DOMContentLoaded, 3 load. With
  // from 4 and a tab at generation 5 whose loader has DOMContentLoaded, reached gives 2.
  const auto reached = [&](const ChromeTab& tab) -> std::uint8_t {
    if (tab.generation <= from) return 0;
    const auto names = tab.lifecycle.find(tab.loader);
    if (names == tab.lifecycle.end()) return 1;
    if (names->second.contains("load")) return 3;
    return names->second.contains("DOMContentLoaded") ? 2 : 1;
  };
  // A dialog holds the page's loading: the level is not reached while it is open.
  co_await until(
      [&] {
        const ChromeTab* tab = find(id);
        return tab == nullptr || reached(*tab) >= level || tab->dialog.has_value();
      },
      deadline);
  const ChromeTab* tab = find(id);
  // Returns the level actually reached, which may exceed the one asked, or nothing if the tab went
  // or the level was not reached by the deadline.
  if (tab == nullptr || reached(*tab) < level) co_return std::nullopt;
  co_return reached(*tab);
}

// The URL a tab request names, as the browser will load it; nothing when it does not parse.
static std::optional<std::string> requested_url(std::string_view url) {
  // An empty URL opens a blank page. An over-long URL or invalid UTF-8 is refused before
  // normalize_url sees it.
  if (url.empty()) return std::string("about:blank");
  if (url.size() > model::ops::kUrlLimit || !model::valid_utf8(url)) return std::nullopt;
  return model::ops::normalize_url(url);
}

asio::awaitable<Reply> ChromiumBrowser::Impl::create_tab(const Request& request) {
  // The plain create takes no metadata or body at all.
  if (!request.metadata.empty() || !request.body.empty()) co_return fail(failure::BadRequest);
  auto id = co_await open_tab("", false);
  if (!id) co_return std::move(id.error());
  co_return model::page_wire::tab_answer(*id);
}

asio::awaitable<Reply> ChromiumBrowser::Impl::navigate_tab(const Request& request) {
  const auto parsed = model::page_wire::parse_navigate_tab(request);
  if (!parsed) co_return fail(failure::BadRequest);
  ChromeTab* tab = find(parsed->tab);
  if (tab == nullptr || !tab->ready) co_return fail(failure::TargetClosed);
  const auto target = requested_url(parsed->url);
  if (!target) co_return fail(failure::InvalidUrl);
  const std::uint32_t from = tab->generation;
  Json params{{"url", *target}};
  const CdpReply navigated = co_await call("Page.navigate", std::move(params), tab->session);
  if (navigated.error) co_return fail(failure::InvalidUrl);
  // Level 1 returns once the new document commits. The answer is the same whether or not that
  // happened before the request's deadline.
  co_await settle(parsed->tab, from, 1, Clock::now() + std::chrono::milliseconds(request.deadline_ms));
  co_return model::ops::answer({});
}

asio::awaitable<Reply> ChromiumBrowser::Impl::read_page(const Request& request) {
  const auto id = model::page_wire::parse_tab_only(request);
  if (!id) co_return fail(failure::BadRequest);
  const ChromeTab* tab = find(*id);
  if (tab == nullptr || !tab->ready) co_return fail(failure::TargetClosed);
  if (tab->dialog) co_return fail(failure::DialogPending);
  const auto text = co_await page_value(*tab, "document.body ? document.body.innerText : ''");
  // A Refused evaluation still answers, with empty text. Any other error is passed back.
  if (!text && text.error().error_code != failure::Refused) co_return text.error();
  tab = find(*id);
  if (tab == nullptr) co_return fail(failure::TargetClosed);
  const auto [url, title] = co_await page_info(*tab);
  co_return model::page_wire::read_page_answer(url, title, text && text->is_string() ? text->get<std::string>() : "");
}

asio::awaitable<Reply> ChromiumBrowser::Impl::list_tabs(const Request& request) {
  if (!request.metadata.empty() || !request.body.empty()) co_return fail(failure::BadRequest);
  std::vector<TabId> listed;
  // Ready tabs only, in map order. Tabs still being prepared are left out.
  for (const auto& [id, tab] : tabs) {
    if (tab.ready) listed.push_back(id);
  }
  co_return model::page_wire::tab_list_answer(listed);
}

asio::awaitable<Reply> ChromiumBrowser::Impl::query_tabs(const Request& request) {
  const auto scope = model::page_wire::parse_tabs_query(request);
  if (!scope) co_return fail(failure::BadRequest);
  // Titles change without an event the tab waits for: read them fresh.
  const CdpReply targets = co_await call("Target.getTargets", Json::object());
  // Each listed target refreshes its tab's url and title. Targets of no known tab are skipped.
  for (const auto& info : targets.body.value("targetInfos", Json::array())) {
    if (const auto it = by_target.find(text_of(info, "targetId")); it != by_target.end()) {
      if (ChromeTab* tab = find(it->second)) {
        tab->url = text_of(info, "url");
        tab->title = text_of(info, "title");
      }
    }
  }
  mirror();
  std::vector<model::page_wire::TabRecord> records;
  for (const auto& [id, tab] : tabs) {
    // Scope 2 keeps only the foreground tab.
    if (!tab.ready || (*scope == 2 && foreground != id)) continue;
    records.push_back({id, tab.generation, 1, 0, tab.url, tab.title});
  }
  co_return model::page_wire::tabs_query_answer(*scope, records);
}

asio::awaitable<Reply> ChromiumBrowser::Impl::create_tab_with_options(const Request& request) {
  const auto parsed = model::page_wire::parse_create_tab(request);
  if (!parsed) co_return fail(failure::BadRequest);
  const auto target = requested_url(parsed->url);
  if (!target) co_return fail(failure::InvalidUrl);
  auto id = co_await open_tab(*target, parsed->background);
  if (!id) co_return std::move(id.error());
  const ChromeTab* tab = find(*id);
  if (tab == nullptr) co_return fail(failure::TargetClosed);
  // The url and title are read after opening, so the answer shows the page as loaded.
  const auto [url, title] = co_await page_info(*tab);
  co_return model::page_wire::create_tab_answer(*id, url, title);
}

asio::awaitable<Reply> ChromiumBrowser::Impl::close_tab(const Request& request) {
  const auto id = model::page_wire::parse_tab_only(request);
  if (!id) co_return fail(failure::BadRequest);
  const ChromeTab* tab = find(*id);
  if (tab == nullptr || !tab->ready) co_return fail(failure::TargetClosed);
  const std::string target = tab->target;
  // A page holding a dialog would never unload: the dialog goes first, as
  // when a user closes such a tab.
  if (tab->dialog) {
    Json dismiss{{"accept", false}};
    co_await call("Page.handleJavaScriptDialog", std::move(dismiss), tab->session);
  }
  // The mark is cleared by Target.targetDestroyed, which is what the wait below watches for.
  closing.insert(target);
  Json params{{"targetId", target}};
  const CdpReply closed = co_await call("Target.closeTarget", std::move(params));
  if (closed.error) {
    closing.erase(target);
    co_return fail(failure::TargetClosed);
  }
  // Chromium has accepted the close: the tab is gone for every later request
  // now. Its page usually goes at once, but may take seconds more; the answer
  // waits for it at most 2 s, well within the server's deadline for a close.
  forget(target);
  co_await until([&] { return !closing.contains(target); }, Clock::now() + 2s);
  // Erased here too, in case the 2 s passed before the target was destroyed.
  closing.erase(target);
  co_return model::ops::answer({});
}

// ---------------------------------------------------------------------------
// Raw CDP

asio::awaitable<void> ChromiumBrowser::Impl::close_scope(Id16 scope_id) {
  // Notifying before the move lets a waiting drain wake. It then finds the scope gone and answers
  // empty.
  const auto it = scopes.find(scope_id);
  if (it == scopes.end()) co_return;
  it->second.arrivals->notify();  // a drain waiting on the scope answers now
  // The scope leaves both maps before the first await, so events on its sessions are no longer
  // routed here while the detaches run.
  Scope ending = std::move(it->second);
  scopes.erase(it);
  std::erase_if(scope_of_session, [&](const auto& entry) { return entry.second == scope_id; });
  // Every session of the scope goes, the browser session (their parent) last.
  std::vector<std::string> sessions(ending.tabless.begin(), ending.tabless.end());
  for (const auto& [session, tab] : ending.sessions) sessions.push_back(session);
  // Detaches run one by one, and their answers are not checked.
  for (const auto& session : sessions) {
    if (session != ending.browser_session) {
      Json params{{"sessionId", session}};
      co_await call("Target.detachFromTarget", std::move(params));
    }
  }
  if (!ending.browser_session.empty()) {
    Json params{{"sessionId", ending.browser_session}};
    co_await call("Target.detachFromTarget", std::move(params));
  }
}

asio::awaitable<Reply> ChromiumBrowser::Impl::raw_cdp(const Request& request) {
  namespace wire = model::page_wire;
  auto parsed = wire::parse_cdp(request);
  if (!parsed) co_return fail(failure::BadRequest);
  bump(counts.requests, parsed->method);
  // Without tracing, no trace strings are built.
  if (!tracing) {
    auto answering = raw_cdp_parsed(std::move(*parsed));
    co_return co_await std::move(answering);
  }
  // A navigation names its page: a trace can then be cut at it.
  const std::string method =
      parsed->method == "Page.navigate" ? parsed->method + " " + text_of(parsed->params, "url") : parsed->method;
  const std::string session = parsed->target == wire::kSession ? session_text(parsed->session_id) : std::string();
  note('>', method, session);
  auto answering = raw_cdp_parsed(std::move(*parsed));
  Reply reply = co_await std::move(answering);
  note('<', method, session);
  co_return reply;
}

asio::awaitable<Reply> ChromiumBrowser::Impl::raw_cdp_parsed(model::page_wire::CdpRequest request) {
  namespace wire = model::page_wire;
  const wire::CdpRequest* parsed = &request;
  const Id16 scope_id = parsed->scope_id;
  // Each request's method is logged, and a scope close as an empty string.
  cdp_log.push_back(parsed->target == wire::kCloseScope ? std::string{} : parsed->method);

  if (parsed->target == wire::kCloseScope) {
    co_await close_scope(scope_id);
    co_return wire::cdp_closed_answer();
  }

  if (parsed->target == wire::kSession) {
    // A session this scope does not hold (closed, detached, or one of a
    // stand-in that ran before) is Chromium's own protocol error, so that a
    // caller holding it rebuilds its scope. The answer names the tab a
    // session of no page stands for.
    const auto scope = scopes.find(scope_id);
    const std::string session = session_text(parsed->session_id);
    if (scope == scopes.end() ||
        (!scope->second.sessions.contains(session) && !scope->second.tabless.contains(session))) {
      // A stale session reports the foreground tab, else the first ready tab in map order, else
      // TargetClosed.
      const ChromeTab* shown = foreground ? find(*foreground) : nullptr;
      for (auto it = tabs.begin(); shown == nullptr && it != tabs.end(); ++it) {
        if (it->second.ready) shown = &it->second;
      }
      if (shown == nullptr) co_return fail(failure::TargetClosed);
      co_return wire::cdp_answer(true, wire::stale_session_error(), shown->id, shown->generation);
    }
  }

  if (!scopes.contains(scope_id)) {
    // A scope's first command makes its browser session. The second check catches another request
    // of the same scope that made one meanwhile, in which case this extra session is detached.
    const CdpReply attached = co_await call("Target.attachToBrowserTarget", Json::object());
    const std::string session = text_of(attached.body, "sessionId");
    if (attached.error || session.empty()) co_return fail(failure::Refused);
    if (!scopes.contains(scope_id)) {
      scopes[scope_id].browser_session = session;
      scopes[scope_id].tabless.insert(session);
      scope_of_session[session] = scope_id;
    } else {
      Json params{{"sessionId", session}};
      co_await call("Target.detachFromTarget", std::move(params));
    }
  }

  // Where the command goes, and the tab its answer reports.
  std::string session;
  std::optional<TabId> tab_id;
  if (parsed->target == wire::kBrowser) {
    session = scopes[scope_id].browser_session;
  } else if (parsed->target == wire::kPage) {
    // A page target reuses the scope's session for that tab, or attaches a flattened child session
    // through the scope's browser session and records it in every map.
    const ChromeTab* tab = find(parsed->tab);
    if (tab == nullptr || !tab->ready) co_return fail(failure::TargetClosed);
    tab_id = parsed->tab;
    if (const auto it = scopes[scope_id].pages.find(parsed->tab); it != scopes[scope_id].pages.end()) {
      session = it->second;
    } else {
      Json params{{"targetId", tab->target}, {"flatten", true}};
      const CdpReply attached =
          co_await call("Target.attachToTarget", std::move(params),
                        scopes[scope_id].browser_session);
      session = text_of(attached.body, "sessionId");
      // The scope may have closed during the attach.
      if (attached.error || session.empty() || !scopes.contains(scope_id))
        co_return fail(failure::TargetClosed);
      Scope& scope = scopes[scope_id];
      scope.pages[parsed->tab] = session;
      scope.sessions[session] = parsed->tab;
      scope_of_session[session] = scope_id;
    }
  } else {
    session = session_text(parsed->session_id);
    const Scope& scope = scopes[scope_id];
    if (const auto it = scope.sessions.find(session); it != scope.sessions.end()) {
      tab_id = it->second;
    } else {
      // A session of no page (the browser target, a worker) answers for the foreground tab.
      tab_id = foreground;
      // With no foreground tab, the first tab in map order answers, whether ready or not.
      if (!tab_id && !tabs.empty()) tab_id = tabs.begin()->first;
    }
    if (!tab_id) co_return fail(failure::TargetClosed);
  }
  const auto answer_text = [&](bool error, std::string body) {
    // The generation is read when the answer is built, and a tab gone by then turns the answer
    // into TargetClosed.
    const ChromeTab* tab = tab_id ? find(*tab_id) : nullptr;
    if (tab_id && tab == nullptr) return fail(failure::TargetClosed);
    return wire::cdp_text_answer(error, std::move(body), tab_id, tab != nullptr ? tab->generation : 0);
  };
  const auto answer = [&](bool error, const Json& body) {
    // Invalid UTF-8 in the body is replaced rather than throwing.
    return answer_text(error, body.dump(-1, ' ', false, Json::error_handler_t::replace));
  };

  const std::string& method = parsed->method;
  const Json& params = parsed->params;
  // A scripted method is answered from cdp_script and never sent. A count of 1 is used up on this
  // answer, a larger count goes down by one, and 0 never runs out: with count 2, two answers are
  // scripted and the third call reaches Chromium.
  if (const auto scripted = cdp_script.find(method); scripted != cdp_script.end()) {
    const Json reply = scripted->second.reply;
    if (scripted->second.count == 1) {
      cdp_script.erase(scripted);
    } else if (scripted->second.count > 1) {
      --scripted->second.count;
    }
    if (reply.contains("error")) co_return answer(true, reply.at("error"));
    co_return answer(false, reply.value("result", Json::object()));
  }
  // These methods are answered here and never reach Chromium.
  if (method.starts_with("TovrinMcp.")) {
    Scope& scope = scopes[scope_id];
    if (method == "TovrinMcp.configureEvents") {
      const auto methods = params.find("methods");
      if (methods == params.end() || !methods->is_array() ||
          !std::all_of(methods->begin(), methods->end(), [](const Json& m) { return m.is_string(); })) {
        const Json refused = invalid_params("methods must be an array of texts");
        co_return answer(true, refused);
      }
      // The new prefixes replace the old ones. Held events that no longer match are dropped with
      // their bytes, while the dropped counter is left as it was.
      scope.prefixes.clear();
      for (const auto& prefix : *methods) scope.prefixes.push_back(prefix.get<std::string>());
      std::erase_if(scope.events, [&](const BufferedEvent& held) {
        if (starts_with_any(held.method, scope.prefixes)) return false;
        scope.buffered_bytes -= held.size;
        return true;
      });
      const Json done = Json::object();
      co_return answer(false, done);
    }
    if (method == "TovrinMcp.drainEvents") {
      const auto max = params.find("max");
      // Any number of 1 or more passes, and a fraction is cut down when counted: a max of 2.7
      // drains at most 2.
      if (max == params.end() || !max->is_number() || max->get<double>() < 1) {
        const Json refused = invalid_params("max must be a positive whole number");
        co_return answer(true, refused);
      }
      // With "waitMs", an empty buffer is waited on for that long (at most
      // 10 s): the answer goes as soon as an event arrives.
      const auto wait = params.find("waitMs");
      if (wait != params.end() && wait->is_number() && wait->get<double>() > 0 && scope.events.empty()) {
        const auto waited = std::chrono::duration<double, std::milli>(std::min(wait->get<double>(), 10000.0));
        const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(waited);
        for (;;) {
          // The scope is looked up again after each wake because close_scope may erase it. The
          // Notifier is copied as a shared_ptr, so it outlives such an erase while this waits on
          // it.
          const auto held = scopes.find(scope_id);
          if (held == scopes.end() || !held->second.events.empty() || pipe->closed() || Clock::now() >= deadline) {
            break;
          }
          const std::shared_ptr<Notifier> arrivals = held->second.arrivals;
          auto waiting = arrivals->wait_until(deadline);
          co_await std::move(waiting);
        }
        if (!scopes.contains(scope_id)) {
          const Json closed{{"dropped", 0}, {"events", Json::array()}, {"remaining", 0}};
          co_return answer(false, closed);
        }
      }
      // Found again: the scope may have closed and opened anew meanwhile.
      Scope& drained = scopes[scope_id];
      const auto count =
          static_cast<std::size_t>(std::min<double>(max->get<double>(), static_cast<double>(drained.events.size())));
      // The events' texts go into the answer as they are held.
      std::size_t bytes = 64;
      for (std::size_t i = 0; i < count; ++i) bytes += drained.events[i].text.size() + 1;
      std::string reply;
      reply.reserve(bytes);
      // The answer is {"dropped":N,"events":[...],"remaining":M}, where remaining is what is still
      // held after this drain.
      reply.append("{\"dropped\":").append(std::to_string(drained.dropped)).append(",\"events\":[");
      for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) reply.push_back(',');
        drained.buffered_bytes -= drained.events.front().size;
        reply.append(drained.events.front().text);
        drained.events.pop_front();
      }
      reply.append("],\"remaining\":").append(std::to_string(drained.events.size())).append("}");
      note('d', std::to_string(count) + " events", {});
      // The dropped count covers the time since the previous drain only.
      drained.dropped = 0;
      co_return answer_text(false, std::move(reply));
    }
    if (method == "TovrinMcp.limits") {
      const Json limits{{"maxResponseBodyBytes", wire::kMaxResponseBodyBytes}};
      co_return answer(false, limits);
    }
    // Any other method under this prefix is refused as not found.
    const Json missing{{"code", -32601}, {"message", "'" + method + "' wasn't found"}};
    co_return answer(true, missing);
  }

  bump(counts.caller_commands, method);
  const bool creation = method == "Target.createTarget";
  // While caller_creations is above zero, adopt waits to learn whether a new target is the
  // caller's. A successful creation is marked in caller_targets, and the notify wakes that wait.
  if (creation) ++caller_creations;
  const CdpReply reply = co_await call(method, params, session);
  if (creation) {
    --caller_creations;
    if (const std::string made = text_of(reply.body, "targetId"); !reply.error && !made.empty()) {
      caller_targets.insert(made);
    }
    changed.notify();
  }
  // Sessions the caller opens or closes with its own commands are tracked as the events would
  // track them, so later session-targeted commands resolve their tab.
  if (!reply.error && scopes.contains(scope_id)) {
    Scope& scope = scopes[scope_id];
    const std::string opened = text_of(reply.body, "sessionId");
    if (!opened.empty() && (method == "Target.attachToTarget" || method == "Target.attachToBrowserTarget")) {
      scope_of_session[opened] = scope_id;
      const auto page = by_target.find(text_of(params, "targetId"));
      if (method == "Target.attachToTarget" && page != by_target.end()) {
        scope.sessions[opened] = page->second;
      } else {
        scope.tabless.insert(opened);
      }
    } else if (method == "Target.detachFromTarget") {
      const std::string closed = text_of(params, "sessionId");
      scope.sessions.erase(closed);
      scope.tabless.erase(closed);
      std::erase_if(scope.pages, [&](const auto& entry) { return entry.second == closed; });
      // Unlike a detachedFromTarget event, the caller's own detach also stops routing the scope's
      // browser session.
      scope_of_session.erase(closed);
    }
  }
  // Error bodies are reduced to code, message and data.
  co_return answer(reply.error, reply.error ? protocol_error(reply.body) : reply.body);
}

// ---------------------------------------------------------------------------
// Start-up, dispatch, shutdown

namespace {

using Op = asio::awaitable<Reply> (ChromiumBrowser::Impl::*)(const Request&);

// The operations Chromium mode serves.
const std::vector<std::pair<std::uint16_t, Op>>& operations() {
  using I = ChromiumBrowser::Impl;
  namespace op = domain::op;
  // Built once on first use and shared by every install.
  static const std::vector<std::pair<std::uint16_t, Op>> table{
      {op::CreateTab, &I::create_tab},
      {op::NavigateTab, &I::navigate_tab},
      {op::ReadPage, &I::read_page},
      {op::ListTabs, &I::list_tabs},
      {op::QueryTabs, &I::query_tabs},
      {op::CreateTabWithOptions, &I::create_tab_with_options},
      {op::CloseTab, &I::close_tab},
      {op::CommitNavigation, &I::commit_navigation},
      {op::WaitForCondition, &I::wait_for_condition},
      {op::DevelopmentScreenshot, &I::development_screenshot},
      {op::SnapshotAx, &I::snapshot_ax},
      {op::ReadContent, &I::read_content},
      {op::Act, &I::act},
      {op::ScreenshotCapture, &I::screenshot_capture},
      {op::PdfCapture, &I::pdf_capture},
      {op::DownloadCapture, &I::download_capture},
      {op::UploadAssign, &I::upload_assign},
      {op::Evaluate, &I::evaluate},
      {op::RawCdp, &I::raw_cdp},
  };
  return table;
}

// Operations that need no session of the stand-in's own on any tab.
bool sessionless(Op op) {
  using I = ChromiumBrowser::Impl;
  // These three skip attach_detached, so they never give a caller-opened tab a session of the
  // tabs' own.
  return op == &I::raw_cdp || op == &I::list_tabs || op == &I::query_tabs;
}

asio::awaitable<void> serve(ChromiumBrowser::Impl* impl, Op op, Request request, Respond respond) {
  Reply reply;
  // A closed pipe answers TargetClosed without running the operation.
  if (impl->pipe->closed()) {
    reply = fail(failure::TargetClosed);
  } else {
    try {
      if (!sessionless(op)) {
        auto attaching = impl->attach_detached();
        co_await std::move(attaching);
      }
      // nlohmann json exceptions raised while reading Chromium's answers become Refused, so one
      // odd answer does not end the coroutine without a response.
      reply = co_await (impl->*op)(request);
    } catch (const nlohmann::json::exception&) {
      // Chromium answered something of another shape than the protocol says.
      reply = fail(failure::Refused);
    }
  }
  respond(std::move(reply));
}

asio::awaitable<std::string> boot(ChromiumBrowser::Impl* impl) {
  // An empty string means success, and any other text is the reason start reports.
  const CdpReply version = co_await impl->call("Browser.getVersion", Json::object());
  if (version.error) co_return "Chromium did not answer: " + version.message();
  Json downloads{{"behavior", "allowAndName"}, {"downloadPath", impl->download_dir}, {"eventsEnabled", true}};
  // The download behaviour's answer is not checked.
  co_await impl->call("Browser.setDownloadBehavior", std::move(downloads));
  Json pages{{"discover", true}, {"filter", Json::array({{{"type", "page"}}})}};
  // Discovery makes Chromium report the existing pages as Target.targetCreated, which on_event
  // adopts.
  const CdpReply discover = co_await impl->call("Target.setDiscoverTargets", std::move(pages));
  if (discover.error) co_return "Chromium refused to report its targets: " + discover.message();
  // Boot ends once any tab is ready, or fails after kStartLimit.
  const bool ready = co_await impl->until(
      [impl] {
        return std::any_of(impl->tabs.begin(), impl->tabs.end(), [](const auto& entry) { return entry.second.ready; });
      },
      Clock::now() + kStartLimit);
  if (!ready) co_return "Chromium showed no page";
  co_return std::string{};
}

}  // namespace

std::expected<std::unique_ptr<ChromiumBrowser>, std::string> ChromiumBrowser::start(const std::string& program,
                                                                                      model::BrowserModel& model) {
  // libsodium is started before anything uses its base64 decoding.
  if (sodium_init() < 0) return std::unexpected("libsodium failed to start");
  auto impl = std::make_unique<Impl>(model);
  auto process = ChromiumProcess::start(program);
  if (!process) return std::unexpected(process.error());
  impl->process = std::move(*process);
  // Download and upload directories sit in the profile directory with owner-only access. mkdir's
  // result is not checked.
  impl->download_dir = impl->process->profile_dir() + "/downloads";
  impl->upload_dir = impl->process->profile_dir() + "/uploads";
  ::mkdir(impl->download_dir.c_str(), 0700);
  ::mkdir(impl->upload_dir.c_str(), 0700);
  // The fixture's tabs are made up; Chromium's take their place.
  model.with_state([](model::State& state) {
    // Ids are collected first because remove_tab changes state.tabs.
    std::vector<TabId> made_up;
    for (const auto& [id, tab] : state.tabs) made_up.push_back(id);
    for (const auto& id : made_up) model::ops::remove_tab(state, id);
  });
  impl->pipe = std::make_shared<CdpPipe>(impl->io.get_executor(), impl->process->take_command_fd(),
                                         impl->process->take_event_fd());
  Impl* raw = impl.get();
  // The handlers capture the raw Impl, which the ChromiumBrowser owns. Its destructor joins the io
  // thread before the Impl goes.
  impl->pipe->start([raw](const RawEvent& event) { raw->on_event(event); },
                    [raw] {
                      raw->changed.notify();
                      if (raw->on_exit) raw->on_exit();
                    });
  auto booted = asio::co_spawn(impl->io, boot(raw), asio::use_future);
  // The owner exists before the thread starts, so an early return below destroys it, which closes
  // the pipe, stops and joins the thread and ends the process.
  std::unique_ptr<ChromiumBrowser> browser(new ChromiumBrowser(std::move(impl)));
  raw->thread = std::thread([raw] {
    ::pthread_setname_np(::pthread_self(), "dev-peer-cdp");
    // The work guard keeps run() from returning while idle. Only io.stop() in the destructor ends
    // it.
    auto work = asio::make_work_guard(raw->io);
    raw->io.run();
  });
  // Waits 5 s beyond boot's own limit, so boot normally reports its own reason first.
  if (booted.wait_for(kStartLimit + 5s) != std::future_status::ready) {
    return std::unexpected("Chromium did not start within a minute\n" + raw->process->log_tail());
  }
  if (const std::string failure = booted.get(); !failure.empty()) {
    return std::unexpected(failure + "\n" + raw->process->log_tail());
  }
  return browser;
}

ChromiumBrowser::ChromiumBrowser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChromiumBrowser::~ChromiumBrowser() {
  std::promise<void> closed;
  // on_exit is cleared before the pipe closes, so closing it does not call the owner's callback.
  // The wait makes both steps finish on the io thread before it stops.
  asio::post(impl_->io, [this, &closed] {
    impl_->on_exit = nullptr;
    impl_->pipe->close();
    closed.set_value();
  });
  closed.get_future().wait();
  impl_->io.stop();
  impl_->thread.join();
  // The process goes last, after no coroutine can touch it.
  impl_->process.reset();  // kills Chromium's group, removes the profile
}

void ChromiumBrowser::install(DevPeer& peer) {
  Impl* impl = impl_.get();
  for (const auto& [operation, op] : operations()) {
    // Each request runs as its own coroutine on the io thread. Requests interleave only at their
    // awaits.
    peer.on_async(operation, [impl, op](const Request& request, Respond respond) {
      asio::co_spawn(impl->io, serve(impl, op, request, std::move(respond)), asio::detached);
    });
  }
}

void ChromiumBrowser::on_exit(std::function<void()> callback) {
  std::promise<void> set;
  // callback is captured by reference because this call blocks until the posted lambda has run. If
  // the pipe has already closed, the callback runs at once.
  asio::post(impl_->io, [this, &set, &callback] {
    impl_->on_exit = std::move(callback);
    if (impl_->pipe->closed() && impl_->on_exit) impl_->on_exit();
    set.set_value();
  });
  set.get_future().wait();
}

pid_t ChromiumBrowser::chromium_pid() const {
  return impl_->process->pid();
}

std::string ChromiumBrowser::profile_dir() const {
  return impl_->process->profile_dir();
}

std::string ChromiumBrowser::call_direct(const std::string& method, const std::string& params_json,
                                         const std::string& session) {
  // Goes straight to the pipe, skipping counts, trace and step_faults. Bad params JSON throws here
  // on the caller's thread before anything is spawned, and an error reply's body is returned like
  // any other.
  auto reply = asio::co_spawn(
      impl_->io,
      [impl = impl_.get(), method, params = Json::parse(params_json), session]() -> asio::awaitable<std::string> {
        const CdpReply r = co_await impl->pipe->call(method, params, session);
        co_return r.body.dump();
      },
      asio::use_future);
  return reply.get();
}

std::vector<std::string> ChromiumBrowser::cdp_log() {
  // A copy of the log, taken on the io thread.
  return asio::co_spawn(
             impl_->io, [impl = impl_.get()]() -> asio::awaitable<std::vector<std::string>> { co_return impl->cdp_log; },
             asio::use_future)
      .get();
}

void ChromiumBrowser::clear_cdp_log() {
  // Cleared on the io thread, and this call returns once that is done.
  asio::co_spawn(impl_->io, [impl = impl_.get()]() -> asio::awaitable<void> {
    impl->cdp_log.clear();
    co_return;
  }, asio::use_future).get();
}

void ChromiumBrowser::script_cdp(const std::string& method, const std::string& reply_json, std::uint32_t count) {
  // Replaces any script for the method. A count of 0 answers every later call until
  // clear_cdp_script.
  asio::co_spawn(impl_->io, [impl = impl_.get(), method, reply = Json::parse(reply_json), count]() -> asio::awaitable<void> {
    impl->cdp_script[method] = ScriptedCdp{reply, count};
    co_return;
  }, asio::use_future).get();
}

void ChromiumBrowser::clear_cdp_script() {
  // Every method is sent to Chromium again from the next request on.
  asio::co_spawn(impl_->io, [impl = impl_.get()]() -> asio::awaitable<void> {
    impl->cdp_script.clear();
    co_return;
  }, asio::use_future).get();
}

void ChromiumBrowser::fail_own_commands(const std::string& method, std::uint32_t count) {
  asio::co_spawn(impl_->io, [impl = impl_.get(), method, count]() -> asio::awaitable<void> {
    // A count of 0 removes the method's entry, and any other count replaces it.
    if (count == 0) {
      impl->step_faults.erase(method);
    } else {
      impl->step_faults[method] = count;
    }
    co_return;
  }, asio::use_future).get();
}

void ChromiumBrowser::forget_scopes() {
  asio::co_spawn(impl_->io, [impl = impl_.get()]() -> asio::awaitable<void> {
    // Ids are collected first because close_scope erases scopes and awaits.
    std::vector<Id16> all;
    for (const auto& [id, scope] : impl->scopes) all.push_back(id);
    for (const auto& id : all) co_await impl->close_scope(id);
  }, asio::use_future).get();
}

CdpCounts ChromiumBrowser::cdp_counts() {
  // A copy of every counter, taken on the io thread.
  return asio::co_spawn(
             impl_->io, [impl = impl_.get()]() -> asio::awaitable<CdpCounts> { co_return impl->counts; },
             asio::use_future)
      .get();
}

void ChromiumBrowser::trace(bool on) {
  asio::co_spawn(impl_->io, [impl = impl_.get(), on]() -> asio::awaitable<void> {
    // Turning tracing off also discards the steps recorded so far.
    impl->tracing = on;
    if (!on) impl->trace_steps = {};
    co_return;
  }, asio::use_future).get();
}

std::vector<CdpTraceEntry> ChromiumBrowser::cdp_trace() {
  // A copy of the recorded steps, taken on the io thread.
  return asio::co_spawn(
             impl_->io,
             [impl = impl_.get()]() -> asio::awaitable<std::vector<CdpTraceEntry>> { co_return impl->trace_steps; },
             asio::use_future)
      .get();
}

std::string ChromiumBrowser::page_session(const std::array<std::uint8_t, 16>& token, std::uint64_t number) {
  auto session = asio::co_spawn(
      impl_->io,
      [impl = impl_.get(), id = TabId{token, number}]() -> asio::awaitable<std::string> {
        // Empty for an unknown tab and for a caller-opened tab that has not been attached yet.
        const ChromeTab* tab = impl->find(id);
        co_return tab != nullptr ? tab->session : std::string{};
      },
      asio::use_future);
  return session.get();
}

}  // namespace tovrin_mcp::dev_peer::chromium
