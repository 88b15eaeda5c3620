#include "crawl/frontier.hpp"

#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace tovrin_mcp::crawl {
namespace {

using namespace std::chrono_literals;
using rules::RouteKind;

Entry entry_at(std::uint32_t depth, RouteKind kind, std::string url = "https://a.test/") {
  return Entry{std::move(url), depth, std::nullopt, kind, "a.test/", 0};
}

// The sequence number next() hands out, or 0 for a wait or the end.
std::uint64_t handed_out(const NextEntry& next) {
  const auto* entry = std::get_if<Taken>(&next);
  return entry ? entry->sequence : 0;
}

std::optional<std::chrono::steady_clock::duration> wait_of(const NextEntry& next) {
  const auto* wait = std::get_if<WaitFor>(&next);
  return wait ? std::optional(wait->duration) : std::nullopt;
}

const Instant kStart = Instant{} + 1h;

TEST(Frontier, DepthThenKindThenNumber) {
  Frontier frontier(8);
  frontier.insert(5, entry_at(1, RouteKind::Detail), "a.test");
  frontier.insert(9, entry_at(1, RouteKind::List), "b.test");
  frontier.insert(12, entry_at(0, RouteKind::Edit), "c.test");
  EXPECT_EQ(handed_out(frontier.next(kStart)), 12u);
  EXPECT_EQ(handed_out(frontier.next(kStart)), 9u);
  EXPECT_EQ(handed_out(frontier.next(kStart)), 5u);
  EXPECT_EQ(frontier.size(), 0u);
  EXPECT_EQ(frontier.in_flight(), 3u);
}

TEST(Frontier, BusyHostIsPassedOverUntilReleased) {
  Frontier frontier(1);
  frontier.insert(1, entry_at(0, RouteKind::List), "a.test");
  frontier.insert(2, entry_at(0, RouteKind::List), "a.test");
  frontier.insert(3, entry_at(0, RouteKind::List), "b.test");
  EXPECT_EQ(handed_out(frontier.next(kStart)), 1u);
  EXPECT_EQ(handed_out(frontier.next(kStart)), 3u);
  EXPECT_EQ(wait_of(frontier.next(kStart)), kBusyWait);
  frontier.release(1, "a.test", std::nullopt);
  EXPECT_EQ(frontier.host("a.test")->in_flight, 0u);
  EXPECT_EQ(handed_out(frontier.next(kStart)), 2u);
}

TEST(Frontier, DelayedHostWaitsTheRemainingTime) {
  Frontier frontier(2);
  frontier.insert(1, entry_at(0, RouteKind::List), "a.test");
  frontier.insert(2, entry_at(0, RouteKind::List), "a.test");
  frontier.insert(3, entry_at(1, RouteKind::List), "b.test");
  EXPECT_EQ(handed_out(frontier.next(kStart)), 1u);
  frontier.set_next_allowed("a.test", kStart + 1s);
  // a.test's second page waits; b.test's, later in key order, goes first.
  EXPECT_EQ(handed_out(frontier.next(kStart + 100ms)), 3u);
  EXPECT_EQ(wait_of(frontier.next(kStart + 400ms)), 600ms);
  EXPECT_EQ(handed_out(frontier.next(kStart + 1s)), 2u);
  // A release's delay never moves the start earlier.
  frontier.set_next_allowed("b.test", kStart + 5s);
  frontier.release(3, "b.test", kStart + 2s);
  EXPECT_EQ(frontier.host("b.test")->next_allowed, kStart + 5s);
  frontier.hold_until("b.test", kStart + 3s);
  EXPECT_EQ(frontier.host("b.test")->next_allowed, kStart + 5s);
}

TEST(Frontier, EmptyWaitsWhilePagesAreInFlight) {
  Frontier frontier(1);
  EXPECT_TRUE(std::holds_alternative<NothingLeft>(frontier.next(kStart)));
  frontier.insert(1, entry_at(0, RouteKind::List), "");
  EXPECT_EQ(handed_out(frontier.next(kStart)), 1u);
  EXPECT_EQ(wait_of(frontier.next(kStart)), kBusyWait);
  frontier.release(1, "", std::nullopt);
  EXPECT_TRUE(std::holds_alternative<NothingLeft>(frontier.next(kStart)));
  // Hosts are known from their first page handed out or held.
  EXPECT_NE(frontier.host(""), nullptr);
  EXPECT_EQ(frontier.host("never.test"), nullptr);
  frontier.hold_until("held.test", kStart);
  EXPECT_NE(frontier.host("held.test"), nullptr);
}

// The hand-out rule as a plain walk over every entry in key order, against
// which the indexed frontier is checked on random work.
class WalkingFrontier {
 public:
  explicit WalkingFrontier(std::uint32_t limit) : limit_(limit) {}

