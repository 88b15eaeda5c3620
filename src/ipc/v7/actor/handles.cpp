/*
 * Turns a caller's actions on one connection into Commands for a coordinator, sent over a bounded
 * channel, and awaits the one-shot replies that come back. PeerHandle reserves a channel slot and
 * numbers the submission. It puts that id and a reply one-shot into the Submit or SubmitStreaming
 * command and returns a CancellableSubmission, which waits for the AdmissionReply. An accepted
 * reply becomes a RequestHandle, which waits for the RequestOutcome and shares the same command
 * sender and executor. The cancellable waits go in stages: race the reply against the caller, then
 * against a free slot for Cancel or Abandon, then against the coordinator's acknowledgement,
 * polling the reply before each stage so a reply already there wins.
 */
#include "ipc/v7/actor/handles.hpp"

#include "async/race.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <limits>
#include <type_traits>
#include <utility>

namespace tovrin_mcp::ipc::v7::actor {

namespace {

using asio::experimental::as_tuple;
using asio::experimental::wait_for_one;
using asio::experimental::error::channel_closed;
using async::race_on;

// The reason code carried by every Cancel built here, whether from wait_or_cancel or from a handle
// dropped while unfinished.
constexpr std::uint16_t kCancelByCaller = 1;

// Any channel error, such as the sender being dropped, becomes ConnectionClosed. Without an error
// the coordinator's outcome passes through unchanged, including an error outcome of its own.
RequestOutcome outcome_of(std::error_code ec, RequestOutcome value) {
  if (ec) return std::unexpected(RequestOutcomeError::ConnectionClosed);
  return value;
}

// A channel error becomes ConnectionClosed and a refusal keeps its error. An acceptance becomes a
// handle that holds copies of the command sender and of `executor`, so it can send its own Cancel
// later.
std::expected<RequestHandle, SubmitError> admission_of(std::error_code ec, AdmissionReply reply,
                                                       const async::ChannelSender<Command>& commands,
                                                       const asio::any_io_executor& executor) {
  if (ec) return std::unexpected(SubmitError::ConnectionClosed);
  if (!reply) return std::unexpected(reply.error());
  return RequestHandle(std::move(reply->outcome), commands, reply->request_id, executor);
}

// Runs the caller's cancellation wait as one branch of a race; completes with
// no error when it completed normally.
auto cancellation_branch(asio::any_io_executor strand, CancelWait cancelled) {
  // A deferred operation that race_on can start with its own token. co_spawn runs the caller's
  // wait on the strand and completes with an exception_ptr, which is non-null when the wait threw.
  return [strand = std::move(strand), cancelled = std::move(cancelled)](auto token) mutable {
    return asio::co_spawn(strand, cancelled(), std::move(token));
  };
}

// How a receive raced against the caller's cancellation ended: the receive's
// error and value (no error, or channel_closed, when it won), and whether the
// cancellation wait failed rather than fired.
template <typename T>
struct FirstOf {
  std::error_code ec;
  T value{};
  // Taken from the cancellation branch's exception_ptr. It is always false on the token path,
  // which has no branch that can throw.
  bool cancel_failed = false;
};

// A cancellation wait that ends by an exception counts as "never cancelled".
template <typename T>
asio::awaitable<FirstOf<T>> receive_or_cancelled(const asio::any_io_executor& strand,
                                                 async::OneShotReceiver<T>& receiver, CancelWait cancelled) {
  // Captures the receiver by reference; this is sound because the group is awaited to completion
  // before the coroutine returns.
  auto receive = [&receiver](auto token) { return receiver.async_receive(std::move(token)); };
  auto cancel = cancellation_branch(strand, std::move(cancelled));
  auto group = race_on(strand, std::move(receive), std::move(cancel));
  // The tuple holds the completion order, the receive's error and value, and the cancellation
  // branch's exception_ptr. wait_for_one cancels whichever branch is still pending, so when the
  // caller's wait fires first the receive ends with an error other than channel_closed.
  auto [order, ec, value, cancel_error] = co_await group.async_wait(wait_for_one(), asio::use_awaitable);
  co_return FirstOf<T>{ec, std::move(value), static_cast<bool>(cancel_error)};
}

// With a cancellation token no group is needed: the token, once set, ends
// the receive (which loses nothing: a value sent later stays for the next
// wait) through a callback on the token rather than a wait of its own, so
// that a receive that ends first only takes the callback back. The callback
// is registered once the wait has begun, so a token set before, or while, it
// begins ends it as well; it may run on any thread.
template <typename T>
auto receive_unless_cancelled(async::OneShotReceiver<T>& receiver, async::Cancellation& cancelled,
                              async::Cancellation::Registration& registration) {
  // as_tuple delivers the error as a value rather than throwing it, so callers can unpack (ec,
  // value).
  auto token = as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(std::error_code, T)>(
      [&receiver, &cancelled, &registration](auto handler) {
        // Only the token ends this wait, as before: not a cancellation of the
        // awaiting coroutine.
        receiver.async_receive(asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
        // The Registration lives in the awaiting frame, declared before the co_await, so it
        // outlasts the wait it guards.
        registration = cancelled.on_cancel(receiver.wait_canceller());
      },
      token);
}

// Chooses at compile time between registering on a token and spawning a race branch.
template <typename Cancelled>
inline constexpr bool kIsToken = std::is_same_v<Cancelled, std::shared_ptr<async::Cancellation>>;

// Every race below runs on a strand (the caller's when it is on one, else one
// of its own), with both branches bound to it, and a value that arrived on the
// losing side is never dropped (it is taken from the group's results, or stays
// in its one-shot); the first branch is always preferred.

template <typename Cancelled>
asio::awaitable<RequestOutcome> wait_or_cancel_on(asio::any_io_executor strand,
                                                  async::OneShotReceiver<RequestOutcome> outcome,
                                                  async::ChannelSender<Command> commands,
                                                  std::uint32_t request_id, Cancelled cancelled) {
  // Outcome first, then the caller's cancellation.
  if (auto ready = outcome.try_receive()) co_return std::move(*ready);
  {
    // Both paths below fill this same record, so the decisions that follow do not depend on the
    // kind of cancellation.
    FirstOf<RequestOutcome> first;
    if constexpr (kIsToken<Cancelled>) {
      async::Cancellation::Registration registration;
      auto [ec, value] = co_await receive_unless_cancelled(outcome, *cancelled, registration);
      first = FirstOf<RequestOutcome>{ec, std::move(value), false};
    } else {
      first = co_await receive_or_cancelled(strand, outcome, std::move(cancelled));
    }
    // No error, or channel_closed, means the receive won, giving the outcome or ConnectionClosed.
    // Any other error means the caller's cancellation ended the receive.
    if (!first.ec || first.ec == channel_closed) co_return outcome_of(first.ec, std::move(first.value));
    // A thrown cancellation wait ends the race like a fired one would. This flag tells the two
    // apart, so no Cancel is sent.
    if (first.cancel_failed) {
      // The cancellation wait failed rather than fired: wait for the outcome alone.
      auto [alone_ec, alone] = co_await outcome.async_receive(as_tuple(asio::use_awaitable));
      co_return outcome_of(alone_ec, std::move(alone));
    }
  }

  // Outcome first, then a slot for the Cancel.
  auto [ack_tx, ack_rx] = async::make_oneshot<Ack>(strand);
  // The acknowledgement one-shot is made before the reservation so that its sender can travel
  // inside the Cancel. When no Cancel goes out, ack_rx is never awaited.
  bool sent = false;
  if (auto ready = outcome.try_receive()) co_return std::move(*ready);
  {
    auto receive = [&outcome](auto token) { return outcome.async_receive(std::move(token)); };
    auto reserve = [&commands](auto token) { return commands.async_reserve(std::move(token)); };
    auto group = race_on(strand, std::move(receive), std::move(reserve));
    // When the outcome wins this race, the reservation is cancelled and no Cancel is sent at all.
    auto [order, ec, value, slot_ec, permit] = co_await group.async_wait(wait_for_one(), asio::use_awaitable);
    if (!ec || ec == channel_closed) co_return outcome_of(ec, std::move(value));
    // A failed reservation or an empty permit leaves `sent` false. The code then skips the
    // acknowledgement race and waits for the outcome alone.
    if (!slot_ec && permit.valid()) {
      Command cancel{Command::Cancel{std::move(ack_tx), request_id, kCancelByCaller}};
      // `sent` is whatever send reports; on false the acknowledgement race is skipped as well.
      sent = permit.send(std::move(cancel));
    }
  }

  // The acknowledgement's value is unused. Its arrival, or its channel closing, only ends this
  // race, and the outcome is then awaited below.
  if (sent) {
    // Outcome first, then the coordinator's acknowledgement of the Cancel.
    if (auto ready = outcome.try_receive()) co_return std::move(*ready);
    auto receive = [&outcome](auto token) { return outcome.async_receive(std::move(token)); };
    auto acknowledged = [&ack_rx](auto token) { return ack_rx.async_receive(std::move(token)); };
    auto group = race_on(strand, std::move(receive), std::move(acknowledged));
    auto [order, ec, value, ack_ec, ack] = co_await group.async_wait(wait_for_one(), asio::use_awaitable);
    // Otherwise the acknowledgement side finished first and control falls through to the final
    // wait.
    if (!ec || ec == channel_closed) co_return outcome_of(ec, std::move(value));
  }

  // Every path that has not yet returned ends here. The caller therefore always gets the request's
  // real outcome, or ConnectionClosed, and never a bare cancellation.
  auto [ec, value] = co_await outcome.async_receive(as_tuple(asio::use_awaitable));
  co_return outcome_of(ec, std::move(value));
}

using AbandonResult = std::expected<std::optional<RequestHandle>, SubmitError>;

// A refusal keeps its error and an admission becomes a filled optional. The empty optional is left
// for the abandoned case.
AbandonResult handle_of(std::expected<RequestHandle, SubmitError> admitted) {
  if (!admitted) return std::unexpected(admitted.error());
  return std::optional<RequestHandle>(std::move(*admitted));
}

// Follows the same stages as wait_or_cancel_on, with an Abandon keyed by submission id. Failing to
// reserve a slot or to send the Abandon returns ConnectionClosed instead of falling back to a
// plain wait.
template <typename Cancelled>
asio::awaitable<AbandonResult> wait_or_abandon_on(asio::any_io_executor strand,
                                                  asio::any_io_executor executor,
                                                  async::OneShotReceiver<AdmissionReply> accepted,
                                                  async::ChannelSender<Command> commands,
                                                  std::uint64_t submission_id, Cancelled cancelled) {
  // Admission first, then the caller's cancellation.
  if (auto ready = accepted.try_receive())
    co_return handle_of(admission_of({}, std::move(*ready), commands, executor));
  {
    FirstOf<AdmissionReply> first;
    if constexpr (kIsToken<Cancelled>) {
      async::Cancellation::Registration registration;
      auto [ec, value] = co_await receive_unless_cancelled(accepted, *cancelled, registration);
      first = FirstOf<AdmissionReply>{ec, std::move(value), false};
    } else {
      first = co_await receive_or_cancelled(strand, accepted, std::move(cancelled));
    }
    // The reply won: it may be admitted, refused, or closed. No Abandon is sent.
    if (!first.ec || first.ec == channel_closed)
      co_return handle_of(admission_of(first.ec, std::move(first.value), commands, executor));
    if (first.cancel_failed) {
      auto [alone_ec, alone] = co_await accepted.async_receive(as_tuple(asio::use_awaitable));
      co_return handle_of(admission_of(alone_ec, std::move(alone), commands, executor));
    }
  }

  // Admission first, then a slot for the Abandon.
  auto [ack_tx, ack_rx] = async::make_oneshot<AbandonAck>(strand);
  // A reply that arrived while the first race was being torn down is taken before any Abandon is
  // built.
  if (auto ready = accepted.try_receive())
    co_return handle_of(admission_of({}, std::move(*ready), commands, executor));
  {
    auto receive = [&accepted](auto token) { return accepted.async_receive(std::move(token)); };
    auto reserve = [&commands](auto token) { return commands.async_reserve(std::move(token)); };
    auto group = race_on(strand, std::move(receive), std::move(reserve));
    // The tuple carries the same layout as in the first race, with the reply in place of the
    // outcome and a permit in place of the exception.
    auto [order, ec, reply, slot_ec, permit] = co_await group.async_wait(wait_for_one(), asio::use_awaitable);
    if (!ec || ec == channel_closed)
      co_return handle_of(admission_of(ec, std::move(reply), commands, executor));
    // Without a slot the Abandon cannot be sent, so this is reported as a closed connection.
    if (slot_ec || !permit.valid()) co_return std::unexpected(SubmitError::ConnectionClosed);
    Command abandon{Command::Abandon{submission_id, std::move(ack_tx)}};
    if (!permit.send(std::move(abandon))) co_return std::unexpected(SubmitError::ConnectionClosed);
  }

  // Admission first, then the acknowledgement.
  std::error_code reply_ec;
  // Filled either from the poll below or from the race that follows it.
  AdmissionReply reply;
  // operation_aborted marks that no acknowledgement has been received yet. The paths where the
  // reply side ended first then reach the lone acknowledgement wait.
  std::error_code ack_ec = asio::error::operation_aborted;
  // A placeholder that is read only once ack_ec has been cleared.
  AbandonAck ack = AbandonAck::NotQueued;
  // The poll comes first so that an admission already present wins. A Closed poll is treated
  // exactly like a channel_closed from the race.
  if (auto ready = accepted.try_receive()) {
    reply = std::move(*ready);
  } else if (ready.error() == async::OneShotEmpty::Closed) {
    // The coordinator dropped the reply sender, which the branch below reads as the submission
    // having been removed.
    reply_ec = channel_closed;
  } else {
    auto receive = [&accepted](auto token) { return accepted.async_receive(std::move(token)); };
    auto acknowledged = [&ack_rx](auto token) { return ack_rx.async_receive(std::move(token)); };
    auto group = race_on(strand, std::move(receive), std::move(acknowledged));
    auto [order, ec, value, a_ec, a] = co_await group.async_wait(wait_for_one(), asio::use_awaitable);
    reply_ec = ec;
    reply = std::move(value);
    ack_ec = a_ec;
    // When the reply won, a_ec is the acknowledgement branch's cancellation error, so the
    // acknowledgement is awaited alone further down.
    ack = a;
  }
  // A reply that arrived settles the matter even though an Abandon was sent. An admitted handle
  // goes back to the caller, who then cancels it.
  if (!reply_ec) co_return handle_of(admission_of({}, std::move(reply), commands, executor));
  if (reply_ec == channel_closed) {
    // The coordinator removed the queued submission; its acknowledgement tells how.
    if (ack_ec) {
      // The reply side ended first, so the acknowledgement is still needed to tell an abandonment
      // from a closed connection.
      auto [alone_ec, alone] = co_await ack_rx.async_receive(as_tuple(asio::use_awaitable));
      ack_ec = alone_ec;
      ack = alone;
    }
    // Abandoned means the submission was removed before admission, so the result is an empty
    // optional. Any other acknowledgement, or its channel closing, is reported as
    // ConnectionClosed.
    if (!ack_ec && ack == AbandonAck::Abandoned) co_return std::optional<RequestHandle>{};
    co_return std::unexpected(SubmitError::ConnectionClosed);
  }
  // The acknowledgement came first.
  if (ack_ec) co_return std::unexpected(SubmitError::ConnectionClosed);
  // Any acknowledgement other than Abandoned means the submission was not removed, so the
  // admission reply is awaited alone.
  if (ack == AbandonAck::Abandoned) co_return std::optional<RequestHandle>{};
  auto [alone_ec, alone] = co_await accepted.async_receive(as_tuple(asio::use_awaitable));
  co_return handle_of(admission_of(alone_ec, std::move(alone), commands, executor));
}

// The races on the caller's strand when it is on one, else on a strand of
// their own.
template <typename Cancelled>
asio::awaitable<RequestOutcome> run_wait_or_cancel(asio::any_io_executor executor,
                                                   async::OneShotReceiver<RequestOutcome> outcome,
                                                   async::ChannelSender<Command> commands,
                                                   std::uint32_t request_id, Cancelled cancelled) {
  // The lambda owns the receiver and the cancellation, so both live in the coroutine started on
  // the strand.
  return async::on_a_strand(
      std::move(executor), [outcome = std::move(outcome), commands = std::move(commands), request_id,
                            cancelled = std::move(cancelled)](asio::any_io_executor strand) mutable {
        return wait_or_cancel_on(std::move(strand), std::move(outcome), std::move(commands), request_id,
                                 std::move(cancelled));
      });
}

template <typename Cancelled>
asio::awaitable<AbandonResult> run_wait_or_abandon(asio::any_io_executor executor,
                                                   async::OneShotReceiver<AdmissionReply> accepted,
                                                   async::ChannelSender<Command> commands,
                                                   std::uint64_t submission_id, Cancelled cancelled) {
  // `executor` is captured as well: admitted handles keep the caller's executor for their later
  // Cancels, not the race strand.
  return async::on_a_strand(
      executor, [executor, accepted = std::move(accepted), commands = std::move(commands), submission_id,
                 cancelled = std::move(cancelled)](asio::any_io_executor strand) mutable {
        return wait_or_abandon_on(std::move(strand), executor, std::move(accepted), std::move(commands),
                                  submission_id, std::move(cancelled));
      });
}

}  // namespace

void queue_cancel(const async::ChannelSender<Command>& commands, Command command,
                  const asio::any_io_executor& executor) {
  auto sent = commands.try_send(command);
  // Returns when the command went through, when the channel is closed, or when there is no
  // executor to spawn on; in the last case the Cancel is dropped. What remains is a full channel.
  if (sent || sent.error() == async::ChannelFull::Closed || !executor) return;
  // The lambda takes the channel and the command as parameters, not captures, so the coroutine
  // frame owns them after queue_cancel returns.
  auto later = [](async::ChannelSender<Command> channel, Command pending) -> asio::awaitable<void> {
    auto [ec, permit] = co_await channel.async_reserve(as_tuple(asio::use_awaitable));
    // When the reservation fails, the pending command is dropped.
    if (!ec) permit.send(std::move(pending));
  };
  asio::co_spawn(executor, later(commands, std::move(command)), asio::detached);
}

// ---------------------------------------------------------------------------

RequestHandle::RequestHandle(async::OneShotReceiver<RequestOutcome> outcome,
                             async::ChannelSender<Command> commands, std::uint32_t request_id,
                             asio::any_io_executor executor)
    : outcome_(std::move(outcome)),
      commands_(std::move(commands)),
      request_id_(request_id),
      executor_(std::move(executor)) {}

// The source is marked finished so that its destructor sends no Cancel for the request it no
// longer owns.
RequestHandle::RequestHandle(RequestHandle&& other) noexcept
    : outcome_(std::move(other.outcome_)),
      commands_(std::move(other.commands_)),
      request_id_(other.request_id_),
      finished_(std::exchange(other.finished_, true)),
      executor_(std::move(other.executor_)) {
  // A moved-from optional stays engaged. Resetting it makes a later wait() on the source hit the
  // invariant check.
  other.outcome_.reset();
}

RequestHandle& RequestHandle::operator=(RequestHandle&& other) noexcept {
  if (this != &other) {
    // The request this handle held is cancelled first; otherwise overwriting the handle would lose
    // the only means of cancelling it.
    cancel_if_unfinished();
    outcome_ = std::move(other.outcome_);
    other.outcome_.reset();
    commands_ = std::move(other.commands_);
    request_id_ = other.request_id_;
    finished_ = std::exchange(other.finished_, true);
    executor_ = std::move(other.executor_);
  }
  return *this;
}

RequestHandle::~RequestHandle() {
  cancel_if_unfinished();
}

void RequestHandle::cancel_if_unfinished() {
  // The flag is set before queueing, so a second call (for example from the destructor after a
  // move-assign) sends nothing.
  if (finished_) return;
  finished_ = true;
  // The Cancel carries no acknowledgement one-shot, because nobody waits for one here.
  Command cancel{Command::Cancel{std::nullopt, request_id_, kCancelByCaller}};
  queue_cancel(commands_, std::move(cancel), executor_);
}

asio::awaitable<RequestOutcome> RequestHandle::wait() {
  if (!outcome_) domain::invariant_failure("polled after completion");
  auto [ec, value] = co_await outcome_->async_receive(as_tuple(asio::use_awaitable));
  // The receiver is cleared and the handle marked finished whatever `ec` is, so a closed
  // connection also suppresses the destructor's Cancel.
  outcome_.reset();
  finished_ = true;
  co_return outcome_of(ec, std::move(value));
}

asio::awaitable<RequestOutcome> RequestHandle::wait_or_cancel(CancelWait cancelled) {
  if (!outcome_) domain::invariant_failure("waited after completion");
  // The receiver is moved out before the suspension, so a second call fails the invariant even
  // while this one is pending. If this coroutine is destroyed mid-wait, `finished_` is still false
  // and the destructor sends a Cancel.
  async::OneShotReceiver<RequestOutcome> outcome = std::move(*outcome_);
  outcome_.reset();
  auto waiting = run_wait_or_cancel(executor_, std::move(outcome), commands_, request_id_, std::move(cancelled));
  RequestOutcome result = co_await std::move(waiting);
  finished_ = true;
  co_return result;
}

asio::awaitable<RequestOutcome> RequestHandle::wait_or_cancel(std::shared_ptr<async::Cancellation> cancelled) {
  if (!outcome_) domain::invariant_failure("waited after completion");
  async::OneShotReceiver<RequestOutcome> outcome = std::move(*outcome_);
  outcome_.reset();
  // On the caller's strand (or one-thread loop) the race runs right here,
  // without a task of its own around it.
  const asio::any_io_executor current = co_await asio::this_coro::executor;
  RequestOutcome result;
  if (async::is_serial(current)) {
    result = co_await wait_or_cancel_on(current, std::move(outcome), commands_, request_id_, std::move(cancelled));
  } else {
    result = co_await run_wait_or_cancel(executor_, std::move(outcome), commands_, request_id_, std::move(cancelled));
  }
  finished_ = true;
  co_return result;
}

// ---------------------------------------------------------------------------

CancellableSubmission::CancellableSubmission(async::ChannelSender<Command> commands,
                                             std::uint64_t submission_id,
                                             async::OneShotReceiver<AdmissionReply> accepted,
                                             asio::any_io_executor executor)
    : commands_(std::move(commands)),
      submission_id_(submission_id),
      accepted_(std::move(accepted)),
      executor_(std::move(executor)) {}

asio::awaitable<std::expected<RequestHandle, SubmitError>> CancellableSubmission::wait() {
  // Does not mark anything as consumed; after wait_or_abandon has moved accepted_ away, this
  // receives from a moved-from receiver.
  auto [ec, reply] = co_await accepted_.async_receive(as_tuple(asio::use_awaitable));
  co_return admission_of(ec, std::move(reply), commands_, executor_);
}

asio::awaitable<AbandonResult> CancellableSubmission::wait_or_abandon(CancelWait cancelled) {
  // accepted_ is moved into the race, so this submission cannot be awaited again afterwards.
  auto waiting =
      run_wait_or_abandon(executor_, std::move(accepted_), commands_, submission_id_, std::move(cancelled));
  co_return co_await std::move(waiting);
}

asio::awaitable<AbandonResult> CancellableSubmission::wait_or_abandon(
    std::shared_ptr<async::Cancellation> cancelled) {
  // Runs inline when already on a serial executor, as the token overload of wait_or_cancel does.
  const asio::any_io_executor current = co_await asio::this_coro::executor;
  if (async::is_serial(current)) {
    co_return co_await wait_or_abandon_on(current, executor_, std::move(accepted_), commands_, submission_id_,
                                          std::move(cancelled));
  }
  auto waiting =
      run_wait_or_abandon(executor_, std::move(accepted_), commands_, submission_id_, std::move(cancelled));
  co_return co_await std::move(waiting);
}

std::optional<std::expected<RequestHandle, SubmitError>> CancellableSubmission::try_admitted() {
  auto ready = accepted_.try_receive();
  if (ready) return admission_of({}, std::move(*ready), commands_, executor_);
  // Closed means the coordinator dropped the reply sender. Any other empty result leaves accepted_
  // in place, so wait() can still follow.
  if (ready.error() == async::OneShotEmpty::Closed) return std::unexpected(SubmitError::ConnectionClosed);
  return std::nullopt;
}

// ---------------------------------------------------------------------------

PeerHandle::PeerHandle(async::ChannelSender<Command> commands, std::shared_ptr<CloseReasonCell> close_reason,
                       asio::any_io_executor executor)
    : commands_(std::move(commands)),
      close_reason_(std::move(close_reason)),
      next_submission_id_(std::make_shared<std::atomic<std::uint64_t>>(1)),
      executor_(std::move(executor)) {}

// The shared counter makes copies of the PeerHandle draw from a single sequence. For example, if
// the counter holds 1, the call returns 1 and leaves 2. At the largest u64 the call fails without
// incrementing, so that value is never handed out and the counter never wraps to 0.
std::expected<std::uint64_t, SubmitError> PeerHandle::allocate_submission_id() {
  std::uint64_t current = next_submission_id_->load(std::memory_order_relaxed);
  for (;;) {
    if (current == std::numeric_limits<std::uint64_t>::max())
      return std::unexpected(SubmitError::IdsExhausted);
    // A weak exchange that fails, including spuriously, reloads `current`, and the loop retries.
    // Relaxed order suffices because only uniqueness of the ids matters.
    if (next_submission_id_->compare_exchange_weak(current, current + 1, std::memory_order_relaxed))
      return current;
  }
}

asio::awaitable<std::expected<CancellableSubmission, SubmitError>> PeerHandle::start_cancellable_submission(
    Command command) {
  auto [ec, permit] = co_await commands_.async_reserve(as_tuple(asio::use_awaitable));
  // On every failure the command is dropped here, closing its descriptors.
  if (ec) co_return std::unexpected(SubmitError::ConnectionClosed);
  // The id is allocated only after a slot is held, so waiting for room uses up no ids.
  co_return send_with(std::move(permit), std::move(command));
}

std::expected<CancellableSubmission, SubmitError> PeerHandle::send_with(async::Permit<Command> permit,
                                                                        Command command) {
  const auto id = allocate_submission_id();
  // On IdsExhausted, the permit and the command are dropped unsent.
  if (!id) return std::unexpected(id.error());
  auto [reply_tx, reply_rx] = async::make_oneshot<AdmissionReply>(executor_);
  // Only command alternatives that have both a submission_id and a reply field receive the id and
  // the reply sender; the placeholders 0 and {} below are overwritten this way.
  std::visit(
      [&](auto& variant) {
        if constexpr (requires {
                        variant.submission_id;
                        variant.reply;
                      }) {
          variant.submission_id = *id;
          variant.reply = std::move(reply_tx);
        }
      },
      command.value);
  // If the send fails, reply_rx is dropped along with the command.
  if (!permit.send(std::move(command))) return std::unexpected(SubmitError::ConnectionClosed);
  return CancellableSubmission(commands_, *id, std::move(reply_rx), executor_);
}

std::optional<std::expected<CancellableSubmission, SubmitError>> PeerHandle::try_submit_cancellable(
    OperationRequest& request) {
  auto permit = commands_.try_reserve();
  if (!permit) {
    // Full is the only case that returns nothing. `request` is moved only after a permit is held,
    // so on Full it is left exactly as it was.
    if (permit.error() == async::ChannelFull::Full) return std::nullopt;
    return std::unexpected(SubmitError::ConnectionClosed);
  }
  Command command{Command::Submit{std::move(request), 0, {}}};
  return send_with(std::move(*permit), std::move(command));
}

asio::awaitable<std::expected<CancellableSubmission, SubmitError>> PeerHandle::submit_cancellable(
    OperationRequest request) {
  Command command{Command::Submit{std::move(request), 0, {}}};
  co_return co_await start_cancellable_submission(std::move(command));
}

asio::awaitable<std::expected<CancellableSubmission, SubmitError>> PeerHandle::submit_streaming_cancellable(
    std::uint16_t operation, std::uint16_t version, std::uint32_t deadline_ms,
    std::vector<std::uint8_t> metadata, DescriptorBodySource body) {
  Command command{
      Command::SubmitStreaming{operation, version, deadline_ms, std::move(metadata), std::move(body), 0, {}}};
  co_return co_await start_cancellable_submission(std::move(command));
}

asio::awaitable<void> PeerHandle::poison() {
  auto [ack_tx, ack_rx] = async::make_oneshot<Ack>(executor_);
  // The acknowledgement one-shot is made before reserving so that its sender can go into the
  // Poison.
  auto [ec, permit] = co_await commands_.async_reserve(as_tuple(asio::use_awaitable));
  if (ec) co_return;
  Command poison{Command::Poison{std::move(ack_tx)}};
  if (!permit.send(std::move(poison))) co_return;
  // The acknowledgement's value and error are ignored. The wait only makes the return come after
  // the coordinator answers or drops the sender.
  [[maybe_unused]] auto [ack_ec, ack] = co_await ack_rx.async_receive(as_tuple(asio::use_awaitable));
}

}  // namespace tovrin_mcp::ipc::v7::actor
