/*
 * Tests how the actor's connection handles cancellation, deadlines, a closing peer and protocol
 * violations. Each test starts a dev peer whose per-operation handlers choose the replies,
 * connects a PeerHandle, and runs a coroutine scenario to completion with await. It then checks
 * request outcomes, the handle's close reason, and the peer's log of frames with per-request
 * cancel reasons and deadlines. Request ids follow submission order from 1, which the log lookups
 * rely on. The violation table pairs malformed frame sequences, built from the id of the request
 * the peer received, with the close reason each must produce.
 */
#include "actor_fixture.hpp"

#include "domain/sha256.hpp"

#include <functional>
#include <string>

namespace tovrin_mcp::ipc::v7::actor::test {
namespace {

// Counts Cancel frames across the whole log, whatever request they name, so tests can demand
// exactly one or none.
std::size_t cancels_in(const dev_peer::Log& log) {
  std::size_t n = 0;
  for (const auto& frame : log.frames) n += frame.kind() == FrameKind::Cancel ? 1U : 0U;
  return n;
}

// ---------------------------------------------------------------------------
// Cancellation and deadlines

TEST_F(ActorTest, CancelSendsOneCancelAndReturnsTheRealOutcome) {
  auto& peer = start_peer();
  // The handler never answers, so only the cancel can end the wait.
  peer.on(1, [](const dev_peer::Request&) { return Reply::never(); });
  PeerHandle handle = connect_ok();
  auto scenario0 = [](PeerHandle p) -> asio::awaitable<RequestOutcome> {
    auto req0 = request(1);
    auto h = co_await admitted(p, std::move(req0));
    CancelWait cancel0 = after(30ms);
    co_return co_await h.wait_or_cancel(std::move(cancel0));
  };
  auto outcome = await(scenario0(handle));
  EXPECT_EQ(error_of(outcome), RequestOutcomeError::Cancelled);
  settle(handle);
  const auto log = peer.log();
  EXPECT_EQ(cancels_in(log), 1U);
  // Reason 1 marks a cancel from the caller; an expired deadline sends 2 instead, as DeadlineTest
  // checks.
  EXPECT_EQ(log.requests.at(1).cancel_reasons, std::vector<std::uint16_t>{1});
}

// The caller's cancellation as a token: set before the wait begins, or set
// on another thread (the stand-in's, here) while the request runs, it sends
// one Cancel, and the request's real outcome still comes back.
TEST_F(ActorTest, ACancellationTokenSendsOneCancelWhetherSetBeforeOrDuringTheWait) {
  auto& peer = start_peer();
  // Captured by the handler for operation 3 and set there when the request arrives, so the
  // cancellation lands while the wait is already running.
  const auto during = async::Cancellation::create();
  peer.on(1, [](const dev_peer::Request&) { return Reply::never(); });
  peer.on(3, [during](const dev_peer::Request&) {
    during->cancel();
    return Reply::never();
  });
  PeerHandle handle = connect_ok();
  auto scenario = [](PeerHandle p, std::uint16_t operation,
                     std::shared_ptr<async::Cancellation> token) -> asio::awaitable<RequestOutcome> {
    auto h = co_await admitted(std::move(p), request(operation));
    co_return co_await h.wait_or_cancel(std::move(token));
  };
  const auto before = async::Cancellation::create();
  before->cancel();
  EXPECT_EQ(error_of(await(scenario(handle, 1, before))), RequestOutcomeError::Cancelled);
  EXPECT_EQ(error_of(await(scenario(handle, 3, during))), RequestOutcomeError::Cancelled);
  settle(handle);
  const auto log = peer.log();
  // One Cancel per request; the two requests got ids 1 and 2 in submission order.
  EXPECT_EQ(cancels_in(log), 2U);
  EXPECT_EQ(log.requests.at(1).cancel_reasons, std::vector<std::uint16_t>{1});
  EXPECT_EQ(log.requests.at(2).cancel_reasons, std::vector<std::uint16_t>{1});
}

TEST_F(ActorTest, AnOutcomeAlreadyThereWinsOverACancellation) {
  auto& peer = start_peer();
  peer.on(1, echo);
  PeerHandle handle = connect_ok();
  auto scenario1 = [](PeerHandle p) -> asio::awaitable<RequestOutcome> {
    auto req1 = request(1, byte(5));
    auto h = co_await admitted(p, std::move(req1));
    // The browser answers in order: once a later request's answer is in, so is this one's.
    auto later = request(1, byte(6));
    EXPECT_TRUE(co_await call(p, std::move(later)));
    // A cancel wait that completes at once; even so, the answer already received is returned and
    // no Cancel is sent.
    auto already = []() -> asio::awaitable<void> { co_return; };
    CancelWait cancel1 = already;
    co_return co_await h.wait_or_cancel(std::move(cancel1));
  };
  auto outcome = await(scenario1(handle));
  ASSERT_TRUE(outcome);
  // The echoed answer carries the request's own metadata byte, 5, so the outcome is the answer and
  // not Cancelled.
  EXPECT_EQ(outcome->metadata, std::vector<std::uint8_t>{5});
  settle(handle);
  EXPECT_EQ(cancels_in(peer.log()), 0U);
}

TEST_F(ActorTest, DroppingAnUnfinishedHandleSendsOneCancelAndAFinishedOneNone) {
  auto& peer = start_peer();
  // Requests with metadata get a terminal reply; those without metadata are never answered.
  peer.on(1,
          [](const dev_peer::Request& r) { return r.metadata.empty() ? Reply::never() : Reply::terminal(); });
  PeerHandle handle = connect_ok();
  auto scenario2 = [](PeerHandle p) -> asio::awaitable<void> {
    {
      auto req2 = request(1, byte(1));
      auto done = co_await admitted(p, std::move(req2));
      // Finishes before its handle leaves scope, so dropping that handle sends nothing.
      EXPECT_TRUE(co_await done.wait());
    }
    // Never answered, and its handle is dropped at once in the next block, which sends the one
    // Cancel the log records for request 2.
    auto req3 = request(1);
    { auto dropped = co_await admitted(p, std::move(req3)); }
  };
  await(scenario2(handle));
  settle(handle);
  const auto log = peer.log();
  EXPECT_EQ(cancels_in(log), 1U);
  EXPECT_EQ(log.requests.at(2).cancel_reasons, std::vector<std::uint16_t>{1});
}

TEST_F(ActorTest, AbandoningAQueuedSubmissionNeverReachesTheBrowser) {
  dev_peer::Config config;
  // With one request allowed at a time, the next submissions queue behind the first.
  config.max_concurrent_requests = 1;
  auto& peer = start_peer(config);
  peer.on(1,
          [](const dev_peer::Request& r) { return r.metadata.empty() ? Reply::never() : Reply::terminal(); });
  PeerHandle handle = connect_ok();
  auto scenario3 = [](PeerHandle p) -> asio::awaitable<void> {
    auto req4 = request(1);
    auto first = co_await admitted(p, std::move(req4));
    auto req5 = request(1, byte(1));
    auto queued = co_await p.submit_cancellable(std::move(req5));
    CancelWait cancel2 = after(20ms);
    // Abandoned while still queued: the wait succeeds but holds no handle.
    auto abandoned = co_await queued.value().wait_or_abandon(std::move(cancel2));
    EXPECT_TRUE(abandoned && !abandoned->has_value()) << "abandoned while queued";
    // An admitted submission is handed back even to a cancelled caller.
    auto req6 = request(1, byte(2));
    // Also queued; cancelling the first request below frees the slot it waits for.
    auto third = co_await p.submit_cancellable(std::move(req6));
    CancelWait cancel3 = after(1ms);
    auto first_outcome = co_await first.wait_or_cancel(std::move(cancel3));
    EXPECT_EQ(error_of(first_outcome), RequestOutcomeError::Cancelled);
    // Waits without any cancellation, so the third submission must be admitted.
    CancelWait cancel4 = never_cancelled();
    auto admitted_third = co_await third.value().wait_or_abandon(std::move(cancel4));
    if (!admitted_third || !admitted_third->has_value()) {
      ADD_FAILURE() << "the third submission was not admitted";
      co_return;
    }
    EXPECT_EQ((*admitted_third)->request_id(), 2U) << "the abandoned submission used no request id";
    EXPECT_TRUE(co_await (*admitted_third)->wait());
  };
  await(scenario3(handle));
  const auto log = peer.log();
  // Only the first and third requests reached the peer.
  EXPECT_EQ(log.requests.size(), 2U);
}

// Which operation to call and the error its expiry must produce.
struct DeadlineCase {
  std::uint16_t operation;
  RequestOutcomeError expected;
};

class DeadlineTest : public ActorTest, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(DeadlineTest, ExpiryAnswersTheCallerAndCancelsWithReasonTwo) {
  auto& peer = start_peer();
  peer.on(GetParam().operation, [](const dev_peer::Request&) { return Reply::never(); });
  Timing timing = fast_timing();
  timing.grace_period = 1s;  // ample for the browser's answer to the cancel, even on a loaded machine
  PeerHandle handle = connect_ok(timing);
  const auto started = std::chrono::steady_clock::now();
  // The fourth argument of request is the deadline in milliseconds, 40 here, which the deadline_ms
  // in the peer's log confirms.
  auto outcome = await(call(handle, request(GetParam().operation, {}, {}, 40)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms) << "deadline plus margin";
  EXPECT_EQ(error_of(outcome), GetParam().expected);
  // The outcome can come back before the peer has logged the Cancel, so the test waits for it
  // rather than reading the log once.
  EXPECT_TRUE(peer.wait_until([](const dev_peer::Log& log) {
    return log.requests.contains(1) && !log.requests.at(1).cancel_reasons.empty();
  }));
  EXPECT_EQ(peer.log().requests.at(1).cancel_reasons, std::vector<std::uint16_t>{2});
  EXPECT_EQ(peer.log().requests.at(1).deadline_ms, 40U);
  // The browser answered the cancel: once that answer is in, the connection
  // stays, also past the end of the grace period (a request of its own whose
  // deadline ends later marks that point).
  settle(handle);
  EXPECT_FALSE(handle.close_reason());
  auto later = await(call(handle, request(GetParam().operation, {}, {}, 1200)));
  EXPECT_EQ(error_of(later), GetParam().expected);
  EXPECT_FALSE(handle.close_reason());
}

// Operation 1 expires as OutcomeUnknown and operation 3 as DeadlineExceeded; a closing peer sorts
// them the same way, into OutcomeUnknown and ConnectionLost.
INSTANTIATE_TEST_SUITE_P(Classes, DeadlineTest,
                         ::testing::Values(DeadlineCase{1, RequestOutcomeError::OutcomeUnknown},
                                           DeadlineCase{3, RequestOutcomeError::DeadlineExceeded}));

TEST_F(ActorTest, ABrowserSilentThroughTheGracePeriodLosesTheConnection) {
  auto& peer = start_peer(quiet_config());
  // Both branches never answer, so neither request is ever answered.
  peer.on(3, [](const dev_peer::Request& r) { return r.metadata.empty() ? Reply::never() : Reply::never(); });
  PeerHandle handle = connect_ok();
  auto scenario4 = [](PeerHandle p) -> asio::awaitable<std::pair<RequestOutcome, RequestOutcome>> {
    // Only this 30 ms deadline expires. The peer stays silent, and the 30 s request behind it
    // fails with ConnectionLost once the connection drops.
    auto req7 = request(3, {}, {}, 30);
    auto expiring = co_await admitted(p, std::move(req7));
    auto req8 = request(3, byte(1), {}, 30000);
    auto waiting = co_await admitted(p, std::move(req8));
    auto first = co_await expiring.wait();
    auto second = co_await waiting.wait();
    co_return std::pair{first, second};
  };
  auto results = await(scenario4(handle));
  EXPECT_EQ(error_of(results.first), RequestOutcomeError::DeadlineExceeded);
  EXPECT_EQ(error_of(results.second), RequestOutcomeError::ConnectionLost);
  EXPECT_EQ(handle.close_reason(), CloseReason::Disconnected);
  auto refused = await(handle.submit_cancellable(request(3)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_of(refused), SubmitError::ConnectionClosed);
}

// ---------------------------------------------------------------------------
// Protocol violations

using FrameMaker = std::function<std::vector<std::vector<std::uint8_t>>(std::uint32_t id)>;

// value() turns an encoding failure into an exception, so a malformed table entry cannot silently
// send nothing.
std::vector<std::uint8_t> bytes_of(const Frame& frame) {
  return frame.encode().value();
}

// The SHA-256 of the data, copied into a Digest, so an end frame can carry the right digest and
// fail on length alone.
Digest digest_of(const std::vector<std::uint8_t>& data) {
  const auto d = domain::sha256(data);
  Digest out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// A named malformed reply: the frames built from the request id, the close reason expected, and
// whether the request carries a body.
struct Violation {
  std::string name;
  FrameMaker frames;
  CloseReason reason;
  bool with_body = false;
};

class ViolationTest : public ActorTest, public ::testing::WithParamInterface<Violation> {};

TEST_P(ViolationTest, ClosesWithItsReasonAndFailsWaitingAndQueuedCallers) {
  const auto& param = GetParam();
  dev_peer::Config config;
  // One request at a time, so the second submission queues behind the one the peer answers with
  // raw bytes.
  config.max_concurrent_requests = 1;
  auto& peer = start_peer(config);
  peer.on(3, [&param](const dev_peer::Request& r) { return Reply::raw_bytes(param.frames(r.request_id)); });
  PeerHandle handle = connect_ok();
  // A 200,000-byte body, only for the case that needs a request with an upload.
  auto body = param.with_body ? pattern(200000) : std::vector<std::uint8_t>{};
  auto scenario5 = [](PeerHandle p, std::vector<std::uint8_t> b)
      -> asio::awaitable<std::pair<RequestOutcome, std::expected<RequestHandle, SubmitError>>> {
    auto req9 = request(3, {}, std::move(b), 30000);
    auto first = co_await admitted(p, std::move(req9));
    auto req10 = request(3, byte(1));
    auto queued = co_await p.submit_cancellable(std::move(req10));
    // The violation arrives as the answer to the first request, failing it and closing the
    // connection.
    auto outcome = co_await first.wait();
    // Queued behind the first (or, when the violation came first, refused at once).
    if (!queued)
      co_return std::pair{std::move(outcome),
                          std::expected<RequestHandle, SubmitError>(std::unexpected(queued.error()))};
    // The queued submission's admission fails once the connection closes.
    auto admission = co_await queued->wait();
    co_return std::pair{std::move(outcome), std::move(admission)};
  };
  auto results = await(scenario5(handle, std::move(body)));
  // On mismatch, the message prints the actual close reason.
  EXPECT_EQ(handle.close_reason(), param.reason) << to_string(handle.close_reason().value_or(param.reason));
  // A violation the client detects fails callers with ConnectionClosed, whereas a plain request
  // whose peer drops the connection gets ConnectionLost.
  EXPECT_EQ(error_of(results.first), RequestOutcomeError::ConnectionClosed);
  EXPECT_EQ(error_of(results.second), SubmitError::ConnectionClosed);
  auto after_close = await(handle.submit_cancellable(request(3)));
  ASSERT_FALSE(after_close);
  EXPECT_EQ(error_of(after_close), SubmitError::ConnectionClosed);
}

// Each case's name becomes its test name; only the last case sends a body.
INSTANTIATE_TEST_SUITE_P(
    Cases, ViolationTest,
    ::testing::Values(
        Violation{"WrongOperation",
                  [](std::uint32_t id) {
                    // The fourth field is 2 here, where the other starts carry 3, the operation
                    // the request was sent with.
                    return Raw{bytes_of(ResponseStart{id, 0, true, 2, 1, 0, 0, {}})};
                  },
                  CloseReason::ResponseMismatch},
        Violation{"SecondResponseStart",
                  [](std::uint32_t id) {
                    // Two starts for the same request; the second one is the unexpected frame.
                    return Raw{bytes_of(ResponseStart{id, 0, false, 3, 1, 0, 10, {}}),
                               bytes_of(ResponseStart{id, 0, false, 3, 1, 0, 10, {}})};
                  },
                  CloseReason::UnexpectedFrame},
        Violation{"ResponseForUnknownRequest",
                  [](std::uint32_t id) {
                    // Names an id five beyond the only request in flight.
                    return Raw{bytes_of(ResponseStart{id + 5, 0, true, 3, 1, 0, 0, {}})};
                  },
                  CloseReason::UnexpectedFrame},
        Violation{"DataBeforeStart",
                  [](std::uint32_t id) {
                    return Raw{bytes_of(ResponseData{id, 0, {1}})};
                  },
                  CloseReason::NoResponseInProgress},
        Violation{"EndBeforeStart",
                  [](std::uint32_t id) {
                    return Raw{bytes_of(ResponseEnd{id, 0, 0, 0, 0, {}})};
                  },
                  CloseReason::UnexpectedFrame},
        Violation{"WrongSequence",
                  [](std::uint32_t id) {
                    // Data numbered 1 directly after the start, whereas the other cases number a
                    // response's first data frame 0.
                    return Raw{bytes_of(ResponseStart{id, 0, false, 3, 1, 0, 10, {}}),
                               bytes_of(ResponseData{id, 1, {1}})};
                  },
                  CloseReason::ResponseSequenceMismatch},
        Violation{"DataBeyondDeclaredLength",
                  [](std::uint32_t id) {
                    // The start declares 1 byte and the data brings 2.
                    return Raw{bytes_of(ResponseStart{id, 0, false, 3, 1, 0, 1, {}}),
                               bytes_of(ResponseData{id, 0, {1, 2}})};
                  },
                  CloseReason::ResponseLengthMismatch},
        Violation{"ShortSuccessfulEnd",
                  [](std::uint32_t id) {
                    const std::vector<std::uint8_t> data{1, 2};
                    // Declares 10 bytes, delivers 2 with their correct digest, then ends, so only
                    // the length is short.
                    return Raw{bytes_of(ResponseStart{id, 0, false, 3, 1, 0, 10, {}}),
                               bytes_of(ResponseData{id, 0, data}),
                               bytes_of(ResponseEnd{id, 0, 0, 1, 2, digest_of(data)})};
                  },
                  CloseReason::ResponseLengthMismatch},
        Violation{"WrongDigest",
                  [](std::uint32_t id) {
                    const std::vector<std::uint8_t> data{1, 2};
                    return Raw{bytes_of(ResponseStart{id, 0, false, 3, 1, 0, 2, {}}),
                               bytes_of(ResponseData{id, 0, data}),
                               bytes_of(ResponseEnd{id, 0, 0, 1, 2, Digest{}})};
                  },
                  CloseReason::ResponseEndMismatch},
        Violation{"BeyondReceiveCredit",
                  [](std::uint32_t id) {
                    // 30,000 bytes earn no grant yet; 61,440 more overrun the 65,536 window.
                    const std::vector<std::uint8_t> small(30000, 7);
                    // 30,000 + 61,440 = 91,440 bytes, which is 25,904 past the window.
                    const std::vector<std::uint8_t> large(61440, 7);
                    return Raw{bytes_of(ResponseStart{id, 0, false, 3, 1, 0, 200000, {}}),
                               bytes_of(ResponseData{id, 0, small}), bytes_of(ResponseData{id, 1, large})};
                  },
                  CloseReason::ReceiveCreditExceeded},
        Violation{"CancelNeverIssued",
                  [](std::uint32_t id) {
                    // A Cancel for an id one past the request, which the client never cancelled.
                    return Raw{bytes_of(Cancel{id + 1, 1})};
                  },
                  CloseReason::UnissuedCancel},
        Violation{"CancelWithoutBody",
                  [](std::uint32_t id) {
                    // A Cancel for the live request, which has no body in this case; the last case
                    // sends one for a request with a body, and that Cancel is accepted.
                    return Raw{bytes_of(Cancel{id, 1})};
                  },
                  CloseReason::UnexpectedCancel},
        Violation{"WindowUpdateNeverIssued",
                  [](std::uint32_t id) {
                    // A grant for an id the client never issued.
                    return Raw{bytes_of(WindowUpdate{id + 1, FrameDirection::BrowserToClient, 1})};
                  },
                  CloseReason::InvalidWindowUpdate},
        Violation{"ConnectionGrantOverflow",
                  [](std::uint32_t) {
                    // Two connection-level grants on stream 0, of 65,536 and then 1.
                    return Raw{bytes_of(WindowUpdate{0, FrameDirection::BrowserToClient, 65536}),
                               bytes_of(WindowUpdate{0, FrameDirection::BrowserToClient, 1})};
                  },
                  CloseReason::InvalidWindowUpdate},
        Violation{"WindowUpdateWithoutBody",
                  [](std::uint32_t id) {
                    // A grant for the live request, which has no body to send.
                    return Raw{bytes_of(WindowUpdate{id, FrameDirection::BrowserToClient, 1})};
                  },
                  CloseReason::UnexpectedWindowUpdate},
        Violation{"HelloAfterHandshake",
                  [](std::uint32_t) {
                    // A Hello arriving once the handshake is already done.
                    Hello hello;
                    hello.profile_binding[0] = 1;
                    return Raw{bytes_of(hello)};
                  },
                  CloseReason::UnexpectedFrame},
        Violation{"BadMagic", [](std::uint32_t) { return Raw{std::vector<std::uint8_t>(16, 0x41)}; },
                  close_reason_of(Error::BadMagic)},
        Violation{"WrongDirection",
                  [](std::uint32_t) {
                    // A frame marked as travelling from client to browser, arriving from the
                    // browser.
                    return Raw{bytes_of(WindowUpdate{0, FrameDirection::ClientToBrowser, 1})};
                  },
                  close_reason_of(Error::InvalidDirection)},
        Violation{"BrowserCancelsUploadThenMisbehaves",
                  [](std::uint32_t id) {
                    // A Cancel for a request with a body is accepted; the
                    // grant for its stream after that is ignored.
                    return Raw{bytes_of(Cancel{id, 3}),
                               bytes_of(WindowUpdate{id, FrameDirection::BrowserToClient, 10}),
                               bytes_of(ResponseData{id, 0, {1}})};
                  },
                  CloseReason::NoResponseInProgress, true}),
    [](const auto& p) { return p.param.name; });

TEST_F(ActorTest, PeerClosingMapsOutcomesByClass) {
  auto& peer = start_peer();
  peer.on(1, [](const dev_peer::Request&) { return Reply::never(); });
  peer.on(3, [](const dev_peer::Request&) { return Reply::never(); });
  PeerHandle handle = connect_ok();
  auto scenario6 = [](PeerHandle p,
                      DevPeer* d) -> asio::awaitable<std::pair<RequestOutcome, RequestOutcome>> {
    auto req11 = request(1, {}, {}, 30000);
    auto in_doubt = co_await admitted(p, std::move(req11));
    auto req12 = request(3, {}, {}, 30000);
    auto plain = co_await admitted(p, std::move(req12));
    // The peer drops the connection while both requests are admitted and unanswered.
    d->close_connection();
    auto a = co_await in_doubt.wait();
    auto b = co_await plain.wait();
    co_return std::pair{a, b};
  };
  auto results = await(scenario6(handle, peer_.get()));
  EXPECT_EQ(error_of(results.first), RequestOutcomeError::OutcomeUnknown);
  EXPECT_EQ(error_of(results.second), RequestOutcomeError::ConnectionLost);
  EXPECT_EQ(handle.close_reason(), CloseReason::Disconnected);
}

TEST_F(ActorTest, PoisonClosesAfterFailingThePendingRequest) {
  auto& peer = start_peer();
  peer.on(3, [](const dev_peer::Request&) { return Reply::never(); });
  PeerHandle handle = connect_ok();
  auto scenario7 = [](PeerHandle p) -> asio::awaitable<RequestOutcome> {
    auto req13 = request(3, {}, {}, 30000);
    auto pending = co_await admitted(p, std::move(req13));
    // Poison closes the connection at once with ResponseMismatch, checked before the pending
    // request is awaited; that request then fails as ConnectionClosed, like the violation cases.
    co_await p.poison();
    EXPECT_EQ(p.close_reason(), CloseReason::ResponseMismatch);
    co_return co_await pending.wait();
  };
  auto outcome = await(scenario7(handle));
  EXPECT_EQ(error_of(outcome), RequestOutcomeError::ConnectionClosed);
}

}  // namespace
}  // namespace tovrin_mcp::ipc::v7::actor::test
