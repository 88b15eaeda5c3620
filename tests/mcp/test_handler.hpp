#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "async/signal.hpp"
#include "mcp/handler.hpp"

namespace tovrin_mcp::mcp::test {

// A handler whose tools exercise the server:
// - "echo": success with the arguments as text and as structured content;
// - "hold": waits until release() of its {"key"}, then answers like echo;
// - "gate": waits until open_gate(), then answers "gate passed";
// - "wait_cancel": waits for its cancellation (10 s at most) and answers
//   "cancelled" or "not cancelled";
// - "ignore_cancel": sleeps an hour whatever happens;
// - "bad_args": the JSON-RPC error -32602 "invalid tool arguments";
// - "notify": sends {"count"} notifications "notifications/test/blob" of
//   {"size"} bytes each, then answers "sent";
// - "throw": throws;
// - "tasky": declares task support;
// - "repeated_keys" (not listed): answers the call's repeated-key pointers as
//   {"pointers": [...]}.
// Any other name is answered with -32601 "tools/call", as the real handler
// does.
class TestHandler : public Handler {
 public:
  [[nodiscard]] ServerInfo server_info() const override { return {"test-server", "1.2.3"}; }
  [[nodiscard]] std::optional<std::string> instructions() const override { return "Test instructions."; }
  [[nodiscard]] nlohmann::json list_tools() const override;
  [[nodiscard]] asio::awaitable<CallOutcome> call_tool(ToolCall call) override;

  void open_gate() { gate_.set(); }

  // Lets the "hold" call with this key answer (before or after it arrives).
  void release(int key);
  // Waits until `count` "hold" calls wait at once; false after `timeout`.
  [[nodiscard]] bool wait_for_held(std::size_t count, std::chrono::milliseconds timeout);

  // Calls that reached call_tool, and the cancellation states of the calls
  // that were waiting for one.
  int calls() const { return calls_.load(); }
  // Tool lists built (one per "tools/list").
  int lists() const { return lists_.load(); }
  std::vector<std::shared_ptr<CallCancellation>> waiting_cancellations() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  // Set once a "wait_cancel", "gate" or "ignore_cancel" call is waiting.
  const async::Signal& waiting() const { return waiting_signal_; }
  std::shared_ptr<Peer> first_peer() const {
    std::lock_guard lock(mutex_);
    return first_peer_;
  }

 private:
  async::Signal gate_;
  async::Signal waiting_signal_;
  std::atomic<int> calls_{0};
  mutable std::atomic<int> lists_{0};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<CallCancellation>> waiting_;
  std::shared_ptr<Peer> first_peer_;
  std::map<int, std::shared_ptr<async::Signal>> holds_;  // by key
  std::size_t held_ = 0;                                 // "hold" calls waiting now
  std::condition_variable held_changed_;
};

}  // namespace tovrin_mcp::mcp::test
