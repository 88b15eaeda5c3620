#pragma once

#include "ipc/v7/catalog.hpp"
#include "ipc/v7/error.hpp"
#include "ipc/v7/frame.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tovrin_mcp::ipc::v7::actor {

// Why a connection attempt failed in the handshake.
struct ConnectError {
  enum class Kind : std::uint8_t {
    Io = 0,                      // a read failed while a handshake frame was awaited
    Timeout = 1,                 // a frame, or the proof's write, did not come in time
    Closed = 2,                  // the connection ended during the handshake
    Protocol = 3,                // the browser's bytes were refused (or the proof did not encode)
    UnexpectedFrame = 4,         // a frame of a kind not allowed at that step
    ProfileMismatch = 5,         // the Hello's binding is not the expected one
    PairingPending = 6,          // the user has not approved this agent yet
    AuthenticationRejected = 7,  // the browser refused the proof
    IncompatibleCatalog = 8,     // the ready frame failed the catalog acceptance test
  };

  Kind kind = Kind::Closed;
  std::error_code io;                // Io
  Error protocol = Error::BadMagic;  // Protocol
  Bytes32 expected_binding{};        // ProfileMismatch
  Bytes32 profile_binding{};         // ProfileMismatch (received), PairingPending, AuthenticationRejected
  Id16 pending_id{};                 // PairingPending
  std::uint32_t code = 0;            // AuthenticationRejected: the browser's code, 1..=5

  [[nodiscard]] static ConnectError of(Kind kind) {
    ConnectError error;
    error.kind = kind;
    return error;
  }

  friend bool operator==(const ConnectError&, const ConnectError&) = default;
};

// The variant name, e.g. "PairingPending".
[[nodiscard]] std::string_view to_string(ConnectError::Kind kind);
// One line for people: the kind and its details (never secret material).
[[nodiscard]] std::string describe(const ConnectError& error);

// What a successful handshake reports.
struct ConnectionInfo {
  std::vector<OperationCatalogEntry> catalog;  // in frame order
  Id16 connection_id{};
  Bytes32 profile_binding{};  // what the browser presented in its Hello
  std::uint16_t max_concurrent_requests = 0;

  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

// The connection's time limits. The defaults are the protocol's; tests
// shorten them.
struct Timing {
  // Each handshake frame is awaited, and the proof written and acknowledged, within this.
  std::chrono::milliseconds handshake_step{3000};
  // How much longer than the deadline sent to the browser the client waits for an answer.
  std::chrono::milliseconds deadline_margin{500};
  // How long an expired request may stay unanswered before the connection is given up.
  std::chrono::milliseconds grace_period{3000};
};

}  // namespace tovrin_mcp::ipc::v7::actor
