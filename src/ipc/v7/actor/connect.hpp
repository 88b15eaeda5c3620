#pragma once

#include "ipc/profile_binding.hpp"
#include "ipc/v7/actor/connect_error.hpp"
#include "ipc/v7/actor/handles.hpp"
#include "ipc/v7/actor/io_records.hpp"
#include "ipc/v7/pairing_signer.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>

namespace tovrin_mcp::ipc::v7::actor {

// A ready connection: its handle and what the browser announced.
struct Connection {
  PeerHandle peer;
  ConnectionInfo info;
};

// Runs the protocol over an already connected (and checked) socket: starts
// the connection's reader, writer and coordinator tasks on one strand of the
// socket's executor, and waits for the coordinator's handshake. Every failure
// is exactly one ConnectError, after which none of the three tasks is left
// running and the socket is closed. A caller that stops waiting leaves the
// tasks to finish the handshake on their own; with no handle left they then
// end. `client_nonce` is fresh for every attempt; when `expected_binding` is
// given, the browser's Hello must carry exactly that binding.
asio::awaitable<std::expected<Connection, ConnectError>> connect(
    Socket socket, PairingSigner signer, Id16 client_nonce, std::optional<ProfileBinding> expected_binding,
    Timing timing = {});

}  // namespace tovrin_mcp::ipc::v7::actor
