#include "actor_fixture.hpp"

#include "domain/sha256.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace tovrin_mcp::ipc::v7::actor::test {
namespace {

// ---------------------------------------------------------------------------
// Admission and responses

class AdmissionTest : public ActorTest, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(AdmissionTest, RequestsAreAdmittedInOrderWithinTheBrowsersLimit) {
  const std::uint16_t limit = GetParam();
  dev_peer::Config config;
  config.max_concurrent_requests = limit;
  auto& peer = start_peer(config);
  // Nothing is answered until the whole limit is in flight; then the browser
  // answers one request at a time, in order.
  peer.on(1, [](const dev_peer::Request&) { return Reply::never(); });
  PeerHandle handle = connect_ok();
  const std::size_t count = limit + 8;

  auto scenario0 = [](PeerHandle p, std::size_t n) -> asio::awaitable<std::vector<RequestOutcome>> {
    std::vector<CancellableSubmission> submissions;
    for (std::size_t i = 0; i < n; ++i) {
      auto req0 = request(1, pattern(10, static_cast<std::uint8_t>(i)));
      auto submission = co_await p.submit_cancellable(std::move(req0));
      submissions.push_back(std::move(submission.value()));
    }
    std::vector<RequestHandle> handles;
    for (auto& s : submissions) handles.push_back(std::move((co_await s.wait()).value()));
    std::vector<RequestOutcome> results;
    for (std::size_t i = 0; i < handles.size(); ++i) {
      EXPECT_EQ(handles[i].request_id(), i + 1) << "ids are handed out first-in first-out";
      results.push_back(co_await handles[i].wait());
    }
    co_return results;
  };
  auto done = asio::co_spawn(io_, scenario0(handle, count), asio::use_future);
  ASSERT_TRUE(peer.wait_until([&](const dev_peer::Log& log) { return log.requests.size() == limit; }));
  for (std::uint32_t id = 1; id <= count; ++id) {
    ASSERT_TRUE(peer.wait_until([&](const dev_peer::Log& log) { return log.requests.contains(id); })) << id;
    peer.answer(id, echo);
  }
  ASSERT_EQ(done.wait_for(300s), std::future_status::ready);
  const auto outcomes = done.get();

