#pragma once

// The crawl's browser side: its raw-CDP scope with the tabs in it, the
// commands it sends, the robots.txt files of the sites it visits, and the
// responses whose bodies are too large to fetch again. Its work is in
// modules of their own, each a set of functions over a Fetcher: the scope
// and its tabs with the event pump and routing (scope.hpp), page loading
// (load.hpp), request interception (intercept.hpp) and the reading of a
// loaded page (item.hpp).
//
// Lock: "fetcher" guards the scope id, the robots.txt cache and the large
// bodies; it is held for one look or one change, never across a wait, and
// no other lock is taken while it is held. Scope builds and tab recycling
// are serialised by the "scope build" async mutex; open navigations and page
// evaluations are bounded by a semaphore.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/async_mutex.hpp"
#include "async/semaphore.hpp"
#include "background/body_limit.hpp"
#include "crawl/context.hpp"
#include "crawl/pending.hpp"
#include "crawl/pipeline.hpp"
#include "crawl/robots.hpp"
#include "crawl/scheduler.hpp"
#include "crawl/tab.hpp"
#include "domain/ids.hpp"
#include "domain/json.hpp"

namespace tovrin_mcp::crawl {

namespace engine {

// Of the requests a browser connection keeps open at once (the browser
// announces 1 to 32), those the crawl's tabs leave to everything else: the
// event drain and request interception, which let the tabs' documents
// through, the crawl's other commands, and every other caller of the
// connection (the agent's own tool calls). Half of a narrow connection, at
// most 4.
[[nodiscard]] constexpr std::size_t connection_kept_free(std::size_t open_limit) {
  return std::min<std::size_t>(4, (open_limit + 1) / 2);
}

// At most this many of the tabs' long commands open at once on a connection
// that keeps at most `open_limit` requests open: "Page.navigate" (open until
// the browser answers, which it does only after the commands that let its
// document through) and the evaluations of a loaded page (the isolated world
// and the script in it). A tab has at most one of them open, so this is also
// the most tabs the connection carries; 0 for a connection of one request,
// on which a navigation would wait for the commands queued behind it.
[[nodiscard]] constexpr std::size_t page_command_bound(std::size_t open_limit) {
  return open_limit - connection_kept_free(open_limit);
}

// The bound before the browser's limit is known: that of the most it can
// announce.
inline constexpr std::size_t kMostPageCommandsOpen = page_command_bound(32);

}  // namespace engine

// robots_claim's answer: the cached file, or whether this caller fetches it
// (otherwise another one does: ask again later).
struct RobotsClaim {
  std::shared_ptr<const Robots> cached;
  bool fetch = false;
};

class Fetcher {
 public:
  // `owner` keeps the fetcher alive (the engine that holds it): tasks that
  // outlive their caller hold it through shared().
  Fetcher(const JobContext& context, Scheduler& scheduler, Pipeline& pipeline);
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  void set_owner(std::weak_ptr<const void> owner) { owner_ = std::move(owner); }
  // The fetcher, keeping its owner alive.
  [[nodiscard]] std::shared_ptr<Fetcher> shared();

  [[nodiscard]] const JobContext& context() const { return context_; }
  [[nodiscard]] const CrawlConfig& config() const { return context_.config; }
  [[nodiscard]] async::WaitClock& clock() const { return *context_.clock; }
  [[nodiscard]] background::CdpRoad& browser() const { return *context_.browser; }
  [[nodiscard]] const background::Redactor& redactor() const { return context_.redactor; }
  [[nodiscard]] Scheduler& scheduler() const { return scheduler_; }
  [[nodiscard]] Pipeline& pipeline() const { return pipeline_; }
  [[nodiscard]] const std::vector<std::shared_ptr<Tab>>& tabs() const { return tabs_; }
  // The tabs the crawl works with: the first ones, as many as the browser
  // connection carries (at most concurrency; fixed by the first scope build).
  [[nodiscard]] std::span<const std::shared_ptr<Tab>> tabs_in_use() const {
    return std::span(tabs_).first(std::min(tabs_in_use_.load(), tabs_.size()));
  }
  // Fits the tabs in use to a connection that keeps at most `open_limit`
  // requests open (once: later builds keep the first fit) and the permits
  // of the long commands to it (every time). Failure when it carries no tab:
  // "crawling needs a browser connection that keeps at least 2 requests
  // open; this one keeps 1".
  [[nodiscard]] std::expected<void, std::string> fit_to_connection(std::size_t open_limit);
  [[nodiscard]] bool tracing() const { return pipeline_.tracing(); }
  void trace(std::initializer_list<std::string_view> parts) const { pipeline_.trace(parts); }

