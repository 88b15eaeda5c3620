#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <quickjs.h>

#include "script/host.hpp"
#include "script/host/context.hpp"

// __tovrinMcpHostCall(family, operation, args): the one way SDK calls reach
// the host. Each call is counted against the run's limit, its args become
// JSON, it is in flight in the run's host tracker while the service's router
// handles it, and its outcome settles the script's promise.
namespace tovrin_mcp::script {

inline constexpr std::string_view kHostCallGlobal = "__tovrinMcpHostCall";
inline constexpr std::uint64_t kMaxHostCalls = 256;
inline constexpr std::string_view kInvalidSdkArguments = "invalid browser SDK arguments";
// One call's args as JSON text may be this long: far above anything a
// handler accepts, and small enough that every call of a run in flight at
// once cannot hold much more host memory than the engine's own limit.
inline constexpr std::size_t kMaxSdkArgsBytes = 8 * 1024 * 1024;

// What the raw CDP handlers answer when the browser refuses another
// raw-CDP scope, and the text the script sees instead.
inline const std::string kScopeLimitMarker = std::string("\0raw-cdp-scope-limit", 20);
inline constexpr std::string_view kScopeLimitText =
    "browser resource limit exceeded (raw-CDP scope or payload limit). Tovrin builds before the "
    "agent-observability patch allow one raw-CDP scope per connection, which browser.emulate, "
    "browser.persistent and advanced captures hold: call browser.persistent.reset() first, or update Tovrin.";

// The function behind the global (length 3), whose calls carry `context`.
[[nodiscard]] AsyncHost host_call_function(HostCallContext context);

// One call past the reading of its arguments; `refusal` says why its args
// value did not convert, when it did not ("invalid browser SDK arguments:
// {where and why}").
[[nodiscard]] asio::awaitable<HostResult> host_call(HostCallContext context, HostCallRequest request,
                                                    std::optional<std::string> refusal);

}  // namespace tovrin_mcp::script
