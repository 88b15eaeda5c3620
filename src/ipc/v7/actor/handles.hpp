#pragma once

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "async/oneshot.hpp"
#include "ipc/v7/actor/close_reason.hpp"
#include "ipc/v7/actor/command.hpp"
#include "ipc/v7/actor/descriptor_body_source.hpp"
#include "ipc/v7/actor/records.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The client-side handles of one connection. They never touch the socket:
// everything they do is a Command to the coordinator and a wait on the
// one-shot it answers on.
namespace tovrin_mcp::ipc::v7::actor {

// A caller's cancellation, as the handles race it: a function that starts a
// wait which completes once the caller gives up. The wait may be cancelled
// when the other side of the race wins; one that ends by throwing counts as
// "never cancelled".
using CancelWait = std::function<asio::awaitable<void>()>;

// Sends `command` to the coordinator without waiting: at once when the
// channel has room, else from a detached task on `executor` that waits for
// room. Dropped when the channel is closed.
void queue_cancel(const async::ChannelSender<Command>& commands, Command command,
                  const asio::any_io_executor& executor);

class RequestHandle;

// An admitted request: waits for its outcome. Destroying it before an outcome
// arrived asks the coordinator to cancel the request (reason 1).
class RequestHandle {
 public:
  RequestHandle(async::OneShotReceiver<RequestOutcome> outcome, async::ChannelSender<Command> commands,
                std::uint32_t request_id, asio::any_io_executor executor);
  RequestHandle(RequestHandle&& other) noexcept;
  RequestHandle& operator=(RequestHandle&& other) noexcept;
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;
  ~RequestHandle();

  // The outcome; RequestOutcomeError::ConnectionClosed when the coordinator
  // went away without one. Once only.
  asio::awaitable<RequestOutcome> wait();

  // The outcome, or, once `cancelled` completes first, one Cancel to the
  // coordinator and then still the request's real outcome (normally
  // Cancelled). An outcome that is already there always wins. Once only.
  asio::awaitable<RequestOutcome> wait_or_cancel(CancelWait cancelled);
  // The same with a cancellation token, which the race waits on directly.
  asio::awaitable<RequestOutcome> wait_or_cancel(std::shared_ptr<async::Cancellation> cancelled);

  [[nodiscard]] std::uint32_t request_id() const { return request_id_; }
  [[nodiscard]] bool finished() const { return finished_; }

 private:
  void cancel_if_unfinished();

  std::optional<async::OneShotReceiver<RequestOutcome>> outcome_;
  async::ChannelSender<Command> commands_;
  std::uint32_t request_id_ = 0;
  bool finished_ = false;
  asio::any_io_executor executor_;
};

// A submission waiting for admission.
class CancellableSubmission {
 public:
  CancellableSubmission(async::ChannelSender<Command> commands, std::uint64_t submission_id,
                        async::OneShotReceiver<AdmissionReply> accepted, asio::any_io_executor executor);

  // The admitted request, or why it was refused.
  asio::awaitable<std::expected<RequestHandle, SubmitError>> wait();

  // As wait(), but once `cancelled` completes first the submission is
  // abandoned: nothing (it never reached the browser), or the request handle
  // when it was admitted meanwhile (the caller then cancels it).
  asio::awaitable<std::expected<std::optional<RequestHandle>, SubmitError>> wait_or_abandon(
      CancelWait cancelled);
  // The same with a cancellation token, which the race waits on directly.
  asio::awaitable<std::expected<std::optional<RequestHandle>, SubmitError>> wait_or_abandon(
      std::shared_ptr<async::Cancellation> cancelled);

  // The admitted request, or why it was refused, when the coordinator has
  // answered already; nothing (the submission left as it was) while it has not.
  [[nodiscard]] std::optional<std::expected<RequestHandle, SubmitError>> try_admitted();

  [[nodiscard]] std::uint64_t submission_id() const { return submission_id_; }

 private:
  async::ChannelSender<Command> commands_;
  std::uint64_t submission_id_ = 0;
  async::OneShotReceiver<AdmissionReply> accepted_;
  asio::any_io_executor executor_;
};

// The client side of one connection. Copies share everything.
class PeerHandle {
 public:
  PeerHandle(async::ChannelSender<Command> commands, std::shared_ptr<CloseReasonCell> close_reason,
             asio::any_io_executor executor);

  asio::awaitable<std::expected<CancellableSubmission, SubmitError>> submit_cancellable(
      OperationRequest request);
  asio::awaitable<std::expected<CancellableSubmission, SubmitError>> submit_streaming_cancellable(
      std::uint16_t operation, std::uint16_t version, std::uint32_t deadline_ms,
      std::vector<std::uint8_t> metadata, DescriptorBodySource body);

  // The submission made at once when the connection has room for it now;
  // nothing, with `request` left as it was, when it would have to wait.
  [[nodiscard]] std::optional<std::expected<CancellableSubmission, SubmitError>> try_submit_cancellable(
      OperationRequest& request);

  // 1, 2, 3, ... ; IdsExhausted after the largest u64.
  [[nodiscard]] std::expected<std::uint64_t, SubmitError> allocate_submission_id();

  // Nothing while the connection is open.
  [[nodiscard]] std::optional<CloseReason> close_reason() const { return close_reason_->get(); }

  // Closes the connection (ResponseMismatch); returns once the coordinator
  // acknowledged, or at once when it is gone.
  asio::awaitable<void> poison();

  [[nodiscard]] const asio::any_io_executor& executor() const { return executor_; }

 private:
  asio::awaitable<std::expected<CancellableSubmission, SubmitError>> start_cancellable_submission(
      Command command);
  std::expected<CancellableSubmission, SubmitError> send_with(async::Permit<Command> permit, Command command);

  async::ChannelSender<Command> commands_;
  std::shared_ptr<CloseReasonCell> close_reason_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_submission_id_;
  asio::any_io_executor executor_;
};

}  // namespace tovrin_mcp::ipc::v7::actor
