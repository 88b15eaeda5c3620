#pragma once

#include "ipc/v7/error.hpp"
#include "ipc/v7/frame.hpp"

#include <asio/local/stream_protocol.hpp>

#include <cstdint>
#include <system_error>
#include <variant>
#include <vector>

// What the reader and writer tasks exchange with the coordinator.
namespace tovrin_mcp::ipc::v7::actor {

using Socket = asio::local::stream_protocol::socket;

// Reader to coordinator: the frames one socket read completed, in order
// (never none).
struct InboundFrames {
  std::vector<Frame> frames;
  // The grant-write counter read after the socket read that completed the
  // frames: how many WindowUpdate writes had begun before their bytes arrived.
  std::uint64_t grant_stamp = 0;
};
struct InboundEof {};
struct InboundProtocol {
  Error error = Error::BadMagic;
};
struct InboundIo {
  std::error_code error;
};
using InboundEvent = std::variant<InboundFrames, InboundEof, InboundProtocol, InboundIo>;

// What the coordinator does once an item has been written.
struct OutboundEffect {
  enum class Tag : std::uint32_t {
    Plain = 0,     // request starts, request ends, cancels
    Grant = 1,     // a client WindowUpdate: a = stream (0 = connection), b = increment
    Data = 2,      // a RequestData that is not its body's last: a = request id, b = data bytes
    LastData = 3,  // the RequestData that completes its body, and its RequestEnd
  };
  Tag tag = Tag::Plain;
  std::uint32_t a = 0;
  std::uint32_t b = 0;

  friend bool operator==(const OutboundEffect&, const OutboundEffect&) = default;
};

// Coordinator to writer: the frames of one write: control frames, and at most
// one body chunk, whose effect is `effect`. `grants` counts the client
// WindowUpdates among them.
struct OutboundItem {
  std::vector<std::uint8_t> bytes;
  OutboundEffect effect;
  std::uint32_t grants = 0;
  // The coordinator's own attempt at the write: the bytes it wrote, and
  // whether it counted the grants (before it wrote anything).
  std::size_t written = 0;
  bool grants_counted = false;
};

// Writer to coordinator, one per written item.
struct WriteAck {
  std::uint64_t bytes = 0;
  OutboundEffect effect;
  std::uint32_t grants = 0;
};

// Channel capacities of one connection.
inline constexpr std::size_t kInboundCapacity = 32;
inline constexpr std::size_t kOutboundCapacity = 4;
inline constexpr std::size_t kAckCapacity = 4;
inline constexpr std::size_t kCommandCapacity = 32;

}  // namespace tovrin_mcp::ipc::v7::actor