  ASSERT_EQ(outcomes.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(outcomes[i]) << i;
    EXPECT_EQ(outcomes[i]->metadata, pattern(10, static_cast<std::uint8_t>(i)));
  }
  const auto log = peer.log();
  EXPECT_EQ(log.open_requests_peak, limit);
  EXPECT_TRUE(log.violations.empty());
  std::uint32_t expected_id = 1;
  for (const auto& [id, record] : log.requests) EXPECT_EQ(id, expected_id++);
}

INSTANTIATE_TEST_SUITE_P(Limits, AdmissionTest, ::testing::Values(1, 32));

TEST_F(ActorTest, StreamedResponseArrivesWholeAndCreditFlowsBack) {
  // Under an operation with a long deadline: 3 MiB through the sanitizers on
  // a loaded machine may take longer than the short one of operation 2.
  auto& peer = start_peer(with_long_operation());
  const auto body = pattern(3 * 1024 * 1024 + 17);
  peer.on(kLongOperation,
          [&](const dev_peer::Request&) { return Reply::streamed_body({1, 2, 3}, body, 50000); });
  PeerHandle handle = connect_ok(patient_timing());
  auto outcome = await(call(handle, request(kLongOperation, {}, {}, 30000)));
  ASSERT_TRUE(outcome) << to_string(outcome.error().kind);
  EXPECT_EQ(outcome->metadata, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(outcome->body, body);
  EXPECT_EQ(outcome->operation, kLongOperation);
  EXPECT_FALSE(handle.close_reason());
}

TEST_F(ActorTest, ResponseStatusesMapToOutcomes) {
  auto& peer = start_peer();
  peer.on(1, [](const dev_peer::Request& r) {
    switch (r.metadata.at(0)) {
      case 1:
        return Reply::failure(1, 7);
      case 2:
        return Reply::failure(2, 10);
      case 3:
        return Reply::failure(3, 11);
      default:
        return Reply::failure(4, 15);
    }
  });
  // A streamed body that ends early with status 3.
  peer.on(2, [](const dev_peer::Request&) {
    Reply reply = Reply::streamed_body({}, pattern(1000));
    reply.declared_body_len = 5000;
    reply.status = 3;
    reply.error_code = 11;
    return reply;
  });
  PeerHandle handle = connect_ok();
  EXPECT_EQ(error_of(await(call(handle, request(1, byte(1))))), RequestOutcomeError::Operation(7));
  EXPECT_EQ(error_of(await(call(handle, request(1, byte(2))))), RequestOutcomeError::Cancelled);
  EXPECT_EQ(error_of(await(call(handle, request(1, byte(3))))), RequestOutcomeError::DeadlineExceeded);
  EXPECT_EQ(error_of(await(call(handle, request(1, byte(4))))), RequestOutcomeError::OutcomeUnknown);
  EXPECT_EQ(error_of(await(call(handle, request(2)))), RequestOutcomeError::DeadlineExceeded);
  EXPECT_FALSE(handle.close_reason());
}

TEST_F(ActorTest, OversizedResponseIsRefusedAtOnceAndTheConnectionStaysUsable) {
  auto& peer = start_peer();
  peer.on(2, [](const dev_peer::Request&) {
    Reply reply = Reply::streamed_body({}, pattern(100000));
    reply.declared_body_len = 300'000'000;
    reply.status = 1;
    reply.error_code = 3;
    return std::move(reply).after(100ms);
  });
  peer.on(1, echo);
  PeerHandle handle = connect_ok();
  auto scenario1 = [](PeerHandle p) -> asio::awaitable<RequestOutcome> {
    auto req1 = request(2);
    auto h = co_await admitted(p, std::move(req1));
    co_return co_await h.wait();
  };
  auto outcome = await(scenario1(handle));
  EXPECT_EQ(error_of(outcome), RequestOutcomeError::ResponseTooLarge);
  // The browser still ends the discarded response correctly; the connection stays open.
  // Its answer comes after the rest of the discarded one on the stream.
  auto next = await(call(handle, request(1, byte(42))));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->metadata, std::vector<std::uint8_t>{42});
  EXPECT_FALSE(handle.close_reason());
}

TEST_F(ActorTest, OversizedResponseThatNeverEndsIsBoundedByItsDeadline) {
  auto& peer = start_peer(quiet_config());
  peer.on(2, [](const dev_peer::Request& r) {
    // Starts a huge response and never sends its end.
    ResponseStart start{r.request_id, 0, false, 2, 1, 0, 300'000'000, {}};
    return Reply::raw_bytes({Frame{start}.encode().value()});
  });
  const Timing timing = fast_timing();
  PeerHandle handle = connect_ok(timing);
  // The operation's own deadline (3 s): the start, sent at once, is in long
  // before it, however busy the machine; a deadline of a few milliseconds
  // could pass first and turn the answer into DeadlineExceeded.
  const auto submitted = std::chrono::steady_clock::now();
  auto outcome = await(call(handle, request(2)));
  EXPECT_EQ(error_of(outcome), RequestOutcomeError::ResponseTooLarge);
  // Once the grace period after the deadline has passed the connection is
  // given up; the stand-in sees its end after everything the client sent
  // before it, the deadline's Cancel included. The wait's bound only catches
  // a connection that is never given up.
  ASSERT_TRUE(peer.wait_until([](const dev_peer::Log& log) { return log.ended_connections == 1; }));
  const auto ended = std::chrono::steady_clock::now() - submitted;
  EXPECT_EQ(handle.close_reason(), CloseReason::Disconnected);
  const auto log = peer.log();
  ASSERT_TRUE(log.requests.contains(1));
  EXPECT_EQ(log.requests.at(1).cancel_reasons, std::vector<std::uint16_t>{2});
  // Given up only once the deadline and its grace period had passed.
  EXPECT_GE(ended, std::chrono::milliseconds(log.requests.at(1).deadline_ms) + timing.grace_period);
}

// ---------------------------------------------------------------------------
// Request bodies

class BodyTest : public ActorTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(BodyTest, BodyArrivesInSequenceWithinCredit) {
  const std::size_t size = GetParam();
  auto& peer = start_peer(with_long_operation());
  peer.on(kLongOperation, [](const dev_peer::Request& r) {
    const auto digest = domain::sha256(r.body);
    return Reply::terminal(std::vector<std::uint8_t>(digest.begin(), digest.end()));
  });
  PeerHandle handle = connect_ok(patient_timing());
  const auto body = pattern(size, 5);
  auto outcome = await(call(handle, request(kLongOperation, {}, body, 30000)));
  ASSERT_TRUE(outcome) << to_string(outcome.error().kind) << ", connection "
                       << (handle.close_reason() ? to_string(*handle.close_reason()) : "open");
  const auto digest = domain::sha256(body);
  EXPECT_EQ(outcome->metadata, std::vector<std::uint8_t>(digest.begin(), digest.end()));
  const auto log = peer.log();
  const auto& record = log.requests.at(1);
  EXPECT_EQ(record.deadline_ms, 30000U) << "a long upload needs a long deadline";
  EXPECT_EQ(record.declared_body_len, size);
  EXPECT_EQ(record.body_bytes, size);
  // Frames are as large as the credit allows; a body within the first
  // stream window goes out in full-sized frames.
  if (size <= 65536) {
    EXPECT_EQ(record.sequences.size(), (size + kMaxDataLen - 1) / kMaxDataLen);
  }
  for (std::size_t i = 0; i < record.sequences.size(); ++i) ASSERT_EQ(record.sequences[i], i);
  EXPECT_TRUE(record.ended);
  EXPECT_TRUE(record.digest_ok);
  EXPECT_TRUE(log.violations.empty()) << log.violations.front();
}

INSTANTIATE_TEST_SUITE_P(Sizes, BodyTest, ::testing::Values(1, 61440, 61441, 32U * 1024 * 1024));

TEST_F(ActorTest, BodyStallsAtTheWindowAndResumesOnWindowUpdate) {
  auto& peer = start_peer(with_long_operation(manual_grant_config()));
  peer.on(kLongOperation, [](const dev_peer::Request& r) {
    return Reply::terminal({static_cast<std::uint8_t>(r.body.size() % 251)});
  });
  PeerHandle handle = connect_ok();
  const std::size_t size = 300000;
  auto pending =
      asio::co_spawn(io_, call(handle, request(kLongOperation, {}, pattern(size), 30000)), asio::use_future);
  auto bytes_seen = [&] {
    const auto log = peer.log();
    return log.requests.contains(1) ? log.requests.at(1).body_bytes : 0;
  };
  auto settles_at = [&](std::uint64_t n) {
    EXPECT_TRUE(peer.wait_until([&](const dev_peer::Log& log) {
      return log.requests.contains(1) && log.requests.at(1).body_bytes == n;
    })) << "expected "
        << n << ", saw " << bytes_seen();
    // A request with no body goes out after whatever was already sent: once
    // it is answered, the stand-in has seen every byte sent before it.
    settle(handle);
    EXPECT_EQ(bytes_seen(), n) << "sent beyond the window";
  };
  settles_at(65536);  // the stream's initial window
  peer.grant(1, 65536);
  settles_at(131072);
  peer.grant(1, 65536);
  settles_at(196608);  // now the connection's window is spent as well
  peer.grant(1, 65536);
  settles_at(196608);
  peer.grant(0, 65536);
  settles_at(262144);
  peer.grant(0, 65536);
  peer.grant(1, 65536);
  ASSERT_EQ(pending.wait_for(300s), std::future_status::ready);
  auto outcome = pending.get();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->metadata, std::vector<std::uint8_t>{size % 251});
  EXPECT_TRUE(peer.log().requests.at(1).digest_ok);
  const auto violations = peer.log().violations;
  EXPECT_TRUE(violations.empty()) << violations.front();
}

