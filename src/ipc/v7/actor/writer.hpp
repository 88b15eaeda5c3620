#pragma once

#include "async/channel.hpp"
#include "ipc/v7/actor/io_records.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace tovrin_mcp::ipc::v7::actor {

// Writes the coordinator's items one at a time, in order, each completely
// (the part the coordinator did not write itself), and acknowledges each
// write. Raises the grant-write counter just before it starts writing a Grant
// item, unless the coordinator did. When the coordinator closes the item channel
// it shuts down the socket's sending direction and ends; a write error ends
// it without an acknowledgement (the coordinator sees its acknowledgement
// channel close).
asio::awaitable<void> run_writer(std::shared_ptr<Socket> socket, async::ChannelReceiver<OutboundItem> items,
                                 std::shared_ptr<async::Notifier> items_ready,
                                 async::ChannelSender<WriteAck> acks,
                                 std::shared_ptr<std::atomic<std::uint64_t>> grant_writes);

}  // namespace tovrin_mcp::ipc::v7::actor
