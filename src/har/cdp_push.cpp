/*
 * Pushes the persistent scope's CDP event batches to the MCP client as notifications. CdpPush
 * stores one sink under a plain mutex, set by the first caller and never replaced, and at most one
 * Subscription under an async mutex. subscribe checks the options, then stops the running pump and
 * waits for it. It makes a first drain itself, so that a failing drain reaches the caller as an
 * error, and then spawns pump on the runtime. The pump alternates drain and handle until its stop
 * flag is set or the sink reports a failed delivery. The spawned task's completion handler sets
 * the PumpTask signal, which stop_pump waits on and unsubscribe and pumping read.
 */
#include "har/cdp_push.hpp"

#include "background/cdp_road.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace tovrin_mcp::har {

using Json = nlohmann::json;

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kDefaultPoll{10};
constexpr std::int64_t kMaxPoll = 1000;
constexpr auto kFailurePause = 1s;
// The failure pause is cut into 50 ms steps so that a stop set during it is noticed within one
// step instead of after the full second.
constexpr auto kPauseStep = 50ms;

// False when notify failed; handle reads that as the client being gone and ends the pump.
asio::awaitable<bool> send_through(std::shared_ptr<mcp::Peer> client, Json params) {
  auto sent = co_await client->notify(std::string(kCdpEventsNotification), std::move(params));
  co_return sent.has_value();
}

// A whole number above zero, in integer or floating-point form.
bool positive_count(const Json& value) {
  // Unsigned is tested first because nlohmann's is_number_integer is also true for unsigned
  // values, and reading one above the int64 range as int64 would turn it negative.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() > 0;
  if (value.is_number_float()) {
    const double count = value.get<double>();
    // A float counts only when finite and whole: 3.0 counts, while 2.5, NaN and infinity do not.
    return count > 0 && std::isfinite(count) && std::trunc(count) == count;
  }
  return false;
}

// A batch with no events, no positive "dropped" count and no "scopeRebuilt": true is an empty poll
// result and is not sent.
bool worth_sending(const Json& batch) {
  const auto events = batch.find("events");
  if (events != batch.end() && events->is_array() && !events->empty()) return true;
  if (const auto dropped = batch.find("dropped"); dropped != batch.end() && positive_count(*dropped)) return true;
  const auto rebuilt = batch.find("scopeRebuilt");
  return rebuilt != batch.end() && rebuilt->is_boolean() && rebuilt->get<bool>();
}

// Sends what the drain brought, when worth it; false when the pump must end.
asio::awaitable<bool> handle(const Sink& sink, std::expected<Json, std::string> outcome,
                             const std::atomic<bool>& stop, async::WaitClock& clock) {
  // A failed drain is reported to the client. If that report cannot be delivered the pump ends;
  // otherwise it pauses up to kFailurePause, so a drain that keeps failing is not retried in a
  // tight loop.
  if (!outcome) {
    Json report{{"error", std::move(outcome.error())}};
    const bool delivered = co_await sink(std::move(report));
    if (!delivered) co_return false;
    const auto until = clock.now() + kFailurePause;
    for (auto now = clock.now(); now < until && !stop.load(); now = clock.now()) {
      // Each step sleeps the smaller of 50 ms and the time left, so the last step ends at `until`
      // instead of overshooting it.
      co_await clock.sleep(std::min<async::WaitClock::Clock::duration>(kPauseStep, until - now));
    }
    co_return true;
  }
  Json batch = std::move(*outcome);
  // Non-object or empty batches are dropped but the pump keeps going.
  if (!batch.is_object() || !worth_sending(batch)) co_return true;
  batch.erase("remaining");
  co_return co_await sink(std::move(batch));
}

// Reads "pollMs": 10 when absent or null, else a whole JSON number 1..1000.
std::optional<std::chrono::milliseconds> poll_interval(const Json& options) {
  const auto found = options.find("pollMs");
  if (found == options.end() || found->is_null()) return kDefaultPoll;
  std::int64_t value = 0;
  if (found->is_number_unsigned()) {
    // An unsigned value above 1000 is mapped to 1001 so the range check below rejects it, instead
    // of being read as int64; floats such as 10.0, strings and booleans give no interval at all.
    value = found->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxPoll) ? kMaxPoll + 1
                                                                               : found->get<std::int64_t>();
  } else if (found->is_number_integer()) {
    value = found->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (value < 1 || value > kMaxPoll) return std::nullopt;
  return std::chrono::milliseconds(value);
}

}  // namespace

Sink peer_sink(std::shared_ptr<mcp::Peer> client) {
  // The lambda holds the peer's shared_ptr, so the peer stays alive as long as any copy of the
  // sink.
  return [client = std::move(client)](Json params) { return send_through(client, std::move(params)); };
}

asio::awaitable<void> stop_pump(Subscription subscription) {
  // The flag does not cut short a drain already under way; the wait ends only once the pump's
  // completion handler sets its signal.
  subscription.stop->store(true, std::memory_order_seq_cst);
  co_await subscription.task.wait();
}

