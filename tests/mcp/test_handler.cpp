/*
 * Implements a scripted tool handler for server tests. list_tools advertises a fixed tool set, and
 * call_tool dispatches on the tool name, either answering at once or waiting on signals the test
 * controls. A "hold" call and release() meet in holds_, a map of signals by key guarded by mutex_,
 * so whichever comes first creates the signal and the other reuses it. held_ counts the hold calls
 * waiting right now and wakes wait_for_held through held_changed_, so a test can block until a
 * known number of calls are parked before releasing them.
 */
#include "mcp/test_handler.hpp"
#include "support/wait.hpp"

#include <chrono>
#include <stdexcept>

#include <asio/experimental/awaitable_operators.hpp>

namespace tovrin_mcp::mcp::test {

using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

using tovrin_mcp::test::sleep_for;

void TestHandler::release(int key) {
  std::shared_ptr<async::Signal> released;
  {
    std::lock_guard lock(mutex_);
    auto& slot = holds_[key];
    // A release that comes before its hold call creates the signal already set, so the later call
    // finds it set.
    if (!slot) slot = std::make_shared<async::Signal>();
    released = slot;
  }
  // The signal is set only after mutex_ is dropped.
  released->set();
}

bool TestHandler::wait_for_held(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before the first wait and on each wakeup, so a count already reached
  // returns true at once. It needs an exact match, so overshooting the count does not satisfy it.
  return held_changed_.wait_for(lock, timeout, [&] { return held_ == count; });
}

json TestHandler::list_tools() const {
  ++lists_;
  json tools = json::array();
  for (const char* name :
       {"echo", "hold", "gate", "wait_cancel", "ignore_cancel", "bad_args", "notify", "throw"}) {
    tools.push_back({{"name", name},
                     {"description", std::string("the ") + name + " tool"},
                     {"inputSchema", {{"type", "object"}}}});
  }
  tools.push_back({{"name", "tasky"},
                   {"inputSchema", {{"type", "object"}}},
                   {"execution", {{"taskSupport", "optional"}}}});
  return tools;
}

asio::awaitable<CallOutcome> TestHandler::call_tool(ToolCall call) {
  ++calls_;
  {
    std::lock_guard lock(mutex_);
    // Only the first call's peer is kept; later calls leave it unchanged.
    if (!first_peer_) first_peer_ = call.peer;
  }
  const std::string& name = call.name;
  if (name == "echo") co_return success_result(call.arguments.dump(), call.arguments);
  if (name == "repeated_keys") {
    json pointers = json::array();
    for (const auto& pointer : call.repeated_keys) pointers.push_back(pointer.to_string());
    co_return success_result(pointers.dump(), json{{"pointers", pointers}});
  }
  if (name == "hold") {
    std::shared_ptr<async::Signal> released;
    {
      std::lock_guard lock(mutex_);
      // A missing "key" counts as 0, so keyless hold calls share the signal that release(0) sets.
      auto& slot = holds_[call.arguments.value("key", 0)];
      if (!slot) slot = std::make_shared<async::Signal>();
      released = slot;
      ++held_;
    }
    // The notify follows the locked increment, so the woken predicate sees the new count.
    held_changed_.notify_all();
    co_await released->wait();
    {
      std::lock_guard lock(mutex_);
      // The decrease does not notify, so a waiter sees it only at its next wakeup.
      --held_;
    }
    co_return success_result(call.arguments.dump(), call.arguments);
  }
  if (name == "gate") {
    waiting_signal_.set();
    co_await gate_.wait();
    co_return success_result("gate passed", json::object());
  }
  if (name == "wait_cancel") {
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(call.cancellation);
    }
    waiting_signal_.set();
    // Whichever side finishes first ends the wait. After the 10 s timeout, is_cancelled() is still
    // false, so the call answers "not cancelled".
    co_await (call.cancellation->cancelled() || sleep_for(std::chrono::seconds(10)));
    co_return success_result(call.cancellation->is_cancelled() ? "cancelled" : "not cancelled",
                             json::object());
  }
  if (name == "ignore_cancel") {
    waiting_signal_.set();
    co_await sleep_for(std::chrono::hours(1));
    co_return success_result("woke", json::object());
  }
  if (name == "bad_args") co_return std::unexpected(RpcError{kInvalidParams, "invalid tool arguments"});
  if (name == "notify") {
    const int count = call.arguments.value("count", 1);
    // The defaults are 1 notification of 10 bytes. With count 2 and size 3, two notifications go
    // out with i 0 and 1, each carrying blob "nnn".
    const std::size_t size = call.arguments.value("size", std::size_t{10});
    for (int i = 0; i < count; ++i) {
      json params = {{"i", i}, {"blob", std::string(size, 'n')}};
      std::string method = "notifications/test/blob";
      auto sent = co_await call.peer->notify(std::move(method), std::move(params));
      // The first failed send ends the call, and the remaining notifications are not sent.
      if (!sent) co_return failure_result("notification failed");
    }
    co_return success_result("sent", json::object());
  }
  // The exception leaves the coroutine and reaches whoever awaits call_tool.
  if (name == "throw") throw std::runtime_error("tool bug");
  if (name == "tasky") co_return success_result("tasky ran", json::object());
  co_return std::unexpected(RpcError{kMethodNotFound, "tools/call"});
}

}  // namespace tovrin_mcp::mcp::test
