#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <quickjs.h>

#include "script/host.hpp"
#include "script/run_state.hpp"

// The host side of script timers: the run's timer table holds one entry per
// pending wait, and a wait sleeps on the run loop until its delay has passed
// or its entry goes (cancelled, replaced, or dropped when the run's hosts
// close), whichever comes first.
namespace tovrin_mcp::script {

inline constexpr std::size_t kMaxPendingTimers = 1000;
inline constexpr double kMaxTimerDelayMs = 121000;
inline constexpr std::string_view kTooManyTimers = "browser.run allows at most 1000 pending timers";

inline constexpr std::string_view kTimerWaitGlobal = "__tovrinMcpTimerWait";
inline constexpr std::string_view kTimerCancelGlobal = "__tovrinMcpTimerCancel";

// How long a wait of `delay_ms` milliseconds sleeps: a negative or
// non-finite delay not at all, a delay above 121000 ms for 121000 ms;
// fractions of a millisecond count.
[[nodiscard]] std::chrono::nanoseconds timer_delay(double delay_ms);

// Installs the two timer globals on the context of `calls`:
// __tovrinMcpTimerWait(id, delay) answers a promise that fulfils with true
// when the delay has passed with the wait's entry still in place, and with
// false when the entry went first or the table was closed; it rejects with a
// RangeError when 1000 waits are pending. A second wait under an id replaces
// the first, which then answers false. __tovrinMcpTimerCancel(id) removes
// the id's entry, if any. Failure: the error text.
[[nodiscard]] std::expected<void, std::string> install_timer_hosts(JSContext* ctx,
                                                                   const std::shared_ptr<HostCalls>& calls,
                                                                   const std::shared_ptr<RunState>& state);

}  // namespace tovrin_mcp::script