TEST_F(ActorTest, ARequestAnsweredBeforeItsBodyIsSentStopsSendingIt) {
  auto& peer = start_peer(with_long_operation(manual_grant_config()));
  peer.on(kLongOperation, [](const dev_peer::Request& r) {
    return Reply::terminal(byte(static_cast<int>(r.body.size() % 251)));
  });
  PeerHandle handle = connect_ok();
  auto early = asio::co_spawn(io_, call(handle, request(kLongOperation, {}, pattern(300000), 30000)),
                              asio::use_future);
  ASSERT_TRUE(peer.wait_until([](const dev_peer::Log& log) {
    return log.requests.contains(1) && log.requests.at(1).body_bytes == 65536;
  }));
  // The browser answers while the body waits for credit.
  peer.send_frame(Frame{ResponseStart{1, 0, true, kLongOperation, 1, 0, 0, byte(7)}});
  ASSERT_EQ(early.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(early.get().value().metadata, byte(7));
  // Credit for the settled stream is ignored and sends nothing more of it;
  // the connection's credit goes to the next body.
  peer.grant(1, 65536);
  peer.grant(0, 65536);
  auto next = await(call(handle, request(kLongOperation, {}, pattern(1000), 30000)));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->metadata, byte(1000 % 251));
  // The answer to `next` came after everything sent before it had arrived.
  const auto log = peer.log();
  EXPECT_EQ(log.requests.at(1).body_bytes, 65536U);
  EXPECT_FALSE(log.requests.at(1).ended);
  EXPECT_TRUE(log.requests.at(2).digest_ok);
  EXPECT_FALSE(handle.close_reason());
}

