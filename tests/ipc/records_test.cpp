/*
 * Checks the actor's record types: the error kinds and codes a request outcome carries, and how
 * the one-shot channels held by commands and admissions behave. Dropping a command closes its
 * reply channel, and an admission carries a second receiver on which the operation's outcome
 * arrives.
 */
#include "ipc/v7/actor/records.hpp"
#include "ipc/v7/actor/command.hpp"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include <cstdint>
#include <vector>

namespace tovrin_mcp::ipc::v7::actor {
namespace {

using async::make_oneshot;
using async::OneShotEmpty;

TEST(Records, OutcomeErrorKindsAndCodes) {
  EXPECT_EQ(RequestOutcomeError::Operation(17).kind, RequestOutcomeError::Kind::Operation);
  EXPECT_EQ(RequestOutcomeError::Operation(17).code, 17u);
  EXPECT_NE(RequestOutcomeError::Operation(17), RequestOutcomeError::Operation(18));
  // ConnectionClosed is pinned to the numeric value 6, so reordering the Kind enumerators fails
  // here.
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
    // The commands live only inside this block; leaving it destroys the vector and with it the
    // reply and ack senders they own.
    commands.push_back({Command::Submit{{0x201, 1, 0, {1}, {}}, 1, std::move(reply)}});
    commands.push_back({Command::Cancel{std::move(ack), 3, 1}});
  }
  // Each sender was destroyed without sending, so try_receive reports Closed rather than an open
  // but empty channel.
  EXPECT_EQ(admission.try_receive().error(), OneShotEmpty::Closed);
  EXPECT_EQ(acknowledged.try_receive().error(), OneShotEmpty::Closed);

  auto [reply2, admission2] = make_oneshot<AdmissionReply>(io.get_executor());
  auto [outcome_tx, outcome_rx] = make_oneshot<RequestOutcome>(io.get_executor());
  EXPECT_TRUE(reply2.send(Admission{5, std::move(outcome_rx)}));
  auto admitted = admission2.try_receive();
  // try_receive yields an expected holding the AdmissionReply, which itself holds the Admission,
  // hence both has_value checks.
  ASSERT_TRUE(admitted.has_value() && admitted->has_value());
  EXPECT_EQ((*admitted)->request_id, 5u);
  EXPECT_TRUE(outcome_tx.send(OperationResponse{0x201, 1, {9}, {}}));
  EXPECT_EQ((*admitted)->outcome.try_receive().value()->metadata, std::vector<std::uint8_t>{9});
}

}  // namespace
}  // namespace tovrin_mcp::ipc::v7::actor
