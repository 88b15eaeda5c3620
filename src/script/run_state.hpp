#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/cancellation.hpp"
#include "broker/error.hpp"
#include "browser/cancellation.hpp"

// The shared state of one script run: why it stopped (set once), the worst
// way a browser operation of the run ended after a cancellation, which
// mutating browser requests left without an answer, the host calls in flight,
// the console lines and the pending timers. Reached from the waiting tool
// call, the run thread (its loop and the engine's interrupt handler) and the
// host calls of the run; every member is safe to use from any thread.
namespace tovrin_mcp::script {

using Clock = std::chrono::steady_clock;
// A run's deadline on the monotonic clock; now >= deadline counts as passed.
using Deadline = Clock::time_point;

enum class StopReason : std::uint8_t {
  None = 0,
  TimedOut = 1,
  Cancelled = 2,
  HostCallLimit = 3,
  LogLimit = 4,
};

inline constexpr std::string_view kTimedOutText = "browser.run timed out";
inline constexpr std::string_view kCancelledText = "browser.run was cancelled";

// The text a run stopped for this reason ends with; empty for None.
[[nodiscard]] std::string_view stop_text(StopReason reason);

// The text of a browser terminal level 1..3 (browser::BrowserTerminal).
[[nodiscard]] std::string_view browser_terminal_text(browser::BrowserTerminal terminal);

inline constexpr std::size_t kMaxLogLines = 1000;
inline constexpr std::uint64_t kMaxLogsJsonBytes = 1048576;

// One pending timer of a script, the entry of one wait. Destroying it wakes
// its waiter as not fired; the table may be closed from any thread, also
// inside the engine, so that wake-up is posted to the run loop, never run in
// place. The token tells one wait from another under the same id.
class TimerEntry {
 public:
  explicit TimerEntry(std::uint64_t token = 0) : token_(token) {}
  TimerEntry(const TimerEntry&) = delete;
  TimerEntry& operator=(const TimerEntry&) = delete;
  virtual ~TimerEntry() = default;

  [[nodiscard]] std::uint64_t token() const { return token_; }
  // The wait took its own entry back: dropping it then wakes nobody.
  virtual void disarm() {}

 private:
  std::uint64_t token_;
};

// The script's pending timers by id. Once closed, it stays closed and holds
// no entry.
struct TimerTable {
  bool closed = false;
  // The token of the next wait; tokens are never reused within a run.
  std::uint64_t next_token = 1;
  std::map<std::uint32_t, std::unique_ptr<TimerEntry>> entries;

  // Takes the entry under `id` only when it is the one with `token`: a wait
  // whose entry was replaced by a later wait under the same id finds nothing.
  [[nodiscard]] std::unique_ptr<TimerEntry> take(std::uint32_t id, std::uint64_t token);
};

class RunState {
  struct Private {
    explicit Private() = default;
  };

 public:
  explicit RunState(Private) {}
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;
  ~RunState();

  [[nodiscard]] static std::shared_ptr<RunState> create();

  // ---- Stopping -----------------------------------------------------------

  // Closes the hosts; sets the reason unless one is set already; only the
  // call that set it signals the stop (one pending wake-up for the run
  // loop, kept until the loop takes it).
  void request_stop(StopReason reason);

  // Refuses new host calls and drops every pending timer (each wakes as not
  // fired). Wakes the run loop when no host call is in flight. Idempotent.
  void close_hosts();

  // Sets the cancel flag, then requests the Cancelled stop.
  void cancel();

  [[nodiscard]] StopReason stop_reason() const { return stop_reason_.load(std::memory_order_acquire); }

  // Takes the pending stop signal: true once after the stop was requested.
  [[nodiscard]] bool take_stop_signal() { return stop_signal_.exchange(false, std::memory_order_acq_rel); }

  // Set once a stop is requested: what a host call that goes on for long
  // (a capture series) watches, to end between its steps.
  [[nodiscard]] const std::shared_ptr<async::Cancellation>& stopped() const { return stopped_; }

  // ---- Interrupting the engine ----------------------------------------------

  // While attached, a stop request (from any thread) also calls `interrupt`,
  // which must return at once; it runs at once when a stop was requested
  // already. Its last call has returned when detach_interrupt() returns.
  void attach_interrupt(std::function<void()> interrupt);
  void detach_interrupt();

  // ---- Host calls -----------------------------------------------------------

  // No host call in flight and none may start.
  [[nodiscard]] bool hosts_idle() const;
  [[nodiscard]] std::uint64_t hosts_in_flight() const;

  // ---- Browser terminal level and outcome-unknown counters ------------------

  // Raises the browser terminal level to that of a failed broker request
  // (Cancelled 1, DeadlineExceeded 2, TransportOutcomeUnknown 3), only while
  // the call's cancellation is set; any other kind records nothing.
  void record_browser_error(broker::BrokerError kind, const browser::CallContext& ctx);
  // Raises the browser terminal level to the terminal kind recorded on the
  // call's cancellation, if any.
  void record_scoped_browser_terminal(const browser::CallContext& ctx);
  [[nodiscard]] std::uint8_t browser_terminal() const {
    return browser_terminal_.load(std::memory_order_acquire);
  }

