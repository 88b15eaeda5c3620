#include "browser/submitter.hpp"

#include "async/one_thread.hpp"
#include "async/race.hpp"

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>
#include <utility>

namespace tovrin_mcp::browser {
namespace {

using asio::experimental::wait_for_one;
using ipc::v7::actor::CancellableSubmission;
using ipc::v7::actor::OperationRequest;
using ipc::v7::actor::PeerHandle;
using ipc::v7::actor::RequestOutcomeError;
using ipc::v7::actor::SubmitError;

using Started = std::expected<CancellableSubmission, SubmitError>;

asio::awaitable<Started> start_submission(PeerHandle peer, SubmitRequest request) {
  if (auto* plain = std::get_if<OperationRequest>(&request)) {
    OperationRequest operation = std::move(*plain);
    co_return co_await peer.submit_cancellable(std::move(operation));
  }
  auto& streaming = std::get<StreamingRequest>(request);
  Bytes metadata = std::move(streaming.metadata);
  ipc::v7::actor::DescriptorBodySource body = std::move(streaming.body);
  co_return co_await peer.submit_streaming_cancellable(
      streaming.operation, streaming.version, streaming.deadline_ms, std::move(metadata), std::move(body));
}

// The start of a submission as one branch of a race: spawned coroutines hand
// back a default value when they end by an exception, so the result is wrapped.
struct StartAttempt {
  std::optional<Started> started;
};

asio::awaitable<StartAttempt> attempt_start(PeerHandle peer, SubmitRequest request) {
  StartAttempt attempt;
  auto started = co_await start_submission(std::move(peer), std::move(request));
  attempt.started.emplace(std::move(started));
  co_return attempt;
}

// How the race between a submission and the caller's cancellation ended.
struct StartRace {
  std::optional<CancellableSubmission> submission;  // made; the caller goes on with it
  bool refused = false;                             // the connection refused it
  // Neither: the cancellation won and nothing was handed to the connection.
};

// Runs on a strand: both branches complete there.
asio::awaitable<StartRace> race_start(asio::any_io_executor strand, PeerHandle peer, SubmitRequest request,
                                      std::shared_ptr<BrowserCancellation> cancellation) {
  auto start = [strand, peer = std::move(peer), request = std::move(request)](auto token) mutable {
    return asio::co_spawn(strand, attempt_start(std::move(peer), std::move(request)), std::move(token));
  };
  auto cancel = [cancellation](auto token) { return cancellation->cancelled(std::move(token)); };
  auto group = async::race_on(strand, std::move(start), std::move(cancel));
  auto [order, start_error, attempt, cancel_error] =
      co_await group.async_wait(wait_for_one(), asio::use_awaitable);
  StartRace race;
  // A submission that was made goes ahead even when the cancellation fired at
  // the same time: abandoning it properly is the next step's business, and a
  // submission dropped unawaited could leave an admitted request behind.
  if (!start_error && attempt.started && *attempt.started) {
    race.submission.emplace(std::move(**attempt.started));
    co_return race;
  }
  if (!cancel_error) co_return race;
  race.refused = true;
  co_return race;
}

// Runs on a strand: both branches complete there.
asio::awaitable<std::optional<async::AsyncMutex::Guard>> race_lock(
    asio::any_io_executor strand, async::AsyncMutex& mutex,
    std::shared_ptr<BrowserCancellation> cancellation) {
  auto lock = [&mutex](auto token) { return mutex.async_lock(std::move(token)); };
  auto cancel = [cancellation](auto token) { return cancellation->cancelled(std::move(token)); };
  auto group = async::race_on(strand, std::move(lock), std::move(cancel));
  auto [order, lock_error, guard, cancel_error] =
      co_await group.async_wait(wait_for_one(), asio::use_awaitable);
  // A lock handed over while the cancellation won is taken all the same.
  if (!lock_error && guard.owns_lock()) co_return std::optional<async::AsyncMutex::Guard>(std::move(guard));
  co_return std::nullopt;
}

void record_failure(BrowserCancellation& cancellation, const RequestOutcomeError& error,
                    bool outcome_unknown) {
  switch (error.kind) {
    case RequestOutcomeError::Kind::Cancelled:
      cancellation.record(BrowserTerminal::Cancelled);
      break;
    case RequestOutcomeError::Kind::DeadlineExceeded:
      cancellation.record(BrowserTerminal::DeadlineExceeded);
      break;
    case RequestOutcomeError::Kind::OutcomeUnknown:
      cancellation.record(BrowserTerminal::TransportOutcomeUnknown);
      break;
    case RequestOutcomeError::Kind::ConnectionLost:
    case RequestOutcomeError::Kind::ResponseTooLarge:
    case RequestOutcomeError::Kind::ConnectionClosed:
      if (outcome_unknown) cancellation.record(BrowserTerminal::TransportOutcomeUnknown);
      break;
    case RequestOutcomeError::Kind::Operation:
      break;
  }
}

SubmitResult cancelled_before_sending(BrowserCancellation& cancellation) {
  cancellation.record(BrowserTerminal::Cancelled);
  return std::unexpected(SubmitFailure{SubmitFailure::Kind::Cancelled, {}});
}

SubmitResult refused() {
  return std::unexpected(SubmitFailure{SubmitFailure::Kind::Refused, {}});
}

SubmitResult failed(const RequestOutcomeError& error) {
  return std::unexpected(SubmitFailure{SubmitFailure::Kind::Outcome, error});
}

}  // namespace

asio::awaitable<SubmitResult> submit_request(PeerHandle peer, SubmitRequest request,
                                             std::shared_ptr<BrowserCancellation> cancellation,
                                             bool outcome_unknown) {
  if (!cancellation) {
    auto submission = co_await start_submission(std::move(peer), std::move(request));
    if (!submission) co_return refused();
    auto admitted = co_await submission->wait();
    if (!admitted) co_return refused();
    auto outcome = co_await admitted->wait();
    if (!outcome) co_return failed(outcome.error());
    co_return std::move(*outcome);
  }

  if (cancellation->is_cancelled()) co_return cancelled_before_sending(*cancellation);

  StartRace race;
  // With room on the connection the submission is made at once, as when it
  // wins the race below; only a submission that has to wait races the
  // cancellation.
  std::optional<std::expected<CancellableSubmission, SubmitError>> made;
  if (auto* plain = std::get_if<OperationRequest>(&request)) made = peer.try_submit_cancellable(*plain);
  if (made) {
    if (!*made) co_return refused();
    race.submission.emplace(std::move(**made));
  } else {
    const asio::any_io_executor strand = async::serial_executor(co_await asio::this_coro::executor);
    auto racing = race_start(strand, std::move(peer), std::move(request), cancellation);
    race = co_await asio::co_spawn(strand, std::move(racing), asio::use_awaitable);
  }
  if (!race.submission) {
    if (race.refused) co_return refused();
    co_return cancelled_before_sending(*cancellation);
  }

  // A submission made at once is usually admitted at once too: the admission
  // that is already there is taken without a wait (as the wait would).
  std::optional<ipc::v7::actor::RequestHandle> handle;
  if (auto now = race.submission->try_admitted()) {
    if (!*now) co_return refused();
    handle.emplace(std::move(**now));
  } else {
    std::shared_ptr<async::Cancellation> abandon_when = cancellation;
    auto admitted = co_await race.submission->wait_or_abandon(std::move(abandon_when));
    if (!admitted) co_return refused();
    if (!*admitted) co_return cancelled_before_sending(*cancellation);
    handle = std::move(*admitted);
  }

  std::shared_ptr<async::Cancellation> cancel_when = cancellation;
  auto outcome = co_await handle->wait_or_cancel(std::move(cancel_when));
  if (!outcome) {
    record_failure(*cancellation, outcome.error(), outcome_unknown);
    co_return failed(outcome.error());
  }
  co_return std::move(*outcome);
}

MappedFailure map_submit_failure(const SubmitFailure& failure, const FailureRules& rules) {
  switch (failure.kind) {
    case SubmitFailure::Kind::Cancelled:
      return {BrowserError::Cancelled, false};
    case SubmitFailure::Kind::Refused:
      return {BrowserError::Unavailable, rules.evict_on_refusal};
    case SubmitFailure::Kind::Outcome:
      break;
  }
  switch (failure.outcome.kind) {
    case RequestOutcomeError::Kind::Operation:
      return {rules.operation_error(failure.outcome.code), false};
    case RequestOutcomeError::Kind::Cancelled:
      return {BrowserError::Cancelled, false};
    case RequestOutcomeError::Kind::DeadlineExceeded:
      return {BrowserError::DeadlineExceeded, false};
    case RequestOutcomeError::Kind::OutcomeUnknown:
    case RequestOutcomeError::Kind::ConnectionLost:
    case RequestOutcomeError::Kind::ConnectionClosed:
      if (rules.evict_on_loss) return {BrowserError::TransportOutcomeUnknown, true};
      return {rules.outcome_unknown ? BrowserError::TransportOutcomeUnknown : BrowserError::Unavailable,
              false};
    case RequestOutcomeError::Kind::ResponseTooLarge:
      // The browser may still be sending that body: the connection is given up.
      return {rules.outcome_unknown ? BrowserError::TransportOutcomeUnknown : BrowserError::Operation, true};
  }
  return {BrowserError::Operation, false};
}

asio::awaitable<std::optional<async::AsyncMutex::Guard>> lock_unless_cancelled(
    async::AsyncMutex& mutex, std::shared_ptr<BrowserCancellation> cancellation) {
  if (auto guard = mutex.try_lock()) co_return std::move(guard);
  const asio::any_io_executor strand = async::serial_executor(co_await asio::this_coro::executor);
  auto racing = race_lock(strand, mutex, std::move(cancellation));
  co_return co_await asio::co_spawn(strand, std::move(racing), asio::use_awaitable);
}

}  // namespace tovrin_mcp::browser
