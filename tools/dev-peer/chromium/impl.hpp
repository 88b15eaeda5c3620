#pragma once

// Inside the Chromium-backed stand-in: the state kept about Chromium's page
// targets and the callers' raw-CDP scopes, and the operations. Everything
// here runs on the browser's own thread (one io_context, one thread), so no
// member needs a lock; the protocol peer's thread only posts requests here.

#include "chromium/browser.hpp"
#include "chromium/cdp_pipe.hpp"
#include "chromium/process.hpp"
#include "model/ops.hpp"
#include "model/page_wire.hpp"
#include "model/state.hpp"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tovrin_mcp::dev_peer::chromium {

using model::Bytes;
using model::Id16;
using model::TabId;
using Clock = std::chrono::steady_clock;

// Wakes every waiter whenever something about the browser changed (an event
// arrived, a command finished); each waiter checks its own condition again.
class Notifier {
 public:
  void notify();
  // Returns when notified or at `deadline`, whichever is first.
  asio::awaitable<void> wait_until(Clock::time_point deadline);

 private:
  std::set<asio::steady_timer*> waiters_;
};

// One page target of Chromium, as a tab of the protocol.
struct ChromeTab {
  TabId id;
  std::string target;   // Chromium's target id
  std::string session;  // our own flat session on it
  std::string frame;    // its main frame
  bool ready = false;   // attached and prepared, or listed without a session of ours (detached)
  bool detached = false;  // opened by a raw-CDP caller: no session of ours until an operation needs one
  std::uint32_t generation = 1;
  std::string url;
  std::string title;
  std::string loader;                                     // of the current document
  std::map<std::string, std::set<std::string>> lifecycle;  // names seen per loader
  bool navigating = false;                                 // a main-frame navigation is under way
  std::optional<std::string> dialog;                       // an open JavaScript dialog's message
  // A console event of the document as it came, or its "[level] text" line
  // once a read has shown it (the text is then the line, without its newline).
  struct ConsoleEntry {
    std::string text;
    bool shown = false;
  };
  std::deque<ConsoleEntry> console;
  std::size_t console_bytes = 0;                           // the sum of their texts' sizes
  std::optional<Json> drag_data;                           // what Chromium handed over of a drag it intercepted
};

// An event held for a scope as the drain writes it (its JSON text: method,
// params, and the session unless it is the scope's browser session), with
// the bytes it counts against the buffer.
struct BufferedEvent {
  std::string method;
  std::string text;
  std::size_t size = 0;
};

// Sessions the caller opened in one raw-CDP scope, and the events buffered for it.
struct Scope {
  std::string browser_session;             // the scope's own session on the browser target
  std::map<TabId, std::string> pages;      // the session each tab's page commands go to
  std::map<std::string, TabId> sessions;   // every session of the scope and the tab it belongs to
  std::set<std::string> tabless;           // sessions without a tab (the browser target, workers)
  std::vector<std::string> prefixes;       // event methods buffered
  std::deque<BufferedEvent> events;
  std::size_t buffered_bytes = 0;          // the sum of the sizes of `events`
  std::uint64_t dropped = 0;
  // Wakes the drains waiting for an event; shared with them, as the scope
  // may close while they wait.
  std::shared_ptr<Notifier> arrivals = std::make_shared<Notifier>();
};

// What a snapshot's [ref=eN] handles stand for.
struct NodeSnapshot {
  Id16 id{};
  TabId tab;
  std::uint32_t generation = 0;
  std::vector<std::int64_t> nodes;  // handle N is nodes[N-1], a backend DOM node id
};

struct Download {
  std::string guid;
  std::string url;
  std::string name;
  std::string state;  // "inProgress", "completed", "canceled"
};

// A scripted raw-CDP answer: `reply` is {"result": ...} or {"error": ...};
// `count` answers are left, 0 meaning every command of the method.
struct ScriptedCdp {
  Json reply;
  std::uint32_t count = 0;
};

struct ChromiumBrowser::Impl {
  explicit Impl(model::BrowserModel& m) : model(m) {}

  model::BrowserModel& model;
  asio::io_context io{1};
  std::thread thread;
  std::unique_ptr<ChromiumProcess> process;
  std::shared_ptr<CdpPipe> pipe;
  Notifier changed;
  std::function<void()> on_exit;