  // ---- The browser scope -----------------------------------------------------

  [[nodiscard]] domain::Bytes16 scope() const;
  // Draws a new scope id (a version-4 UUID, never all zero) and makes it
  // current.
  domain::Bytes16 new_scope();
  // Serialises scope builds and tab recycling.
  [[nodiscard]] async::AsyncMutex& scope_build() { return scope_build_; }
  // Permits for the tabs' open navigations and page evaluations
  // (engine::kMostPageCommandsOpen until a scope build fits them to the
  // browser connection: fit_to_connection).
  [[nodiscard]] async::Semaphore& page_commands() { return page_commands_; }

  std::atomic<std::uint64_t> scope_generation{0};  // successful scope builds
  std::atomic<bool> scope_ready{false};
  std::atomic<bool> pump_stop{false};
  std::atomic<bool> browser_lost{false};
  std::atomic<std::uint64_t> body_limit{background::kDefaultResponseBodyLimit};  // response-body limit in bytes

  // URLs whose bodies are never fetched again during the job.
  [[nodiscard]] bool is_large_body(std::string_view url) const;
  void add_large_body(std::string url);
  // "body exceeds the {} MB raw-CDP transfer limit of this browser".
  [[nodiscard]] std::string body_limit_message() const;

  // ---- Commands ------------------------------------------------------------------
  //
  // Every command goes through the crawl's browser in the current scope. A
  // failure marks the scope lost (scope_ready false) unless it is a protocol
  // error about the command itself (engine::loses_scope).

  // A command to the browser itself.
  [[nodiscard]] asio::awaitable<CdpOutcome> browser_command(std::string method, nlohmann::json params);
  // A command in the tab's session; "tab has no browser session" when it
  // has none (the scope then marked lost) or only one of a scope since
  // replaced.
  [[nodiscard]] asio::awaitable<CdpOutcome> session_command(const Tab& tab, std::string method,
                                                            nlohmann::json params);
  // The same, given up after `limit`: nothing then, and the command is left
  // to finish on its own. Runs on a strand.
  [[nodiscard]] asio::awaitable<std::optional<CdpOutcome>> session_command_within(
      std::shared_ptr<Tab> tab, std::string method, nlohmann::json params, async::WaitClock::Clock::duration limit);

  // ---- robots.txt --------------------------------------------------------------

  // The origin's cached robots.txt; otherwise whether this caller fetches
  // it (the origin is then marked as being fetched until robots_store or
  // robots_abandon).
  [[nodiscard]] RobotsClaim robots_claim(const std::string& origin);
  // Caches the origin's file (the scheduler learns its host's Crawl-delay
  // and counts it) and clears its mark.
  std::shared_ptr<const Robots> robots_store(const std::string& origin, Robots robots);
  // Clears the origin's mark without caching anything.
  void robots_abandon(const std::string& origin);
  // Whether the URL may be loaded: always when robots are not obeyed, the
  // URL has no http(s) origin or its origin's file is not cached yet.
  [[nodiscard]] bool robots_allows(std::string_view url) const;
  // The origin's robots.txt, fetched in the tab unless cached: one fetch per
  // origin and job (others asking meanwhile poll every 50 ms); a file that
  // cannot be had is an empty one. The in-flight mark is cleared however
  // the fetch ends.
  [[nodiscard]] asio::awaitable<std::shared_ptr<const Robots>> robots_for(std::shared_ptr<Tab> tab,
                                                                          std::string origin);

 private:
  const JobContext& context_;
  Scheduler& scheduler_;
  Pipeline& pipeline_;
  std::weak_ptr<const void> owner_;
  std::vector<std::shared_ptr<Tab>> tabs_;

  std::atomic<std::size_t> tabs_in_use_;
  bool fitted_ = false;  // under the scope build's lock

  async::AsyncMutex scope_build_;
  async::Semaphore page_commands_{engine::kMostPageCommandsOpen};
  mutable std::mutex mutex_;  // "fetcher"
  domain::Bytes16 scope_{};
  std::unordered_map<std::string, std::shared_ptr<const Robots>> robots_;  // by origin
  std::unordered_set<std::string> robots_pending_;                         // origins being fetched
  std::set<std::string, std::less<>> large_bodies_;
};

}  // namespace tovrin_mcp::crawl
