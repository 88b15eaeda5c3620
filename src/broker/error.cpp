/*
 * Turns a BrokerError into its display text. A number that names a browser case gets a prefix and
 * the browser's own text. The broker's own cases are read from a local table, offset by the count
 * of browser cases.
 */
#include "broker/error.hpp"

#include <array>
#include <string_view>

namespace tovrin_mcp::broker {
namespace {

// The static_assert in error.hpp pins this at 29, the number of TokenNotEnrolled, so the table's
// first text belongs to that case.
constexpr std::size_t kFirstOwn = browser::kBrowserErrorCount;

constexpr std::array<std::string_view, kBrokerErrorCount - kFirstOwn> kOwnTexts{
    "broker token is not enrolled",
    "agent session does not belong to this client",
    "tab is not authorized for this session",
    "tab is not a browser-chrome personal tab",
    "agent-owned tabs cannot become personal",
    "personal tab is already registered",
    "personal tab has no lease for the requested session",
};

}  // namespace

std::optional<browser::BrowserError> as_browser(BrokerError error) {
  return browser::browser_error_from_number(number(error));
}

std::string message(BrokerError error) {
  if (const auto wrapped = as_browser(error)) {
    std::string text = "browser operation failed: ";
    text += browser::message(*wrapped);
    return text;
  }
  const std::size_t index = number(error);
  // Only a cast bug produces a value past the table; show it as the generic failure.
  if (index >= kBrokerErrorCount) return message(BrokerError::Operation);
  // For example, TabRefused is 31, so the index is 31 − 29 = 2, which gives "tab is not authorized
  // for this session".
  return std::string(kOwnTexts[index - kFirstOwn]);
}

std::ostream& operator<<(std::ostream& out, BrokerError error) {
  return out << message(error);
}

}  // namespace tovrin_mcp::broker
