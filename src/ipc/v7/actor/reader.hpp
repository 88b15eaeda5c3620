#pragma once

#include "async/channel.hpp"
#include "ipc/v7/actor/io_records.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace tovrin_mcp::ipc::v7::actor {

// Reads the socket, decodes frames for `direction` and hands the frames of
// each read to the coordinator together, stamped with the grant-write counter
// loaded after the read.
// Ends after reporting end of stream, a read error or a decode error (its
// last event), or as soon as the coordinator stops receiving. A full event
// channel stops it from reading, so back-pressure reaches the socket.
asio::awaitable<void> run_reader(std::shared_ptr<Socket> socket, async::ChannelSender<InboundEvent> events,
                                 std::shared_ptr<std::atomic<std::uint64_t>> grant_writes,
                                 FrameDirection direction);

// Sends one event, waiting for room; false when the receiver is gone.
asio::awaitable<bool> send_waiting(async::ChannelSender<InboundEvent>& channel, InboundEvent event);

}  // namespace tovrin_mcp::ipc::v7::actor