TEST_F(ActorTest, TwoBodiesAlternateTheirChunks) {
  // The browser holds its credit back until both bodies are admitted and
  // stalled, then lets only the shared connection window limit them: from
  // then on both are always equally sendable, so what goes out is decided by
  // the rotation alone, whatever the timing.
  auto& peer = start_peer(with_long_operation(manual_grant_config()));
  peer.on(kLongOperation, [](const dev_peer::Request&) { return Reply::terminal(); });
  PeerHandle handle = connect_ok();
  constexpr std::uint32_t kBody = 4 * 61440;
  auto scenario2 = [](PeerHandle p) -> asio::awaitable<void> {
    auto req2 = request(kLongOperation, {}, pattern(kBody), 30000);
    auto a = co_await admitted(p, std::move(req2));
    auto req3 = request(kLongOperation, {}, pattern(kBody, 1), 30000);
    auto b = co_await admitted(p, std::move(req3));
    EXPECT_TRUE(co_await a.wait());
    EXPECT_TRUE(co_await b.wait());
  };
  auto done = asio::co_spawn(io_, scenario2(handle), asio::use_future);
  auto sent = [](const dev_peer::Log& log, std::uint32_t id) -> std::uint64_t {
    const auto it = log.requests.find(id);
    return it == log.requests.end() ? 0 : it->second.body_bytes;
  };
  auto grant_total = [&](std::uint32_t stream, std::uint32_t total) {
    for (std::uint32_t left = total; left > 0;) {
      const std::uint32_t step = std::min<std::uint32_t>(left, 65536);
      peer.grant(stream, step);
      left -= step;
    }
  };
  // Both stall at their first stream window.
  ASSERT_TRUE(peer.wait_until(
      [&](const dev_peer::Log& log) { return sent(log, 1) == 65536 && sent(log, 2) == 65536; }));
  // Each stream gets all it still needs; the connection window runs dry.
  grant_total(1, kBody - 65536);
  grant_total(2, kBody - 65536);
  ASSERT_TRUE(
      peer.wait_until([&](const dev_peer::Log& log) { return sent(log, 1) + sent(log, 2) == 196608; }));
  const std::size_t held = [&] {
    std::size_t n = 0;
    for (const auto& frame : peer.log().frames) n += frame.get_if<RequestData>() != nullptr ? 1U : 0U;
    return n;
  }();
  // Connection credit as the browser consumes it, never past the window's ceiling.
  grant_total(0, 196608);
  ASSERT_TRUE(
      peer.wait_until([&](const dev_peer::Log& log) { return sent(log, 1) + sent(log, 2) == 393216; }));
  grant_total(0, 2 * kBody - 393216);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();

  std::vector<std::uint32_t> order;
  for (const auto& frame : peer.log().frames) {
    if (const auto* data = frame.get_if<RequestData>()) order.push_back(data->request_id);
  }
  ASSERT_GT(order.size(), held);
  const std::vector<std::uint32_t> tail(order.begin() + static_cast<std::ptrdiff_t>(held), order.end());
  // Until the first body is complete the two strictly take turns.
  std::size_t first_done = tail.size();
  for (const std::uint32_t id : {1U, 2U}) {
    const auto last = std::find(tail.rbegin(), tail.rend(), id);
    ASSERT_NE(last, tail.rend()) << "body " << id << " sent nothing once both were held";
    first_done = std::min(first_done, static_cast<std::size_t>(tail.rend() - last) - 1);
  }
  EXPECT_GE(first_done, 2U) << "each body still had two chunks or more to send";
  for (std::size_t i = 1; i <= first_done; ++i) {
    EXPECT_NE(tail[i], tail[i - 1]) << "the round-robin alternates between bodies, frame " << i;
  }
  const auto log = peer.log();
  EXPECT_TRUE(log.requests.at(1).digest_ok);
  EXPECT_TRUE(log.requests.at(2).digest_ok);
  EXPECT_TRUE(log.violations.empty()) << log.violations.front();
  EXPECT_FALSE(handle.close_reason());
}

