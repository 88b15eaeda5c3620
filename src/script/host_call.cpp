/*
 * Carries one script call of the host-call global from the engine to the service's router and
 * back. host_call_function returns the callable that reads the family, the operation and a third
 * value converted to JSON, then hands them to host_call. host_call counts the call, returns any
 * conversion refusal, and enters the run's in-flight tracker. It then marks raw-CDP use for
 * raw-CDP families, dispatches, and turns a failure into a rejected result whose text may be
 * rewritten.
 */
#include "script/host_call.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include "script/convert.hpp"
#include "script/host/router.hpp"

namespace tovrin_mcp::script {

namespace {

std::unexpected<HostError> rejected(std::string text) {
  return std::unexpected(HostError{ErrorClass::Error, std::move(text)});
}

// A family counts as raw CDP only when the router knows it and its binding sets raw_cdp; an
// unknown family does not.
bool raw_cdp_family(std::string_view family) {
  const host::FamilyBinding* binding = host::match_family(family);
  return binding != nullptr && binding->raw_cdp;
}

}  // namespace

asio::awaitable<HostResult> host_call(HostCallContext context, HostCallRequest request,
                                      std::optional<std::string> refusal) {
  RunState& state = *context.state;
  // Every call counts, also one refused below.
  if (state.host_calls.fetch_add(1, std::memory_order_acq_rel) >= kMaxHostCalls) {
    state.request_stop(StopReason::HostCallLimit);
    co_return rejected(std::string(stop_text(StopReason::HostCallLimit)));
  }
  if (refusal) co_return rejected(std::move(*refusal));

  // Entering fails once the run is stopping; an empty stop text falls back to kCancelledText.
  const auto in_flight = HostInFlight::enter(context.state);
  if (!in_flight) {
    const std::string_view text = stop_text(state.stop_reason());
    co_return rejected(std::string(text.empty() ? kCancelledText : text));
  }
  // Marked before dispatch, so a call that then fails still counts as raw-CDP use.
  const bool raw_cdp = raw_cdp_family(request.family);
  if (raw_cdp) {
    state.raw_cdp_used.store(true, std::memory_order_release);
    state.raw_cdp_calls.fetch_add(1, std::memory_order_acq_rel);
  }

  HostOutcome outcome = co_await context.service->host_dispatch(context, std::move(request));
  if (outcome) co_return std::move(*outcome);
  std::string text = std::move(outcome.error());
  // Counting rewrites lets the run's end tell when every raw-CDP call was refused by the scope
  // limit, so that no scope was opened.
  if (raw_cdp && text == kScopeLimitMarker) {
    state.raw_cdp_rewrites.fetch_add(1, std::memory_order_acq_rel);
    text = kScopeLimitText;
  }
  state.record_scoped_browser_terminal(context.call);
  co_return rejected(std::move(text));
}

AsyncHost host_call_function(HostCallContext context) {
  return [context = std::move(context)](
             const HostArgs& args) -> std::expected<asio::awaitable<HostResult>, HostError> {
    auto family = args.string(0);
    if (!family) return std::unexpected(std::move(family.error()));
    auto operation = args.string(1);
    if (!operation) return std::unexpected(std::move(operation.error()));
    if (args.size() < 3) return std::unexpected(HostError{ErrorClass::TypeError, "missing argument 2"});
    // Read now, while the value lives; judged when the call runs, after
    // it was counted.
    auto converted = to_json(args.context(), args.at(2), kMaxSdkArgsBytes);
    std::optional<std::string> refusal;
    if (!converted) {
      // Where the value broke which rule, or else what the conversion said.
      const auto where = locate_unconvertible(args.context(), args.at(2), kMaxSdkArgsBytes);
      refusal = std::string(kInvalidSdkArguments) + ": " + (where ? *where : converted.error());
    }
    HostCallRequest request{std::move(*family), std::move(*operation),
                            converted ? std::move(*converted) : nlohmann::json()};
    return host_call(context, std::move(request), std::move(refusal));
  };
}

}  // namespace tovrin_mcp::script
