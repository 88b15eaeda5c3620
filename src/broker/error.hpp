#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "browser/error.hpp"

namespace tovrin_mcp::broker {

// The broker's failure, one byte. 0 to 28 are the browser client's cases under
// their own numbers; 29 to 35 are the broker's own. The tool layer chooses the
// agent's text by this number.
enum class BrokerError : std::uint8_t {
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
  TokenNotEnrolled = 29,
  SessionRefused = 30,
  TabRefused = 31,
  NotPersonalTab = 32,
  AgentTabCannotBecomePersonal = 33,
  PersonalTabRegisteredTwice = 34,
  PersonalTabWithoutLease = 35,
};

inline constexpr std::size_t kBrokerErrorCount = 36;

// A browser failure keeps its number.
[[nodiscard]] constexpr BrokerError from_browser(browser::BrowserError error) {
  return static_cast<BrokerError>(static_cast<std::uint8_t>(error));
}

// The wrapped browser case, or nothing for the broker's own cases.
[[nodiscard]] std::optional<browser::BrowserError> as_browser(BrokerError error);

// The number of the case, as the tool layer's failure table reads it.
[[nodiscard]] constexpr std::uint8_t number(BrokerError error) {
  return static_cast<std::uint8_t>(error);
}

// The display text: "browser operation failed: " and the browser text for
// 0 to 28, the broker's own text for 29 to 35.
[[nodiscard]] std::string message(BrokerError error);

std::ostream& operator<<(std::ostream& out, BrokerError error);

}  // namespace tovrin_mcp::broker
