/*
 * Tests a one-shot pair from make_oneshot: the sender's send reports whether the value was
 * accepted, and the receiver takes it with try_receive or async_receive. Dropping either end
 * closes the other. A value is received at most once, and a value nobody receives is destroyed
 * with the receiver. A cancelled wait loses no value, and the callable from wait_canceller ends
 * only a wait in progress. Several tests hold a shared_ptr Token and read its use count to see
 * whether the one-shot still keeps a copy.
 */
#include "async/oneshot.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tovrin_mcp::async {
namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using Token = std::shared_ptr<int>;  // its use count shows whether a value was destroyed

TEST(OneShot, TryReceiveSeesNothingYetThenTheValue) {
  asio::io_context io;
  // Before anything is sent try_receive reports NotYet, which is not the same as Closed.
  auto [tx, rx] = make_oneshot<int>(io.get_executor());
  EXPECT_EQ(rx.try_receive().error(), OneShotEmpty::NotYet);
  EXPECT_FALSE(tx.is_closed());
  // send returns true while the receiver exists.
  EXPECT_TRUE(tx.send(42));
  EXPECT_EQ(rx.try_receive().value(), 42);
  EXPECT_EQ(rx.try_receive().error(), OneShotEmpty::Closed) << "a value is received once";
}

TEST(OneShot, DroppingTheSenderUnsentClosesTheReceiver) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>(io.get_executor());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_receive().error(), OneShotEmpty::Closed);
}

TEST(OneShot, DroppingTheReceiverClosesTheSenderAndDestroysWhatIsSent) {
  asio::io_context io;
  const auto token = std::make_shared<int>(1);
  {
    auto [tx, rx] = make_oneshot<Token>(io.get_executor());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // send returns false and the use count stays 1, so a refused value is not kept.
    EXPECT_FALSE(tx.send(token));
    EXPECT_EQ(token.use_count(), 1);
  }
  {
    auto [tx, rx] = make_oneshot<Token>(io.get_executor());
    EXPECT_TRUE(tx.send(token));
    // A count of 2 shows the one-shot holds a copy of the token until it is received or destroyed.
    EXPECT_EQ(token.use_count(), 2);
    { auto gone = std::move(rx); }
    EXPECT_EQ(token.use_count(), 1) << "a value nobody received is destroyed with the receiver";
  }
}

TEST(OneShot, AwaitsAValueSentFromAnotherThread) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>(io.get_executor());
  int got = 0;
  std::error_code error;
  asio::co_spawn(
      io,
      [&rx = rx, &got, &error]() -> asio::awaitable<void> {
        // as_tuple returns the error code together with the value instead of throwing on failure.
        auto [ec, value] = co_await rx.async_receive(as_tuple(asio::use_awaitable));
        error = ec;
        got = value;
      },
      asio::detached);
  // The wait has started before the value is sent from the other thread.
  io.poll();
  ASSERT_EQ(got, 0);
  // The sender moves into a thread that is not running io, so the value crosses threads.
  std::thread sender([tx = std::move(tx)]() mutable { tx.send(7); });
  // run_for caps the wait at 60s, so a wake that never arrives fails the test instead of hanging
  // it.
  io.run_for(60s);
  sender.join();
  EXPECT_FALSE(error);
  EXPECT_EQ(got, 7);
}

TEST(OneShot, AWaitSeesTheSenderDropped) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>(io.get_executor());
  std::error_code error;
  asio::co_spawn(
      io,
      [&rx = rx, &error]() -> asio::awaitable<void> {
        auto [ec, value] = co_await rx.async_receive(as_tuple(asio::use_awaitable));
        error = ec;
      },
      asio::detached);
  io.poll();
  { auto gone = std::move(tx); }
  io.run_for(5s);
  // A wait in progress when the sender goes away ends with channel_closed.
  EXPECT_EQ(error, asio::experimental::error::channel_closed);
}

TEST(OneShot, ACancelledWaitLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>(io.get_executor());
  std::size_t winner = 99;
  asio::co_spawn(
      io,
      [&rx = rx, &winner]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        const auto result =
            co_await (rx.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        winner = result.index();
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_EQ(winner, 1u) << "the timer won";
  EXPECT_TRUE(tx.send(5));
  EXPECT_EQ(rx.try_receive().value(), 5);
}

// The canceller ends only a wait in progress: called with none it does
// nothing (the next wait still gets the value), and a value sent after a
// cancelled wait stays for the next one. It outlives the one-shot harmlessly.
TEST(OneShot, TheWaitCancellerEndsTheWaitInProgressOnly) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>(io.get_executor());
  // The canceller is a separate callable, so it can be called with no wait running, from another
  // thread, or after the receiver is gone.
  auto cancel = rx.wait_canceller();
  cancel();  // no wait yet
  std::vector<std::error_code> ends;
  auto wait = [&rx = rx, &ends]() -> asio::awaitable<void> {
    auto [ec, value] = co_await rx.async_receive(as_tuple(asio::use_awaitable));
    ends.push_back(ec);
  };
  asio::co_spawn(io, wait(), asio::detached);
  io.poll();
  // From another thread, as a cancellation set elsewhere calls it.
  std::thread([&cancel] { cancel(); }).join();
  io.run();
  ASSERT_EQ(ends.size(), 1U);
  // A cancelled wait ends with channel_cancelled, not channel_closed, and leaves the one-shot
  // open, so the later send of 7 is still received.
  EXPECT_EQ(ends[0], asio::experimental::error::channel_cancelled);
  EXPECT_TRUE(tx.send(7));
  EXPECT_EQ(rx.try_receive().value(), 7);
  // Assigning an empty receiver destroys the one-shot, which the later cancel call must tolerate.
  rx = OneShotReceiver<int>();
  cancel();  // the one-shot is gone
}

TEST(OneShot, AValueSentBeforeTheWaitCompletesItAndASecondWaitSeesItClosed) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<Token>(io.get_executor());
  const auto token = std::make_shared<int>(1);
  EXPECT_TRUE(tx.send(token));
  std::vector<std::pair<std::error_code, Token>> results;
  asio::co_spawn(
      io,
      [&rx = rx, &results]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          auto [ec, value] = co_await rx.async_receive(as_tuple(asio::use_awaitable));
          // The first wait completes at once with the token sent earlier; the second finds the
          // value already taken and ends with channel_closed.
          results.emplace_back(ec, std::move(value));
        }
      },
      asio::detached);
  io.run_for(5s);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].first);
  EXPECT_EQ(results[0].second, token);
  EXPECT_EQ(results[1].first, asio::experimental::error::channel_closed);
}

TEST(OneShot, DestroyingTheReceiverDuringAWaitEndsTheWait) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>(io.get_executor());
  std::optional<std::error_code> error;
  // The handler form of async_receive is started directly; the poll shows it stays pending while
  // nothing is sent.
  rx.async_receive([&error](std::error_code ec, int) { error = ec; });
  io.poll();
  EXPECT_FALSE(error.has_value());
  { auto gone = std::move(rx); }
  io.run_for(5s);
  // Destroying the receiver ends its pending wait as cancelled and closes the sender.
  EXPECT_EQ(error, asio::experimental::error::channel_cancelled);
  EXPECT_TRUE(tx.is_closed());
}

}  // namespace
}  // namespace tovrin_mcp::async
