#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "browser/records/common.hpp"
#include "script/run_state.hpp"

// One mutating browser request's share of a run's mutation counter: the
// callback handed to the browser client raises the counter when the request
// leaves for the browser, and the call lowers it again once the answer,
// whatever it is, has come back. A call that is dropped before its answer
// never lowers it, which is how a stopped run knows the outcome is unknown.
namespace tovrin_mcp::script::host {

using DispatchCounter = std::atomic<std::uint64_t> RunState::*;

class CountedDispatch {
 public:
  CountedDispatch(std::shared_ptr<RunState> state, DispatchCounter counter);

  // The callback for the browser client: called at most once, it adds 1 to
  // the counter and marks this request as dispatched. Take it once.
  [[nodiscard]] browser::DispatchCallback callback();

  // After the call has returned: lowers the counter by 1 (never below 0)
  // when the request was dispatched, at most once.
  void answered();

  [[nodiscard]] bool dispatched() const { return dispatched_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<RunState> state_;
  DispatchCounter counter_;
  std::shared_ptr<std::atomic<bool>> dispatched_ = std::make_shared<std::atomic<bool>>(false);
  bool settled_ = false;
};

}  // namespace tovrin_mcp::script::host
