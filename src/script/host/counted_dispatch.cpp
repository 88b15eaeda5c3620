/*
 * Tracks one mutating request against a RunState counter chosen by member pointer: the callback
 * raises the counter on dispatch, and answered lowers it once afterwards.
 */
#include "script/host/counted_dispatch.hpp"

#include <utility>

namespace tovrin_mcp::script::host {

CountedDispatch::CountedDispatch(std::shared_ptr<RunState> state, DispatchCounter counter)
    : state_(std::move(state)), counter_(counter) {}

browser::DispatchCallback CountedDispatch::callback() {
  // Captures copies of the shared pointers, so the callback stays usable after this object is
  // gone.
  return [state = state_, counter = counter_, dispatched = dispatched_] {
    // Called once by the browser client; a second call changes nothing.
    if (dispatched->load(std::memory_order_acquire)) return;
    ((*state).*counter).fetch_add(1, std::memory_order_acq_rel);
    dispatched->store(true, std::memory_order_release);
  };
}

void CountedDispatch::answered() {
  if (settled_ || !dispatched()) return;
  settled_ = true;
  decrement_dispatches((*state_).*counter_);
}

}  // namespace tovrin_mcp::script::host
