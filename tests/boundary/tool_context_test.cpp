/*
 * Checks CompatibilitySession, which holds a session label and a byte-bounded set of diff
 * baselines per page, and ToolContext, which hands out that session under a lock and a separate
 * publication gate. Baselines are dropped least recently advanced first once their text exceeds
 * kDiffBaselineBudget. The ToolContext tests drive the locks with asio coroutines to show that a
 * call already cancelled never takes the lock, that a cancelled waiter leaves the queue without
 * blocking later callers, and that under a thread pool no two calls are ever inside the session at
 * once.
 */
#include "boundary/tool_context.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "support/run_sync.hpp"

namespace tovrin_mcp::boundary {
namespace {

using broker::BrokerError;
using test::run_sync;

// Only the text size matters for the budget; the URL is the same in every baseline.
DiffBaseline baseline_of(std::size_t bytes) {
  DiffBaseline baseline;
  baseline.url = "https://example.test/";
  baseline.text.assign(bytes, 'x');
  return baseline;
}

// Sizes in the tables are in whole MiB so the budget arithmetic stays readable.
constexpr std::size_t kMiB = 1024 * 1024;

TEST(CompatibilitySessionTest, RenameReturnsThePreviousLabel) {
  CompatibilitySession session;
  EXPECT_EQ(session.display_name(), "tovrin-mcp/session");
  // The default label is "session"; rename returns the label it replaces and the display name adds
  // the prefix.
  EXPECT_EQ(session.rename("checkout flow"), "session");
  EXPECT_EQ(session.display_name(), "tovrin-mcp/checkout flow");
  EXPECT_EQ(session.rename("second"), "checkout flow");
  // An empty name puts the default label back and still returns the one it replaced.
  EXPECT_EQ(session.rename(""), "second");
  EXPECT_EQ(session.display_name(), "tovrin-mcp/session");
}

TEST(CompatibilitySessionTest, BaselinesStayWithinTheBudget) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;  // advanced for pages 1, 2, ... in order
    std::vector<PageId> kept;
  };
  const Case cases[] = {
      {"two of 10 MiB keep the second", {10 * kMiB, 10 * kMiB}, {2}},
      {"exactly the budget is kept", {kDiffBaselineBudget}, {1}},
      {"one byte over is dropped at once", {kDiffBaselineBudget + 1}, {}},
      {"the oldest goes first", {6 * kMiB, 6 * kMiB, 6 * kMiB}, {2, 3}},
      {"small ones fit beside each other", {1, 2, 3}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CompatibilitySession session;
    PageId page = 0;
    // Pages are numbered from 1 in the order of the sizes, so page number and age of advance
    // match.
    for (const auto size : c.sizes) session.advance_diff_baseline(++page, baseline_of(size));
    std::vector<PageId> kept;
    std::size_t bytes = 0;
    for (PageId p = 1; p <= page; ++p) {
      if (const auto* stored = session.diff_baseline(p)) {
        kept.push_back(p);
        bytes += stored->text.size();
      }
    }
    EXPECT_EQ(kept, c.kept);
    // The byte count reported equals the summed text sizes of the baselines still present.
    EXPECT_EQ(session.diff_baseline_bytes(), bytes);
  }
}

TEST(CompatibilitySessionTest, AdvancingAPageAgainReplacesItAndMakesItTheNewest) {
  CompatibilitySession session;
  session.advance_diff_baseline(1, baseline_of(6 * kMiB));
  session.advance_diff_baseline(2, baseline_of(6 * kMiB));
  // Each advance takes the next value of one counter across all pages, so the first advance has
  // sequence 1.
  ASSERT_EQ(session.diff_baseline(1)->sequence, 1u);
  session.advance_diff_baseline(1, baseline_of(5 * kMiB));
  // Re-advancing page 1 replaces its 6 MiB with 5 MiB, leaving 5 + 6 = 11 MiB in two baselines,
  // and gives it sequence 3.
  EXPECT_EQ(session.diff_baseline(1)->sequence, 3u);
  EXPECT_EQ(session.diff_baseline_count(), 2u);
  EXPECT_EQ(session.diff_baseline_bytes(), 11 * kMiB);

  // Page 2 is now the least recently advanced and goes first.
  session.advance_diff_baseline(3, baseline_of(6 * kMiB));
  // Adding 6 MiB makes 17 MiB, over the budget, and page 2 with sequence 2 is dropped, leaving 11
  // MiB.
  EXPECT_EQ(session.diff_baseline(2), nullptr);
  EXPECT_NE(session.diff_baseline(1), nullptr);
  EXPECT_EQ(session.diff_baseline(3)->sequence, 4u);

  session.remove_diff_baseline(1);
  // Removing a page that is already gone changes nothing.
  session.remove_diff_baseline(1);
  EXPECT_EQ(session.diff_baseline_bytes(), 6 * kMiB);
}

// Builds a ToolContext whose agent session belongs to the same client it is given.
ToolContext make_tools() {
  const auto client = domain::EnrolledClientId::create();
  return ToolContext(client, broker::AgentSession{client, domain::AgentId::create(),
                                                  domain::SessionId::create(), domain::GroupId::create()});
}

TEST(ToolContextTest, ACancelledCallDoesNotTakeAFreeLock) {
  auto tools = make_tools();
  const browser::CallContext ctx{browser::BrowserCancellation::create()};
  // Cancelled before the call, so the lock is never free to be contended for.
  ctx.cancellation->cancel();
  auto session = run_sync(tools.compatibility(ctx));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), BrokerError::Cancelled);
  EXPECT_EQ(ctx.cancellation->terminal(), browser::BrowserTerminal::Cancelled);
  // The publication gate refuses a cancelled call in the same way.
  EXPECT_EQ(run_sync(tools.publication_gate(ctx)).error(), BrokerError::Cancelled);

  // The lock stayed free; recording work still gets it.
  auto recording = run_sync(tools.compatibility());
  // A call without a cancellation context still gets the lock, so the cancelled calls above left
  // it unlocked.
  EXPECT_EQ(recording->display_name(), "tovrin-mcp/session");
}

