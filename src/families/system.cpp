/*
 * Declares the system family's argument rule, reply shapes, operation list and JavaScript SDK
 * text, and binds them into the table the engine reads. Every operation names its reply shape. The
 * two setters share the single "enabled" key. setDefaultBrowser alone answers with a result status
 * wrapped around the state. The SDK turns each operation into a function that calls "family" with
 * "system.<name>" and an argument object whose keys match the declared Key names.
 */
#include "families/system.hpp"

namespace tovrin_mcp::families::system {
namespace {

using namespace engine;

// ---- Arguments

constexpr Rule kEnabledRule = rules::boolean();
constexpr std::string_view kEnabledMessage[] = {"enabled must be a boolean"};
// The one Key list serves both setBackgroundMode and setHardwareAcceleration, so both refuse a
// missing or non-boolean "enabled" with the same message.
constexpr Key kEnabledKeys[] = {{"enabled", &kEnabledRule, kEnabledMessage}};

// ---- Replies: every operation is answered with the whole system state.

constexpr std::string_view kStatuses[] = {"unknown", "isDefault", "notDefault", "otherModeIsDefault"};
// The proxy "mode" field of a reply must be one of these six texts.
constexpr std::string_view kProxyModes[] = {"direct", "system", "unknown", "pacScript", "autoDetect",
                                            "fixedServers"};
constexpr Shape kStatus = shapes::one_of(kStatuses);
constexpr Shape kProxyMode = shapes::one_of(kProxyModes);
constexpr Shape kBoolean = shapes::boolean();
// kTrue is used only for restartRequired, so a reply whose hardware acceleration state says false
// there does not fit the shape.
constexpr Shape kTrue = shapes::only_true();

constexpr Field kProxyFields[] = {{"managed", &kBoolean}, {"mode", &kProxyMode}};
constexpr Shape kProxy = shapes::object(kProxyFields);
// Background mode never needs a restart; hardware acceleration always does.
constexpr Field kBackgroundFields[] = {{"managed", &kBoolean}, {"userModifiable", &kBoolean}, {"value", &kBoolean}};
constexpr Shape kBackground = shapes::object(kBackgroundFields);
constexpr Field kAccelerationFields[] = {
    {"managed", &kBoolean}, {"restartRequired", &kTrue}, {"userModifiable", &kBoolean}, {"value", &kBoolean}};
constexpr Shape kAcceleration = shapes::object(kAccelerationFields);

constexpr Field kStateFields[] = {
    {"backgroundMode", &kBackground},         {"defaultBrowser", &kStatus},
    {"defaultBrowserManaged", &kBoolean},     {"defaultBrowserSettable", &kBoolean},
    {"hardwareAcceleration", &kAcceleration}, {"proxy", &kProxy},
};
constexpr Shape kState = shapes::object(kStateFields);
// setDefaultBrowser's reply pairs the attempt's status with the full state, and the status uses
// the same four values as defaultBrowser.
constexpr Field kResultFields[] = {{"result", &kStatus}, {"state", &kState}};
constexpr Shape kResult = shapes::object(kResultFields);

// get and setDefaultBrowser list no keys and take no arguments. The three setters are the only
// entries marked mutating.
constexpr Operation kOperations[] = {
    {.name = "get", .reply = &kState},
    {.name = "setDefaultBrowser", .mutating = true, .reply = &kResult},
    {.name = "setBackgroundMode", .mutating = true, .keys = kEnabledKeys, .reply = &kState},
    {.name = "setHardwareAcceleration", .mutating = true, .keys = kEnabledKeys, .reply = &kState},
};

// Each arrow function builds its argument object with shorthand properties, so the JavaScript
// parameter "enabled" arrives under the key name that kEnabledKeys checks.
constexpr std::string_view kSdk =
    "freeze({"
    R"(get: () => call("family", "system.get", {}), )"
    R"(setDefaultBrowser: () => call("family", "system.setDefaultBrowser", {}), )"
    R"(setBackgroundMode: (enabled) => call("family", "system.setBackgroundMode", { enabled }), )"
    R"(setHardwareAcceleration: (enabled) => call("family", "system.setHardwareAcceleration", { enabled }))"
    "})";

}  // namespace

constinit const Table table{.name = "system", .sdk_js = kSdk, .operations = kOperations, .other_reply = &kState};

}  // namespace tovrin_mcp::families::system
