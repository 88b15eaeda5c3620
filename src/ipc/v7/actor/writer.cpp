/*
 * Runs the writer task: it drains queued items without waiting and waits on the notifier only when
 * the channel is empty. Each item's unwritten tail goes out with async_write, then a WriteAck goes
 * back, waiting for room when the ack channel is full.
 */
#include "ipc/v7/actor/writer.hpp"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <utility>

namespace tovrin_mcp::ipc::v7::actor {

asio::awaitable<void> run_writer(std::shared_ptr<Socket> socket, async::ChannelReceiver<OutboundItem> items,
                                 std::shared_ptr<async::Notifier> items_ready,
                                 async::ChannelSender<WriteAck> acks,
                                 std::shared_ptr<std::atomic<std::uint64_t>> grant_writes) {
  using asio::experimental::as_tuple;
  for (;;) {
    auto next = items.try_receive();
    if (!next) {
      if (next.error() == async::ChannelEmpty::Closed) {
        std::error_code ignored;
        // The shutdown result is discarded; the task ends whatever it reports.
        socket->shutdown(Socket::shutdown_send, ignored);
        co_return;
      }
      // A notifier error such as cancellation ends the task without shutting the socket down.
      auto [wait_ec] = co_await items_ready->async_wait(as_tuple(asio::use_awaitable));
      if (wait_ec) co_return;
      continue;
    }
    OutboundItem item = std::move(*next);
    // Raised before the write starts, so a reader stamp taken after the browser could have seen
    // the grant already counts it; grants_counted items were counted by the coordinator.
    if (item.grants != 0 && !item.grants_counted) grant_writes->fetch_add(item.grants, std::memory_order_release);
    // What the coordinator could not write at once. asio::async_write repeats
    // partial writes; a write of 0 bytes is an error there.
    const auto rest = asio::buffer(item.bytes) + item.written;
    // Skips the bytes already written: a 100-byte item with written 40 sends its last 60.
    auto [ec, written] = co_await asio::async_write(*socket, rest, as_tuple(asio::use_awaitable));
    if (ec || written != rest.size()) co_return;
    // The ack carries the whole item size, including what the coordinator wrote itself.
    WriteAck ack{item.bytes.size(), item.effect, item.grants};
    auto sent = acks.try_send(ack);
    if (!sent) {
      if (sent.error() == async::ChannelFull::Closed) co_return;
      auto [reserve_ec, permit] = co_await acks.async_reserve(as_tuple(asio::use_awaitable));
      if (reserve_ec || !permit.send(ack)) co_return;
    }
  }
}

}  // namespace tovrin_mcp::ipc::v7::actor