  void insert(std::uint64_t sequence, const Entry& entry, const std::string& host) {
    entries_.emplace(FrontierKey{entry.depth, entry.kind, sequence}, host);
  }
  NextEntry next(Instant now) {
    std::optional<std::chrono::steady_clock::duration> shortest;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const auto host = hosts_.find(it->second);
      if (host != hosts_.end()) {
        if (host->second.in_flight >= limit_) continue;
        if (host->second.next_allowed && *host->second.next_allowed > now) {
          const auto left = *host->second.next_allowed - now;
          if (!shortest || left < *shortest) shortest = left;
          continue;
        }
      }
      const std::uint64_t sequence = it->first.sequence;
      ++hosts_[it->second].in_flight;
      entries_.erase(it);
      ++in_flight_;
      return Taken{sequence, {}};
    }
    if (!entries_.empty() || in_flight_ > 0) return WaitFor{shortest.value_or(kBusyWait)};
    return NothingLeft{};
  }
  void release(const std::string& host, std::optional<Instant> not_before) {
    --in_flight_;
    const auto found = hosts_.find(host);
    if (found == hosts_.end()) return;
    if (found->second.in_flight > 0) --found->second.in_flight;
    if (not_before) {
      auto& at = found->second.next_allowed;
      at = at ? std::max(*at, *not_before) : *not_before;
    }
  }
  void set_next_allowed(const std::string& host, Instant at) { hosts_[host].next_allowed = at; }

 private:
  std::uint32_t limit_;
  std::map<FrontierKey, std::string> entries_;
  std::map<std::string, HostState> hosts_;
  std::size_t in_flight_ = 0;
};

TEST(Frontier, HandsOutWhatTheWalkOverEveryEntryWould) {
  for (const std::uint32_t limit : {1u, 2u}) {
    std::mt19937_64 random(limit);
    Frontier frontier(limit);
    WalkingFrontier walk(limit);
    std::map<std::uint64_t, std::string> queued_on;  // number to host
    std::map<std::uint64_t, std::string> out;        // in flight: number to host
    std::uint64_t sequence = 0;
    Instant now = kStart;
    for (int step = 0; step < 10000; ++step) {
      const auto pick = random() % 10;
      const std::string host = "h" + std::to_string(random() % 6) + ".test";
      if (pick < 3) {
        const Entry entry = entry_at(static_cast<std::uint32_t>(random() % 3),
                                     static_cast<RouteKind>(random() % rules::kRouteKinds));
        frontier.insert(++sequence, entry, host);
        walk.insert(sequence, entry, host);
        queued_on[sequence] = host;
      } else if (pick < 7) {
        const NextEntry got = frontier.next(now);
        const NextEntry expected = walk.next(now);
        ASSERT_EQ(got.index(), expected.index()) << "step " << step;
        ASSERT_EQ(handed_out(got), handed_out(expected)) << "step " << step;
        ASSERT_EQ(wait_of(got), wait_of(expected)) << "step " << step;
        if (handed_out(got) != 0) out.emplace(handed_out(got), queued_on[handed_out(got)]);
      } else if (pick < 8 && !out.empty()) {
        // Release something in flight with or without a delay, now and
        // then naming another host than its own.
        auto it = out.begin();
        std::advance(it, static_cast<long>(random() % out.size()));
        const std::optional<Instant> not_before =
            random() % 2 ? std::optional(now + std::chrono::milliseconds(random() % 800)) : std::nullopt;
        const std::string& named = random() % 5 ? it->second : host;
        frontier.release(it->first, named, not_before);
        walk.release(named, not_before);
        out.erase(it);
      } else if (pick < 9) {
        const Instant at = now + std::chrono::milliseconds(random() % 1000);
        frontier.set_next_allowed(host, at);
        walk.set_next_allowed(host, at);
      } else {
        now += std::chrono::milliseconds(random() % 300);
      }
    }
  }
}

}  // namespace
}  // namespace tovrin_mcp::crawl
