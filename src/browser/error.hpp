#pragma once

#include "ipc/v7/actor/connect_error.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace tovrin_mcp::browser {

// The browser client's failure. The numbers are fixed: the broker wraps each
// case under the same number and the tool layer picks its text by it.
enum class BrowserError : std::uint8_t {
  CreateTab = 0,
  PairingPending = 1,
  AuthenticationRejected = 2,
  ProfileMismatch = 3,
  TransportOutcomeUnknown = 4,
  Unavailable = 5,
  AmbiguousDevelopmentEndpoint = 6,
  Operation = 7,
  TargetClosed = 8,
  AuthorizationDenied = 9,
  NavigationPending = 10,
  DocumentChanged = 11,
  RendererTimeout = 12,
  InvalidUrl = 13,
  AuthenticationUnavailable = 14,
  Unsupported = 15,
  OperationUnsupported = 16,
  ResourceLimit = 17,
  DialogPending = 18,
  InvalidSelector = 19,
  NavigationUnavailable = 20,
  StaleReference = 21,
  UnknownPage = 22,
  Cancelled = 23,
  DeadlineExceeded = 24,
  CaptureUnavailable = 25,
  UnsafeDownload = 26,
  DownloadInterrupted = 27,
  InvalidEvaluate = 28,
};

inline constexpr std::size_t kBrowserErrorCount = 29;

// The one-line display text, e.g. "browser operation failed".
[[nodiscard]] std::string_view message(BrowserError error);
// The case name, e.g. "TransportOutcomeUnknown" (the agent's instructions name cases this way).
[[nodiscard]] std::string_view debug_name(BrowserError error);
// The case with this number, or nothing above 28.
[[nodiscard]] std::optional<BrowserError> browser_error_from_number(std::uint8_t number);

// Prints the message, so logs and error chains read as the agent sees them.
std::ostream& operator<<(std::ostream& out, BrowserError error);

// The browser's error code of a failed operation to a case.
[[nodiscard]] BrowserError map_operation_error(std::uint32_t code);

// The variant of a failed connection handshake, as the transport reports it.
// Only the variant matters here; the data the transport attaches is dropped.
using ConnectFailure = ipc::v7::actor::ConnectError::Kind;

[[nodiscard]] BrowserError map_connect_error(ConnectFailure failure);
[[nodiscard]] inline BrowserError map_connect_error(const ipc::v7::actor::ConnectError& error) {
  return map_connect_error(error.kind);
}

// How an operation ended because of a set cancellation, least severe first.
enum class BrowserTerminal : std::uint8_t {
  Cancelled = 1,
  DeadlineExceeded = 2,
  TransportOutcomeUnknown = 3,
};

[[nodiscard]] std::string_view debug_name(BrowserTerminal terminal);

}  // namespace tovrin_mcp::browser