  std::map<TabId, ChromeTab> tabs;
  std::map<std::string, TabId> by_target;
  std::set<std::string> closing;  // targets closed and not yet destroyed by Chromium
  std::map<std::string, TabId> by_session;  // our own sessions
  std::optional<TabId> foreground;
  std::uint64_t next_tab_number = 1;
  std::map<Id16, Scope> scopes;
  std::map<std::string, Id16> scope_of_session;
  std::deque<NodeSnapshot> snapshots;
  std::map<std::string, Download> downloads;  // by guid, in the order they began
  std::vector<std::string> download_order;
  std::string download_dir;
  std::string upload_dir;
  // Raw CDP as the tests see it: the methods received in order ("" closes a
  // scope), and scripted answers that replace Chromium's for a method.
  std::vector<std::string> cdp_log;
  std::map<std::string, ScriptedCdp> cdp_script;
  // The stand-in's own next commands of a method that fail without reaching
  // Chromium, by method: how many are left.
  std::map<std::string, std::uint32_t> step_faults;
  // Benchmarks: what crossed the pipe, and the trace of every exchange while on.
  CdpCounts counts;
  bool tracing = false;
  std::vector<CdpTraceEntry> trace_steps;
  void note(char kind, std::string_view method, std::string_view session);

  // g++ 12 miscompiles class-type temporaries passed straight to a coroutine
  // inside a co_await. The members below that take such arguments are plain
  // functions that move them, named, into the coroutine doing the work (the
  // *_steps members), so callers may pass temporaries.

  // ---- Plumbing (browser.cpp) ----
  asio::awaitable<CdpReply> call(std::string method, Json params, std::string session = {});
  asio::awaitable<CdpReply> call_steps(std::string method, Json params, std::string session);
  // Sends a command and hands its answer to `done`, which runs from the executor's queue.
  void send(const std::string& method, const Json& params, const std::string& session, CdpPipe::Done done);
  // A command of the page of tab `id`: its answer, or the failure to answer
  // when the tab closed or a JavaScript dialog opened first. An open dialog
  // holds the page's main thread, so what the page would answer waits for
  // the dialog; nothing here waits on it.
  asio::awaitable<std::expected<CdpReply, Reply>> page_call(const TabId& id, std::string method, Json params);
  asio::awaitable<std::expected<CdpReply, Reply>> page_call_steps(TabId id, std::string method, Json params);
  void on_event(const RawEvent& raw);
  void on_tab_event(ChromeTab& tab, const RawEvent& raw);
  void follow(ChromeTab& tab, const CdpEvent& event);
  void on_scope_event(const Id16& scope_id, const RawEvent& raw);
  // The tab's console as the content read shows it ("[level] text" lines) and its line count.
  // Each event is read once: a later read finds its line.
  [[nodiscard]] static std::pair<std::string, std::uint32_t> console_lines(ChromeTab& tab);
  asio::awaitable<void> adopt(std::string target, std::string url);
  asio::awaitable<void> adopt_steps(std::string target, std::string url);
  // Attaches our own session to a listed tab and turns on what we follow.
  asio::awaitable<void> prepare(TabId id);
  // Prepares every detached tab: an operation is about to need sessions.
  asio::awaitable<void> attach_detached();
  // Raw-CDP callers' "Target.createTarget" commands not yet answered, and
  // the targets they made that are not adopted yet.
  std::size_t caller_creations = 0;
  std::set<std::string> caller_targets;
  std::size_t preparing = 0;  // detached tabs being attached
  void forget(const std::string& target);
  // Keeps the model's tabs (which its groups, windows and grants name) the
  // same as Chromium's; `visit` also counts the tab's page as a history visit.
  void mirror(const ChromeTab* visit = nullptr);
  std::set<TabId> mirrored;
  [[nodiscard]] ChromeTab* find(const TabId& id);
  // The tab a page request names, still at `generation`, or the failure to
  // answer. With `page_free`, an open JavaScript dialog (which holds the
  // page's scripts and rendering) is a failure too.
  [[nodiscard]] std::expected<ChromeTab*, Reply> tab_at(const TabId& id, std::uint32_t generation,
                                                        bool page_free = false);
  // Waits until `done` holds or the deadline passes; false at the deadline.
  asio::awaitable<bool> until(std::function<bool()> done, Clock::time_point deadline);
  asio::awaitable<bool> until_steps(std::function<bool()> done, Clock::time_point deadline);
  asio::awaitable<void> sleep_until(Clock::time_point deadline);
  // The page's URL and title as Chromium reports them now.
  asio::awaitable<std::pair<std::string, std::string>> page_info(const ChromeTab& tab);
  void remember(NodeSnapshot snapshot);
  [[nodiscard]] const NodeSnapshot* find_snapshot(const Id16& id) const;

