/*
 * Builds a name-and-text table from the macro case list, indexed by each case's number, and checks
 * at compile time that the numbers run 0, 1, 2, ... so index and enum value agree. message and
 * debug_name read the table, browser_error_from_number bounds-checks raw numbers, and two switches
 * turn browser operation codes and connect failures into cases.
 */
#include "browser/error.hpp"

#include "domain/operation_codes.hpp"

#include <array>

namespace tovrin_mcp::browser {
namespace {

struct ErrorText {
  std::string_view name;
  std::string_view message;
};

// Each X(name, number, text) becomes {"name", text} in list order; with the current list that is
// 29 entries.
constexpr std::array<ErrorText, kBrowserErrorCount> kErrorTexts{{
#define TOVRIN_BROWSER_ERROR_TEXT(name, number, text) {#name, text},
    TOVRIN_BROWSER_ERROR_CASES(TOVRIN_BROWSER_ERROR_TEXT)
#undef TOVRIN_BROWSER_ERROR_TEXT
}};

// The table is indexed by number: the list must run 0, 1, 2, ... in order.
constexpr bool numbered_in_order() {
  std::size_t index = 0;
  bool in_order = true;
// Compares each case's number with its position: a list running 0, 1, 3 fails at the third entry
// and stops the build.
#define TOVRIN_BROWSER_ERROR_AT(name, number, text) in_order = in_order && (number) == index++;
  TOVRIN_BROWSER_ERROR_CASES(TOVRIN_BROWSER_ERROR_AT)
#undef TOVRIN_BROWSER_ERROR_AT
  return in_order;
}
static_assert(numbered_in_order());

const ErrorText& text_of(BrowserError error) {
  // The enum's value is the table index, e.g. Cancelled (23) reads entry 23.
  const auto index = static_cast<std::size_t>(error);
  // An out-of-range value can only come from a cast bug; report it as the generic case.
  return index < kErrorTexts.size() ? kErrorTexts[index]
                                    : kErrorTexts[static_cast<std::size_t>(BrowserError::Operation)];
}

}  // namespace

std::string_view message(BrowserError error) {
  return text_of(error).message;
}

std::string_view debug_name(BrowserError error) {
  return text_of(error).name;
}

std::optional<BrowserError> browser_error_from_number(std::uint8_t number) {
  // With 29 cases, 0 through 28 convert and 29 or more give nothing.
  if (number >= kBrowserErrorCount) return std::nullopt;
  return static_cast<BrowserError>(number);
}

std::ostream& operator<<(std::ostream& out, BrowserError error) {
  return out << message(error);
}

BrowserError map_operation_error(std::uint32_t code) {
  namespace failure = domain::op::failure;
  switch (code) {
    case failure::AuthorizationDenied:
      return BrowserError::AuthorizationDenied;
    case failure::TargetClosed:
      return BrowserError::TargetClosed;
    case failure::InvalidUrl:
      return BrowserError::InvalidUrl;
    case failure::NavigationPending:
      return BrowserError::NavigationPending;
    case failure::DocumentChanged:
      return BrowserError::DocumentChanged;
    case failure::RendererTimeout:
      return BrowserError::RendererTimeout;
    // The browser's Unsupported means it rejected the operation, so it maps to
    // OperationUnsupported (16), not Unsupported (15), which is for an operation the catalog does
    // not advertise.
    case failure::Unsupported:
      return BrowserError::OperationUnsupported;
    case failure::ResourceLimit:
      return BrowserError::ResourceLimit;
    case failure::StaleReference:
      return BrowserError::StaleReference;
    case failure::NavigationUnavailable:
      return BrowserError::NavigationUnavailable;
    case failure::DialogPending:
      return BrowserError::DialogPending;
    case failure::InvalidSelector:
      return BrowserError::InvalidSelector;
    case failure::CaptureUnavailable:
      return BrowserError::CaptureUnavailable;
    case failure::UnsafeDownload:
      return BrowserError::UnsafeDownload;
    case failure::DownloadInterrupted:
      return BrowserError::DownloadInterrupted;
    // Any code not listed becomes the generic Operation case.
    default:
      return BrowserError::Operation;
  }
}

BrowserError map_connect_error(ConnectFailure failure) {
  // Only profile mismatch, pending pairing and rejected authentication keep a case of their own;
  // every transport, framing, timeout and catalog failure becomes Unavailable.
  switch (failure) {
    case ConnectFailure::ProfileMismatch:
      return BrowserError::ProfileMismatch;
    case ConnectFailure::PairingPending:
      return BrowserError::PairingPending;
    case ConnectFailure::AuthenticationRejected:
      return BrowserError::AuthenticationRejected;
    case ConnectFailure::Io:
    case ConnectFailure::Timeout:
    case ConnectFailure::Closed:
    case ConnectFailure::Protocol:
    case ConnectFailure::UnexpectedFrame:
    case ConnectFailure::IncompatibleCatalog:
      break;
  }
  return BrowserError::Unavailable;
}

std::string_view debug_name(BrowserTerminal terminal) {
  switch (terminal) {
    case BrowserTerminal::Cancelled:
      return "Cancelled";
    case BrowserTerminal::DeadlineExceeded:
      return "DeadlineExceeded";
    case BrowserTerminal::TransportOutcomeUnknown:
      return "TransportOutcomeUnknown";
  }
  // Fallback for a value outside the three enumerators.
  return "Cancelled";
}

}  // namespace tovrin_mcp::browser
