/*
 * Checks the one-shot channel from make_oneshot: a sender that delivers at most one value, and a
 * receiver that takes it by try_receive or async_receive. Each side can see when the other is
 * gone. Tests drive one io_context by hand with poll and run_for, so a wait is known to have
 * started before the step under test. Shared-pointer tokens count copies to show when a held value
 * is destroyed. The Records tests check the outcome error values, and check that commands carrying
 * reply senders close those replies when destroyed.
 */
#include "ipc/v7/actor/oneshot.hpp"
#include "ipc/v7/actor/command.hpp"
#include "ipc/v7/actor/records.hpp"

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

namespace tovrin_mcp::ipc::v7::actor {
namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using Token = std::shared_ptr<int>;  // its use count shows whether a value was destroyed

TEST(OneShot, TryReceiveSeesNothingYetThenTheValue) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>(io.get_executor());
  // Before any send the receiver reports NotYet, not Closed, because the sender still lives.
  EXPECT_EQ(rx.try_receive().error(), OneShotEmpty::NotYet);
  EXPECT_FALSE(tx.is_closed());
  EXPECT_TRUE(tx.send(42));
  EXPECT_EQ(rx.try_receive().value(), 42);
  EXPECT_EQ(rx.try_receive().error(), OneShotEmpty::Closed) << "a value is received once";
}

TEST(OneShot, DroppingTheSenderUnsentClosesTheReceiver) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>(io.get_executor());
  { auto gone = std::move(tx); }
  // Once the sender is destroyed unsent, the receiver's answer changes from NotYet to Closed.
  EXPECT_EQ(rx.try_receive().error(), OneShotEmpty::Closed);
}

TEST(OneShot, DroppingTheReceiverClosesTheSenderAndDestroysWhatIsSent) {
  asio::io_context io;
  const auto token = std::make_shared<int>(1);
  {
    auto [tx, rx] = make_oneshot<Token>(io.get_executor());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(token));
    // send took its own copy of the token, so a count back at 1 shows that the refused send kept
    // nothing.
    EXPECT_EQ(token.use_count(), 1);
  }
  {
    auto [tx, rx] = make_oneshot<Token>(io.get_executor());
    EXPECT_TRUE(tx.send(token));
    // A count of 2 means the channel now holds the sent copy until someone receives it.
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
        auto [ec, value] = co_await rx.async_receive(as_tuple(asio::use_awaitable));
        error = ec;
        got = value;
      },
      asio::detached);
  // The wait has started before the value is sent from the other thread.
  io.poll();
  // poll ran the coroutine only as far as its suspended wait, so nothing has arrived yet.
  ASSERT_EQ(got, 0);
  std::thread sender([tx = std::move(tx)]() mutable { tx.send(7); });
  // run_for returns once the coroutine has finished and io has no work left; the 60 seconds only
  // bound a hang.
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
  // Lets the wait start before the sender goes, so the close must complete a pending wait rather
  // than a later call.
  io.poll();
  { auto gone = std::move(tx); }
  io.run_for(5s);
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
        // The || operator cancels whichever operation loses. Index 0 would mean the receive won
        // and 1 the timer; the starting value 99 would mean the coroutine never finished.
        const auto result =
            co_await (rx.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        winner = result.index();
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_EQ(winner, 1u) << "the timer won";
  // The cancelled receive neither closed the channel nor consumed anything, so a later send still
  // succeeds and try_receive reads its value.
  EXPECT_TRUE(tx.send(5));
  EXPECT_EQ(rx.try_receive().value(), 5);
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
        // Two waits in a row. The first completes at once with the value already sent. The second
        // finds the channel closed, because its one value is gone.
        for (int i = 0; i < 2; ++i) {
          auto [ec, value] = co_await rx.async_receive(as_tuple(asio::use_awaitable));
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
  // A plain completion handler: destroying the receiver must complete it with channel_cancelled
  // rather than leave it pending forever.
  rx.async_receive([&error](std::error_code ec, int) { error = ec; });
  io.poll();
  EXPECT_FALSE(error.has_value());
  { auto gone = std::move(rx); }
  // The cancellation completes through the io_context, so it is only seen once run_for has run the
  // handler.
  io.run_for(5s);
  EXPECT_EQ(error, asio::experimental::error::channel_cancelled);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Records, OutcomeErrorKindsAndCodes) {
  EXPECT_EQ(RequestOutcomeError::Operation(17).kind, RequestOutcomeError::Kind::Operation);
  EXPECT_EQ(RequestOutcomeError::Operation(17).code, 17u);
  EXPECT_NE(RequestOutcomeError::Operation(17), RequestOutcomeError::Operation(18));
  // Pins the numeric value 6 of ConnectionClosed's kind, so reordering the enumeration fails this
  // test.
  EXPECT_EQ(static_cast<std::uint32_t>(RequestOutcomeError::ConnectionClosed.kind), 6u);
  EXPECT_EQ(to_string(RequestOutcomeError::OutcomeUnknown.kind), "OutcomeUnknown");
  EXPECT_EQ(to_string(SubmitError::IdsExhausted), "IdsExhausted");
  const RequestOutcome outcome = std::unexpected(RequestOutcomeError::DeadlineExceeded);
  EXPECT_EQ(outcome.error(), RequestOutcomeError::DeadlineExceeded);
}

TEST(Records, DroppingACommandClosesItsRepliesAndAnAdmissionCarriesTheOutcome) {
  asio::io_context io;
  auto [reply, admission] = make_oneshot<AdmissionReply>(io.get_executor());
  auto [ack, acknowledged] = make_oneshot<Ack>(io.get_executor());
  {
    std::vector<Command> commands;
    commands.push_back({Command::Submit{{0x201, 1, 0, {1}, {}}, 1, std::move(reply)}});
    commands.push_back({Command::Cancel{std::move(ack), 3, 1}});
  }
  // The vector, and the Submit and Cancel commands in it, were destroyed at the closing brace.
  // Their reply senders went with them, so both receivers read Closed.
  EXPECT_EQ(admission.try_receive().error(), OneShotEmpty::Closed);
  EXPECT_EQ(acknowledged.try_receive().error(), OneShotEmpty::Closed);

  auto [reply2, admission2] = make_oneshot<AdmissionReply>(io.get_executor());
  auto [outcome_tx, outcome_rx] = make_oneshot<RequestOutcome>(io.get_executor());
  // An Admission carries the request id and the receiver of the final outcome, so the outcome can
  // still be sent after the admission has been received.
  EXPECT_TRUE(reply2.send(Admission{5, std::move(outcome_rx)}));
  auto admitted = admission2.try_receive();
  // admitted is the receive result, and *admitted is the AdmissionReply, itself an expected; both
  // must hold values.
  ASSERT_TRUE(admitted.has_value() && admitted->has_value());
  EXPECT_EQ((*admitted)->request_id, 5u);
  EXPECT_TRUE(outcome_tx.send(OperationResponse{0x201, 1, {9}, {}}));
  EXPECT_EQ((*admitted)->outcome.try_receive().value()->metadata, std::vector<std::uint8_t>{9});
}

}  // namespace
}  // namespace tovrin_mcp::ipc::v7::actor