  // ---- Operations ----
  using Op = asio::awaitable<Reply> (Impl::*)(const Request&);
  asio::awaitable<Reply> create_tab(const Request& request);
  asio::awaitable<Reply> navigate_tab(const Request& request);
  asio::awaitable<Reply> read_page(const Request& request);
  asio::awaitable<Reply> list_tabs(const Request& request);
  asio::awaitable<Reply> query_tabs(const Request& request);
  asio::awaitable<Reply> create_tab_with_options(const Request& request);
  asio::awaitable<Reply> close_tab(const Request& request);
  asio::awaitable<Reply> raw_cdp(const Request& request);
  asio::awaitable<Reply> raw_cdp_parsed(model::page_wire::CdpRequest request);
  // Ends a scope: its sessions detach and its buffered events go.
  asio::awaitable<void> close_scope(Id16 scope_id);
  // page.cpp
  asio::awaitable<Reply> commit_navigation(const Request& request);
  asio::awaitable<Reply> wait_for_condition(const Request& request);
  asio::awaitable<Reply> snapshot_ax(const Request& request);
  asio::awaitable<Reply> read_content(const Request& request);
  asio::awaitable<Reply> evaluate(const Request& request);
  // capture.cpp
  asio::awaitable<Reply> development_screenshot(const Request& request);
  asio::awaitable<Reply> screenshot_capture(const Request& request);
  asio::awaitable<Reply> pdf_capture(const Request& request);
  asio::awaitable<Reply> download_capture(const Request& request);
  asio::awaitable<Reply> upload_assign(const Request& request);
  // act.cpp
  asio::awaitable<Reply> act(const Request& request);

  // ---- Shared page steps ----
  // A new tab on `url` (about:blank when empty), prepared and loaded.
  asio::awaitable<std::expected<TabId, Reply>> open_tab(std::string url, bool background);
  asio::awaitable<std::expected<TabId, Reply>> open_tab_steps(std::string url, bool background);
  // Waits for the document after a navigation started at `from` to reach
  // `level` (1 committed, 2 its DOM loaded, 3 loaded); the level reached, or nothing.
  asio::awaitable<std::optional<std::uint8_t>> settle(const TabId& id, std::uint32_t from, std::uint8_t level,
                                                      Clock::time_point deadline);
  // Runs `expression` in the page; its value, or the failure to answer
  // (refused for an error of the script or of Chromium).
  asio::awaitable<std::expected<Json, Reply>> page_value(const ChromeTab& tab, std::string expression);
  asio::awaitable<std::expected<Json, Reply>> page_value_steps(TabId id, std::string expression);
  // The accessibility snapshot of the page (mode and depth as requested).
  struct Rendered {
    std::string text;
    std::uint64_t total_length = 0;
    bool truncated = false;
    std::vector<std::int64_t> nodes;
  };
  asio::awaitable<std::expected<Rendered, Reply>> render(const ChromeTab& tab, std::uint8_t mode,
                                                         std::uint8_t depth);
  // The backend node of handle `reference` of a snapshot of this tab at `generation`.
  [[nodiscard]] std::optional<std::int64_t> node_of(const Id16& snapshot, const TabId& tab,
                                                    std::uint32_t generation, std::uint32_t reference) const;
  // Waits for a navigation an input may have started to finish; the time it took.
  asio::awaitable<std::uint32_t> settle_after_input(const TabId& id, Clock::time_point started);
  // The point to aim pointer input at for a node (scrolled into view first
  // when `scroll`), or the failure to answer.
  struct Point {
    double x = 0;
    double y = 0;
  };
  asio::awaitable<std::expected<Point, Reply>> node_center(const TabId& id, std::int64_t node, bool scroll = true);
  // Input commands sent in order, each after the previous one's answer.
  // A dialog opened by one of them holds its answer back: the rest then go
  // without waiting (the page gets them once the dialog closes).
  enum class Sent : std::uint8_t { Done, DialogOpened };
  struct Step {
    const char* method;
    Json params;
  };
  asio::awaitable<std::expected<Sent, Reply>> input(const TabId& id, std::vector<Step> steps);
  asio::awaitable<std::expected<Sent, Reply>> input_steps(TabId id, std::vector<Step> steps);
  // One click (or `count` clicks) at a point.
  asio::awaitable<std::expected<Sent, Reply>> click_at(const TabId& id, Point point, std::string button, int count,
                                                       int modifiers);
  // A press at `from`, a move with the button held and a release at `to`:
  // an HTML drag and drop where the page starts one, else a pointer drag.
  asio::awaitable<std::expected<Sent, Reply>> drag(const TabId& id, Point from, Point to);
  asio::awaitable<std::expected<Sent, Reply>> drag_steps(TabId id, Point from, Point to);
};

// The error codes answers fail with, as the model's.
namespace failure = domain::op::failure;

[[nodiscard]] inline Reply fail(std::uint32_t code) {
  return model::ops::fail(code);
}

// Bytes of a base64 text (standard alphabet), or nothing.
[[nodiscard]] std::optional<Bytes> from_base64(std::string_view text);
// A session id as the protocol carries it (16 bytes) and as Chromium writes it.
[[nodiscard]] std::optional<Id16> session_bytes(std::string_view text);
[[nodiscard]] std::string session_text(const Id16& id);

}  // namespace tovrin_mcp::dev_peer::chromium
