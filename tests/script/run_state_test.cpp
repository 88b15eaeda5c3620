/*
 * Checks how RunState, the state shared by a script run, behaves through its public calls. It
 * covers which error text and stop reason win when several causes are set, and how a stop is
 * signalled once and keeps its first reason. It also covers browser errors recorded only under a
 * cancelled call context, how closed hosts wake the loop, the drop guard, and the two log bounds
 * of 1000 lines and kMaxLogsJsonBytes of compact JSON. Every case builds its own state with
 * RunState::create, so nothing carries over between cases.
 */
#include "script/run_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "domain/compact_json.hpp"

namespace tovrin_mcp::script {
namespace {

using namespace std::chrono_literals;

// Expected texts when a stop exists and a dispatch counter or the settings flag is set; the table
// checks which one terminal_error picks when several are set.
const std::string kBookmarksOutcomeUnknown =
    "browser.bookmarks outcome is unknown because the run ended after dispatch; search before retrying";
const std::string kFamilyOutcomeUnknown =
    "browser family mutation outcome is unknown because the run ended after dispatch; re-read before "
    "retrying";
const std::string kRangeUnknown =
    "browser.history.deleteRange outcome is unknown because the run ended after dispatch";
const std::string kUrlUnknown =
    "browser.history.deleteUrl outcome is unknown because the run ended after dispatch";
const std::string kSettingsUnknown =
    "browser.settings outcome is unknown because the run ended after dispatch";
// Expected text for browser terminal level 3, as the last table case shows.
const std::string kInterrupted =
    "browser connection interrupted and operation outcome unknown; do not retry blindly. Snapshot the page "
    "before continuing.";

// A way of preparing a state before terminal_error is asked.
struct TerminalCase {
  std::string name;
  bool cancel = false;
  bool deadline_passed = false;
  StopReason stop = StopReason::None;  // requested before
  // Raw level cast to browser::BrowserTerminal; the other tests show Cancelled records 1,
  // DeadlineExceeded 2 and TransportOutcomeUnknown 3.
  std::uint8_t browser_terminal = 0;   // recorded through a cancelled call
  // Written straight into the state's counters; on their own they change nothing, as the "counter
  // without a stop" case answers nullopt.
  std::uint64_t family = 0, bookmarks = 0, range = 0, url = 0;
  bool settings = false;
  // nullopt means terminal_error reports no error for the case.
  std::optional<std::string> text;
  // Checked after terminal_error, which may itself set the reason: a passed deadline turns None
  // into TimedOut.
  StopReason reason_after = StopReason::None;
};

TEST(TerminalErrorTest, TextAndReasonFollowTheirPrecedence) {
  // Order the cases pin down: the browser terminal first, then family, bookmarks, history range,
  // history url, settings, and last the plain stop text. A cancel flag beats a passed deadline,
  // and a reason already requested beats both.
  const std::vector<TerminalCase> cases = {
      {.name = "fresh", .text = std::nullopt},
      {.name = "counter without a stop", .bookmarks = 1, .text = std::nullopt},
      {.name = "cancel flag",
       .cancel = true,
       .text = "browser.run was cancelled",
       .reason_after = StopReason::Cancelled},
      {.name = "cancel beats a passed deadline",
       .cancel = true,
       .deadline_passed = true,
       .text = "browser.run was cancelled",
       .reason_after = StopReason::Cancelled},
      {.name = "passed deadline",
       .deadline_passed = true,
       .text = "browser.run timed out",
       .reason_after = StopReason::TimedOut},
      {.name = "first reason stays",
       .deadline_passed = true,
       .stop = StopReason::LogLimit,
       .text = "browser.run exceeded the console log limit",
       .reason_after = StopReason::LogLimit},
      {.name = "host call limit",
       .stop = StopReason::HostCallLimit,
       .text = "browser.run exceeded the 256 host call limit",
       .reason_after = StopReason::HostCallLimit},
      {.name = "bookmarks before history url",
       .stop = StopReason::TimedOut,
       .bookmarks = 1,
       .url = 2,
       .text = kBookmarksOutcomeUnknown,
       .reason_after = StopReason::TimedOut},
      {.name = "family first",
       .stop = StopReason::Cancelled,
       .family = 1,
       .bookmarks = 1,
       .range = 1,
       .text = kFamilyOutcomeUnknown,
       .reason_after = StopReason::Cancelled},
      {.name = "range before url",
       .stop = StopReason::TimedOut,
       .range = 1,
       .url = 1,
       .settings = true,
       .text = kRangeUnknown,
       .reason_after = StopReason::TimedOut},
      {.name = "url before settings",
       .stop = StopReason::TimedOut,
       .url = 1,
       .settings = true,
       .text = kUrlUnknown,
       .reason_after = StopReason::TimedOut},
      {.name = "settings dispatched",
       .stop = StopReason::LogLimit,
       .settings = true,
       .text = kSettingsUnknown,
       .reason_after = StopReason::LogLimit},
      {.name = "browser terminal beats everything",
       .stop = StopReason::Cancelled,
       .browser_terminal = 2,
       .family = 1,
       .text = "browser operation deadline expired",
       .reason_after = StopReason::Cancelled},
      {.name = "browser terminal without a stop",
       .browser_terminal = 3,
       .text = kInterrupted,
       .reason_after = StopReason::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = RunState::create();
    // Requested before the counters are written and before the deadline is looked at, so it is the
    // first reason and must stay.
    if (c.stop != StopReason::None) state->request_stop(c.stop);
    if (c.browser_terminal != 0) {
      // The cancellation is set before record, because a context whose cancellation is not set
      // records nothing.
      const browser::CallContext cancelled{browser::BrowserCancellation::create()};
      cancelled.cancellation->cancel();
      cancelled.cancellation->record(static_cast<browser::BrowserTerminal>(c.browser_terminal));
      state->record_scoped_browser_terminal(cancelled);
    }
    state->family_dispatches = c.family;
    state->bookmark_dispatches = c.bookmarks;
    state->history_delete_range_dispatches = c.range;
    state->history_delete_url_dispatches = c.url;
    state->settings_dispatched = c.settings;
    if (c.cancel) state->cancel();
    // One millisecond in the past makes the deadline count as passed; an hour ahead keeps it out
    // of the case.
    const Deadline deadline = c.deadline_passed ? Clock::now() - 1ms : Clock::now() + 1h;
    EXPECT_EQ(terminal_error(*state, deadline), c.text);
    // Read after terminal_error because that call may request the stop itself.
    EXPECT_EQ(state->stop_reason(), c.reason_after);
  }
}

TEST(RunStateTest, AStopIsSignalledOnceAndItsFirstReasonStays) {
  auto state = RunState::create();
  int wakes = 0;
  // The callback is how the state wakes the run loop; wakes counts each call of it.
  state->attach_loop([&wakes] { ++wakes; });
  state->request_stop(StopReason::HostCallLimit);
  // A second request with another reason must neither replace HostCallLimit nor signal again.
  state->request_stop(StopReason::TimedOut);
  EXPECT_EQ(state->stop_reason(), StopReason::HostCallLimit);
  // The signal is kept for a loop that was not waiting yet, and taken once.
  EXPECT_TRUE(state->take_stop_signal());
  EXPECT_FALSE(state->take_stop_signal());
  // One wake for the closed (idle) hosts per call, one for the stop.
  EXPECT_EQ(wakes, 3);
  state->detach_loop();
}

TEST(RunStateTest, BrowserErrorsRecordOnlyUnderASetCancellation) {
  auto state = RunState::create();
  const browser::CallContext uncancelled{browser::BrowserCancellation::create()};
  const browser::CallContext none{};
  // Neither a cancellation that was never set nor a context without any cancellation records a
  // terminal.
  state->record_browser_error(broker::BrokerError::DeadlineExceeded, uncancelled);
  state->record_browser_error(broker::BrokerError::DeadlineExceeded, none);
  EXPECT_EQ(state->browser_terminal(), 0);

  const browser::CallContext cancelled{browser::BrowserCancellation::create()};
  cancelled.cancellation->cancel();
  // Operation and TabRefused are not terminal even under a set cancellation.
  state->record_browser_error(broker::BrokerError::Operation, cancelled);
  state->record_browser_error(broker::BrokerError::TabRefused, cancelled);
  EXPECT_EQ(state->browser_terminal(), 0);
  state->record_browser_error(broker::BrokerError::TransportOutcomeUnknown, cancelled);
  EXPECT_EQ(state->browser_terminal(), 3);
  state->record_browser_error(broker::BrokerError::Cancelled, cancelled);
  EXPECT_EQ(state->browser_terminal(), 3);  // only ever raised

  auto other = RunState::create();
  // A fresh state shows the lower levels: Cancelled records 1, and DeadlineExceeded then raises it
  // to 2.
  other->record_browser_error(broker::BrokerError::Cancelled, cancelled);
  EXPECT_EQ(other->browser_terminal(), 1);
  other->record_browser_error(broker::BrokerError::DeadlineExceeded, cancelled);
  EXPECT_EQ(other->browser_terminal(), 2);
}

TEST(RunStateTest, ClosedHostsWakeOnlyOnceTheLastCallInFlightEnds) {
  auto state = RunState::create();
  int wakes = 0;
  state->attach_loop([&wakes] { ++wakes; });
  // enter returns an optional guard; the call counts as in flight until the guard is reset.
  auto first = HostInFlight::enter(state);
  auto second = HostInFlight::enter(state);
  ASSERT_TRUE(first && second);

  // With calls still in flight, closing sends no wake and refuses new entries.
  state->close_hosts();
  EXPECT_EQ(wakes, 0);
  EXPECT_FALSE(state->hosts_idle());
  EXPECT_FALSE(HostInFlight::enter(state).has_value());
  EXPECT_EQ(state->hosts_in_flight(), 2u);

  first.reset();
  EXPECT_EQ(wakes, 0);
  // The wake comes only when the in-flight count reaches zero, one wake in all.
  second.reset();
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(state->hosts_idle());
  EXPECT_EQ(state->stop_reason(), StopReason::None);  // closing is not stopping
  state->detach_loop();
}

// A timer entry whose destructor sets a flag, so the test sees when the table destroyed it.
struct FlagOnDrop final : TimerEntry {
  explicit FlagOnDrop(std::atomic<bool>& flag) : dropped(flag) {}
  ~FlagOnDrop() override { dropped = true; }
  std::atomic<bool>& dropped;
};

TEST(RunStateTest, AStopDropsPendingTimersAndClosesTheirTable) {
  auto state = RunState::create();
  std::atomic<bool> dropped{false};
  state->with_timers(
      [&](TimerTable& table, auto&) { table.entries.emplace(7, std::make_unique<FlagOnDrop>(dropped)); });
  // The stop alone, with no loop attached, must destroy the entry and leave the table closed and
  // empty.
  state->request_stop(StopReason::Cancelled);
  EXPECT_TRUE(dropped);
  state->with_timers([](TimerTable& table, auto&) {
    EXPECT_TRUE(table.closed);
    EXPECT_TRUE(table.entries.empty());
  });
}

TEST(RunStateTest, CancelOnDropCancelsOnlyWhileArmed) {
  auto armed = RunState::create();
  { CancelOnDrop guard(armed); }
  EXPECT_TRUE(armed->cancelled_by_drop());
  EXPECT_TRUE(armed->cancel_requested());
  EXPECT_EQ(armed->stop_reason(), StopReason::Cancelled);
  EXPECT_TRUE(armed->take_stop_signal());

  auto disarmed = RunState::create();
  {
    CancelOnDrop guard(disarmed);
    // Disarming before the scope ends leaves every part of the state as created.
    guard.disarm();
  }
  EXPECT_FALSE(disarmed->cancelled_by_drop());
  EXPECT_FALSE(disarmed->cancel_requested());
  EXPECT_EQ(disarmed->stop_reason(), StopReason::None);
}

TEST(RunStateTest, DispatchCountersNeverGoBelowZero) {
  std::atomic<std::uint64_t> counter{1};
  decrement_dispatches(counter);
  // From 0 this call must leave 0 and not wrap to the largest uint64 value.
  decrement_dispatches(counter);
  EXPECT_EQ(counter.load(), 0u);
}

TEST(RunStateTest, LogsKeepAtMostAThousandLines) {
  auto state = RunState::create();
  // append_log answers whether it stored the line; the 1001st is refused and the first 1000 stay.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(state->append_log(std::to_string(i)));
  EXPECT_FALSE(state->append_log("one more"));
  const auto logs = state->logs();
  ASSERT_EQ(logs.size(), 1000u);
  EXPECT_EQ(logs.back(), "999");
}

// The bound is on the logs as the envelope writes them: escapes count.
TEST(RunStateTest, LogsFitAMebibyteOfJsonExactly) {
  // Lines whose JSON is longer than their bytes: a quote, a control
  // character and non-ASCII text.
  const std::string piece = "\"\x01\xC3\xA9";
  // Mirrors what the state should hold, so its JSON size can be measured the same way.
  std::vector<std::string> lines;
  auto state = RunState::create();
  std::string chunk;
  for (int i = 0; i < 1000; ++i) chunk += piece;
  // Fill with chunks until the next one would not fit.
  for (;;) {
    lines.push_back(chunk);
    // The measure is the compact JSON of the whole array; a chunk that would push it past the
    // bound is taken back and not appended.
    if (domain::compact_json(nlohmann::json(lines)).size() > kMaxLogsJsonBytes) {
      lines.pop_back();
      break;
    }
    // Each chunk that fits by this measure must also be accepted by the state.
    ASSERT_TRUE(state->append_log(chunk));
  }
  const std::size_t used = domain::compact_json(nlohmann::json(lines)).size();
  // A last line that makes the array exactly 1 MiB fits; one byte more does not.
  const std::size_t room = kMaxLogsJsonBytes - used - 1 /* comma */ - 2 /* quotes */;
  // One byte too many is refused without being stored, so the exact fit that follows is still
  // accepted.
  EXPECT_FALSE(state->append_log(std::string(room + 1, 'y')));
  EXPECT_TRUE(state->append_log(std::string(room, 'y')));
  lines.emplace_back(room, 'y');
  EXPECT_EQ(domain::compact_json(nlohmann::json(state->logs())).size(), kMaxLogsJsonBytes);
  EXPECT_EQ(state->logs(), lines);
}

TEST(RunStateTest, ALineTooLongAloneIsNotStored) {
  auto state = RunState::create();
  // A line of kMaxLogsJsonBytes characters already exceeds the bound once its quotes and brackets
  // are added; it is refused and later lines still fit.
  EXPECT_FALSE(state->append_log(std::string(kMaxLogsJsonBytes, 'x')));
  EXPECT_TRUE(state->logs().empty());
  EXPECT_TRUE(state->append_log("after"));
}

}  // namespace
}  // namespace tovrin_mcp::script
