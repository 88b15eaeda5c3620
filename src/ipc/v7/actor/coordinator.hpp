#pragma once

#include "async/channel.hpp"
#include "async/oneshot.hpp"
#include "domain/sha256.hpp"
#include "ipc/profile_binding.hpp"
#include "ipc/v7/actor/close_reason.hpp"
#include "ipc/v7/actor/command.hpp"
#include "ipc/v7/actor/connect_error.hpp"
#include "ipc/v7/actor/descriptor_body_source.hpp"
#include "ipc/v7/actor/io_records.hpp"
#include "ipc/v7/actor/records.hpp"
#include "ipc/v7/credit/receiver_credit.hpp"
#include "ipc/v7/credit/sender_credit.hpp"
#include "ipc/v7/pairing_signer.hpp"

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <random>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tovrin_mcp::ipc::v7::actor {

using HandshakeResult = std::expected<ConnectionInfo, ConnectError>;

// Limits of the encoded bytes between the coordinator and the socket.
inline constexpr std::uint64_t kInFlightBudget = 0x40000;
inline constexpr std::uint64_t kBodyInFlightBudget = 0x37FC0;  // leaves 32,832 bytes for control frames
// Responses declaring a longer body are refused to their caller (and discarded).
inline constexpr std::uint64_t kMaxResponseBodyLen = 0x10000000;

// The channel ends and shared cells a coordinator is built from.
struct CoordinatorEnds {
  async::ChannelReceiver<InboundEvent> inbound_events;
  async::ChannelReceiver<Command> commands;
  async::ChannelSender<OutboundItem> outbound_items;
  async::ChannelReceiver<WriteAck> write_acks;
  // Signalled by the three channels the coordinator reads.
  std::shared_ptr<async::Notifier> wake;
  async::OneShotSender<HandshakeResult> handshake_result;
  std::shared_ptr<CloseReasonCell> close_reason;
  // The connection's socket, written at once while the writer task is idle,
  // and the grant-write counter the writer task shares.
  std::shared_ptr<Socket> socket;
  std::shared_ptr<std::atomic<std::uint64_t>> grant_writes;
};

// Owns every piece of mutable state of one connection and runs as one task:
// the handshake first, then the main loop until the connection closes. Only
// that task touches it.
class Coordinator {
 public:
  using Clock = std::chrono::steady_clock;

  Coordinator(PairingSigner signer, Id16 client_nonce, std::optional<ProfileBinding> expected_binding,
              CoordinatorEnds ends, asio::any_io_executor strand, Timing timing);

  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Hello, proof, then ready / pending / rejected.
  asio::awaitable<HandshakeResult> run_handshake();
  // Hands the handshake's result to the connecting caller (once).
  void report_handshake(HandshakeResult result);
  // Runs until the connection closes.
  asio::awaitable<void> main_loop();

 private:
  struct MemoryBody {
    std::vector<std::uint8_t> bytes;
    std::size_t cursor = 0;
  };
  using BodySource = std::variant<MemoryBody, DescriptorBodySource>;

  struct QueuedRequest {
    std::uint16_t operation = 0;
    std::uint16_t version = 0;
    std::uint32_t deadline_ms = 0;
    std::vector<std::uint8_t> metadata;
    std::uint64_t body_len = 0;
    BodySource body;
    std::uint64_t submission_id = 0;
    async::OneShotSender<AdmissionReply> reply;
  };

  struct OutboundBody {
    BodySource source;
    std::uint64_t total = 0;
    std::uint64_t sent = 0;
    domain::Sha256 digest;
    std::uint32_t frames = 0;
  };

  struct ResponseState {
    enum class Mode : std::uint8_t { None, Assembling, Discarding };
    Mode mode = Mode::None;
    std::vector<std::uint8_t> metadata;
    std::vector<std::uint8_t> body;
    std::uint64_t declared = 0;
    std::uint64_t received = 0;
    // Made by the first data frame: most answers are terminal or carry no
    // body, and a digest context is not free to set up.
    std::optional<domain::Sha256> digest;
    std::uint32_t next_sequence = 0;
  };

  struct PendingRequest {
    std::optional<async::OneShotSender<RequestOutcome>> responder;
    std::optional<OutboundBody> body;
    ResponseState response;
    Clock::time_point deadline;
    std::optional<Clock::time_point> grace_deadline;
    std::uint16_t operation = 0;
    std::uint16_t version = 0;
    bool outcome_unknown_on_loss = false;
    bool has_body = false;
    bool cancel_requested = false;
  };

  struct GrantEntry {
    std::uint64_t sequence = 0;
    std::uint32_t stream = 0;
    std::uint32_t increment = 0;
  };

  struct ControlEntry {
    Frame frame;
    OutboundEffect effect;
  };

  // One source that was ready when the loop looked: a frame, or another
  // event of the reader (or its channel's end).
  struct FrameReady {
    Frame frame;
    std::uint64_t grant_stamp = 0;
  };
  struct InboundReady {
    std::expected<InboundEvent, async::ChannelEmpty> event;
  };
  struct CommandReady {
    std::expected<Command, async::ChannelEmpty> command;
  };
  struct AckReady {
    std::expected<WriteAck, async::ChannelEmpty> ack;
  };
  struct DeadlineReady {};
  using Ready = std::variant<FrameReady, InboundReady, CommandReady, AckReady, DeadlineReady>;

  // The next frame of the reader's last batch, if one is left; takes a batch
  // from `event` first when it holds one (true then).
  std::optional<FrameReady> next_frame();
  bool take_frames(InboundEvent& event);

  // Waiting.
  std::optional<Ready> poll_source(unsigned source, std::optional<Clock::time_point> deadline);
  asio::awaitable<void> wait_for_wake(std::optional<Clock::time_point> deadline);
  void arm_timer(std::optional<Clock::time_point> deadline);

  // Handshake steps.
  asio::awaitable<std::expected<Frame, ConnectError>> recv_handshake_frame();
  asio::awaitable<std::expected<void, ConnectError>> write_frame_now(std::vector<std::uint8_t> bytes);

  // Main loop handlers.
  // The handlers take what they are handed by reference and move out of it
  // what they keep: a frame is not moved from one to the next.
  void handle_ready(Ready& ready);
  std::optional<CloseReason> handle_frame(Frame& frame);
  void handle_command(Command& command);
  std::optional<CloseReason> on_response_start(ResponseStart& frame);
  std::optional<CloseReason> on_response_data(ResponseData& frame);
  std::optional<CloseReason> on_response_end(const ResponseEnd& frame);
  std::optional<CloseReason> handle_inbound_cancel(std::uint32_t id);
  std::optional<CloseReason> on_window_update(const WindowUpdate& frame);

  // Admission.
  void enqueue(QueuedRequest request);
  void try_admit_waiting();
  [[nodiscard]] std::uint32_t clamp_deadline(std::uint16_t operation, std::uint16_t version,
                                             std::uint32_t requested_ms) const;
  [[nodiscard]] std::optional<Clock::time_point> earliest_deadline() const;

  // Settling and cancelling.
  void settle(std::uint32_t id, RequestOutcome outcome);
  void forget_body(std::uint32_t id, PendingRequest& request);
  void handle_client_cancel(std::uint32_t id, std::uint16_t reason);
  void on_deadline_tick();

  // Outbound pump.
  void push_control(Frame frame, OutboundEffect effect);
  void push_grants(const std::vector<credit::Grant>& grants);
  void drain_pending_control();
  // Encodes a control frame onto the outbound queue if the in-flight budget
  // has room for it.
  bool to_outbound(const Frame& frame, OutboundEffect effect);
  void pump();
  // Adds `item` to the write being built (counting its grants).
  void append_to_batch(OutboundItem& batch, OutboundItem item);
  // Adds the next body chunk in the rotation to it, or a failed body's Cancel.
  void add_body_chunk(OutboundItem& batch);
  // Writes what the handlers of this turn of the main loop queued; false when
  // they queued nothing.
  bool flush();
  void dispatch(OutboundItem item);
  std::optional<std::uint32_t> next_round_robin_stream();
  std::optional<std::pair<OutboundItem, bool>> generate_one_data_chunk(std::uint32_t id);
  void commit_grants_through(std::uint64_t count);
  void on_write_ack(WriteAck ack);

  // Closing.
  void apply_close(CloseReason reason);
  void stop_taking_commands(CloseReason reason);
  void on_violation(CloseReason reason);
  void on_disconnected();
  void remove_from_round_robin(std::uint32_t id);

  // Handshake inputs.
  std::optional<async::OneShotSender<HandshakeResult>> handshake_result_;
  PairingSigner signer_;
  Id16 client_nonce_;
  std::optional<ProfileBinding> expected_profile_binding_;

  // Channels.
  async::ChannelReceiver<InboundEvent> inbound_events_;
  // The frames of the reader's last batch not handled yet, from `next_inbound_frame_` on.
  std::vector<Frame> inbound_frames_;
  std::size_t next_inbound_frame_ = 0;
  std::uint64_t inbound_grant_stamp_ = 0;
  async::ChannelReceiver<Command> commands_;
  async::ChannelSender<OutboundItem> outbound_items_;
  async::ChannelReceiver<WriteAck> write_acks_;
  std::shared_ptr<async::Notifier> wake_;
  std::shared_ptr<CloseReasonCell> close_reason_;
  std::shared_ptr<Socket> socket_;
  std::shared_ptr<std::atomic<std::uint64_t>> grant_writes_;
  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> timer_armed_for_;
  Timing timing_;
  std::minstd_rand random_;

  // Connection state.
  std::deque<QueuedRequest> admission_queue_;
  std::deque<GrantEntry> grant_queue_;
  std::deque<ControlEntry> control_queue_;
  std::deque<OutboundItem> outbound_queue_;
  std::deque<std::uint32_t> round_robin_;
  std::unordered_map<std::uint16_t, std::pair<std::uint32_t, std::uint16_t>>
      catalog_;  // op -> (class, version)
  std::unordered_map<std::uint32_t, PendingRequest> pending_;
  credit::SenderCredit send_credit_;
  credit::ReceiverCredit receive_credit_;
  std::uint64_t grants_dispatched_ = 0;
  std::uint64_t grants_written_ = 0;
  std::uint64_t in_flight_bytes_ = 0;
  std::uint32_t next_request_id_ = 1;
  std::uint32_t last_request_id_ = 0;
  std::uint16_t max_concurrent_requests_ = 0;
  bool ids_exhausted_ = false;
  bool writer_busy_ = false;
  // While the main loop handles what is ready, pump() only notes (gathered_)
  // that there may be something to write.
  bool holding_ = false;
  bool gathered_ = false;
  // The wake-up that ends a turn of the loop is posted (and not yet taken);
  // it sets the flag it shares, on the coordinator's executor.
  bool turn_end_posted_ = false;
  std::shared_ptr<bool> turn_ended_ = std::make_shared<bool>(false);
  bool accepting_commands_ = true;
  bool closed_ = false;
};

}  // namespace tovrin_mcp::ipc::v7::actor