TEST_F(ActorTest, ShortDescriptorBodyIsCancelledWithReasonFour) {
  // Credit is granted by hand, so the body stalls at the end of its first
  // window before the read that comes up short is even tried.
  auto& peer = start_peer(with_long_operation(manual_grant_config()));
  peer.on(kLongOperation, [](const dev_peer::Request&) { return Reply::terminal(); });
  PeerHandle handle = connect_ok();
  std::FILE* file = std::tmpfile();
  const auto content = pattern(70000);
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
  std::fflush(file);
  std::vector<DescriptorBodySource::File> files;
  files.emplace_back(UniqueFd(::dup(::fileno(file))), 100000);
  std::fclose(file);
  auto body = DescriptorBodySource::create(std::move(files));
  ASSERT_TRUE(body);
  auto scenario3 = [](PeerHandle p, DescriptorBodySource source) -> asio::awaitable<RequestOutcome> {
    std::vector<std::uint8_t> metadata;
    auto submission = co_await p.submit_streaming_cancellable(kLongOperation, 1, 30000, std::move(metadata),
                                                              std::move(source));
    auto h = co_await submission.value().wait();
    co_return co_await h.value().wait();
  };
  auto pending = asio::co_spawn(io_, scenario3(handle, std::move(*body)), asio::use_future);
  ASSERT_TRUE(peer.wait_until([](const dev_peer::Log& log) {
    return log.requests.contains(1) && log.requests.at(1).body_bytes == 65536;
  }));
  // The next chunk would take the file past its end.
  peer.grant(1, 65536);
  ASSERT_EQ(pending.wait_for(300s), std::future_status::ready);
  auto outcome = pending.get();
  EXPECT_EQ(error_of(outcome), RequestOutcomeError::Cancelled) << "the browser answers the cancelled upload";
  const auto log = peer.log();
  const auto& record = log.requests.at(1);
  EXPECT_EQ(record.cancel_reasons, std::vector<std::uint16_t>{4});
  EXPECT_FALSE(record.ended) << "no RequestEnd after a failed body";
  EXPECT_EQ(record.body_bytes, 65536U) << "the stream's first window; the failed chunk is never sent";
  EXPECT_FALSE(handle.close_reason());
}

}  // namespace
}  // namespace tovrin_mcp::ipc::v7::actor::test
