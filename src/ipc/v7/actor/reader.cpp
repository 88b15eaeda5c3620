/*
 * Runs the reader task: each pass reads up to 64 KiB, pushes it through one Decoder and posts the
 * frames it yields as a single event through send_waiting. End of stream, a read error and a
 * decode failure each become a last event before the task returns. send_waiting suspends only when
 * the channel is full, so a slow coordinator stops further reads.
 */
#include "ipc/v7/actor/reader.hpp"

#include "ipc/v7/decoder.hpp"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <utility>

namespace tovrin_mcp::ipc::v7::actor {

namespace {
constexpr std::size_t kReadBufferLen = 0x10000;  // a whole data frame per read
}

asio::awaitable<bool> send_waiting(async::ChannelSender<InboundEvent>& channel, InboundEvent event) {
  // The non-blocking send comes first, so the common case never suspends; a refusal other than
  // Closed is taken as a full channel.
  auto sent = channel.try_send(event);
  if (sent) co_return true;
  if (sent.error() == async::ChannelFull::Closed) co_return false;
  // Any error from the reservation, including cancellation or a closed channel, reports false.
  auto [ec, permit] = co_await channel.async_reserve(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  co_return permit.send(std::move(event));
}

asio::awaitable<void> run_reader(std::shared_ptr<Socket> socket, async::ChannelSender<InboundEvent> events,
                                 std::shared_ptr<std::atomic<std::uint64_t>> grant_writes,
                                 FrameDirection direction) {
  Decoder decoder(direction);
  std::array<std::uint8_t, kReadBufferLen> buffer{};
  for (;;) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    // A successful read of 0 bytes is treated exactly like end of stream.
    if (ec == asio::error::eof || (!ec && n == 0)) {
      InboundEvent eof{InboundEof{}};
      co_await send_waiting(events, std::move(eof));
      co_return;
    }
    if (ec) {
      InboundEvent failed{InboundIo{ec}};
      co_await send_waiting(events, std::move(failed));
      co_return;
    }
    // Loaded after the read has completed and before decoding, so the stamp describes the moment
    // these bytes had arrived.
    const std::uint64_t stamp = grant_writes->load(std::memory_order_acquire);
    auto frames = decoder.push(std::span<const std::uint8_t>(buffer.data(), n));
    if (!frames) {
      InboundEvent refused{InboundProtocol{frames.error()}};
      co_await send_waiting(events, std::move(refused));
      co_return;
    }
    // A read that completes no frame posts nothing and goes straight back to reading.
    if (frames->empty()) continue;
    // One event for all the frames of a read: the coordinator takes them in
    // one turn instead of being woken for each.
    InboundEvent event{InboundFrames{std::move(*frames), stamp}};
    // Only a failed send ends the loop here; the terminal events above end it whether or not they
    // were delivered.
    if (!co_await send_waiting(events, std::move(event))) co_return;
  }
}

}  // namespace tovrin_mcp::ipc::v7::actor
