#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "mcp/signal.hpp"

namespace tovrin_mcp::mcp {

// The cancellation state of one tool call, shared between the server (which
// cancels it when the client sends notifications/cancelled, or when the
// session ends) and the handler running the call. It is passed to the handler
// explicitly; there is no ambient "current" cancellation.
//
// Cancelling is cooperative: the call sees the flag or wakes from wait(), stops
// what it can, and still returns its answer, which the server sends.
class CallCancellation {
 public:
  [[nodiscard]] static std::shared_ptr<CallCancellation> create() {
    return std::make_shared<CallCancellation>();
  }

  [[nodiscard]] bool is_cancelled() const noexcept { return signal_.is_set(); }

  // Sets the flag and wakes the waiters. Returns true only for the call that
  // set it; later calls change nothing.
  bool cancel() noexcept { return signal_.set(); }

  // Completes once the call is cancelled (at once if it already is). Use it
  // in a race such as `co_await (work() || cancellation.wait())`.
  [[nodiscard]] asio::awaitable<void> wait() const { return signal_.wait(); }

 private:
  Signal signal_;
};

}  // namespace tovrin_mcp::mcp
