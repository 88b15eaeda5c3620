#pragma once

// One crawl tab and what it saw during its current page load. The engine
// owns a fixed list of them; the scope and tab operations set their target
// and session, event routing feeds their event queue and navigation record,
// request interception records documents and blocked requests, and page
// loading reads them. Every lock here is held for one read or write only,
// never across a wait, and never two at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/async_mutex.hpp"
#include "async/signal.hpp"
#include "domain/ids.hpp"
#include "domain/json.hpp"

namespace tovrin_mcp::crawl {

namespace engine {

// One main-document response of a tab, recorded when the browser paused it.
struct Doc {
  std::string request_id;  // the paused event's "networkId"
  std::string url;
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as the browser gave them
  std::optional<std::string> body;        // when interception took it
  std::optional<std::string> body_error;  // why the body is missing
  std::optional<std::string> error_text;  // "Network.loadingFailed"'s error
  // The declared Content-Length; without one, the bytes received so far.
  std::uint64_t size = 0;
  std::uint64_t received = 0;  // the body's bytes received so far (every dataLength added)
  bool declared = false;    // the response declared its length
  bool finished = false;    // loading finished or failed
  bool deferred = false;    // the body stayed in the browser, to be read after the load
};

}  // namespace engine

// Wakes every task waiting at the moment of a change. A waiter takes the
// signal before it looks at the state and then waits on it, so a change
// between the look and the wait is not missed.
class ChangeNotice {
 public:
  [[nodiscard]] std::shared_ptr<const async::Signal> signal() const;
  void notify_all();

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<async::Signal> next_;  // made when someone waits
};

// What request interception saw during the current page load; page loading
// starts every attempt with an empty one.
struct Navigation {
  std::vector<engine::Doc> docs;           // in the order they were recorded
  std::vector<nlohmann::json> blocked;     // blocked-request records of this load
  // The main-document request let go on and not yet reported as sent, and
  // when it was let go.
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> held;
  // Whether the browser paused a main-document request of the tab: a
  // navigation that never gets this far was held up by the page before it.
  bool requested = false;
  // Set from the moment a page has loaded until its record is read: the
  // main-document requests and responses of the tab are refused meanwhile,
  // so that no other document replaces the one being read.
  bool reading = false;
};

// A flat CDP session: its 16 bytes, the same id as text, and the scope it
// was attached in (it goes with that scope).
struct TabSession {
  domain::Bytes16 id{};
  std::string text;
  domain::Bytes16 scope{};

  friend bool operator==(const TabSession&, const TabSession&) = default;
};

// The events routed to one tab, in the order the browser reported them.
// Unbounded: routing never waits for a slow page loader. Any thread may push;
// one consumer at a time (the holder of the tab's events lock) takes them.
class EventQueue {
 public:
  EventQueue() = default;
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  void push(nlohmann::json event);
  [[nodiscard]] std::optional<nlohmann::json> try_pop();
  // Drops every event queued now.
  void clear();
  [[nodiscard]] std::size_t size() const;
  // Completes once an event is queued (at once when one is). Cancellable as
  // any Asio wait (the losing side of `a || b`).
  [[nodiscard]] asio::awaitable<void> wait_for_event();

 private:
  mutable std::mutex mutex_;
  std::deque<nlohmann::json> events_;
  std::shared_ptr<async::Signal> arrival_;  // set by the next push while someone waits
};

class Tab {
 public:
  Tab() = default;
  Tab(const Tab&) = delete;
  Tab& operator=(const Tab&) = delete;

  // The browser target id: empty until the first set-up and after recycling.
  [[nodiscard]] std::string target() const;
  void set_target(std::string target);

  // The session attached to the target in the current scope.
  [[nodiscard]] std::optional<TabSession> session() const;
  void set_session(std::optional<TabSession> session);
  // Whether the tab's current session has this id text.
  [[nodiscard]] bool has_session(std::string_view text) const;

  // The URL of the page being loaded; empty at first.
  [[nodiscard]] std::string page() const;
  void set_page(std::string page);

  // Runs `work` on the navigation record under its lock; `work` must not wait.
  template <typename Work>
  decltype(auto) with_navigation(Work&& work) {
    const std::lock_guard lock(navigation_mutex_);
    return std::forward<Work>(work)(navigation_);
  }

  EventQueue& events() { return events_; }
  // Woken when a document of the navigation record has finished loading.
  ChangeNotice& documents() { return documents_; }
  // One holder at a time: page loading across its whole wait for a page,
  // or whoever empties the queue.
  async::AsyncMutex& events_lock() { return events_lock_; }

  // Set by the login step just before it submits; read and cleared by the
  // tab's first POST main-document request.
  std::atomic<bool> submitting{false};
  // True while the tab fetches a robots.txt or a sitemap, and the most of
  // its body read.
  std::atomic<bool> file_fetch{false};
  std::atomic<std::uint64_t> file_bytes{0};
  // Whether only the whole of such a file is of use (a sitemap): one past
  // its bound is not kept, nor read when it says so in advance.
  std::atomic<bool> file_whole{false};
  // While such a file's body is read, piece by piece: when its last piece
  // came (steady clock ticks). Its navigation answers only once the whole
  // body is read, so reading, not the navigation, shows it is alive.
  std::atomic<bool> file_reading{false};
  std::atomic<std::int64_t> file_piece_at{0};
  // Set when the tab's page stopped answering (its load or a script ran out
  // of time): the tab is replaced before its next page.
  std::atomic<bool> stuck{false};
  // JavaScript dialogs the tab's pages opened, and how many of them had
  // opened when its last page had loaded.
  std::atomic<std::uint64_t> dialogs{0};
  std::atomic<std::uint64_t> dialogs_at_load{0};

  // Whether the tab must be replaced before it loads another page: it is
  // stuck, or its last page still opened dialogs after it had loaded (its
  // script keeps the renderer busy and the next page would never load).
  [[nodiscard]] bool needs_replacement() const { return stuck || dialogs != dialogs_at_load; }

 private:
  mutable std::mutex target_mutex_;  // "tab target"
  std::string target_;
  mutable std::mutex session_mutex_;  // "tab session"
  std::optional<TabSession> session_;
  mutable std::mutex page_mutex_;  // "tab page"
  std::string page_;
  std::mutex navigation_mutex_;  // "tab navigation"
  Navigation navigation_;
  EventQueue events_;
  async::AsyncMutex events_lock_;
  ChangeNotice documents_;
};

}  // namespace tovrin_mcp::crawl
