#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "script/host/args.hpp"  // kInvalidPageId
#include "script/host/binding.hpp"

// The visual family of the `browser` SDK: emulation, the persistent raw-CDP
// scope (attach, cdp, reset and its CDP events, polled or pushed), image
// comparison, capture series and element inspection. Each operation checks
// its arguments before its first browser command.
namespace tovrin_mcp::script::host {

inline constexpr std::string_view kVisualGate =
    "browser visual tooling is available only in unrestricted mode";
inline constexpr std::string_view kSelectorRequired = "a non-empty CSS selector is required";
inline constexpr std::string_view kPropertiesInvalid = "properties must be an array of CSS property names";
inline constexpr std::string_view kMethodRequired = "a CDP method name is required";
inline constexpr std::string_view kParamsNotObject = "CDP params must be an object";
inline constexpr std::string_view kTargetInvalid = "target must be a page id, a session id, or undefined";
inline constexpr std::string_view kNoSession = "browser did not return a CDP session";
inline constexpr std::string_view kStaleSession = "Session with given id not found";
inline constexpr std::string_view kEventsPushed =
    "CDP events are being pushed as notifications/tovrin/cdpEvents; call browser.persistent.unsubscribe() "
    "before polling with events()";

// The page-side function of `styles`: the computed value of each named
// property, or of every property when no list is given.
inline constexpr std::string_view kStylesFunction =
    "function(properties) {const style = getComputedStyle(this);const names = Array.isArray(properties) ? "
    "properties : Array.from(style);const result = {};for (const name of names) result[name] = "
    "style.getPropertyValue(name);return result;}";

// A page id: a JSON integer from 1 to 4294967295; a number written as a
// fraction or exponent is refused whatever its value.
[[nodiscard]] std::optional<std::uint32_t> page_id(const nlohmann::json& value);

// A text whose content is not empty once white space is trimmed; the text
// itself stays untrimmed.
[[nodiscard]] bool valid_selector(const nlohmann::json& value);

// A capture named by its path or file name: a text, or an object whose
// "path" is a text (a frame or result of an earlier capture).
[[nodiscard]] std::optional<std::string> capture_reference(const nlohmann::json& value);

// One call of the visual family (its gate is kVisualGate): the exact
// operation name, then the operation. `ctx` outlives the call.
[[nodiscard]] asio::awaitable<HostOutcome> host_visual(const HostCallContext& ctx, const FamilyBinding& binding,
                                                       HostCallRequest request);

// The family's two tables: the page's emulation and the persistent raw-CDP
// scope (emulate, attach, cdp, reset, events, subscribe, unsubscribe), and
// the comparison and inspection of captures and elements (compare,
// captureSeries, styles, box), which the SDK lists after crawl and har.
extern const HostOperations kVisualScopeOperations;
extern const HostOperations kVisualImageOperations;

}  // namespace tovrin_mcp::script::host
