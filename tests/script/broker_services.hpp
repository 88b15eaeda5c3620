#pragma once

// What the tests of browser calls from scripts share: a service over a real
// broker with the unrestricted policy and a scripted browser at its other
// end, the agent texts of each failure kind, and a hold that keeps a
// browser operation's answer back after its dispatch callback ran.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "boundary/tool_context.hpp"
#include "broker/broker.hpp"
#include "script/run.hpp"

namespace tovrin_mcp::script::test {

// "failure {kind}" for every kind, so a test sees which kind was answered.
[[nodiscard]] std::string_view failure_text(broker::BrokerError kind);

class BrokerServices final : public RunServices {
 public:
  explicit BrokerServices(std::shared_ptr<browser::BrowserPort> port, bool with_browser = true);

  bool open = true;

  [[nodiscard]] bool unrestricted() const override { return open; }
  [[nodiscard]] std::optional<BrowserAccess> browser_access() const override;
  asio::awaitable<std::expected<void, std::string>> close_cdp_scope(const RunId& run_id,
                                                                    const browser::CallContext& ctx) override;
  asio::awaitable<void> abort_raw_cdp_scope(const browser::CallContext& ctx) override;

 private:
  bool with_browser_;
  std::shared_ptr<broker::Broker> broker_;
  std::unique_ptr<boundary::ToolContext> tools_;
};

// With `hold` set, pause() waits until release() (from any thread); a
// caller that drops the operation meanwhile gets operation_aborted thrown
// and never an answer. `held` counts the pauses begun.
class AnswerHold {
 public:
  std::atomic<bool> hold{false};
  std::atomic<int> held{0};

  void release();
  [[nodiscard]] asio::awaitable<void> pause();

 private:
  void cancel_timer();

  std::mutex mutex_;
  bool released_ = false;                // guarded by mutex_
  asio::steady_timer* timer_ = nullptr;  // guarded by mutex_
  asio::any_io_executor executor_;       // guarded by mutex_
};

}  // namespace tovrin_mcp::script::test
