/*
 * Checks the numbering and wording of broker errors: each browser error wrapped by from_browser
 * keeps its number, unwraps back through as_browser and reads as a browser failure. The broker's
 * own cases follow on with their own numbers and texts and do not unwrap.
 */
#include "broker/error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tovrin_mcp::broker {
namespace {

using browser::BrowserError;

TEST(BrokerErrorTest, BrowserCasesKeepTheirNumberAndReadAsBrowserFailures) {
  for (std::uint8_t n = 0; n < browser::kBrowserErrorCount; ++n) {
    const auto browser_error = static_cast<BrowserError>(n);
    const BrokerError wrapped = from_browser(browser_error);
    EXPECT_EQ(number(wrapped), n);
    EXPECT_EQ(as_browser(wrapped), browser_error);
    EXPECT_EQ(message(wrapped), "browser operation failed: " + std::string(browser::message(browser_error)));
  }
  // UnknownPage is a broker case that still reads as a wrapped browser failure, so its full text
  // is pinned here.
  EXPECT_EQ(message(BrokerError::UnknownPage),
            "browser operation failed: browser page id is stale or unknown");
}

TEST(BrokerErrorTest, OwnCasesHaveTheirTexts) {
  const std::pair<BrokerError, std::string> cases[] = {
      {BrokerError::TokenNotEnrolled, "broker token is not enrolled"},
      {BrokerError::SessionRefused, "agent session does not belong to this client"},
      {BrokerError::TabRefused, "tab is not authorized for this session"},
      {BrokerError::NotPersonalTab, "tab is not a browser-chrome personal tab"},
      {BrokerError::AgentTabCannotBecomePersonal, "agent-owned tabs cannot become personal"},
      {BrokerError::PersonalTabRegisteredTwice, "personal tab is already registered"},
      {BrokerError::PersonalTabWithoutLease, "personal tab has no lease for the requested session"},
  };
  // The seven own cases must take 29 to 35 in order, leaving the counter at 36, which must equal
  // kBrokerErrorCount.
  std::uint8_t expected_number = 29;
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(number(error), expected_number++);
    EXPECT_EQ(message(error), text);
    EXPECT_FALSE(as_browser(error).has_value());
  }
  EXPECT_EQ(expected_number, kBrokerErrorCount);
}

}  // namespace
}  // namespace tovrin_mcp::broker
