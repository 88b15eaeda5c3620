#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "async/async_mutex.hpp"
#include "async/signal.hpp"
#include "async/wait_clock.hpp"
#include "mcp/peer.hpp"

// Pushing the persistent scope's CDP events to the MCP client: the sink (the
// client that made the first tool call), the one subscription of the
// connection and the pump that drains the browser's buffer and sends every
// batch worth sending as a notification.
namespace tovrin_mcp::har {

// The most events one drain of a scope's buffer asks for. The browser client
// refuses an answer of more than 65,536 JSON values, and one network event
// holds up to about 70 of them on plain pages (headers, cookies, initiators)
// and far more with script stack traces, so a drain of 1,000 could lose its
// batch; whoever drains a busy page drains again at once all the same.
inline constexpr std::uint32_t kDrainMaxEvents = 100;

inline constexpr std::string_view kCdpEventsNotification = "notifications/tovrin/cdpEvents";

// Sends one notification's params to the client: false when it could not be
// delivered (the client is gone).
using Sink = std::function<asio::awaitable<bool>(nlohmann::json params)>;

// The sink that sends "notifications/tovrin/cdpEvents" through `client`.
[[nodiscard]] Sink peer_sink(std::shared_ptr<mcp::Peer> client);

// One drain of the persistent scope's buffered events with these options and
// poll interval: the batch, or a failure text. It keeps what it drains with
// alive, as a pump outlives the call that started it.
using Drain = std::function<asio::awaitable<std::expected<nlohmann::json, std::string>>(
    nlohmann::json options, std::chrono::milliseconds poll)>;

// A running pump as its owner sees it.
class PumpTask {
 public:
  PumpTask() : ended_(std::make_shared<async::Signal>()) {}
  // Whether the pump has ended, for any reason.
  [[nodiscard]] bool finished() const { return ended_->is_set(); }
  [[nodiscard]] asio::awaitable<void> wait() const { return ended_->wait(); }
  [[nodiscard]] const std::shared_ptr<async::Signal>& ended() const { return ended_; }

 private:
  std::shared_ptr<async::Signal> ended_;
};

struct Subscription {
  std::vector<std::string> methods;  // the event-name prefixes
  std::shared_ptr<std::atomic<bool>> stop;
  PumpTask task;
};

// Sets the subscription's stop flag and waits until its pump has ended.
[[nodiscard]] asio::awaitable<void> stop_pump(Subscription subscription);

// The pump's body: handles `first`, then drains with {"max": kDrainMaxEvents,
// "waitMs": 250} and `poll` until `stop` is set or a notification cannot be
// delivered. A batch with events, drops or a rebuilt scope is sent less its
// "remaining"; a failed drain is sent as {"error": text} and followed by a
// pause of one second, in 50 ms steps that end early on `stop`.
[[nodiscard]] asio::awaitable<void> pump(Sink sink, Drain drain, std::expected<nlohmann::json, std::string> first,
                                         std::chrono::milliseconds poll, std::shared_ptr<std::atomic<bool>> stop,
                                         std::shared_ptr<async::WaitClock> clock);

class CdpPush {
 public:
  // `runtime`: the executor pumps are spawned on; none when the service was
  // built outside a runtime. `clock`: what pumps pause on.
  explicit CdpPush(std::optional<asio::any_io_executor> runtime,
                   std::shared_ptr<async::WaitClock> clock = async::WaitClock::steady())
      : runtime_(std::move(runtime)), clock_(std::move(clock)) {}
  CdpPush(const CdpPush&) = delete;
  CdpPush& operator=(const CdpPush&) = delete;

  // Stores a sink unless one is stored already: the first tool call of the
  // connection sets it for good.
  void set_sink_if_absent(std::shared_ptr<mcp::Peer> client);
  void set_sink_if_absent(Sink sink);

  // The stored sink, or null before the first tool call.
  [[nodiscard]] std::shared_ptr<const Sink> sink() const;

  [[nodiscard]] const std::optional<asio::any_io_executor>& runtime() const { return runtime_; }

  // Starts pushing: checks "methods" (a non-empty array) and "pollMs" (1 to
  // 1000, 10 when absent), stops the running pump and waits for it, makes
  // the first drain with `drain` and spawns the new pump with it. The slot
  // stays locked throughout, so two subscribes follow each other. Result:
  // {"methods", "notification", "subscribed": true}, or a failure text (the
  // slot is then empty).
  [[nodiscard]] asio::awaitable<std::expected<nlohmann::json, std::string>> subscribe(nlohmann::json options,
                                                                                      Drain drain);

  // Stops the pump, if any: {"stopped": its prefixes when it was still
  // running, else null, "subscribed": false}.
  [[nodiscard]] asio::awaitable<nlohmann::json> unsubscribe();

  // Whether a pump is running; the script SDK's polling is refused then.
  [[nodiscard]] asio::awaitable<bool> pumping();

 private:
  const std::optional<asio::any_io_executor> runtime_;
  const std::shared_ptr<async::WaitClock> clock_;
  mutable std::mutex sink_mutex_;  // the "cdp push sink mutex"; never held across a wait
  std::shared_ptr<const Sink> sink_;
  async::AsyncMutex subscription_mutex_;
  std::optional<Subscription> subscription_;  // guarded by subscription_mutex_
};

}  // namespace tovrin_mcp::har
