#pragma once

#include "ipc/v7/actor/connect_error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace tovrin_mcp::browser {

// Every case of the browser client's failure, once: its name, its number and
// its one-line display text. The numbers are fixed: the broker's failure
// wraps each case under the same number (broker/error.hpp expands this list
// too) and the tool layer picks its text by it. A list expanded with a macro,
// because enumerators cannot be produced from a table.
#define TOVRIN_BROWSER_ERROR_CASES(X)                                                             \
  X(CreateTab, 0, "browser did not create a tab")                                                 \
  X(PairingPending, 1, "browser pairing is pending")                                              \
  X(AuthenticationRejected, 2, "browser rejected authentication")                                 \
  X(ProfileMismatch, 3, "browser profile binding did not match")                                  \
  X(TransportOutcomeUnknown, 4, "browser transport outcome is unknown")                           \
  X(Unavailable, 5, "browser is unavailable before a request was sent")                           \
  X(AmbiguousDevelopmentEndpoint, 6, "development browser endpoint selection is ambiguous")       \
  X(Operation, 7, "browser operation failed")                                                     \
  X(TargetClosed, 8, "browser target closed")                                                     \
  X(AuthorizationDenied, 9, "browser denied page authorization")                                  \
  X(NavigationPending, 10, "browser navigation is pending")                                       \
  X(DocumentChanged, 11, "browser page changed during read")                                      \
  X(RendererTimeout, 12, "browser page read timed out")                                           \
  X(InvalidUrl, 13, "browser rejected the URL")                                                   \
  X(AuthenticationUnavailable, 14, "browser authentication mode is unavailable on this platform") \
  X(Unsupported, 15, "browser does not advertise this operation")                                 \
  X(OperationUnsupported, 16, "browser rejected this operation as unsupported")                   \
  X(ResourceLimit, 17, "browser grant store limit exceeded")                                      \
  X(DialogPending, 18, "browser dialog is pending")                                               \
  X(InvalidSelector, 19, "browser selector is invalid")                                           \
  X(NavigationUnavailable, 20, "browser navigation is unavailable")                               \
  X(StaleReference, 21, "browser reference is stale")                                             \
  X(UnknownPage, 22, "browser page id is stale or unknown")                                       \
  X(Cancelled, 23, "browser operation was cancelled")                                             \
  X(DeadlineExceeded, 24, "browser operation deadline expired")                                   \
  X(CaptureUnavailable, 25, "browser screenshot capture is unavailable")                          \
  X(UnsafeDownload, 26, "browser rejected an unsafe download")                                    \
  X(DownloadInterrupted, 27, "browser download was interrupted")                                  \
  X(InvalidEvaluate, 28, "browser evaluate script is invalid")

// The browser client's failure.
enum class BrowserError : std::uint8_t {
#define TOVRIN_BROWSER_ERROR_ENUMERATOR(name, number, text) name = number,
  TOVRIN_BROWSER_ERROR_CASES(TOVRIN_BROWSER_ERROR_ENUMERATOR)
#undef TOVRIN_BROWSER_ERROR_ENUMERATOR
};

inline constexpr std::size_t kBrowserErrorCount = 0
#define TOVRIN_BROWSER_ERROR_ONE(name, number, text) +1
    TOVRIN_BROWSER_ERROR_CASES(TOVRIN_BROWSER_ERROR_ONE);
#undef TOVRIN_BROWSER_ERROR_ONE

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
