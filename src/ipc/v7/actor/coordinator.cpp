/*
 * Drives one connection on the strand. It first runs the handshake (Hello in, proof out, then the
 * browser's answer) and reports the result once. It then loops, polling four sources in a randomly
 * rotated order: inbound frames, commands, write acknowledgements and the earliest request
 * deadline. Submitted requests wait in the admission queue until the concurrency limit and the
 * in-flight byte budget allow them into pending_. Their starts, cancels and window updates pass
 * through the control and outbound queues, and body chunks through a round robin; pump gathers
 * these into one write, which dispatch first tries directly on the socket. Acknowledgements free
 * budget, commit credit and admit more requests. A violation or disconnection answers every
 * pending and queued caller and ends the loop.
 */
#include "ipc/v7/actor/coordinator.hpp"

#include "domain/invariant.hpp"
#include "ipc/v7/catalog.hpp"
#include "ipc/v7/deadlines.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

namespace tovrin_mcp::ipc::v7::actor {

namespace {

using asio::experimental::as_tuple;

// Fixed parts of a RequestStart and of a RequestData frame. Admission and chunking use them to
// check the in-flight budgets before a frame is built.
constexpr std::uint64_t kRequestStartOverhead = kHeaderLen + 24;
constexpr std::uint64_t kDataFrameOverhead = kHeaderLen + 8;
// Reason codes sent in Cancel frames: the first when a request's deadline expires
// (on_deadline_tick), the second when its body could not be read (generate_one_data_chunk).
constexpr std::uint16_t kCancelDeadline = 2;
constexpr std::uint16_t kCancelBodyFailed = 4;

std::vector<std::uint8_t> encode_own(const Frame& frame) {
  auto bytes = frame.encode();
  // Every frame built here is expected to encode. A failure aborts through invariant_failure
  // instead of becoming a ConnectError or a CloseReason.
  if (!bytes) domain::invariant_failure("coordinator only ever builds structurally valid frames");
  return std::move(*bytes);
}

// The outcome of a response that ended with `status`.
RequestOutcome map_terminal(std::uint16_t status, std::uint32_t error_code, std::uint16_t operation,
                            std::uint16_t version, std::vector<std::uint8_t> metadata,
                            std::vector<std::uint8_t> body) {
  // Status 0 is success and carries the metadata and body. Status 1 carries the browser's error
  // code, 2 means cancelled and 3 means deadline exceeded. Any other value, for example 9, becomes
  // OutcomeUnknown.
  switch (status) {
    case 0:
      return OperationResponse{operation, version, std::move(metadata), std::move(body)};
    case 1:
      return std::unexpected(RequestOutcomeError::Operation(error_code));
    case 2:
      return std::unexpected(RequestOutcomeError::Cancelled);
    case 3:
      return std::unexpected(RequestOutcomeError::DeadlineExceeded);
    default:
      return std::unexpected(RequestOutcomeError::OutcomeUnknown);
  }
}

}  // namespace

// random_ is seeded once from random_device and only picks which source main_loop polls first on
// each pass.
Coordinator::Coordinator(PairingSigner signer, Id16 client_nonce,
                         std::optional<ProfileBinding> expected_binding, CoordinatorEnds ends,
                         asio::any_io_executor strand, Timing timing)
    : handshake_result_(std::move(ends.handshake_result)),
      signer_(std::move(signer)),
      client_nonce_(client_nonce),
      expected_profile_binding_(expected_binding),
      inbound_events_(std::move(ends.inbound_events)),
      commands_(std::move(ends.commands)),
      outbound_items_(std::move(ends.outbound_items)),
      write_acks_(std::move(ends.write_acks)),
      wake_(std::move(ends.wake)),
      close_reason_(std::move(ends.close_reason)),
      socket_(std::move(ends.socket)),
      grant_writes_(std::move(ends.grant_writes)),
      strand_(strand),
      timer_(strand),
      timing_(timing),
      random_(std::random_device{}()) {}

// ---------------------------------------------------------------------------
// Waiting

void Coordinator::arm_timer(std::optional<Clock::time_point> deadline) {
  // A timer set for an instant that has not come yet and is no later than
  // the one wanted is kept: firing early only wakes the loop, which looks
  // again. This keeps the timer out of the path of every admission and settle.
  if (!deadline) return;
  // Example: with the timer armed for now+100ms, a wish for now+200ms keeps it; when it fires, the
  // loop looks again and re-arms, because by then the armed instant has passed. A wish for
  // now+50ms re-arms it.
  if (timer_armed_for_ && *timer_armed_for_ <= *deadline && *timer_armed_for_ > Clock::now()) return;
  timer_armed_for_ = deadline;
  timer_.expires_at(*deadline);
  // expires_at cancels the previous wait, whose handler then gets an error and does not notify.
  // Only a timer that really fired wakes the loop.
  timer_.async_wait([wake = wake_](std::error_code ec) {
    if (!ec) wake->notify();
  });
}

// Returns after anything notifies wake_: the timer, a channel, or the posted end of a turn. The
// error is ignored because every caller polls again anyway.
asio::awaitable<void> Coordinator::wait_for_wake(std::optional<Clock::time_point> deadline) {
  arm_timer(deadline);
  [[maybe_unused]] auto [ec] = co_await wake_->async_wait(as_tuple(asio::use_awaitable));
}

// Sources are 0 inbound, 1 commands, 2 write acknowledgements and 3 the deadline. For source 0,
// frames left from the last batch come first. A new non-empty batch yields its first frame. Any
// other event, or a closed channel, is handed on as InboundReady. Commands are read only while
// accepting_commands_ is set. A closed command or ack channel still counts as ready, so
// handle_ready can react to it.
std::optional<Coordinator::Ready> Coordinator::poll_source(unsigned source,
                                                           std::optional<Clock::time_point> deadline) {
  switch (source) {
    case 0: {
      if (auto frame = next_frame()) return Ready{std::move(*frame)};
      auto event = inbound_events_.try_receive();
      if (!event && event.error() == async::ChannelEmpty::NotYet) return std::nullopt;
      if (event && take_frames(*event)) return Ready{*next_frame()};
      return Ready{InboundReady{std::move(event)}};
    }
    case 1: {
      if (!accepting_commands_) return std::nullopt;
      auto command = commands_.try_receive();
      if (!command && command.error() == async::ChannelEmpty::NotYet) return std::nullopt;
      return Ready{CommandReady{std::move(command)}};
    }
    case 2: {
      auto ack = write_acks_.try_receive();
      if (!ack && ack.error() == async::ChannelEmpty::NotYet) return std::nullopt;
      return Ready{AckReady{std::move(ack)}};
    }
    default:
      if (deadline && Clock::now() >= *deadline) return Ready{DeadlineReady{}};
      return std::nullopt;
  }
}

// Callers reach this only after next_frame found the buffer used up, so replacing it loses
// nothing. Every frame of the batch will carry the batch's grant_stamp.
bool Coordinator::take_frames(InboundEvent& event) {
  auto* batch = std::get_if<InboundFrames>(&event);
  if (batch == nullptr || batch->frames.empty()) return false;
  inbound_frames_ = std::move(batch->frames);
  next_inbound_frame_ = 0;
  inbound_grant_stamp_ = batch->grant_stamp;
  return true;
}

// Frames are moved out one by one. After the last one the buffer is cleared: with a batch of 3,
// the third call empties it and resets the index to 0.
std::optional<Coordinator::FrameReady> Coordinator::next_frame() {
  if (next_inbound_frame_ >= inbound_frames_.size()) return std::nullopt;
  FrameReady ready{std::move(inbound_frames_[next_inbound_frame_]), inbound_grant_stamp_};
  if (++next_inbound_frame_ == inbound_frames_.size()) {
    inbound_frames_.clear();
    next_inbound_frame_ = 0;
  }
  return ready;
}

// ---------------------------------------------------------------------------
// Handshake

asio::awaitable<std::expected<Frame, ConnectError>> Coordinator::recv_handshake_frame() {
  using Kind = ConnectError::Kind;
  // The limit is fixed on entry. All waiting for one frame, including for empty batches, fits in
  // one handshake_step. End of stream maps to Closed, a refused frame to Protocol with its error,
  // the one remaining event kind to Io, and a closed channel to Closed.
  const auto limit = Clock::now() + timing_.handshake_step;
  for (;;) {
    if (auto frame = next_frame()) co_return std::move(frame->frame);
    auto event = inbound_events_.try_receive();
    if (event) {
      if (std::holds_alternative<InboundFrames>(*event)) {
        take_frames(*event);  // an empty batch holds none
        continue;
      }
      if (std::holds_alternative<InboundEof>(*event))
        co_return std::unexpected(ConnectError::of(Kind::Closed));
      if (const auto* refused = std::get_if<InboundProtocol>(&*event)) {
        ConnectError error = ConnectError::of(Kind::Protocol);
        error.protocol = refused->error;
        co_return std::unexpected(error);
      }
      ConnectError error = ConnectError::of(Kind::Io);
      error.io = std::get<InboundIo>(*event).error;
      co_return std::unexpected(error);
    }
    if (event.error() == async::ChannelEmpty::Closed)
      co_return std::unexpected(ConnectError::of(Kind::Closed));
    if (Clock::now() >= limit) co_return std::unexpected(ConnectError::of(Kind::Timeout));
    // A wake may come for any reason, or early; the loop checks everything again.
    co_await wait_for_wake(limit);
  }
}

// Hands the bytes to the writer task, not to dispatch, then waits for any acknowledgement. Sending
// and acknowledgement must both happen within one handshake_step. What the acknowledgement holds
// is not checked.
asio::awaitable<std::expected<void, ConnectError>> Coordinator::write_frame_now(
    std::vector<std::uint8_t> bytes) {
  using Kind = ConnectError::Kind;
  const auto limit = Clock::now() + timing_.handshake_step;
  OutboundItem item{std::move(bytes), OutboundEffect{}};
  // Nothing else is in flight during the handshake, so the writer's channel has room.
  if (!outbound_items_.try_send(item)) co_return std::unexpected(ConnectError::of(Kind::Closed));
  for (;;) {
    auto ack = write_acks_.try_receive();
    if (ack) co_return std::expected<void, ConnectError>{};
    if (ack.error() == async::ChannelEmpty::Closed) co_return std::unexpected(ConnectError::of(Kind::Closed));
    if (Clock::now() >= limit) co_return std::unexpected(ConnectError::of(Kind::Timeout));
    co_await wait_for_wake(limit);
  }
}

// Hello must be the first frame. When a binding is expected, it must match the Hello's binding
// exactly. The proof is signed over the Hello's id, binding and challenge together with this
// attempt's nonce. The answer must be ConnectionReady, PairingPending or AuthenticationError; any
// other frame fails as UnexpectedFrame. Only ConnectionReady sets max_concurrent_requests_, which
// gates admission from then on.
asio::awaitable<HandshakeResult> Coordinator::run_handshake() {
  using Kind = ConnectError::Kind;
  auto first = co_await recv_handshake_frame();
  if (!first) co_return std::unexpected(first.error());
  const Hello* hello = first->get_if<Hello>();
  if (hello == nullptr) co_return std::unexpected(ConnectError::of(Kind::UnexpectedFrame));
  if (expected_profile_binding_ && expected_profile_binding_->bytes() != hello->profile_binding) {
    ConnectError error = ConnectError::of(Kind::ProfileMismatch);
    error.expected_binding = expected_profile_binding_->bytes();
    error.profile_binding = hello->profile_binding;
    co_return std::unexpected(error);
  }
  // The binding from the Hello is what ConnectionInfo and the later pairing and rejection errors
  // report.
  const Bytes32 binding = hello->profile_binding;
  const Frame proof{
      signer_.client_proof(hello->hello_id, hello->profile_binding, hello->challenge, client_nonce_)};
  auto encoded = proof.encode();
  if (!encoded) {
    ConnectError error = ConnectError::of(Kind::Protocol);
    error.protocol = encoded.error();
    co_return std::unexpected(error);
  }
  auto written = co_await write_frame_now(std::move(*encoded));
  if (!written) co_return std::unexpected(written.error());

  auto answer = co_await recv_handshake_frame();
  if (!answer) co_return std::unexpected(answer.error());
  if (const auto* ready = answer->get_if<ConnectionReady>()) {
    if (!ready->require_p60_catalog()) co_return std::unexpected(ConnectError::of(Kind::IncompatibleCatalog));
    max_concurrent_requests_ = ready->max_concurrent_requests;
    for (const auto& entry : ready->catalog) {
      // try_emplace keeps the first entry when an operation appears twice. The returned
      // info.catalog keeps every entry in frame order.
      catalog_.try_emplace(entry.operation, entry.operation_class, entry.version);
    }
    co_return ConnectionInfo{ready->catalog, ready->connection_id, binding, ready->max_concurrent_requests};
  }
  if (const auto* pending = answer->get_if<PairingPending>()) {
    ConnectError error = ConnectError::of(Kind::PairingPending);
    error.pending_id = pending->pending_id;
    error.profile_binding = binding;
    co_return std::unexpected(error);
  }
  if (const auto* rejected = answer->get_if<AuthenticationError>()) {
    ConnectError error = ConnectError::of(Kind::AuthenticationRejected);
    error.profile_binding = binding;
    error.code = rejected->code;
    co_return std::unexpected(error);
  }
  co_return std::unexpected(ConnectError::of(Kind::UnexpectedFrame));
}

void Coordinator::report_handshake(HandshakeResult result) {
  // The sender is moved out and cleared before sending, so the result is delivered at most once
  // and later calls do nothing.
  if (!handshake_result_) return;
  auto sender = std::move(*handshake_result_);
  handshake_result_.reset();
  sender.send(std::move(result));
}

// ---------------------------------------------------------------------------
// Main loop

asio::awaitable<void> Coordinator::main_loop() {
  constexpr unsigned kSources = 4;
  // What the handlers of one turn queue for the socket leaves in one write
  // once nothing else is ready (or after this many handlers): the starts of
  // calls submitted together, and the grants of the frames of one read, are
  // not each a write of their own. While other requests are running, the
  // write waits for the loop's next turn first, so that what other calls
  // submit in this one joins it; a lone request goes out at once.
  constexpr unsigned kMaxTurn = 64;
  // holding_ stays set while the loop runs. pump then only marks gathered_, and writes leave
  // through flush once no source is ready, or after kMaxTurn handlers.
  unsigned turn = 0;
  holding_ = true;
  while (!closed_) {
    const auto deadline = earliest_deadline();
    // The random starting source keeps a busy source, such as a stream of inbound frames, from
    // always being served ahead of the others.
    const unsigned start = static_cast<unsigned>(random_() % kSources);
    std::optional<Ready> ready;
    for (unsigned i = 0; i < kSources && !ready; ++i) ready = poll_source((start + i) % kSources, deadline);
    if (!ready) {
      turn = 0;
      // Example: two calls submitted together. The first start is gathered, and the loop, finding
      // nothing ready, posts the end of the turn instead of writing. The second submission is
      // handled meanwhile, and both starts leave in one write.
      if (gathered_ && pending_.size() > 1 && !*turn_ended_) {
        // The end of the turn is a wake-up posted behind what the loop holds
        // now. Waiting for it as for any other, the coordinator still takes
        // the submissions made meanwhile at once, in place, and their starts
        // join the write.
        if (!turn_end_posted_) {
          turn_end_posted_ = true;
          asio::post(strand_, [wake = wake_, ended = turn_ended_] {
            *ended = true;
            wake->notify();
          });
        }
        co_await wait_for_wake(deadline);
        continue;
      }
      // Once the posted end of the turn has come, the flags reset, so the next idle moment can
      // post again.
      if (*turn_ended_) {
        *turn_ended_ = false;
        turn_end_posted_ = false;
      }
      // A write that admitted more requests changes the deadline to wait for:
      // the loop looks again first.
      const std::uint32_t last_admitted = last_request_id_;
      // flush can admit requests on its own path: a complete send is acknowledged at once, and the
      // acknowledgement admits waiting requests. Their deadlines are not yet part of `deadline`.
      if (flush() && last_request_id_ != last_admitted) continue;
      co_await wait_for_wake(deadline);
      continue;
    }
    handle_ready(*ready);
    // Under a steady stream of ready sources the loop never goes idle; this bounds how long
    // gathered writes wait.
    if (++turn == kMaxTurn) {
      turn = 0;
      flush();
    }
  }
  // What the last turn queued still goes out, as it would have at once.
  holding_ = false;
  // The timer is cancelled so its handler cannot notify after the loop has ended.
  pump();
  timer_.cancel();
}

bool Coordinator::flush() {
  // Returns whether anything was gathered. holding_ is lifted for exactly one pump and then
  // restored.
  if (!gathered_) return false;
  gathered_ = false;
  holding_ = false;
  pump();
  holding_ = true;
  return true;
}

void Coordinator::handle_ready(Ready& ready) {
  if (auto* framed = std::get_if<FrameReady>(&ready)) {
    // Grants whose sequence is within the batch's stamp are committed to the receive credit before
    // the frame is handled.
    commit_grants_through(framed->grant_stamp);
    if (const auto reason = handle_frame(framed->frame)) apply_close(*reason);
    return;
  }
  if (auto* inbound = std::get_if<InboundReady>(&ready)) {
    // A closed inbound channel is treated as a lost connection. A refused frame closes with the
    // reason mapped from its error.
    if (!inbound->event) {
      on_disconnected();
      return;
    }
    auto& event = *inbound->event;
    if (const auto* refused = std::get_if<InboundProtocol>(&event)) {
      apply_close(close_reason_of(refused->error));
    } else {
      // End of stream, or a read error (whose details no caller needs).
      apply_close(CloseReason::Disconnected);
    }
    return;
  }
  if (auto* command = std::get_if<CommandReady>(&ready)) {
    if (!command->command) {
      // Every handle is gone: nobody is left to answer.
      accepting_commands_ = false;
      closed_ = true;
      return;
    }
    Command taken = std::move(*command->command);
    handle_command(taken);
    return;
  }
  if (auto* ack = std::get_if<AckReady>(&ready)) {
    // A closed acknowledgement channel means the writer is gone, which counts as a disconnection.
    if (!ack->ack) {
      on_disconnected();
      return;
    }
    on_write_ack(*ack->ack);
    return;
  }
  // The only Ready left is DeadlineReady.
  on_deadline_tick();
}

std::optional<CloseReason> Coordinator::handle_frame(Frame& frame) {
  // Only the five kinds a browser may send after the handshake are accepted. Any other kind, a
  // second Hello for example, closes with UnexpectedFrame.
  switch (frame.kind()) {
    case FrameKind::ResponseStart:
      return on_response_start(*frame.get_if<ResponseStart>());
    case FrameKind::ResponseData:
      return on_response_data(*frame.get_if<ResponseData>());
    case FrameKind::ResponseEnd:
      return on_response_end(*frame.get_if<ResponseEnd>());
    case FrameKind::Cancel:
      return handle_inbound_cancel(frame.get_if<Cancel>()->request_id);
    case FrameKind::WindowUpdate:
      return on_window_update(*frame.get_if<WindowUpdate>());
    default:
      return CloseReason::UnexpectedFrame;
  }
}

void Coordinator::handle_command(Command& command) {
  if (auto* submit = std::get_if<Command::Submit>(&command.value)) {
    // A plain Submit is refused at once when ids are exhausted. A streaming one is checked only at
    // admission, where it meets the same answer.
    if (ids_exhausted_) {
      submit->reply.send(std::unexpected(SubmitError::IdsExhausted));
      return;
    }
    const std::uint64_t body_len = submit->request.body.size();
    enqueue(QueuedRequest{submit->request.operation, submit->request.version, submit->request.deadline_ms,
                          std::move(submit->request.metadata), body_len,
                          BodySource{MemoryBody{std::move(submit->request.body), 0}}, submit->submission_id,
                          std::move(submit->reply)});
    try_admit_waiting();
    return;
  }
  if (auto* streaming = std::get_if<Command::SubmitStreaming>(&command.value)) {
    const std::uint64_t body_len = streaming->body.total_len();
    enqueue(QueuedRequest{streaming->operation, streaming->version, streaming->deadline_ms,
                          std::move(streaming->metadata), body_len, BodySource{std::move(streaming->body)},
                          streaming->submission_id, std::move(streaming->reply)});
    try_admit_waiting();
    return;
  }
  if (auto* abandon = std::get_if<Command::Abandon>(&command.value)) {
    // Abandon works only while the request is still queued. Once it has been admitted, or if it
    // was never queued, the answer is NotQueued.
    const auto it =
        std::find_if(admission_queue_.begin(), admission_queue_.end(),
                     [&](const QueuedRequest& q) { return q.submission_id == abandon->submission_id; });
    if (it == admission_queue_.end()) {
      abandon->ack.send(AbandonAck::NotQueued);
      return;
    }
    // Dropping the entry closes its body's descriptors and its reply sender.
    { [[maybe_unused]] QueuedRequest removed = std::move(*it); }
    admission_queue_.erase(it);
    abandon->ack.send(AbandonAck::Abandoned);
    return;
  }
  if (auto* cancel = std::get_if<Command::Cancel>(&command.value)) {
    handle_client_cancel(cancel->request_id, cancel->reason);
    if (cancel->ack) cancel->ack->send(Ack{});
    return;
  }
  auto& poison = std::get<Command::Poison>(command.value);
  // Poison closes the connection as a ResponseMismatch violation, then acknowledges.
  on_violation(CloseReason::ResponseMismatch);
  poison.ack.send(Ack{});
}

// ---------------------------------------------------------------------------
// Admission

void Coordinator::enqueue(QueuedRequest request) {
  admission_queue_.push_back(std::move(request));
}

std::uint32_t Coordinator::clamp_deadline(std::uint16_t operation, std::uint16_t version,
                                          std::uint32_t requested_ms) const {
  return operation_deadline_ms(operation, version, requested_ms);
}

std::optional<Coordinator::Clock::time_point> Coordinator::earliest_deadline() const {
  // A request keeps its deadline until it expires; then (or once its caller
  // was answered ResponseTooLarge and its deadline passed) the grace deadline
  // bounds how long the browser may take to end it.
  std::optional<Clock::time_point> earliest;
  for (const auto& [id, request] : pending_) {
    // Example: a request with deadline T and no grace deadline counts T. Once expired with grace
    // deadline G, it counts G.
    const auto at = request.grace_deadline.value_or(request.deadline);
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

// Head entries whose caller has gone are dropped even when admission is otherwise blocked.
// Admission is first in, first out. It stops when the queue is empty, when pending_ holds
// max_concurrent_requests_ (always, when that is 0), or when the head's start would not fit the
// in-flight budget, even if a smaller request behind it would.
void Coordinator::try_admit_waiting() {
  while (!closed_) {
    if (!admission_queue_.empty() && admission_queue_.front().reply.is_closed()) {
      admission_queue_.pop_front();
      continue;
    }
    if (admission_queue_.empty() || pending_.size() >= max_concurrent_requests_) return;
    if (admission_queue_.front().metadata.size() + in_flight_bytes_ + kRequestStartOverhead >
        kInFlightBudget) {
      return;
    }
    QueuedRequest request = std::move(admission_queue_.front());
    admission_queue_.pop_front();
    // Once ids are exhausted, each queued request is taken out in turn and answered IdsExhausted.
    if (ids_exhausted_) {
      request.reply.send(std::unexpected(SubmitError::IdsExhausted));
      continue;
    }
    if (request.reply.is_closed()) continue;

    const std::uint32_t id = next_request_id_;
    // The maximum id is still issued once, then exhaustion is flagged, so no id is ever reused.
    // Example: 4294967295 goes out, and every later submission gets IdsExhausted.
    if (id == std::numeric_limits<std::uint32_t>::max()) {
      ids_exhausted_ = true;
    } else {
      ++next_request_id_;
    }
    // last_request_id_ bounds which ids the browser may name in a Cancel or a WindowUpdate.
    last_request_id_ = id;

    const auto entry = catalog_.find(request.operation);
    // The operation's class bit decides whether a lost connection or an expired deadline reports
    // OutcomeUnknown instead of ConnectionLost or DeadlineExceeded.
    const bool outcome_unknown =
        entry != catalog_.end() && (entry->second.first & kOutcomeUnknownClassBit) != 0;
    const std::uint32_t ms = clamp_deadline(request.operation, request.version, request.deadline_ms);
    auto [responder, outcome] = async::make_oneshot<RequestOutcome>(strand_);

    PendingRequest pending;
    pending.responder.emplace(std::move(responder));
    if (request.body_len != 0) {
      // Only a request with a body joins the rotation, and only if open_stream succeeds.
      if (send_credit_.open_stream(id)) round_robin_.push_back(id);
      pending.body.emplace(OutboundBody{std::move(request.body), request.body_len, 0, domain::Sha256{}, 0});
    }
    // Example: a clamped 5000 ms with the default 500 ms margin expires locally 5.5 s after
    // admission; the browser is sent the 5000 ms.
    pending.deadline = Clock::now() + std::chrono::milliseconds(ms) + timing_.deadline_margin;
    pending.operation = request.operation;
    pending.version = request.version;
    pending.outcome_unknown_on_loss = outcome_unknown;
    pending.has_body = request.body_len != 0;
    pending_.insert_or_assign(id, std::move(pending));

    // The fourth field is true exactly when there is no body.
    Frame start{RequestStart{id, request.operation, request.version, request.body_len == 0, ms,
                             request.body_len, std::move(request.metadata)}};
    constexpr OutboundEffect plain{};
    push_control(std::move(start), plain);
    // The caller is answered only after its start is queued, and gets the id and the receiver of
    // its outcome.
    request.reply.send(AdmissionReply{Admission{id, std::move(outcome)}});
  }
}

// ---------------------------------------------------------------------------
// Responses, cancellation and deadlines

void Coordinator::settle(std::uint32_t id, RequestOutcome outcome) {
  // The request is removed even when its responder was already used (expired or too large), in
  // which case the outcome is dropped. The freed slot may admit another request.
  auto node = pending_.extract(id);
  if (node.empty()) return;
  PendingRequest& request = node.mapped();
  if (request.responder) request.responder->send(std::move(outcome));
  forget_body(id, request);
  try_admit_waiting();
}

void Coordinator::forget_body(std::uint32_t id, PendingRequest& request) {
  // Used on settle, end, cancel from either side, and body read failure. Dropping the body
  // releases its source.
  request.body.reset();
  send_credit_.close_stream(id);
  remove_from_round_robin(id);
}

void Coordinator::remove_from_round_robin(std::uint32_t id) {
  std::erase(round_robin_, id);
}

// A start must name a pending request with no response yet, and must echo its operation and
// version. A terminal start settles at once with an empty body. Otherwise a receive stream opens.
// A declared length above kMaxResponseBodyLen answers the caller ResponseTooLarge now; the data is
// still checked, hashed and credited until the end, but not kept.
std::optional<CloseReason> Coordinator::on_response_start(ResponseStart& frame) {
  const auto it = pending_.find(frame.request_id);
  if (it == pending_.end()) return CloseReason::UnexpectedFrame;
  PendingRequest& request = it->second;
  if (request.response.mode != ResponseState::Mode::None) return CloseReason::UnexpectedFrame;
  if (frame.operation != request.operation || frame.version != request.version) {
    return CloseReason::ResponseMismatch;
  }
  if (frame.terminal) {
    auto outcome = map_terminal(frame.status, frame.error_code, frame.operation, frame.version,
                                std::move(frame.metadata), {});
    settle(frame.request_id, std::move(outcome));
    return std::nullopt;
  }
  if (!receive_credit_.open_stream(frame.request_id)) return CloseReason::UnexpectedFrame;
  request.response.declared = frame.body_len;
  if (frame.body_len > kMaxResponseBodyLen) {
    if (request.responder) {
      auto responder = std::move(*request.responder);
      request.responder.reset();
      responder.send(std::unexpected(RequestOutcomeError::ResponseTooLarge));
    }
    request.response.mode = ResponseState::Mode::Discarding;
    return std::nullopt;
  }
  request.response.mode = ResponseState::Mode::Assembling;
  request.response.metadata = std::move(frame.metadata);
  return std::nullopt;
}

std::optional<CloseReason> Coordinator::on_response_data(ResponseData& frame) {
  const auto it = pending_.find(frame.request_id);
  // Checks run in order: response started, sequence, running length against the declared length,
  // then receive credit. Example: declared 10, received 6, a 5-byte frame gives 11, which is
  // ResponseLengthMismatch.
  if (it == pending_.end() || it->second.response.mode == ResponseState::Mode::None) {
    return CloseReason::NoResponseInProgress;
  }
  ResponseState& response = it->second.response;
  if (frame.sequence != response.next_sequence) return CloseReason::ResponseSequenceMismatch;
  if (response.received + frame.data.size() > response.declared)
    return CloseReason::ResponseLengthMismatch;
  // consume charges the bytes to the stream's receive window and yields the grants to send back as
  // WindowUpdate frames once the data is taken.
  auto grants = receive_credit_.consume(frame.request_id, static_cast<std::uint32_t>(frame.data.size()));
  if (!grants) return CloseReason::ReceiveCreditExceeded;
  if (!response.digest) response.digest.emplace();
  response.digest->update(frame.data);
  response.received += frame.data.size();
  ++response.next_sequence;
  if (response.mode == ResponseState::Mode::Assembling) {
    if (response.body.empty()) {
      // Most bodies are one frame: its bytes become the body as they are.
      response.body = std::move(frame.data);
    } else {
      // A longer body gets room for what it declared (up to 1 MiB) once.
      if (response.body.capacity() < response.declared) {
        response.body.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(response.declared, std::uint64_t{1} << 20)));
      }
      response.body.insert(response.body.end(), frame.data.begin(), frame.data.end());
    }
  }
  push_grants(*grants);
  return std::nullopt;
}

std::optional<CloseReason> Coordinator::on_response_end(const ResponseEnd& frame) {
  auto it = pending_.find(frame.request_id);
  if (it == pending_.end()) return CloseReason::NoResponseInProgress;
  ResponseState& response = it->second.response;
  if (response.mode == ResponseState::Mode::None) return CloseReason::UnexpectedFrame;
  // When no data frame came, the expected digest is SHA-256 of empty input.
  const auto digest = response.digest ? response.digest->finish() : domain::sha256(std::span<const std::uint8_t>{});
  if (frame.total_len != response.received || frame.chunk_count != response.next_sequence ||
      frame.digest != digest) {
    return CloseReason::ResponseEndMismatch;
  }
  // Only a success must carry the whole declared body. Example: declared 100, received 40, status
  // 1 is accepted, while status 0 closes with ResponseLengthMismatch.
  if (frame.total_len != response.declared && frame.status == 0)
    return CloseReason::ResponseLengthMismatch;
  auto grants = receive_credit_.finish_stream(frame.request_id);
  if (!grants) return CloseReason::ReceiveCreditExceeded;
  push_grants(*grants);

  auto node = pending_.extract(frame.request_id);
  if (!node.empty()) {
    PendingRequest& request = node.mapped();
    // A Discarding request was already answered ResponseTooLarge, so only an assembling one is
    // answered here.
    if (request.response.mode == ResponseState::Mode::Assembling && request.responder) {
      request.responder->send(map_terminal(frame.status, frame.error_code, request.operation, request.version,
                                           std::move(request.response.metadata),
                                           std::move(request.response.body)));
    }
    forget_body(frame.request_id, request);
  }
  try_admit_waiting();
  return std::nullopt;
}

void Coordinator::handle_client_cancel(std::uint32_t id, std::uint16_t reason) {
  const auto it = pending_.find(id);
  // A second cancel for the same request, or one for an unknown request, does nothing. The request
  // stays in pending_ until the browser ends it or its deadline passes.
  if (it == pending_.end() || it->second.cancel_requested) return;
  it->second.cancel_requested = true;
  forget_body(id, it->second);
  Frame cancel{Cancel{id, reason}};
  constexpr OutboundEffect plain{};
  push_control(std::move(cancel), plain);
}

std::optional<CloseReason> Coordinator::handle_inbound_cancel(std::uint32_t id) {
  // Ids never issued close the connection. An already settled id is ignored. A request without a
  // body cannot be cancelled by the browser.
  if (id > last_request_id_) return CloseReason::UnissuedCancel;
  const auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  if (!it->second.has_body) return CloseReason::UnexpectedCancel;
  // The browser stops the upload; the request still waits for its response.
  forget_body(id, it->second);
  return std::nullopt;
}

void Coordinator::on_deadline_tick() {
  const auto now = Clock::now();
  // Ids are collected first because answering and cancelling can write, acknowledge and admit new
  // requests into pending_, and each id is looked up again afterwards.
  std::vector<std::uint32_t> expired;
  for (const auto& [id, request] : pending_) {
    if (!request.grace_deadline && request.deadline <= now) expired.push_back(id);
  }
  for (const std::uint32_t id : expired) {
    const auto it = pending_.find(id);
    if (it == pending_.end()) continue;
    PendingRequest& request = it->second;
    if (request.responder) {
      auto responder = std::move(*request.responder);
      request.responder.reset();
      // Example: a local deadline at 5.5 s with the default 3 s grace period gives a grace
      // deadline of 8.5 s.
      responder.send(std::unexpected(request.outcome_unknown_on_loss
                                         ? RequestOutcomeError::OutcomeUnknown
                                         : RequestOutcomeError::DeadlineExceeded));
    }
    request.grace_deadline = now + timing_.grace_period;
    handle_client_cancel(id, kCancelDeadline);
  }
  // A request whose grace deadline has passed closes the connection as Disconnected, which answers
  // every remaining caller.
  for (const auto& [id, request] : pending_) {
    if (request.grace_deadline && *request.grace_deadline <= now) {
      apply_close(CloseReason::Disconnected);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Outbound pump

void Coordinator::push_control(Frame frame, OutboundEffect effect) {
  // With no frame waiting for budget ahead of it, one that fits goes
  // straight to the outbound queue; otherwise it waits its turn.
  if (!control_queue_.empty() || !to_outbound(frame, effect)) {
    control_queue_.push_back(ControlEntry{std::move(frame), effect});
  }
  drain_pending_control();
}

void Coordinator::push_grants(const std::vector<credit::Grant>& grants) {
  // Each grant is tagged Grant, so its credit is committed only once its write is known to have
  // gone out.
  for (const auto& grant : grants) {
    Frame update{WindowUpdate{grant.stream_id, FrameDirection::ClientToBrowser, grant.increment}};
    const OutboundEffect effect{OutboundEffect::Tag::Grant, grant.stream_id, grant.increment};
    push_control(std::move(update), effect);
  }
}

void Coordinator::drain_pending_control() {
  // Entries leave in order, and the first one that does not fit the budget holds back all behind
  // it.
  while (!control_queue_.empty() && to_outbound(control_queue_.front().frame, control_queue_.front().effect)) {
    control_queue_.pop_front();
  }
  pump();
}

bool Coordinator::to_outbound(const Frame& frame, OutboundEffect effect) {
  auto bytes = encode_own(frame);
  // Budget counts encoded bytes handed out but not yet acknowledged; with 10 bytes of room a
  // 12-byte frame is refused.
  if (bytes.size() + in_flight_bytes_ > kInFlightBudget) return false;
  in_flight_bytes_ += bytes.size();
  outbound_queue_.push_back(OutboundItem{std::move(bytes), effect});
  return true;
}

void Coordinator::pump() {
  // Only one write is outstanding at a time; the next pump comes with its acknowledgement.
  if (writer_busy_) return;
  if (holding_) {
    gathered_ = true;
    return;
  }
  // Every control frame waiting goes out in one write: the frames of many
  // calls started together do not each wait for the previous write's
  // acknowledgement. The next chunk of a body follows them in the same write
  // when no control frame waits for budget (no body data before one), so a
  // request with a small body is one write: start, data and end.
  OutboundItem batch;
  for (auto& item : outbound_queue_) append_to_batch(batch, std::move(item));
  outbound_queue_.clear();
  if (control_queue_.empty()) add_body_chunk(batch);
  if (!batch.bytes.empty()) dispatch(std::move(batch));
}

void Coordinator::append_to_batch(OutboundItem& batch, OutboundItem item) {
  // Each grant gets the next running sequence number in grant_queue_, to be committed once that
  // many grants are known to be written. Each batch holds at most one body chunk, so one effect
  // field is enough.
  if (item.effect.tag == OutboundEffect::Tag::Grant) {
    ++grants_dispatched_;
    grant_queue_.push_back(GrantEntry{grants_dispatched_, item.effect.a, item.effect.b});
    ++batch.grants;
  } else if (item.effect.tag != OutboundEffect::Tag::Plain) {
    batch.effect = item.effect;  // the one body chunk of the batch
  }
  if (batch.bytes.empty()) {
    batch.bytes = std::move(item.bytes);
  } else {
    batch.bytes.insert(batch.bytes.end(), item.bytes.begin(), item.bytes.end());
  }
}

void Coordinator::add_body_chunk(OutboundItem& batch) {
  // The chosen stream goes back to the end of the rotation unless this was its last chunk.
  const auto id = next_round_robin_stream();
  if (!id) return;
  auto chunk = generate_one_data_chunk(*id);
  if (chunk) {
    if (!chunk->second) round_robin_.push_back(*id);
    append_to_batch(batch, std::move(chunk->first));
    return;
  }
  const auto it = pending_.find(*id);
  // No chunk, without a cancel: the stream lacked budget or credit, and returns only if it still
  // has a body and open credit.
  if (it == pending_.end() || !it->second.cancel_requested) {
    // Back in the rotation only while it still has something to send.
    if (it != pending_.end() && it->second.body && send_credit_.is_open(*id)) round_robin_.push_back(*id);
    return;
  }
  // The body could not be read: its Cancel goes out now, ahead of the budget.
  if (control_queue_.empty()) domain::invariant_failure("descriptor failure queues a cancellation");
  // control_queue_ was empty when this was called, so its front is the Cancel just queued by
  // generate_one_data_chunk. It is counted into the budget without the check.
  ControlEntry entry = std::move(control_queue_.front());
  control_queue_.pop_front();
  auto bytes = encode_own(entry.frame);
  in_flight_bytes_ += bytes.size();
  append_to_batch(batch, OutboundItem{std::move(bytes), entry.effect});
}

void Coordinator::dispatch(OutboundItem item) {
  writer_busy_ = true;
  // Nothing is being written now, so the item goes to the socket at once, and
  // its acknowledgement is handled here; only what the socket does not take
  // now (or a failed write, which the writer then meets too) goes to the
  // writer task. Nearly every write is thus spared the hand-over to the
  // writer and the acknowledgement back.
  if (item.grants != 0) grant_writes_->fetch_add(item.grants, std::memory_order_release);
  item.grants_counted = true;
  const ssize_t wrote =
      ::send(socket_->native_handle(), item.bytes.data(), item.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (wrote == static_cast<ssize_t>(item.bytes.size())) {
    // A complete send is acknowledged inline: on_write_ack clears writer_busy_, drains the control
    // queue and admits waiting requests.
    on_write_ack(WriteAck{item.bytes.size(), item.effect, item.grants});
    return;
  }
  // After a partial send, written marks the prefix already out. On a failed send (-1) the writer
  // gets the whole item.
  if (wrote > 0) item.written = static_cast<std::size_t>(wrote);
  // The writer holds at most this one item (no other is dispatched before its
  // acknowledgement), so its channel always has room while the writer lives.
  auto sent = outbound_items_.try_send(item);
  if (sent) return;
  if (sent.error() == async::ChannelFull::Full) domain::invariant_failure("one item at a time goes to the writer");
  // The writer is gone; the acknowledgement channel's end closes the connection.
  writer_busy_ = false;
}

// One pass over the rotation. Streams no longer sending are dropped; those without credit move to
// the back. The first with credit is chosen and left out for the caller to put back. Example:
// [3,5,7] with 3 lacking credit and 5 having it returns 5 and leaves [3,7].
std::optional<std::uint32_t> Coordinator::next_round_robin_stream() {
  const std::size_t count = round_robin_.size();
  std::optional<std::uint32_t> chosen;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t id = round_robin_.front();
    round_robin_.pop_front();
    if (chosen) {
      round_robin_.push_back(id);
      continue;
    }
    const auto it = pending_.find(id);
    const bool sending = it != pending_.end() && it->second.body && send_credit_.is_open(id);
    if (!sending) continue;  // settled, cancelled or fully built: it leaves the rotation for good
    if (send_credit_.sendable(id) > 0) {
      chosen = id;
    } else {
      round_robin_.push_back(id);
    }
  }
  return chosen;
}

// The chunk size is the least of credit, kMaxDataLen and what remains. Example: 300 bytes left and
// 120 of credit (kMaxDataLen being larger) give a 120-byte chunk. Body data has its own budget.
// Reserved credit is committed only on acknowledgement. Returns the item and whether it was the
// body's last.
std::optional<std::pair<OutboundItem, bool>> Coordinator::generate_one_data_chunk(std::uint32_t id) {
  if (!send_credit_.is_open(id)) return std::nullopt;
  const std::uint32_t sendable = send_credit_.sendable(id);
  if (sendable == 0) return std::nullopt;
  const auto it = pending_.find(id);
  if (it == pending_.end() || !it->second.body) return std::nullopt;
  PendingRequest& request = it->second;
  OutboundBody& body = *request.body;
  const std::uint64_t remaining = body.total - body.sent;
  const auto n =
      static_cast<std::uint32_t>(std::min<std::uint64_t>({sendable, std::uint64_t{kMaxDataLen}, remaining}));
  if (n + kDataFrameOverhead + in_flight_bytes_ > kBodyInFlightBudget) return std::nullopt;
  if (!send_credit_.reserve(id, n)) domain::invariant_failure("within max_sendable, computed just above");

  std::expected<std::vector<std::uint8_t>, std::error_code> chunk;
  if (auto* memory = std::get_if<MemoryBody>(&body.source)) {
    const std::size_t take = std::min<std::size_t>(n, memory->bytes.size() - memory->cursor);
    const auto first = memory->bytes.begin() + static_cast<std::ptrdiff_t>(memory->cursor);
    chunk = std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(take));
    memory->cursor += take;
  } else {
    chunk = std::get<DescriptorBodySource>(body.source).read_chunk(n);
  }
  // A failed or short read releases the reservation, drops the body and queues a Cancel carrying
  // kCancelBodyFailed.
  if (!chunk || chunk->size() != n) {
    send_credit_.release_reserved(id, n);
    request.cancel_requested = true;
    forget_body(id, request);
    control_queue_.push_back(ControlEntry{Frame{Cancel{id, kCancelBodyFailed}}, OutboundEffect{}});
    return std::nullopt;
  }
  // Sequences start at 0. The RequestEnd reports the frame count, the total and the digest of
  // every chunk.
  const std::uint32_t sequence = body.frames++;
  body.digest.update(*chunk);
  body.sent += n;
  const bool last = body.sent == body.total;
  auto bytes = encode_own(Frame{RequestData{id, sequence, std::move(*chunk)}});
  if (!last) {
    in_flight_bytes_ += bytes.size();
    return std::pair{OutboundItem{std::move(bytes), OutboundEffect{OutboundEffect::Tag::Data, id, n}}, false};
  }
  // The body's RequestEnd follows its last chunk in the same write.
  const auto end = encode_own(Frame{RequestEnd{id, body.frames, body.total, body.digest.finish()}});
  bytes.insert(bytes.end(), end.begin(), end.end());
  in_flight_bytes_ += bytes.size();
  // With the stream closed, later window updates for it are ignored.
  request.body.reset();
  send_credit_.close_stream(id);
  return std::pair{OutboundItem{std::move(bytes), OutboundEffect{OutboundEffect::Tag::LastData, id, n}},
                   true};
}

std::optional<CloseReason> Coordinator::on_window_update(const WindowUpdate& frame) {
  const std::uint32_t id = frame.request_id;
  // Id 0 is credit for the whole connection. Others must name an issued request that has a body.
  // Updates for settled requests, or for bodies already built or cancelled, are ignored. Any
  // accepted grant pumps, since it may unblock a chunk.
  if (id == 0) {
    if (!send_credit_.apply_grant(0, frame.increment)) return CloseReason::InvalidWindowUpdate;
    pump();
    return std::nullopt;
  }
  if (id > last_request_id_) return CloseReason::InvalidWindowUpdate;
  const auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  if (!it->second.has_body) return CloseReason::UnexpectedWindowUpdate;
  if (!send_credit_.is_open(id)) return std::nullopt;  // body fully built or cancelled
  if (!send_credit_.apply_grant(id, frame.increment)) return CloseReason::InvalidWindowUpdate;
  pump();
  return std::nullopt;
}

void Coordinator::commit_grants_through(std::uint64_t count) {
  // grant_queue_ is in sequence order, so committing stops at the first grant beyond the count.
  while (!grant_queue_.empty() && grant_queue_.front().sequence <= count) {
    const GrantEntry entry = grant_queue_.front();
    grant_queue_.pop_front();
    [[maybe_unused]] const bool committed = receive_credit_.commit_grant(entry.stream, entry.increment);
  }
}

void Coordinator::on_write_ack(WriteAck ack) {
  // The min keeps the budget from going below zero.
  in_flight_bytes_ -= std::min(ack.bytes, in_flight_bytes_);
  writer_busy_ = false;
  if (ack.grants != 0) {
    grants_written_ += ack.grants;
    commit_grants_through(grants_written_);
  }
  switch (ack.effect.tag) {
    case OutboundEffect::Tag::Plain:
    case OutboundEffect::Tag::Grant:
      break;
    case OutboundEffect::Tag::Data:
    case OutboundEffect::Tag::LastData:
      // Data credit reserved when the chunk was built becomes committed only now.
      send_credit_.commit_reserved(ack.effect.a, ack.effect.b);
      break;
  }
  // Draining the control queue also pumps the next write.
  drain_pending_control();
  try_admit_waiting();
}

// ---------------------------------------------------------------------------
// Closing

void Coordinator::apply_close(CloseReason reason) {
  // Disconnected means the connection was lost; every other reason is a violation.
  if (reason == CloseReason::Disconnected) {
    on_disconnected();
  } else {
    on_violation(reason);
  }
}

void Coordinator::stop_taking_commands(CloseReason reason) {
  // The command channel closes before anything of the close can be seen:
  // whoever reads the reason, or is woken by an outcome below, and submits
  // next is refused at once instead of handing a command to a coordinator
  // that will never read it. Commands still in the channel are dropped,
  // which answers their senders as closed.
  accepting_commands_ = false;
  commands_.reset();
  // Recorded before any caller is answered, so one woken by its outcome already sees why.
  close_reason_->set(reason);
}

// A violation answers every pending caller ConnectionClosed, whatever its operation class. Queued
// submitters get SubmitError::ConnectionClosed. Setting closed_ makes later calls no-ops and ends
// the main loop.
void Coordinator::on_violation(CloseReason reason) {
  if (closed_) return;
  stop_taking_commands(reason);
  for (auto& [id, request] : pending_) {
    if (request.responder) {
      auto responder = std::move(*request.responder);
      request.responder.reset();
      responder.send(std::unexpected(RequestOutcomeError::ConnectionClosed));
    }
  }
  pending_.clear();
  while (!admission_queue_.empty()) {
    QueuedRequest request = std::move(admission_queue_.front());
    admission_queue_.pop_front();
    request.reply.send(std::unexpected(SubmitError::ConnectionClosed));
  }
  closed_ = true;
}

// Unlike a violation, a loss answers requests whose operation class marks the outcome unknown with
// OutcomeUnknown, and the others with ConnectionLost.
void Coordinator::on_disconnected() {
  if (closed_) return;
  stop_taking_commands(CloseReason::Disconnected);
  for (auto& [id, request] : pending_) {
    if (request.responder) {
      auto responder = std::move(*request.responder);
      request.responder.reset();
      responder.send(std::unexpected(request.outcome_unknown_on_loss ? RequestOutcomeError::OutcomeUnknown
                                                                     : RequestOutcomeError::ConnectionLost));
    }
  }
  pending_.clear();
  while (!admission_queue_.empty()) {
    QueuedRequest request = std::move(admission_queue_.front());
    admission_queue_.pop_front();
    request.reply.send(std::unexpected(SubmitError::ConnectionClosed));
  }
  closed_ = true;
}

}  // namespace tovrin_mcp::ipc::v7::actor
