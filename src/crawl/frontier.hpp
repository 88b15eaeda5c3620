#pragma once

// The crawl's queue of URLs still to visit, worked breadth-first under
// per-host politeness: each entry waits under its key (depth, route kind,
// sequence number), and the next one handed out is the first in key order
// whose host is free: fewer pages in flight than the per-host limit and no
// start time in the future.
//
// Entries wait in per-host queues; an index of the free hosts ordered by
// their first key and one of the delayed hosts ordered by their start time
// give the next entry in O(log n), however many entries of busy or delayed
// hosts come before it. Not thread-safe: the engine holds it under its
// state lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "crawl/rules.hpp"

namespace tovrin_mcp::crawl {

using Instant = std::chrono::steady_clock::time_point;

// One URL of the frontier.
struct Entry {
  std::string url;  // canonical
  std::uint32_t depth = 0;  // 0 for start URLs, one more than its page for links
  std::optional<std::string> referer;  // the page that links to it; none for start URLs
  rules::RouteKind kind = rules::RouteKind::List;
  std::string route_template;
  std::uint32_t attempts = 0;  // retries so far

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Compared by depth, then kind, then sequence number, each ascending.
struct FrontierKey {
  std::uint32_t depth = 0;
  rules::RouteKind kind = rules::RouteKind::List;
  std::uint64_t sequence = 0;

  friend auto operator<=>(const FrontierKey&, const FrontierKey&) = default;
};

// Politeness of one host.
struct HostState {
  std::optional<Instant> next_allowed;  // no new page of the host starts before
  std::uint32_t in_flight = 0;          // pages handed out and not released
};

// Next's answers: an entry, a time to wait before asking again, or the end
// (nothing queued and nothing in flight).
struct Taken {
  std::uint64_t sequence = 0;
  Entry entry;
};
struct WaitFor {
  std::chrono::steady_clock::duration duration{};
};
struct NothingLeft {};
using NextEntry = std::variant<Taken, WaitFor, NothingLeft>;

// The wait when no host is delayed but pages are queued behind busy hosts
// or in flight.
inline constexpr std::chrono::milliseconds kBusyWait{250};

class Frontier {
 public:
  // `per_host_limit`: pages of one host in flight at once (at least 1).
  explicit Frontier(std::uint32_t per_host_limit) : limit_(per_host_limit) {}
  Frontier(const Frontier&) = delete;
  Frontier& operator=(const Frontier&) = delete;

  // Queues an entry under (its depth, its kind, `sequence`); `host` is its
  // URL's host, the empty text when it has none. Sequence numbers are unique.
  void insert(std::uint64_t sequence, Entry entry, std::string_view host);

  // Hands out the first entry in key order whose host is free at `now`: it
  // leaves the queue, counts in flight and raises its host's in-flight
  // count. Otherwise the shortest time until a delayed host is free, or
  // kBusyWait while anything is queued or in flight, or the end.
  [[nodiscard]] NextEntry next(Instant now);

  // An entry handed out is done: it stops counting in flight; when its host
  // is known, one page fewer of it is in flight and, with `not_before`, its
  // next start moves to that instant unless it is later already.
  void release(std::uint64_t sequence, std::string_view host, std::optional<Instant> not_before);

  // A page of `host` starts loading now: no other starts before `at`.
  void set_next_allowed(std::string_view host, Instant at);
  // Moves the host's next start to `at` unless it is later already.
  void hold_until(std::string_view host, Instant at);

  // The host's politeness state; none for a host no page of which was handed
  // out or held.
  [[nodiscard]] const HostState* host(std::string_view name) const;

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t in_flight() const { return in_flight_.size(); }

 private:
  enum class Slot : std::uint8_t { None, Ready, Delayed };
  struct Host {
    HostState state;
    bool known = false;  // a page was handed out or held
    std::map<FrontierKey, Entry> queue;
    Slot slot = Slot::None;
    Instant delayed_at{};  // its key in delayed_ while Slot::Delayed
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  Host& host_entry(std::string_view name);
  // Takes the host out of its index and puts it where it now belongs.
  void unindex(Host& host);
  void index(Host& host);

  std::uint32_t limit_;
  // Unordered-map nodes stay put, so the indexes hold plain pointers.
  std::unordered_map<std::string, Host, NameHash, std::equal_to<>> hosts_;
  std::map<FrontierKey, Host*> ready_;             // free hosts by their first key
  std::set<std::pair<Instant, Host*>> delayed_;    // hosts with a start time, by it
  std::unordered_set<std::uint64_t> in_flight_;
  std::size_t size_ = 0;
};

}  // namespace tovrin_mcp::crawl
