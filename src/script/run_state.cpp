/*
 * Keeps the stop, host-call, log and timer bookkeeping of one run behind atomics and separate
 * mutexes. A stop request closes the hosts, fixes the first reason, then interrupts the engine,
 * sets the stopped cancellation and wakes the loop. The host-call guard and close_hosts both wake
 * the loop once no call is left in flight. Timer entries are moved out under their lock and
 * destroyed after it is released. terminal_error folds the cancel flag, the deadline, the browser
 * terminal level and the dispatch counters into the one text a stopped run ends with.
 */
#include "script/run_state.hpp"

#include <limits>
#include <utility>

#include "domain/compact_json.hpp"

namespace tovrin_mcp::script {

namespace {

// Counts the bytes the serializer writes.
class CountingSink final : public domain::JsonSink {
 public:
  [[nodiscard]] bool write(std::string_view piece) override {
    bytes += piece.size();
    return true;
  }
  std::uint64_t bytes = 0;
};

// The written result is ignored because this sink never refuses a piece. The count is the full
// compact JSON string form of `text`, quotes and escapes included.
std::uint64_t json_string_bytes(std::string_view text) {
  CountingSink sink;
  [[maybe_unused]] const bool written = domain::write_json_string(text, sink);
  return sink.bytes;
}

// Raises `level` to at least `value`.
void raise_to(std::atomic<std::uint8_t>& level, std::uint8_t value) {
  // A failed swap reloads `current`, and the loop ends once `current` >= `value`. So the level
  // only rises: at level 2, raising to 1 leaves 2.
  std::uint8_t current = level.load(std::memory_order_acquire);
  while (current < value && !level.compare_exchange_weak(current, value, std::memory_order_acq_rel)) {
  }
}

// Only the first counter found nonzero is reported, in this order. Family mutations come first,
// settings last.
std::optional<std::string_view> outcome_unknown_text(const RunState& state) {
  if (state.family_dispatches.load(std::memory_order_acquire) > 0) {
    return "browser family mutation outcome is unknown because the run ended after dispatch; re-read before "
           "retrying";
  }
  if (state.bookmark_dispatches.load(std::memory_order_acquire) > 0) {
    return "browser.bookmarks outcome is unknown because the run ended after dispatch; search before "
           "retrying";
  }
  if (state.history_delete_range_dispatches.load(std::memory_order_acquire) > 0) {
    return "browser.history.deleteRange outcome is unknown because the run ended after dispatch";
  }
  if (state.history_delete_url_dispatches.load(std::memory_order_acquire) > 0) {
    return "browser.history.deleteUrl outcome is unknown because the run ended after dispatch";
  }
  if (state.settings_dispatched.load(std::memory_order_acquire)) {
    return "browser.settings outcome is unknown because the run ended after dispatch";
  }
  return std::nullopt;
}

}  // namespace

std::string_view stop_text(StopReason reason) {
  switch (reason) {
    case StopReason::None:
      return {};
    case StopReason::TimedOut:
      return kTimedOutText;
    case StopReason::Cancelled:
      return kCancelledText;
    case StopReason::HostCallLimit:
      return "browser.run exceeded the 256 host call limit";
    case StopReason::LogLimit:
      return "browser.run exceeded the console log limit";
  }
  return {};
}

std::string_view browser_terminal_text(browser::BrowserTerminal terminal) {
  switch (terminal) {
    case browser::BrowserTerminal::Cancelled:
      return "request cancelled before completion";
    case browser::BrowserTerminal::DeadlineExceeded:
      return "browser operation deadline expired";
    case browser::BrowserTerminal::TransportOutcomeUnknown:
      return "browser connection interrupted and operation outcome unknown; do not retry blindly. Snapshot "
             "the "
             "page before continuing.";
  }
  return {};
}

// A wait whose entry was replaced gets nothing and leaves the newer entry in place. For example, a
// wait with token 3 under id 7, replaced by token 5, calls take(7, 3) and gets null.
std::unique_ptr<TimerEntry> TimerTable::take(std::uint32_t id, std::uint64_t token) {
  const auto found = entries.find(id);
  if (found == entries.end() || found->second->token() != token) return nullptr;
  auto entry = std::move(found->second);
  entries.erase(found);
  return entry;
}

std::shared_ptr<RunState> RunState::create() {
  return std::make_shared<RunState>(Private{});
}

RunState::~RunState() {
  // Entries left go while the rest of the state still exists: their
  // wake-ups find no loop and are dropped.
  timers_.entries.clear();
}

// The hosts are closed on every call, even when a reason is already set. Only the call whose swap
// wins signals, interrupts, cancels and wakes, so a later reason never replaces the first.
void RunState::request_stop(StopReason reason) {
  close_hosts();
  StopReason none = StopReason::None;
  if (stop_reason_.compare_exchange_strong(none, reason, std::memory_order_seq_cst)) {
    stop_signal_.store(true, std::memory_order_release);
    {
      // The interrupt runs under its mutex, so once detach_interrupt has taken that mutex, no call
      // of the old interrupt is still running.
      const std::lock_guard lock(interrupt_mutex_);
      if (interrupt_) interrupt_();
    }
    stopped_->cancel();
    wake_loop();
  }
}

void RunState::attach_interrupt(std::function<void()> interrupt) {
  const std::lock_guard lock(interrupt_mutex_);
  interrupt_ = std::move(interrupt);
  // A stop requested before the attach found no interrupt. It is run here instead, so the engine
  // is still interrupted.
  if (stop_reason() != StopReason::None) interrupt_();
}

void RunState::detach_interrupt() {
  const std::lock_guard lock(interrupt_mutex_);
  interrupt_ = nullptr;
}

void RunState::close_hosts() {
  // Entries are moved out under the lock and destroyed after it is released, because their
  // destructors post wake-ups to the run loop.
  std::vector<std::unique_ptr<TimerEntry>> dropped;
  {
    const std::lock_guard lock(timers_mutex_);
    timers_.closed = true;
    for (auto& [id, entry] : timers_.entries) dropped.push_back(std::move(entry));
    timers_.entries.clear();
  }
  dropped.clear();

  bool idle = false;
  {
    const std::lock_guard lock(hosts_mutex_);
    hosts_closed_ = true;
    idle = hosts_in_flight_ == 0;
  }
  // When calls are still in flight, the last HostInFlight to go does the wake-up instead.
  if (idle) wake_loop();
}

void RunState::cancel() {
  cancel_.store(true, std::memory_order_release);
  request_stop(StopReason::Cancelled);
}

bool RunState::hosts_idle() const {
  const std::lock_guard lock(hosts_mutex_);
  return hosts_closed_ && hosts_in_flight_ == 0;
}

std::uint64_t RunState::hosts_in_flight() const {
  const std::lock_guard lock(hosts_mutex_);
  return hosts_in_flight_;
}

void RunState::record_browser_error(broker::BrokerError kind, const browser::CallContext& ctx) {
  // A failure on a call whose cancellation is not set records nothing. raise_to keeps the worst
  // level across calls.
  if (!ctx.cancellation || !ctx.cancellation->is_cancelled()) return;
  switch (kind) {
    case broker::BrokerError::Cancelled:
      raise_to(browser_terminal_, static_cast<std::uint8_t>(browser::BrowserTerminal::Cancelled));
      break;
    case broker::BrokerError::DeadlineExceeded:
      raise_to(browser_terminal_, static_cast<std::uint8_t>(browser::BrowserTerminal::DeadlineExceeded));
      break;
    case broker::BrokerError::TransportOutcomeUnknown:
      raise_to(browser_terminal_,
               static_cast<std::uint8_t>(browser::BrowserTerminal::TransportOutcomeUnknown));
      break;
    default:
      break;
  }
}

void RunState::record_scoped_browser_terminal(const browser::CallContext& ctx) {
  if (!ctx.cancellation) return;
  if (const auto terminal = ctx.cancellation->terminal()) {
    raise_to(browser_terminal_, static_cast<std::uint8_t>(*terminal));
  }
}

bool RunState::append_log(std::string line) {
  const std::lock_guard lock(logs_mutex_);
  if (logs_.size() >= kMaxLogLines) return false;
  // Each line after the first also adds a comma. With the empty array at 2 bytes, a first line "a"
  // adds 3 (giving 5), and a second "b" adds 4 (giving 9).
  const std::uint64_t added = json_string_bytes(line) + (logs_.empty() ? 0 : 1);
  if (logs_json_bytes_ + added > kMaxLogsJsonBytes) return false;
  logs_json_bytes_ += added;
  logs_.push_back(std::move(line));
  return true;
}

std::vector<std::string> RunState::logs() const {
  const std::lock_guard lock(logs_mutex_);
  return logs_;
}

void RunState::with_timers(
    const std::function<void(TimerTable&, std::vector<std::unique_ptr<TimerEntry>>&)>& action) {
  // Declared before the lock, so entries the action moves here are destroyed only after the lock
  // is released.
  std::vector<std::unique_ptr<TimerEntry>> dropped;
  {
    const std::lock_guard lock(timers_mutex_);
    action(timers_, dropped);
  }
}

void RunState::attach_loop(std::function<void()> waker, LoopPost post) {
  const std::lock_guard lock(loop_mutex_);
  loop_waker_ = std::move(waker);
  loop_post_ = std::move(post);
}

void RunState::detach_loop() {
  const std::lock_guard lock(loop_mutex_);
  loop_waker_ = nullptr;
  loop_post_ = nullptr;
}

bool RunState::post_to_loop(std::function<void()> task) {
  // Posting under the loop mutex means detach_loop waits for a post in progress. After detach_loop
  // returns, the post function is never called.
  const std::lock_guard lock(loop_mutex_);
  if (!loop_post_) return false;
  loop_post_(std::move(task));
  return true;
}

void RunState::wake_loop() {
  const std::lock_guard lock(loop_mutex_);
  if (loop_waker_) loop_waker_();
}

std::optional<std::string> terminal_error(RunState& state, Deadline deadline) {
  if (state.cancel_requested()) state.request_stop(StopReason::Cancelled);
  if (Clock::now() >= deadline) state.request_stop(StopReason::TimedOut);

  const std::uint8_t terminal = state.browser_terminal();
  // Levels 1 to 3 are the browser terminal kinds. A recorded level wins over any stop reason.
  if (terminal >= 1 && terminal <= 3) {
    return std::string(browser_terminal_text(static_cast<browser::BrowserTerminal>(terminal)));
  }
  const StopReason reason = state.stop_reason();
  if (reason == StopReason::None) return std::nullopt;
  // A mutation handed to the browser without an answer replaces the plain stop text. A timed-out
  // run with a dispatched bookmark request gets the bookmark text.
  if (const auto unknown = outcome_unknown_text(state)) return std::string(*unknown);
  return std::string(stop_text(reason));
}

void decrement_dispatches(std::atomic<std::uint64_t>& counter) {
  std::uint64_t current = counter.load(std::memory_order_acquire);
  while (current > 0 && !counter.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
  }
}

std::optional<HostInFlight> HostInFlight::enter(const std::shared_ptr<RunState>& state) {
  const std::lock_guard lock(state->hosts_mutex_);
  // Counting under the same mutex that close_hosts uses means no call can enter after close_hosts
  // has read the count as idle.
  if (state->hosts_closed_) return std::nullopt;
  ++state->hosts_in_flight_;
  return HostInFlight(state);
}

HostInFlight::~HostInFlight() {
  // A moved-from guard holds no state and counts nothing.
  if (!state_) return;
  bool idle = false;
  {
    const std::lock_guard lock(state_->hosts_mutex_);
    --state_->hosts_in_flight_;
    idle = state_->hosts_in_flight_ == 0;
  }
  if (idle) state_->wake_loop();
}

CancelOnDrop::~CancelOnDrop() {
  if (!armed_) return;
  // The drop flag is set before the cancel. Whoever observes the resulting stop therefore also
  // sees cancelled_by_drop as true.
  state_->cancelled_by_drop_.store(true, std::memory_order_release);
  state_->cancel();
}

}  // namespace tovrin_mcp::script
