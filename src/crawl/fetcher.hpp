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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

// At most this many of the tabs' long commands open at once: "Page.navigate"
// (open until the browser answers) and the evaluations of a loaded page
// (the isolated world and the script in it). The browser connection keeps at
// most as many requests open as the browser announced (1 to 32), and a
// navigation answers only after the commands that let its document through
// (the event drain, request interception), which take no permit: the rest of
// the connection is always theirs. With every tab of 32 navigating or
// evaluating they would wait behind commands that wait for them; bounding
// navigations alone left the evaluations of the other tabs to fill the
// connection all the same.
inline constexpr std::size_t kConnectionKeptFree = 4;

// The bound for a connection that keeps at most `open_limit` requests open:
// kConnectionKeptFree of them left to the other commands, but at least one
// for the tabs.
[[nodiscard]] constexpr std::size_t page_command_bound(std::size_t open_limit) {
  return open_limit > kConnectionKeptFree ? open_limit - kConnectionKeptFree : 1;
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
  // browser connection: engine::page_command_bound).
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
  // A command in the tab's session; "tab has no browser session" (scope
  // lost) when it has none.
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

  async::AsyncMutex scope_build_;
  async::Semaphore page_commands_{engine::kMostPageCommandsOpen};
  mutable std::mutex mutex_;  // "fetcher"
  domain::Bytes16 scope_{};
  std::unordered_map<std::string, std::shared_ptr<const Robots>> robots_;  // by origin
  std::unordered_set<std::string> robots_pending_;                         // origins being fetched
  std::set<std::string, std::less<>> large_bodies_;
};

}  // namespace tovrin_mcp::crawl
