/*
 * Connects the service's persistent-scope event drain to the script SDK's polling and push calls.
 * Every drain runs through drain_steps, which builds a visual context from the service and a call
 * context and awaits visual::drain_events. The polled path first asks the push channel whether a
 * pump is running, and refuses with kEventsPushed if one is. push_subscribe gives the push channel
 * a drain from pump_drain, which captures the service by value and uses a default call context.
 */
#include "tool/cdp_events.hpp"

#include <utility>

#include "script/host/visual.hpp"
#include "tool/screenshot.hpp"
#include "visual/events.hpp"

namespace tovrin_mcp::tool {

using Json = nlohmann::json;

namespace {

// The shared body of every drain; `call` and `options` are taken by value, so the coroutine frame
// owns them across suspension.
asio::awaitable<std::expected<Json, std::string>> drain_steps(const TovrinMcpService& service,
                                                              browser::CallContext call, Json options,
                                                              std::chrono::milliseconds poll) {
  const visual::VisualContext ctx = visual_context(service, call);
  co_return co_await visual::drain_events(ctx, options, poll);
}

asio::awaitable<std::expected<Json, std::string>> events_steps(const TovrinMcpService& service,
                                                               browser::CallContext call, Json options) {
  // Named first: g++ 12 miscompiles a co_await inside this condition.
  const bool pushing = co_await service.cdp_push().pumping();
  // The push check comes before the options are touched, so a refusal does not depend on what the
  // options hold.
  if (pushing) co_return std::unexpected(std::string(script::host::kEventsPushed));
  if (options.is_null()) options = Json::object();
  co_return co_await drain_steps(service, std::move(call), std::move(options), visual::kEventsPoll);
}

}  // namespace

asio::awaitable<std::expected<Json, std::string>> drain_events(const TovrinMcpService& service,
                                                               const browser::CallContext& call,
                                                               const Json& options,
                                                               std::chrono::milliseconds poll) {
  // Returns drain_steps' awaitable directly, so `call` and `options` are copied into its frame
  // before this function returns.
  return drain_steps(service, call, options, poll);
}

har::Drain pump_drain(TovrinMcpService service) {
  return [service = std::move(service)](Json options, std::chrono::milliseconds poll) {
    return drain_steps(service, browser::CallContext{}, std::move(options), poll);
  };
}

asio::awaitable<std::expected<Json, std::string>> visual_events(const TovrinMcpService& service,
                                                                const browser::CallContext& call, Json options) {
  return events_steps(service, call, std::move(options));
}

asio::awaitable<std::expected<Json, std::string>> push_subscribe(const TovrinMcpService& service, Json options) {
  // Each subscribe hands the push channel a fresh drain that holds its own copy of the service.
  return service.cdp_push().subscribe(std::move(options), pump_drain(service));
}

asio::awaitable<Json> push_unsubscribe(const TovrinMcpService& service) {
  return service.cdp_push().unsubscribe();
}

}  // namespace tovrin_mcp::tool
