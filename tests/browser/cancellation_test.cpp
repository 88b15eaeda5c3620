/*
 * Checks how a BrowserCancellation records why browser work stopped: recordings count only after
 * cancel(), terminal() keeps the most severe one, and the pre-request helper always reports
 * Cancelled.
 */
#include "browser/cancellation.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tovrin_mcp::browser {
namespace {

TEST(BrowserCancellation, StartsClearAndRecordsNothingWhileClear) {
  const auto c = BrowserCancellation::create();
  EXPECT_FALSE(c->is_cancelled());
  EXPECT_EQ(c->terminal(), std::nullopt);
  // Not cancelled yet, so this recording is dropped.
  c->record(BrowserTerminal::TransportOutcomeUnknown);
  EXPECT_EQ(c->terminal(), std::nullopt);
}

TEST(BrowserCancellation, TerminalKeepsTheMostSevereRecording) {
  // Traced severity order: TransportOutcomeUnknown outranks DeadlineExceeded, which outranks
  // Cancelled, whatever order they arrive in.
  const auto a = BrowserCancellation::create();
  a->cancel();
  a->record(BrowserTerminal::DeadlineExceeded);
  a->record(BrowserTerminal::Cancelled);
  EXPECT_EQ(a->terminal(), BrowserTerminal::DeadlineExceeded);

  const auto b = BrowserCancellation::create();
  b->cancel();
  b->record(BrowserTerminal::Cancelled);
  b->record(BrowserTerminal::TransportOutcomeUnknown);
  b->record(BrowserTerminal::DeadlineExceeded);
  EXPECT_EQ(b->terminal(), BrowserTerminal::TransportOutcomeUnknown);
}

TEST(BrowserCancellation, CancelledBeforeRequestRecordsOnlyWhenSet) {
  const auto clear = BrowserCancellation::create();
  // The result is Cancelled even when nothing was cancelled; only the recording depends on the
  // flag.
  EXPECT_EQ(cancelled_before_browser_request(clear), BrowserError::Cancelled);
  EXPECT_EQ(clear->terminal(), std::nullopt);

  const auto set = BrowserCancellation::create();
  set->cancel();
  EXPECT_EQ(cancelled_before_browser_request(set), BrowserError::Cancelled);
  EXPECT_EQ(set->terminal(), BrowserTerminal::Cancelled);

  // A null cancellation is accepted and still yields Cancelled.
  EXPECT_EQ(cancelled_before_browser_request(nullptr), BrowserError::Cancelled);
}

}  // namespace
}  // namespace tovrin_mcp::browser
