/*
 * Describes the site permission operations to the shared engine: listing permission types,
 * reading, setting and resetting a type's default, and listing, setting and removing per-site
 * exceptions. A type is a short text of lower-case letters, digits and dashes. A pattern, and the
 * optional secondary pattern, must have no white space or control characters. The argument rules
 * and the reply checks (valid_type, valid_pattern) apply the same limits, but the argument side
 * takes its lengths from the rules. Requests may set four settings, while replies may also report
 * mixed.
 */
#include "families/site_permissions.hpp"

#include "families/characters.hpp"

namespace tovrin_mcp::families::site_permissions {
namespace {

using namespace engine;

constexpr std::size_t kTypeMax = 64;
constexpr std::size_t kPatternMax = 512;

// Requests may set only these four settings. kReplySettings adds mixed for replies.
constexpr std::string_view kRequestSettings[] = {"ask", "sessionOnly", "allow", "block"};
constexpr std::string_view kReplySettings[] = {"ask", "sessionOnly", "allow", "block", "mixed"};
constexpr std::string_view kSources[] = {"user", "other", "policy", "default", "extension", "supervised"};

// An empty text passes, because the length is left to kTypeRule and valid_type. For example,
// "camera" and "mic-2" pass, while "Camera" fails on the capital.
bool type_bytes(std::string_view type) {
  for (const char c : type) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Used for replies. It adds the 1 to 64 byte bound that type_bytes leaves out.
bool valid_type(std::string_view type) {
  return !type.empty() && type.size() <= kTypeMax && type_bytes(type);
}

// ---- Arguments

constexpr Rule kTypeRule = rules::text(1, kTypeMax, type_bytes);
constexpr Rule kSettingRule = rules::one_of(kRequestSettings);
// The same rule serves pattern and secondary, so both share the 512-byte bound and the ban on
// white space.
constexpr Rule kPatternRule = rules::text(1, kPatternMax, characters::no_space_or_control);

// Every key shares these texts, with {} filled by the key's name, for example "setting is
// invalid".
constexpr std::string_view kMessages[] = {"{} must be a string", "{} is invalid"};
constexpr Key kType{"type", &kTypeRule, kMessages};
constexpr Key kSetting{"setting", &kSettingRule, kMessages};
constexpr Key kPattern{"pattern", &kPatternRule, kMessages};
constexpr Key kSecondary = optional({"secondary", &kPatternRule, kMessages});

constexpr Key kTypeKeys[] = {kType};
constexpr Key kSetDefaultKeys[] = {kType, kSetting};
// secondary is the only optional key in these lists.
constexpr Key kSetExceptionKeys[] = {kType, kPattern, kSetting, kSecondary};
constexpr Key kRemoveExceptionKeys[] = {kType, kPattern, kSecondary};

// ---- Replies

constexpr Shape kTypeText = shapes::string(valid_type);
// In replies, secondary is held to the same pattern check as pattern.
constexpr Shape kPatternText = shapes::string(valid_pattern);
constexpr Shape kRequestSetting = shapes::one_of(kRequestSettings);
constexpr Shape kReplySetting = shapes::one_of(kReplySettings);
constexpr Shape kSource = shapes::one_of(kSources);
// "mixed" may be a setting, never an allowed one.
constexpr Shape kSettingsList = shapes::array(kRequestSetting);

constexpr Field kDefaultFields[] = {
    {"allowed", &kSettingsList}, {"allowedDefault", &kSettingsList}, {"setting", &kReplySetting},
    {"source", &kSource},        {"type", &kTypeText},
};
constexpr Shape kDefault = shapes::object(kDefaultFields);
constexpr Shape kDefaults = shapes::array(kDefault);
constexpr Field kTypesFields[] = {{"types", &kDefaults}};
constexpr Shape kTypes = shapes::object(kTypesFields);

constexpr Field kExceptionFields[] = {
    {"pattern", &kPatternText}, {"secondary", &kPatternText}, {"setting", &kReplySetting}, {"source", &kSource}};
constexpr Shape kException = shapes::object(kExceptionFields);
constexpr Shape kExceptionList = shapes::array(kException);
constexpr Field kExceptionsFields[] = {{"exceptions", &kExceptionList}, {"type", &kTypeText}};
constexpr Shape kExceptions = shapes::object(kExceptionsFields);

// The default operations answer with that one default. The exception operations answer with the
// type and its exception list.
constexpr Operation kOperations[] = {
    {.name = "listTypes", .reply = &kTypes},
    {.name = "getDefault", .keys = kTypeKeys, .reply = &kDefault},
    {.name = "setDefault", .mutating = true, .keys = kSetDefaultKeys, .reply = &kDefault},
    {.name = "resetDefault", .mutating = true, .keys = kTypeKeys, .reply = &kDefault},
    {.name = "listExceptions", .keys = kTypeKeys, .reply = &kExceptions},
    {.name = "setException", .mutating = true, .keys = kSetExceptionKeys, .reply = &kExceptions},
    {.name = "removeException", .mutating = true, .keys = kRemoveExceptionKeys, .reply = &kExceptions},
};

// `secondary` is sent only when the options hold one.
constexpr std::string_view kSdk =
    "freeze({"
    R"(listTypes: () => call("family", "sitePermissions.listTypes", {}), )"
    R"(getDefault: (type) => call("family", "sitePermissions.getDefault", { type }), )"
    R"(setDefault: (type, setting) => call("family", "sitePermissions.setDefault", { type, setting }), )"
    R"(resetDefault: (type) => call("family", "sitePermissions.resetDefault", { type }), )"
    R"(listExceptions: (type) => call("family", "sitePermissions.listExceptions", { type }), )"
    R"(setException: (type, pattern, setting, options) => call("family", "sitePermissions.setException", )"
    R"(options == null || options.secondary === undefined ? { type, pattern, setting } )"
    R"(: { type, pattern, setting, secondary: options.secondary }), )"
    R"(removeException: (type, pattern, options) => call("family", "sitePermissions.removeException", )"
    R"(options == null || options.secondary === undefined ? { type, pattern } )"
    R"(: { type, pattern, secondary: options.secondary }))"
    "})";

}  // namespace

// Outside the unnamed namespace, this definition matches the header's declaration, which is what
// lets kPatternText refer to it earlier in the file.
bool valid_pattern(std::string_view pattern) {
  return !pattern.empty() && pattern.size() <= kPatternMax && characters::no_space_or_control(pattern);
}

constinit const Table table{.name = "sitePermissions", .sdk_js = kSdk, .operations = kOperations};

}  // namespace tovrin_mcp::families::site_permissions