  // Mutation counters: raised by the dispatch callback when a request is
  // handed to the browser, lowered (never below 0) by the call when its
  // answer arrives.
  std::atomic<std::uint64_t> history_delete_url_dispatches{0};
  std::atomic<std::uint64_t> history_delete_range_dispatches{0};
  std::atomic<std::uint64_t> bookmark_dispatches{0};
  std::atomic<std::uint64_t> family_dispatches{0};
  // Only ever raised.
  std::atomic<std::uint64_t> host_calls{0};
  std::atomic<std::uint64_t> raw_cdp_calls{0};
  std::atomic<std::uint64_t> raw_cdp_rewrites{0};
  std::atomic<bool> raw_cdp_used{false};
  std::atomic<bool> settings_dispatched{false};

  // ---- Cancellation flags ----------------------------------------------------

  [[nodiscard]] bool cancel_requested() const { return cancel_.load(std::memory_order_acquire); }
  [[nodiscard]] bool cancelled_by_drop() const { return cancelled_by_drop_.load(std::memory_order_acquire); }

  // ---- Logs ----------------------------------------------------------------

  // Appends a console line unless that would make more than 1000 lines or
  // more than 1 MiB of logs as a compact JSON array; false when refused (the
  // line is then not stored).
  [[nodiscard]] bool append_log(std::string line);
  [[nodiscard]] std::vector<std::string> logs() const;

  // ---- Timers --------------------------------------------------------------

  // Runs `action` on the timer table under its lock. Entries it removes are
  // destroyed after the lock is released.
  void with_timers(const std::function<void(TimerTable&, std::vector<std::unique_ptr<TimerEntry>>&)>& action);

  // ---- The run loop ----------------------------------------------------------

  // Queues a task on the run loop and returns at once.
  using LoopPost = std::function<void(std::function<void()>)>;

  // The run thread's way to be woken: `waker` must post to the run loop and
  // return at once; `post` queues a task there. Both are called from any
  // thread, including inside the engine, and never after detach_loop()
  // returns.
  void attach_loop(std::function<void()> waker, LoopPost post = {});
  void detach_loop();

  // Runs `task` on the run loop later, never in place; false (the task
  // dropped) when no loop is attached.
  bool post_to_loop(std::function<void()> task);

 private:
  friend class HostInFlight;
  friend class CancelOnDrop;

  void wake_loop();

  std::atomic<StopReason> stop_reason_{StopReason::None};
  std::atomic<std::uint8_t> browser_terminal_{0};
  std::atomic<bool> stop_signal_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> cancelled_by_drop_{false};

  mutable std::mutex hosts_mutex_;
  std::uint64_t hosts_in_flight_ = 0;  // guarded by hosts_mutex_
  bool hosts_closed_ = false;          // guarded by hosts_mutex_

  mutable std::mutex logs_mutex_;
  std::vector<std::string> logs_;      // guarded by logs_mutex_
  std::uint64_t logs_json_bytes_ = 2;  // "[]" plus the lines; guarded by logs_mutex_

  std::mutex timers_mutex_;
  TimerTable timers_;  // guarded by timers_mutex_

  std::mutex loop_mutex_;
  std::function<void()> loop_waker_;  // guarded by loop_mutex_
  LoopPost loop_post_;                // guarded by loop_mutex_

  std::mutex interrupt_mutex_;
  std::function<void()> interrupt_;  // guarded by interrupt_mutex_

  const std::shared_ptr<async::Cancellation> stopped_ = async::Cancellation::create();
};

// The single text that ends a stopped run, or nothing while it runs:
// a set cancel flag becomes the Cancelled stop and a passed deadline the
// TimedOut stop (whichever reason came first stays); then the browser
// terminal text, else the outcome-unknown text of a mutation handed to the
// browser without an answer, else the stop reason's text.
[[nodiscard]] std::optional<std::string> terminal_error(RunState& state, Deadline deadline);

// Lowers a mutation counter by one, leaving 0 unchanged.
void decrement_dispatches(std::atomic<std::uint64_t>& counter);

// One host call in flight. enter() refuses once the hosts are closed; the
// last guard to go wakes the run loop.
class HostInFlight {
 public:
  [[nodiscard]] static std::optional<HostInFlight> enter(const std::shared_ptr<RunState>& state);

  HostInFlight(HostInFlight&& other) noexcept : state_(std::move(other.state_)) {}
  HostInFlight& operator=(HostInFlight&&) = delete;
  HostInFlight(const HostInFlight&) = delete;
  HostInFlight& operator=(const HostInFlight&) = delete;
  ~HostInFlight();

 private:
  explicit HostInFlight(std::shared_ptr<RunState> state) : state_(std::move(state)) {}

  std::shared_ptr<RunState> state_;
};

// Held by the waiting tool call: if it goes while still armed (the call was
// dropped), the run is cancelled and marked as cancelled by drop.
class CancelOnDrop {
 public:
  explicit CancelOnDrop(std::shared_ptr<RunState> state) : state_(std::move(state)) {}
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  ~CancelOnDrop();

  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<RunState> state_;
  bool armed_ = true;
};

}  // namespace tovrin_mcp::script
