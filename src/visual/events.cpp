/*
 * Checks the events() options, then, in a coroutine, configures the browser's event buffer for the
 * connection's persistent scope and drains it. It polls until a batch has events or the wait runs
 * out. The requested prefixes are stored in shared state before the scope is built, so a later
 * call without "methods" reuses them. The scope record keeps the list last sent for that scope,
 * and the browser is configured again whenever that list differs from the requested one.
 * events_scope records the scope the buffer was last configured under, which is what yields
 * "scopeRebuilt".
 */
#include "visual/events.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "visual/emulation.hpp"
#include "visual/persistent_scope.hpp"

namespace tovrin_mcp::visual {

using Json = nlohmann::json;

namespace {

constexpr std::size_t kMaxPrefixBytes = 128;
constexpr double kMaxBatch = 1000;
constexpr double kMaxWaitMs = 10000;

// What the options ask for, read before anything is sent or stored.
struct DrainRequest {
  std::optional<std::vector<std::string>> methods;  // none: keep the remembered list
  std::int64_t max = 500;
  double wait_ms = 0;
};

// Options that are not an object read as empty, which gives the defaults max 500 and waitMs 0.
// Each prefix must be 1 to 128 bytes. The range test runs before truncation, so max 0.5 is refused
// and 10.7 becomes 10.
std::expected<DrainRequest, std::string> read_request(const Json& options) {
  static const Json kEmpty = Json::object();
  const Json& object = options.is_object() ? options : kEmpty;
  DrainRequest request;
  if (const auto methods = object.find("methods"); methods != object.end() && !methods->is_null()) {
    if (!methods->is_array()) return std::unexpected(std::string("methods must be an array of event-name prefixes"));
    std::vector<std::string> prefixes;
    prefixes.reserve(methods->size());
    for (const Json& prefix : *methods) {
      if (!prefix.is_string() || prefix.get_ref<const std::string&>().empty() ||
          prefix.get_ref<const std::string&>().size() > kMaxPrefixBytes) {
        return std::unexpected(std::string(
            "methods must be non-empty event-name prefixes such as 'Fetch.' or 'Network.responseReceived'"));
      }
      prefixes.push_back(prefix.get<std::string>());
    }
    request.methods = std::move(prefixes);
  }
  auto max = number(object, "max");
  if (!max) return std::unexpected(std::move(max.error()));
  auto wait = number(object, "waitMs");
  if (!wait) return std::unexpected(std::move(wait.error()));
  const double max_value = max->value_or(500);
  const double wait_value = wait->value_or(0);
  if (!(max_value >= 1 && max_value <= kMaxBatch && wait_value >= 0 && wait_value <= kMaxWaitMs)) {
    return std::unexpected(std::string("events needs max 1..1000 and waitMs 0..10000"));
  }
  request.max = static_cast<std::int64_t>(std::trunc(max_value));
  request.wait_ms = wait_value;
  return request;
}

bool has_events(const Json& batch) {
  const auto events = batch.find("events");
  return events != batch.end() && events->is_array() && !events->empty();
}

asio::awaitable<VisualResult<Json>> drain_steps(const VisualContext& ctx,
                                                std::expected<DrainRequest, std::string> request,
                                                std::chrono::milliseconds poll, async::WaitClock& clock) {
  // A bad request becomes the coroutine's result, so the error appears when the awaitable is
  // awaited, not when it is created.
  if (!request) co_return std::unexpected(std::move(request.error()));
  // New prefixes are stored before the scope is built, so they stay remembered even if building
  // the scope or configuring it fails.
  if (request->methods) {
    auto inner = co_await ctx.state.lock_inner();
    inner->events = std::move(request->methods);
  }
  const auto start = clock.now();
  bool scope_rebuilt = false;
  auto scope = co_await persistent_scope(ctx);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  const domain::Bytes16 kept = *scope;

  for (;;) {
    std::optional<std::vector<std::string>> requested;
    std::optional<std::vector<std::string>> configured;
    std::optional<domain::Bytes16> events_scope;
    {
      auto inner = co_await ctx.state.lock_inner();
      requested = inner->events;
      // The configured list counts only when it belongs to the scope id this call holds. A scope
      // with another id counts as unconfigured, which makes the loop send the list again.
      if (inner->scope && inner->scope->id == kept) configured = inner->scope->events;
      events_scope = inner->events_scope;
    }
    if (!requested) co_return std::unexpected(std::string("pass methods (event-name prefixes) on the first events() call"));

    if (!configured || *configured != *requested) {
      Json params{{"methods", *requested}};
      auto done = co_await raw(ctx, kept, browser::cdp_target::Browser{}, "TovrinMcp.configureEvents",
                               std::move(params));
      if (!done) {
        // Only a configureEvents failure is mapped to kNeedsNewerBuild; a drain failure below is
        // passed on unchanged.
        if (is_missing_method(done.error())) co_return std::unexpected(std::string(kNeedsNewerBuild));
        co_return std::unexpected(std::move(done.error()));
      }
      auto inner = co_await ctx.state.lock_inner();
      // scopeRebuilt becomes true only when a configuration happens under a scope other than the
      // one last configured. Once set, it stays true for the rest of this call.
      if (events_scope && *events_scope != kept) scope_rebuilt = true;
      inner->events_scope = kept;
      if (inner->scope && inner->scope->id == kept) inner->scope->events = std::move(requested);
    }

    Json params{{"max", request->max}};
    auto drained =
        co_await raw(ctx, kept, browser::cdp_target::Browser{}, "TovrinMcp.drainEvents", std::move(params));
    if (!drained) co_return std::unexpected(std::move(drained.error()));
    Json batch = std::move(drained->result);
    // A null result counts as an empty batch, which has no events and so keeps polling while time
    // remains.
    if (batch.is_null()) batch = Json::object();
    if (!batch.is_object()) {
      co_return std::unexpected(std::string("the browser answered TovrinMcp.drainEvents with something other than an object"));
    }

    // Time is measured from before the scope was obtained, so setup counts toward waitMs. Example:
    // waitMs 100 with a 40 ms poll drains at about 0, 40, 80 and 120 ms, and returns the last
    // batch even if it is empty.
    const std::chrono::duration<double, std::milli> waited = clock.now() - start;
    if (!has_events(batch) && waited.count() < request->wait_ms) {
      co_await clock.sleep(poll);
      continue;
    }
    batch["scopeRebuilt"] = scope_rebuilt;
    co_return batch;
  }
}

}  // namespace

bool is_missing_method(std::string_view failure) {
  return failure.starts_with("CDP error: ") &&
         (failure.find("wasn't found") != std::string_view::npos ||
          failure.find("not found") != std::string_view::npos) &&
         failure.find("Session with given id not found") == std::string_view::npos;
}

// A plain function: the options are read here, so the coroutine only gets
// named, moved values (g++ 12 mishandles temporaries handed to a coroutine).
asio::awaitable<VisualResult<Json>> drain_events(const VisualContext& ctx, const Json& options,
                                                 std::chrono::milliseconds poll, async::WaitClock& clock) {
  // Invalid options are not rejected here. They go to the coroutine, which reports them as its
  // first step.
  auto request = read_request(options);
  return drain_steps(ctx, std::move(request), poll, clock);
}

}  // namespace tovrin_mcp::visual
