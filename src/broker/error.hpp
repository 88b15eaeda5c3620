#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "browser/error.hpp"

namespace tovrin_mcp::broker {

// The broker's failure, one byte: the browser client's cases under their own
// numbers (0 to 28), then the broker's own (29 to 35). The tool layer chooses
// the agent's text by this number.
// clang-format off
enum class BrokerError : std::uint8_t {
#define TOVRIN_BROKER_WRAPPED_CASE(name, number, text) name = number,
  TOVRIN_BROWSER_ERROR_CASES(TOVRIN_BROKER_WRAPPED_CASE)
#undef TOVRIN_BROKER_WRAPPED_CASE
  TokenNotEnrolled = 29,
  SessionRefused = 30,
  TabRefused = 31,
  NotPersonalTab = 32,
  AgentTabCannotBecomePersonal = 33,
  PersonalTabRegisteredTwice = 34,
  PersonalTabWithoutLease = 35,
};
// clang-format on

// The broker's own cases follow the browser's without a gap.
static_assert(static_cast<std::size_t>(BrokerError::TokenNotEnrolled) == browser::kBrowserErrorCount);

// One past the last case.
inline constexpr std::size_t kBrokerErrorCount =
    static_cast<std::size_t>(BrokerError::PersonalTabWithoutLease) + 1;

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