TEST(ToolContextTest, CancellingAWaiterLeavesTheQueue) {
  auto tools = make_tools();
  asio::io_context io;
  const browser::CallContext waiting{browser::BrowserCancellation::create()};
  std::vector<std::string> events;
  // The holder keeps the lock until the waiter has ended; the bound only
  // matters when the waiter cannot end without the lock, which then shows in
  // the events.
  asio::steady_timer release(io, std::chrono::seconds(30));

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto held = co_await tools.compatibility(browser::CallContext{});
        events.push_back("holder locked");
        // as_tuple turns a cancelled wait into a returned error instead of an exception, so the
        // holder goes on to log its release and drop the lock.
        co_await release.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        events.push_back("holder releases");
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto lock = co_await tools.compatibility(waiting);
        // The waiter can only end by being cancelled while the holder keeps the lock; it then
        // cancels the timer so the holder lets go.
        events.push_back(lock ? "waiter locked" : "waiter cancelled");
        release.cancel();
      },
      asio::detached);
  // Runs until the holder holds the lock and the waiter is queued for it.
  io.poll();
  // poll runs only handlers already ready, so it stops with the holder inside and the waiter
  // queued.
  ASSERT_EQ(events, std::vector<std::string>{"holder locked"});

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The cancellation comes from a coroutine on the same io_context, while the waiter is
        // still queued.
        waiting.cancellation->cancel();
        // Queued behind the cancelled waiter; it must not be stuck behind it.
        auto lock = co_await tools.compatibility(browser::CallContext{});
        events.push_back(lock ? "third locked" : "third failed");
      },
      asio::detached);
  // run returns only once every coroutine has finished, so a stuck third caller would show as a
  // missing event.
  io.run();
  // The waiter left the queue while the lock was still held, and the third caller got the lock
  // after the holder released it.
  EXPECT_EQ(events, (std::vector<std::string>{"holder locked", "waiter cancelled", "holder releases",
                                              "third locked"}));
}

// Many calls on several threads take and give up the two locks while some of
// them are cancelled; every call ends and the session is never entered by two
// at once.
TEST(ToolContextTest, LocksHoldUpUnderThreadsAndCancellation) {
  auto tools = make_tools();
  asio::thread_pool pool(4);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> finished{0};
  std::atomic<int> cancelled{0};
  constexpr int kCalls = 200;
  std::vector<std::shared_ptr<browser::BrowserCancellation>> cancellations;
  // All cancellations exist before any coroutine starts, so the vector is never resized while pool
  // threads read it through the captured reference.
  for (int i = 0; i < kCalls; ++i) cancellations.push_back(browser::BrowserCancellation::create());

  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        pool,
        [&, i]() -> asio::awaitable<void> {
          const browser::CallContext ctx{cancellations[static_cast<std::size_t>(i)]};
          // Each call takes the publication gate first and the session lock inside it, and a
          // refusal at either counts as cancelled.
          auto gate = co_await tools.publication_gate(ctx);
          if (gate) {
            auto session = co_await tools.compatibility(ctx);
            if (session) {
              // A non-zero count before the increment means another call was already inside the
              // session.
              if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
              (*session)->registry().invalidate(static_cast<PageId>(i % 7));
              inside.fetch_sub(1);
            } else {
              cancelled.fetch_add(1);
            }
          } else {
            cancelled.fetch_add(1);
          }
          finished.fetch_add(1);
        },
        asio::detached);
    if (i % 3 == 0) {
      // The posted cancel races the call it targets and may land after that call has finished.
      asio::post(pool, [c = cancellations[static_cast<std::size_t>(i)]] { c->cancel(); });
    }
  }
  // join waits until every spawned coroutine and posted cancel has run.
  pool.join();
  EXPECT_EQ(finished.load(), kCalls);
  EXPECT_EQ(overlaps.load(), 0);
  // (200 + 2) / 3 is 67, the number of i from 0 to 199 with i % 3 == 0; a late cancel leaves its
  // call succeeding, so this is an upper bound.
  EXPECT_LE(cancelled.load(), (kCalls + 2) / 3);
}

}  // namespace
}  // namespace tovrin_mcp::boundary
