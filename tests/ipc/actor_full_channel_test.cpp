#include "actor_fixture.hpp"

#include <numeric>

// A request handle dropped before its outcome cancels the request without
// waiting: when the command channel is full, the cancel goes to a task of its
// own that waits for room. These tests fill the channel for real: they freeze
// the connection (its coordinator then reads no command), queue what fits,
// and drop one handle more, running the task that its drop starts until it
// waits.
namespace tovrin_mcp::ipc::v7::actor::test {
namespace {

// Requests the stand-in keeps open until they are cancelled.
dev_peer::Config holding_browser(std::uint16_t limit) {
  dev_peer::Config config = with_long_operation();
  config.max_concurrent_requests = limit;
  return config;
}

OperationRequest held_request() {
  return request(kLongOperation, {}, {}, 30000);
}

asio::awaitable<std::vector<RequestHandle>> admit_held(PeerHandle peer, std::size_t count) {
  std::vector<RequestHandle> handles;
  for (std::size_t i = 0; i < count; ++i) {
    auto held = held_request();
    auto submission = co_await peer.submit_cancellable(std::move(held));
    auto handle = co_await submission.value().wait();
    handles.push_back(std::move(handle.value()));
  }
  co_return handles;
}

asio::awaitable<std::vector<CancellableSubmission>> submit_held(PeerHandle peer, std::size_t count) {
  std::vector<CancellableSubmission> submissions;
  for (std::size_t i = 0; i < count; ++i) {
    auto held = held_request();
    auto submission = co_await peer.submit_cancellable(std::move(held));
    submissions.push_back(std::move(submission.value()));
  }
  co_return submissions;
}

asio::awaitable<void> poison_of(PeerHandle peer) {
  co_await peer.poison();
}

// The request ids of the Cancel frames the browser received, in order.
std::vector<std::uint32_t> cancelled_ids(const dev_peer::Log& log) {
  std::vector<std::uint32_t> ids;
  for (const auto& frame : log.frames) {
    if (const auto* cancel = frame.get_if<Cancel>()) ids.push_back(cancel->request_id);
  }
  return ids;
}

// Drops `handles` in order while the connection is frozen and `queued`
// commands are in the channel: the cancels of all but the last fill it; the
// last one's drop must start a task, which is run here until it waits for
// room. False when it started none.
[[nodiscard]] bool drop_with_last_cancel_waiting(ExecutorGate& gate, std::vector<RequestHandle>& handles,
                                                 std::size_t queued) {
  if (queued + handles.size() - 1 != kCommandCapacity) {
    ADD_FAILURE() << "the cancels do not fill the channel exactly";
    return false;
  }
  for (std::size_t i = 0; i + 1 < handles.size(); ++i) {
    [[maybe_unused]] RequestHandle dropped = std::move(handles[i]);
  }
  const std::size_t started =
      gate.run_here([&] { [[maybe_unused]] RequestHandle dropped = std::move(handles.back()); });
  handles.clear();
  return started > 0;
}

TEST_F(ActorTest, ACancelThatFindsTheCommandChannelFullIsSentOnceThereIsRoom) {
  // As many requests as the browser allows, and one submission queued behind them.
  constexpr std::size_t kHandles = kMaxConcurrentRequests;
  constexpr std::size_t kQueued = kCommandCapacity + 1 - kHandles;
  auto& peer = start_peer(holding_browser(kHandles));
  peer.on(kLongOperation, [](const dev_peer::Request&) { return Reply::never(); });
  PeerHandle handle = connect_gated();
  auto handles = await(admit_held(handle, kHandles));
  ASSERT_TRUE(freeze_connection());
  auto queued = await(submit_held(handle, kQueued));
  ASSERT_TRUE(drop_with_last_cancel_waiting(*gate_, handles, kQueued))
      << "the last cancel found room at once";

  gate_->release();
  auto all_cancelled = [&](const dev_peer::Log& log) {
    for (std::uint32_t id = 1; id <= kHandles; ++id) {
      if (!log.requests.contains(id) || log.requests.at(id).cancel_reasons.empty()) return false;
    }
    return true;
  };
  ASSERT_TRUE(peer.wait_until(all_cancelled)) << cancelled_ids(peer.log()).size() << " cancels arrived";
  std::vector<std::uint32_t> in_order(kHandles);
  std::iota(in_order.begin(), in_order.end(), 1U);
  const auto log = peer.log();
  EXPECT_EQ(cancelled_ids(log), in_order) << "one cancel each; the one that waited comes last";
  for (std::uint32_t id = 1; id <= kHandles; ++id) {
    EXPECT_EQ(log.requests.at(id).cancel_reasons, std::vector<std::uint16_t>{1}) << id;
  }

  // The browser answered every cancel, so every request ended and gave its
  // slot back: the queued submission and as many requests as the browser
  // allows besides it are admitted.
  std::vector<RequestHandle> admitted_again;
  for (auto& submission : queued) admitted_again.push_back(await(submission.wait()).value());
  auto more = asio::co_spawn(io_, admit_held(handle, kHandles - kQueued), asio::use_future);
  ASSERT_EQ(more.wait_for(10s), std::future_status::ready) << "a cancelled request kept its slot";
  const auto admitted_later = more.get();
  EXPECT_EQ(admitted_later.back().request_id(), 2 * kHandles);
  EXPECT_TRUE(peer.log().violations.empty());
  EXPECT_FALSE(handle.close_reason());
}

TEST_F(ActorTest, ACancelStillWaitingForRoomWhenTheConnectionClosesEnds) {
  auto& peer = start_peer(holding_browser(2));
  peer.on(kLongOperation, [](const dev_peer::Request&) { return Reply::never(); });
  PeerHandle handle = connect_gated();
  auto handles = await(admit_held(handle, 2));
  ASSERT_TRUE(freeze_connection());

  // The first command in the channel closes the connection; the rest fill it.
  asio::io_context caller;  // run by this thread only, so each step is known to be done
  auto poisoned = asio::co_spawn(caller, poison_of(handle), asio::use_future);
  caller.poll();
  ASSERT_EQ(poisoned.wait_for(0s), std::future_status::timeout) << "the poison is queued, not yet read";
  auto queued = await(submit_held(handle, kCommandCapacity - 1));
  // Both cancels find the channel full and wait in line. Reading the poison
  // frees a slot for the first; the second still waits when the poison
  // closes the connection.
  for (auto& pending : handles) {
    EXPECT_GT(gate_->run_here([&] { [[maybe_unused]] RequestHandle dropped = std::move(pending); }), 0U)
        << "a cancel found room at once";
  }

  gate_->release();
  caller.run_for(10s);
  ASSERT_EQ(poisoned.wait_for(0s), std::future_status::ready) << "the poison was never acknowledged";
  poisoned.get();
  EXPECT_EQ(handle.close_reason(), CloseReason::ResponseMismatch);
  // What was still queued went away with the channel, the cancels included:
  // none of them reached the browser. Both cancel tasks end with the
  // connection (the fixture checks that nothing is left running).
  for (auto& submission : queued) {
    EXPECT_EQ(error_of(await(submission.wait())), SubmitError::ConnectionClosed);
  }
  EXPECT_TRUE(cancelled_ids(peer.log()).empty());
  EXPECT_TRUE(peer.log().violations.empty());
}

TEST_F(ActorTest, ACancelWaitingForRoomAfterEveryHandleIsGoneStillLetsTheConnectionEnd) {
  constexpr std::size_t kHandles = kMaxConcurrentRequests;
  constexpr std::size_t kQueued = kCommandCapacity + 1 - kHandles;
  auto& peer = start_peer(holding_browser(kHandles));
  peer.on(kLongOperation, [](const dev_peer::Request&) { return Reply::never(); });
  {
    PeerHandle handle = connect_gated();
    auto handles = await(admit_held(handle, kHandles));
    ASSERT_TRUE(freeze_connection());
    auto queued = await(submit_held(handle, kQueued));
    ASSERT_TRUE(drop_with_last_cancel_waiting(*gate_, handles, kQueued))
        << "the last cancel found room at once";
  }
  // The task of the waiting cancel now holds the connection's last command
  // sender: the coordinator must read on until that cancel is in, and then
  // end (which the fixture checks).
  connection_.reset();
  gate_->release();
}

// A submission tried at once is made while the channel has room, and one that
// finds the channel full is not made and keeps its request for the waiting path.
TEST_F(ActorTest, ASubmissionTriedAtOnceIsMadeWithRoomAndLeavesItsRequestWhenTheChannelIsFull) {
  auto& peer = start_peer(holding_browser(kMaxConcurrentRequests));
  peer.on(kLongOperation, [](const dev_peer::Request&) { return Reply::never(); });
  PeerHandle handle = connect_gated();

  auto first = held_request();
  auto made = handle.try_submit_cancellable(first);
  ASSERT_TRUE(made.has_value()) << "the channel had room";
  ASSERT_TRUE(made->has_value());
  auto admitted = await(made->value().wait());
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->request_id(), 1U);

  ASSERT_TRUE(freeze_connection());
  auto queued = await(submit_held(handle, kCommandCapacity));
  auto waiting = request(kLongOperation, {1, 2, 3}, {4, 5}, 30000);
  EXPECT_FALSE(handle.try_submit_cancellable(waiting).has_value());
  EXPECT_EQ(waiting.metadata, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(waiting.body, (std::vector<std::uint8_t>{4, 5}));
  gate_->release();

  // What was queued is admitted in order once the connection reads again.
  auto second = await(queued.front().wait());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->request_id(), 2U);
  EXPECT_TRUE(peer.log().violations.empty());
}

}  // namespace
}  // namespace tovrin_mcp::ipc::v7::actor::test
