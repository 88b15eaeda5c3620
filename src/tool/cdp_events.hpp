#pragma once

#include <chrono>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "browser/cancellation.hpp"
#include "har/cdp_push.hpp"
#include "tool/service.hpp"

// The persistent scope's CDP events as the script SDK reaches them: polled
// with browser.persistent.events(), or pushed to the MCP client between
// browser.persistent.subscribe() and unsubscribe() (or reset()).
namespace tovrin_mcp::tool {

// The drain of the service's persistent scope with `options` and `poll`, in
// the call's cancellation.
[[nodiscard]] asio::awaitable<std::expected<nlohmann::json, std::string>> drain_events(
    const TovrinMcpService& service, const browser::CallContext& call, const nlohmann::json& options,
    std::chrono::milliseconds poll);

// The drain a pump keeps: it holds a copy of the service, so it outlives the
// script run that started it, and no call's cancellation.
[[nodiscard]] har::Drain pump_drain(TovrinMcpService service);

// browser.persistent.events(options): refused while a push runs, otherwise
// one drain with the 40 ms poll interval. `options` null reads as {}.
[[nodiscard]] asio::awaitable<std::expected<nlohmann::json, std::string>> visual_events(
    const TovrinMcpService& service, const browser::CallContext& call, nlohmann::json options);

// browser.persistent.subscribe(options): {"methods", "notification",
// "subscribed": true}, or a failure text.
[[nodiscard]] asio::awaitable<std::expected<nlohmann::json, std::string>> push_subscribe(
    const TovrinMcpService& service, nlohmann::json options);

// browser.persistent.unsubscribe(), and the first step of reset() without a
// page: {"stopped": the prefixes of the pump that was running, or null,
// "subscribed": false}.
[[nodiscard]] asio::awaitable<nlohmann::json> push_unsubscribe(const TovrinMcpService& service);

}  // namespace tovrin_mcp::tool
