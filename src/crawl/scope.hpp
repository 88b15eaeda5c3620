#pragma once

// The crawl's raw-CDP scope and its tabs: building the scope (the events it
// buffers, the browser's body limit, every tab set up), recycling a tab,
// closing them all, telling whether the browser is gone, and the pump that
// drains the scope's events and routes each to its tab. Takes no lock of
// its own: the fetcher's and each tab's, one at a time.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "crawl/fetcher.hpp"
#include "crawl/tab.hpp"
#include "domain/json.hpp"

namespace tovrin_mcp::crawl {

namespace engine {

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

// A page's failure as its record tells it, once the connection is known to
// work: a command the browser left unanswered past its deadline fails with
// the transport's text for an interrupted connection, which it was not.
[[nodiscard]] std::string page_failure_text(std::string failure);

// The event names a crawl scope buffers: 10, and with the debug log 12.
[[nodiscard]] std::vector<std::string> scope_events(bool debug);

// At most this many events per drain: a drain answer must stay within the
// raw-CDP answer reader's budget of 65,536 JSON values.
inline constexpr std::uint32_t kDrainMax = 250;
// The pump's pause after a drain that brought no event.
inline constexpr std::chrono::milliseconds kIdlePause{10};
// How long each drain asks the browser to hold an empty answer ("waitMs"),
// answering as soon as an event comes: a paused request is answered as it
// arrives, and an idle pump asks ten times less often than it pauses. A
// browser that answers at once all the same gets the pause between drains.
inline constexpr std::chrono::milliseconds kDrainWait{100};

}  // namespace engine

// Builds the scope unless it is ready: a new id (the old scope closed once
// a build has succeeded), the events it buffers, the browser's body limit,
// and every tab set up again. Concurrent callers wait for one build.
// Failures: "crawling needs Tovrin 0.2.19 or newer (CDP event buffering)",
// the set-up's failures, or a command's failure text.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> ensure_scope(Fetcher& fetcher);
// Attaches the tab's target in the current scope (opening a new one when it
// has none or the attach fails) and prepares its session: page, lifecycle
// and network events, no cache, the user agent and viewport asked for, and
// every request paused. Failures: "browser did not create a tab", "browser
// did not attach", "invalid CDP session id", or a command's failure text.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> setup_tab(Fetcher& fetcher, std::shared_ptr<Tab> tab);
// Closes the tab's target and opens a fresh one when the scope is ready.
[[nodiscard]] asio::awaitable<void> recycle(Fetcher& fetcher, std::shared_ptr<Tab> tab);
// Closes every tab's target, then the scope.
[[nodiscard]] asio::awaitable<void> shutdown_scope(Fetcher& fetcher);
// Whether `failure` came from a browser that is gone: browser_lost already
// set, a failure whose text says so, or, when the text cannot tell, a
// browser that does not answer a command of its own now. Sets browser_lost
// when it is gone.
[[nodiscard]] asio::awaitable<bool> browser_gone(Fetcher& fetcher, std::string failure);

// Drains the scope's events and routes them until pump_stop is set: at once
// again while events come, every 10 ms when none do, every 50 ms while the
// scope is not ready; after a second without events it probes the first tab
// with a session.
[[nodiscard]] asio::awaitable<void> pump(Fetcher& fetcher);
// Routes one drained event to its tab: request bookkeeping is done here,
// paused requests and dialogs get a task of their own on `executor`,
// everything else goes to the tab's event queue. Events of no tab are
// dropped. Never waits.
void dispatch(Fetcher& fetcher, nlohmann::json event, const asio::any_io_executor& executor);
// Drops the events queued for the tab, once no one else reads them.
[[nodiscard]] asio::awaitable<void> drain_tab(std::shared_ptr<Tab> tab);
// Answers the tab's open JavaScript dialog; the answer is dropped.
[[nodiscard]] asio::awaitable<void> answer_dialog(Fetcher& fetcher, std::shared_ptr<Tab> tab, bool accept);

}  // namespace tovrin_mcp::crawl
