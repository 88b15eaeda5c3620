#include "browser/error.hpp"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string_view>

namespace tovrin_mcp::browser {
namespace {

struct ExpectedError {
  std::string_view name;
  std::string_view message;
};

// Numbers, names and texts are part of the contract with the broker, the
// tool layer and the agent's instructions: written out here independently.
constexpr std::array<ExpectedError, 29> kCases{{
    {"CreateTab", "browser did not create a tab"},
    {"PairingPending", "browser pairing is pending"},
    {"AuthenticationRejected", "browser rejected authentication"},
    {"ProfileMismatch", "browser profile binding did not match"},
    {"TransportOutcomeUnknown", "browser transport outcome is unknown"},
    {"Unavailable", "browser is unavailable before a request was sent"},
    {"AmbiguousDevelopmentEndpoint", "development browser endpoint selection is ambiguous"},
    {"Operation", "browser operation failed"},
    {"TargetClosed", "browser target closed"},
    {"AuthorizationDenied", "browser denied page authorization"},
    {"NavigationPending", "browser navigation is pending"},
    {"DocumentChanged", "browser page changed during read"},
    {"RendererTimeout", "browser page read timed out"},
    {"InvalidUrl", "browser rejected the URL"},
    {"AuthenticationUnavailable", "browser authentication mode is unavailable on this platform"},
    {"Unsupported", "browser does not advertise this operation"},
    {"OperationUnsupported", "browser rejected this operation as unsupported"},
    {"ResourceLimit", "browser grant store limit exceeded"},
    {"DialogPending", "browser dialog is pending"},
    {"InvalidSelector", "browser selector is invalid"},
    {"NavigationUnavailable", "browser navigation is unavailable"},
    {"StaleReference", "browser reference is stale"},
    {"UnknownPage", "browser page id is stale or unknown"},
    {"Cancelled", "browser operation was cancelled"},
    {"DeadlineExceeded", "browser operation deadline expired"},
    {"CaptureUnavailable", "browser screenshot capture is unavailable"},
    {"UnsafeDownload", "browser rejected an unsafe download"},
    {"DownloadInterrupted", "browser download was interrupted"},
    {"InvalidEvaluate", "browser evaluate script is invalid"},
}};

TEST(BrowserError, NumbersNamesAndMessagesAreFixed) {
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    const auto error = browser_error_from_number(static_cast<std::uint8_t>(i));
    ASSERT_TRUE(error) << i;
    EXPECT_EQ(static_cast<std::size_t>(*error), i);
    EXPECT_EQ(debug_name(*error), kCases[i].name) << i;
    EXPECT_EQ(message(*error), kCases[i].message) << i;
    std::ostringstream shown;
    shown << *error;
    EXPECT_EQ(shown.str(), kCases[i].message);
  }
  EXPECT_FALSE(browser_error_from_number(29));
  EXPECT_FALSE(browser_error_from_number(255));
  EXPECT_EQ(static_cast<int>(BrowserError::TransportOutcomeUnknown), 4);
  EXPECT_EQ(static_cast<int>(BrowserError::Cancelled), 23);
}

TEST(BrowserError, OperationCodesMapByTable) {
  const std::array<std::pair<std::uint32_t, BrowserError>, 30> table{{
      {0, BrowserError::Operation},
      {1, BrowserError::Operation},
      {2, BrowserError::Operation},
      {3, BrowserError::AuthorizationDenied},
      {4, BrowserError::TargetClosed},
      {5, BrowserError::Operation},
      {6, BrowserError::InvalidUrl},
      {7, BrowserError::NavigationPending},
      {8, BrowserError::DocumentChanged},
      {9, BrowserError::RendererTimeout},
      {10, BrowserError::Operation},
      {11, BrowserError::Operation},
      {12, BrowserError::OperationUnsupported},
      {13, BrowserError::Operation},
      {14, BrowserError::ResourceLimit},
      {15, BrowserError::Operation},
      {16, BrowserError::StaleReference},
      {17, BrowserError::NavigationUnavailable},
      {18, BrowserError::DialogPending},
      {19, BrowserError::InvalidSelector},
      {20, BrowserError::CaptureUnavailable},
      {21, BrowserError::UnsafeDownload},
      {22, BrowserError::DownloadInterrupted},
      {23, BrowserError::Operation},
      {24, BrowserError::Operation},
      {28, BrowserError::Operation},
      {255, BrowserError::Operation},
      {256 + 4, BrowserError::Operation},
      {0x80000004u, BrowserError::Operation},
      {4294967295u, BrowserError::Operation},
  }};
  for (const auto& [code, expected] : table) EXPECT_EQ(map_operation_error(code), expected) << code;
}

TEST(BrowserError, ConnectFailuresKeepOnlyTheThreeNamedCases) {
  EXPECT_EQ(map_connect_error(ConnectFailure::ProfileMismatch), BrowserError::ProfileMismatch);
  EXPECT_EQ(map_connect_error(ConnectFailure::PairingPending), BrowserError::PairingPending);
  EXPECT_EQ(map_connect_error(ConnectFailure::AuthenticationRejected), BrowserError::AuthenticationRejected);
  for (const ConnectFailure other :
       {ConnectFailure::Io, ConnectFailure::Timeout, ConnectFailure::Closed, ConnectFailure::Protocol,
        ConnectFailure::UnexpectedFrame, ConnectFailure::IncompatibleCatalog}) {
    EXPECT_EQ(map_connect_error(other), BrowserError::Unavailable) << static_cast<int>(other);
  }
}

}  // namespace
}  // namespace tovrin_mcp::browser
