#pragma once

#include "async/oneshot.hpp"
#include "ipc/v7/actor/descriptor_body_source.hpp"
#include "ipc/v7/actor/records.hpp"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace tovrin_mcp::ipc::v7::actor {

// What a connection's handles send to its coordinator. Every alternative owns
// what it carries: dropping a Command frees its buffers, closes its reply
// senders (the waiting side sees them closed) and, for SubmitStreaming,
// closes every descriptor of its body.
struct Command {
  struct Submit {
    OperationRequest request;
    std::uint64_t submission_id = 0;
    async::OneShotSender<AdmissionReply> reply;
  };

  struct SubmitStreaming {
    std::uint16_t operation = 0;
    std::uint16_t version = 0;
    std::uint32_t deadline_ms = 0;
    std::vector<std::uint8_t> metadata;
    DescriptorBodySource body;
    std::uint64_t submission_id = 0;
    async::OneShotSender<AdmissionReply> reply;
  };

  struct Abandon {
    std::uint64_t submission_id = 0;
    async::OneShotSender<AbandonAck> ack;
  };

  struct Cancel {
    std::optional<async::OneShotSender<Ack>> ack;  // absent for the cancel a dropped request handle queues
    std::uint32_t request_id = 0;
    std::uint16_t reason = 1;  // the Cancel frame's reason for a caller that gave up
  };

  struct Poison {
    async::OneShotSender<Ack> ack;
  };

  std::variant<Submit, SubmitStreaming, Abandon, Cancel, Poison> value;
};

}  // namespace tovrin_mcp::ipc::v7::actor
