/*
 * Tests a bounded channel built by make_channel from a capacity, an executor and a shared
 * Notifier, and tests that Notifier on its own. The channel tests cover how the capacity limits
 * try_send, closing once every sender and item is gone, and what dropping the receiver does to
 * waiting senders. They also cover async_reserve waits that are cancelled or served in order. The
 * Notifier tests run a consumer on a strand and check when a wake-up runs inline and when it is
 * posted.
 */
#include "async/channel.hpp"

#include <gtest/gtest.h>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

namespace tovrin_mcp::async {
namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;

// Each test gets its own io_context, and the Notifier is built on that context's executor so its
// wake-ups run there.
struct Fixture {
  asio::io_context io;
  std::shared_ptr<Notifier> wake = std::make_shared<Notifier>(io.get_executor());
};

TEST(Channel, TrySendFillsTheCapacityAndReceiveFreesASlot) {
  Fixture f;
  // With a capacity of 2 the third try_send is refused until one try_receive frees a slot, and
  // items come out in send order: 1, 2, then 3.
  auto [tx, rx] = make_channel<int>(2, f.io.get_executor(), f.wake);
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(tx.try_send(a));
  EXPECT_TRUE(tx.try_send(b));
  EXPECT_EQ(tx.try_send(c).error(), ChannelFull::Full);
  EXPECT_EQ(c, 3) << "a refused value stays with the caller";
  EXPECT_EQ(rx.try_receive().value(), 1);
  EXPECT_TRUE(tx.try_send(c));
  EXPECT_EQ(rx.try_receive().value(), 2);
  EXPECT_EQ(rx.try_receive().value(), 3);
  EXPECT_EQ(rx.try_receive().error(), ChannelEmpty::NotYet);
}

TEST(Channel, ClosesForTheReceiverOnlyAfterTheLastSenderAndItem) {
  Fixture f;
  auto [tx, rx] = make_channel<int>(2, f.io.get_executor(), f.wake);
  // The copy shares the same channel, so the receiver sees it closed only after both the copy and
  // tx are reset.
  auto copy = tx;
  int v = 7;
  EXPECT_TRUE(tx.try_send(v));
  tx.reset();
  // The item sent before tx was reset can still be received: closing waits for the queue to drain.
  EXPECT_EQ(rx.try_receive().value(), 7);
  EXPECT_EQ(rx.try_receive().error(), ChannelEmpty::NotYet) << "a copy of the sender remains";
  copy.reset();
  EXPECT_EQ(rx.try_receive().error(), ChannelEmpty::Closed);
}

TEST(Channel, DroppingTheReceiverFailsWaitingSendersAndDestroysItems) {
  Fixture f;
  auto [tx, rx] = make_channel<std::shared_ptr<int>>(1, f.io.get_executor(), f.wake);
  auto token = std::make_shared<int>(1);
  auto item = token;
  EXPECT_TRUE(tx.try_send(item));
  std::error_code result;
  // The channel holds 1 and is full, so this reservation waits; its handler gets an error code and
  // a Permit.
  tx.async_reserve([&](std::error_code ec, Permit<std::shared_ptr<int>>) { result = ec; });
  rx.reset();
  // The failed reservation completes through the context, so result is set only after run.
  f.io.run();
  EXPECT_EQ(result, asio::experimental::error::channel_closed);
  EXPECT_EQ(token.use_count(), 1) << "the queued item was destroyed";
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, ACancelledWaitForRoomLeavesTryingToSendIntact) {
  Fixture f;
  auto [tx, rx] = make_channel<int>(1, f.io.get_executor(), f.wake);
  int first = 1;
  ASSERT_TRUE(tx.try_send(first));
  std::error_code waited;
  asio::co_spawn(
      f.io,
      [&, sender = tx]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        // The || operator cancels whichever operation loses, here the pending reservation;
        // as_tuple delivers errors as values, so neither branch throws.
        auto result = co_await (sender.async_reserve(as_tuple(asio::use_awaitable)) ||
                                timer.async_wait(as_tuple(asio::use_awaitable)));
        EXPECT_EQ(result.index(), 1U) << "the timer wins while the channel is full";
      },
      asio::detached);
  f.io.run();
  EXPECT_EQ(rx.try_receive().value(), 1);
  int second = 2;
  EXPECT_TRUE(tx.try_send(second)) << "the cancelled waiter no longer holds the slot";
  EXPECT_EQ(rx.try_receive().value(), 2);
}

TEST(Channel, WaitersForRoomAreServedInOrderAndNotifyTheConsumer) {
  Fixture f;
  auto [tx, rx] = make_channel<int>(1, f.io.get_executor(), f.wake);
  int zero = 0;
  ASSERT_TRUE(tx.try_send(zero));
  std::vector<int> order;
  for (int i = 1; i <= 3; ++i) {
    // Three reservations queue behind the one full slot; each completes only after a receive frees
    // room, and permit.send fills the reserved slot.
    tx.async_reserve([&, i](std::error_code ec, Permit<int> permit) {
      ASSERT_FALSE(ec);
      order.push_back(i);
      permit.send(i);
    });
  }
  int woken = 0;
  std::vector<int> received;
  // consume drains everything available, then re-arms a wait on the Notifier until all four values
  // (0, then 1 to 3) have arrived.
  std::function<void()> consume = [&] {
    while (auto v = rx.try_receive()) received.push_back(*v);
    if (received.size() < 4) {
      f.wake->async_wait([&](std::error_code ec) {
        if (!ec) ++woken;
        consume();
      });
    }
  };
  consume();
  f.io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3}));
  // Only at least one wake-up is asserted, not one per item, since one drain can pick up several
  // values.
  EXPECT_GE(woken, 1);
}

// A consumer on a strand, counting its wake-ups.
struct StrandConsumer {
  asio::io_context io;
  asio::any_io_executor strand = asio::make_strand(io);
  // Built on the strand, so the Notifier completes the consumer's wait on that strand.
  std::shared_ptr<Notifier> wake = std::make_shared<Notifier>(strand);
  int woken = 0;

  void wait() {
    // bind_executor ties the handler to the strand, which is what lets notify run it inline from a
    // handler already on that strand.
    wake->async_wait(asio::bind_executor(strand, [this](std::error_code ec) {
      if (!ec) ++woken;
    }));
  }
};

// notify is called from a handler on the consumer's strand, so the waiting handler runs inside
// notify and woken is already 1 when it returns.
TEST(Notifier, AWakeUpOnTheConsumersStrandRunsItBeforeNotifyReturns) {
  StrandConsumer c;
  c.wait();
  int woken_when_notify_returned = -1;
  asio::post(c.strand, [&c, &woken_when_notify_returned] {
    c.wake->notify();
    woken_when_notify_returned = c.woken;
  });
  c.io.run();
  EXPECT_EQ(woken_when_notify_returned, 1);
  EXPECT_EQ(c.woken, 1);
}

TEST(Notifier, AWakeUpFromOutsideTheContextOrFromAKeptNotificationIsPosted) {
  StrandConsumer c;
  c.wait();
  c.wake->notify();  // this thread is not running the context
  EXPECT_EQ(c.woken, 0);
  c.io.run();
  EXPECT_EQ(c.woken, 1);

  // run returned once the context ran out of work, so restart is needed before it can run again.
  c.io.restart();
  c.wake->notify();  // nobody waits: kept for the next wait
  c.wait();
  EXPECT_EQ(c.woken, 1) << "never completed inside async_wait";
  c.io.run();
  EXPECT_EQ(c.woken, 2);
}

}  // namespace
}  // namespace tovrin_mcp::async
