#include "ipc/v7/actor/connect.hpp"

#include "async/one_thread.hpp"
#include "ipc/v7/actor/coordinator.hpp"
#include "ipc/v7/actor/reader.hpp"
#include "ipc/v7/actor/writer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <typeinfo>
#include <utility>

namespace tovrin_mcp::ipc::v7::actor {

namespace {

// Ends the reader and writer when the coordinator ends: closing the socket
// completes their pending reads and writes at once with an error, and the
// coordinator's channel ends, dropped with it, fail their pending sends and
// wake the writer to a closed channel. Neither task waits again after that.
class AbortReaderAndWriterOnDrop {
 public:
  explicit AbortReaderAndWriterOnDrop(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}
  AbortReaderAndWriterOnDrop(AbortReaderAndWriterOnDrop&&) noexcept = default;
  AbortReaderAndWriterOnDrop& operator=(AbortReaderAndWriterOnDrop&&) noexcept = default;
  AbortReaderAndWriterOnDrop(const AbortReaderAndWriterOnDrop&) = delete;
  AbortReaderAndWriterOnDrop& operator=(const AbortReaderAndWriterOnDrop&) = delete;
  ~AbortReaderAndWriterOnDrop() { abort(); }

  void abort() {
    if (const auto socket = std::move(socket_)) {
      std::error_code ignored;
      socket->close(ignored);
    }
  }

 private:
  std::shared_ptr<Socket> socket_;
};

asio::awaitable<void> run_coordinator(std::unique_ptr<Coordinator> coordinator,
                                      AbortReaderAndWriterOnDrop guard) {
  auto result = co_await coordinator->run_handshake();
  const bool ready = result.has_value();
  coordinator->report_handshake(std::move(result));
  if (ready) co_await coordinator->main_loop();
  guard.abort();
  coordinator.reset();
}

// The connection's strand: the loop itself when one thread runs it, else a
// strand over the io_context's own executor type when the socket has one, so
// that work handed to the strand reaches the context without passing through
// a second type-erased executor.
asio::any_io_executor strand_for(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  if (async::on_one_thread_loop(executor)) return executor;
  if (executor.target_type() == typeid(Plain)) return asio::make_strand(*executor.target<Plain>());
  return asio::make_strand(executor);
}

// The tasks' own failures are bugs: let them surface from the context's run().
void rethrow(const std::exception_ptr& error) {
  if (error) std::rethrow_exception(error);
}

}  // namespace

asio::awaitable<std::expected<Connection, ConnectError>> connect(
    Socket socket, PairingSigner signer, Id16 client_nonce, std::optional<ProfileBinding> expected_binding,
    Timing timing) {
  const asio::any_io_executor executor = socket.get_executor();
  const asio::any_io_executor strand = strand_for(executor);
  auto shared_socket = std::make_shared<Socket>(std::move(socket));

  auto wake = std::make_shared<async::Notifier>(strand);
  auto writer_wake = std::make_shared<async::Notifier>(strand);
  auto [inbound_tx, inbound_rx] = async::make_channel<InboundEvent>(kInboundCapacity, strand, wake);
  auto [outbound_tx, outbound_rx] = async::make_channel<OutboundItem>(kOutboundCapacity, strand, writer_wake);
  auto [ack_tx, ack_rx] = async::make_channel<WriteAck>(kAckCapacity, strand, wake);
  auto [command_tx, command_rx] = async::make_channel<Command>(kCommandCapacity, executor, wake);
  auto close_reason = std::make_shared<CloseReasonCell>();
  auto grant_writes = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [handshake_tx, handshake_rx] = async::make_oneshot<HandshakeResult>(strand);

  auto reader =
      run_reader(shared_socket, std::move(inbound_tx), grant_writes, FrameDirection::BrowserToClient);
  asio::co_spawn(strand, std::move(reader), rethrow);
  auto writer =
      run_writer(shared_socket, std::move(outbound_rx), writer_wake, std::move(ack_tx), grant_writes);
  asio::co_spawn(strand, std::move(writer), rethrow);

  CoordinatorEnds ends{std::move(inbound_rx),   std::move(command_rx), std::move(outbound_tx),
                       std::move(ack_rx),       wake,                  std::move(handshake_tx),
                       close_reason,            shared_socket,         grant_writes};
  auto coordinator = std::make_unique<Coordinator>(std::move(signer), client_nonce, expected_binding,
                                                   std::move(ends), strand, timing);
  AbortReaderAndWriterOnDrop guard(shared_socket);
  shared_socket.reset();
  auto coordinating = run_coordinator(std::move(coordinator), std::move(guard));
  asio::co_spawn(strand, std::move(coordinating), rethrow);

  auto [ec, result] = co_await handshake_rx.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ConnectError::of(ConnectError::Kind::Closed));
  if (!result) co_return std::unexpected(result.error());
  co_return Connection{PeerHandle(std::move(command_tx), std::move(close_reason), executor),
                       std::move(*result)};
}

}  // namespace tovrin_mcp::ipc::v7::actor