asio::awaitable<void> pump(Sink sink, Drain drain, std::expected<Json, std::string> first,
                           std::chrono::milliseconds poll, std::shared_ptr<std::atomic<bool>> stop,
                           std::shared_ptr<async::WaitClock> clock) {
  // The first drain's result is handled before the loop drains again, so its events reach the
  // client first.
  bool going = co_await handle(sink, std::move(first), *stop, *clock);
  while (going && !stop->load()) {
    // Later drains carry only "max" and "waitMs" 250, unlike the first drain, which carried the
    // method prefixes and "waitMs" 0.
    Json options{{"max", kDrainMaxEvents}, {"waitMs", 250}};
    auto drained = co_await drain(std::move(options), poll);
    going = co_await handle(sink, std::move(drained), *stop, *clock);
  }
}

// The early check under the lock avoids building a peer sink when one is stored; the other
// overload checks again under the lock, so when two callers race, the first one stored is kept.
void CdpPush::set_sink_if_absent(std::shared_ptr<mcp::Peer> client) {
  {
    const std::lock_guard lock(sink_mutex_);
    if (sink_) return;
  }
  set_sink_if_absent(peer_sink(std::move(client)));
}

void CdpPush::set_sink_if_absent(Sink sink) {
  // The shared_ptr is allocated before taking sink_mutex_, so the lock covers only the pointer
  // test and store.
  auto made = std::make_shared<const Sink>(std::move(sink));
  const std::lock_guard lock(sink_mutex_);
  if (!sink_) sink_ = std::move(made);
}

std::shared_ptr<const Sink> CdpPush::sink() const {
  const std::lock_guard lock(sink_mutex_);
  // Returns a copy of the pointer, so the caller can use the sink after the lock is released.
  return sink_;
}

asio::awaitable<std::expected<Json, std::string>> CdpPush::subscribe(Json options, Drain drain) {
  static const Json kEmpty = Json::object();
  // Options that are not an object are read as an empty object and then fail the "methods" check.
  const Json& given = options.is_object() ? options : kEmpty;
  const auto methods = given.find("methods");
  if (methods == given.end() || !methods->is_array() || methods->empty()) {
    co_return std::unexpected(
        std::string("subscribe needs methods: event-name prefixes such as ['Network.', 'Fetch.requestPaused']"));
  }
  const auto poll = poll_interval(given);
  if (!poll) co_return std::unexpected(std::string("pollMs must be an integer 1..1000"));
  auto sink_handle = sink();
  if (!sink_handle) co_return std::unexpected(std::string("no MCP client is connected to receive notifications"));
  if (!runtime_) co_return std::unexpected(std::string("CDP event push needs the helper's runtime"));

  // The slot stays locked until the coroutine returns. It covers stopping the old pump, the first
  // drain and the spawn, so a second subscribe starts only after the first is done.
  auto slot = co_await subscription_mutex_.async_lock(asio::use_awaitable);
  if (subscription_) {
    Subscription old = std::move(*subscription_);
    subscription_.reset();
    // The old pump is awaited before the first drain, so two pumps of this object never drain the
    // buffer at the same time.
    co_await stop_pump(std::move(old));
  }
  Json first_options{{"methods", *methods}, {"max", kDrainMaxEvents}, {"waitMs", 0}};
  auto first = co_await drain(std::move(first_options), *poll);
  // On failure the old subscription is already gone, so the slot is left empty.
  if (!first) co_return std::unexpected(std::move(first.error()));

  Subscription fresh;
  // Prefixes that are not strings still go to the first drain in first_options, but they are left
  // out of the recorded and returned methods.
  for (const Json& prefix : *methods) {
    if (prefix.is_string()) fresh.methods.push_back(prefix.get<std::string>());
  }
  fresh.stop = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(*runtime_, pump(*sink_handle, std::move(drain), std::move(first), *poll, fresh.stop, clock_),
                 [ended = fresh.task.ended()](const std::exception_ptr&) { ended->set(); });
  Json answer{{"methods", fresh.methods},
              {"notification", std::string(kCdpEventsNotification)},
              {"subscribed", true}};
  subscription_ = std::move(fresh);
  co_return answer;
}

asio::awaitable<Json> CdpPush::unsubscribe() {
  std::optional<Subscription> taken;
  {
    // The subscription is moved out under the slot, and the slot is released before the pump is
    // stopped.
    auto slot = co_await subscription_mutex_.async_lock(asio::use_awaitable);
    taken = std::move(subscription_);
    subscription_.reset();
  }
  Json stopped = nullptr;
  if (taken) {
    // A pump that ended on its own (a client that is gone) reports "stopped": null, not its
    // prefixes.
    if (!taken->task.finished()) stopped = taken->methods;
    co_await stop_pump(std::move(*taken));
  }
  co_return Json{{"stopped", std::move(stopped)}, {"subscribed", false}};
}

asio::awaitable<bool> CdpPush::pumping() {
  auto slot = co_await subscription_mutex_.async_lock(asio::use_awaitable);
  co_return subscription_ && !subscription_->task.finished();
}

}  // namespace tovrin_mcp::har
