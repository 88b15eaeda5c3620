#include "families/extensions_manage.hpp"

#include "families/characters.hpp"

namespace tovrin_mcp::families::extensions_manage {
namespace {

using namespace engine;

constexpr std::size_t kIdSize = 32;
constexpr std::size_t kSiteMax = 253;
constexpr std::size_t kSitesMax = 32;
constexpr std::size_t kCommandMax = 256;
constexpr std::size_t kShortcutMax = 64;

// "https://" or "http://" and a non-empty host of lower-case letters,
// digits, ".", "-" and ":" (a port); no path, query or wildcard.
bool valid_site(std::string_view site) {
  const std::size_t prefix = characters::http_prefix(site);
  if (prefix == 0 || site.size() == prefix) return false;
  for (const char c : site.substr(prefix)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':')) return false;
  }
  return true;
}

// ---- Arguments: presence first, then the values in byte order of their
// keys, each failure "has an invalid {key}".

constexpr std::string_view kAccess[] = {"onClick", "onAllSites", "onSpecificSites"};

constexpr Rule kIdRule = rules::text(kIdSize, kIdSize, valid_id);
constexpr Rule kAccessRule = rules::one_of(kAccess);
constexpr Rule kSiteRule = rules::text(0, kSiteMax, valid_site);
constexpr Rule kSitesRule = rules::array(1, kSitesMax, kSiteRule);
constexpr Rule kBooleanRule = rules::boolean();
constexpr Rule kCommandRule = rules::text(1, kCommandMax, characters::no_control);
constexpr Rule kShortcutRule = rules::text(1, kShortcutMax, characters::no_control);

constexpr Key kId{"id", &kIdRule};
constexpr Key kCommand{"command", &kCommandRule};
constexpr Key kIdKeys[] = {kId};
constexpr Key kMaybeIdKeys[] = {optional(kId)};
constexpr Key kSiteAccessKeys[] = {kId, {"access", &kAccessRule}, optional({"sites", &kSitesRule})};
constexpr Key kIncognitoKeys[] = {kId, {"allowed", &kBooleanRule}};
constexpr Key kPinnedKeys[] = {kId, {"pinned", &kBooleanRule}};
constexpr Key kSetShortcutKeys[] = {kId, kCommand, {"shortcut", &kShortcutRule}};
constexpr Key kClearShortcutKeys[] = {kId, kCommand};

// Checked after every value passed.
std::optional<std::string_view> sites_exactly_when_specific(const json& payload) {
  const bool specific = payload.at("access") == "onSpecificSites";
  if (specific == payload.contains("sites")) return std::nullopt;
  return "requires sites exactly when access is onSpecificSites";
}

// ---- Replies

constexpr std::string_view kStates[] = {"enabled", "disabled", "blocked", "terminated", "blocklisted"};
constexpr std::string_view kSiteAccess[] = {"onClick", "onAllSites", "onSpecificSites", "unsupported"};

constexpr Shape kString = shapes::string();
constexpr Shape kStrings = shapes::array(kString);
constexpr Shape kBoolean = shapes::boolean();
constexpr Shape kExtensionId = shapes::string(valid_id);
constexpr Shape kState = shapes::one_of(kStates);
constexpr Shape kAccessShape = shapes::one_of(kSiteAccess);

constexpr Field kRecordFields[] = {
    {"canChangeIncognito", &kBoolean}, {"canPin", &kBoolean},   {"canUninstall", &kBoolean},
    {"id", &kExtensionId},             {"incognitoAllowed", &kBoolean}, {"name", &kString},
    {"pinned", &kBoolean},             {"siteAccess", &kAccessShape},   {"sites", &kStrings},
    {"state", &kState},                {"unpacked", &kBoolean},         {"version", &kString},
};
constexpr Shape kRecord = shapes::object(kRecordFields);

constexpr Shape kTrue = shapes::only_true();
constexpr Field kRequestedFields[] = {{"requested", &kTrue}};
constexpr Shape kRequested = shapes::object(kRequestedFields);

constexpr Field kShortcutFields[] = {{"command", &kString},
                                     {"description", &kString},
                                     {"global", &kBoolean},
                                     {"id", &kExtensionId},
                                     {"shortcut", &kString}};
constexpr Shape kShortcut = shapes::object(kShortcutFields);
constexpr Shape kShortcutList = shapes::array(kShortcut);
constexpr Field kShortcutsFields[] = {{"shortcuts", &kShortcutList}};
constexpr Shape kShortcuts = shapes::object(kShortcutsFields);

// checkUpdates only asks for a check, yet counts as a mutation.
constexpr Operation kOperations[] = {
    {.name = "get", .keys = kIdKeys, .reply = &kRecord},
    {.name = "uninstall", .mutating = true, .keys = kIdKeys, .reply = &kRecord},
    {.name = "reload", .mutating = true, .keys = kIdKeys, .reply = &kRecord},
    {.name = "checkUpdates", .mutating = true, .keys = kMaybeIdKeys, .reply = &kRequested},
    {.name = "setSiteAccess",
     .mutating = true,
     .keys = kSiteAccessKeys,
     .reply = &kRecord,
     .after = sites_exactly_when_specific},
    {.name = "setIncognito", .mutating = true, .keys = kIncognitoKeys, .reply = &kRecord},
    {.name = "setPinned", .mutating = true, .keys = kPinnedKeys, .reply = &kRecord},
    {.name = "shortcuts", .keys = kMaybeIdKeys, .reply = &kShortcuts},
    {.name = "setShortcut", .mutating = true, .keys = kSetShortcutKeys, .reply = &kShortcuts},
    {.name = "clearShortcut", .mutating = true, .keys = kClearShortcutKeys, .reply = &kShortcuts},
};

constexpr std::string_view kSdk =
    "freeze({"
    R"(get: (id) => call("family", "extensionsManage.get", { id }), )"
    R"(uninstall: (id) => call("family", "extensionsManage.uninstall", { id }), )"
    R"(reload: (id) => call("family", "extensionsManage.reload", { id }), )"
    R"(checkUpdates: (id) => call("family", "extensionsManage.checkUpdates", id === undefined ? {} : { id }), )"
    R"(setSiteAccess: (id, access, sites) => call("family", "extensionsManage.setSiteAccess", )"
    R"(sites === undefined ? { id, access } : { id, access, sites }), )"
    R"(setIncognito: (id, allowed) => call("family", "extensionsManage.setIncognito", { id, allowed }), )"
    R"(setPinned: (id, pinned) => call("family", "extensionsManage.setPinned", { id, pinned }), )"
    R"(shortcuts: (id) => call("family", "extensionsManage.shortcuts", id === undefined ? {} : { id }), )"
    R"(setShortcut: (id, command, shortcut) => call("family", "extensionsManage.setShortcut", )"
    R"({ id, command, shortcut }), )"
    R"(clearShortcut: (id, command) => call("family", "extensionsManage.clearShortcut", { id, command }))"
    "})";

}  // namespace

bool valid_id(std::string_view id) {
  if (id.size() != kIdSize) return false;
  for (const char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

constinit const Table table{.name = "extensionsManage",
                            .sdk_js = kSdk,
                            .operations = kOperations,
                            .order = Order::PresenceThenBytes,
                            .invalid_value = "has an invalid {}"};

}  // namespace tovrin_mcp::families::extensions_manage
