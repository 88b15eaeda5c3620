/*
 * Describes the cookies operations for the shared engine: the argument rules and keys of each
 * operation, the exact shape of each reply, and the script bindings that call them. The table uses
 * PresenceThenBytes order. Every required key is looked for first. A presence hook, for list and
 * delete, may then refuse the combination of keys. Only after that are the values checked, in
 * ascending byte order of their keys. No key here carries its own messages, so every value failure
 * reads "{key} is invalid" with the key's name.
 */
#include "families/cookies.hpp"

#include "families/characters.hpp"
#include "families/zoom.hpp"

namespace tovrin_mcp::families::cookies {
namespace {

using namespace engine;

constexpr std::size_t kUrlMax = 2048;
constexpr std::size_t kTextMax = 4096;
constexpr std::size_t kPathMax = 1024;
// The largest signed 64-bit number divided by 1000.
constexpr std::uint64_t kExpiresMax = 9223372036854775;

bool valid_url(std::string_view url) {
  return characters::http_prefix(url) != 0 && characters::no_space_or_control(url);
}

// A host, optionally after one leading dot (kept as sent).
bool valid_domain(std::string_view domain) {
  if (domain.starts_with('.')) domain.remove_prefix(1);
  return zoom::valid_host(domain);
}

bool rooted(std::string_view path) {
  return path.starts_with('/');
}

// ---- Arguments: presence first, then the values in byte order of their
// keys, each failure "{key} is invalid".

constexpr std::string_view kSameSites[] = {"lax", "none", "strict", "unspecified"};
constexpr std::string_view kModes[] = {"off", "incognitoOnly", "blockThirdParty"};

constexpr Rule kUrlRule = rules::text(7, kUrlMax, valid_url);
constexpr Rule kNameRule = rules::text(1, kTextMax);
// An empty cookie value is allowed; only its length is bounded.
constexpr Rule kValueRule = rules::text(0, kTextMax);
// This rule sets no byte bound of its own; only valid_domain judges the text.
constexpr Rule kDomainRule = rules::text(1, SIZE_MAX, valid_domain);
constexpr Rule kPathRule = rules::text(1, kPathMax, rooted);
constexpr Rule kBooleanRule = rules::boolean();
constexpr Rule kSameSiteRule = rules::one_of(kSameSites);
constexpr Rule kModeRule = rules::one_of(kModes);
constexpr Rule kExpiresRule = rules::integer(0, kExpiresMax);

constexpr Key kUrl{"url", &kUrlRule};
constexpr Key kName{"name", &kNameRule};
constexpr Key kDomain{"domain", &kDomainRule};

// Both keys are optional, so list with no arguments at all is accepted.
constexpr Key kListKeys[] = {optional(kUrl), optional(kDomain)};
constexpr Key kGetKeys[] = {kUrl, kName};
constexpr Key kSetKeys[] = {
    kUrl,
    kName,
    {"value", &kValueRule},
    optional(kDomain),
    optional({"path", &kPathRule}),
    optional({"secure", &kBooleanRule}),
    optional({"httpOnly", &kBooleanRule}),
    optional({"sameSite", &kSameSiteRule}),
    optional({"expiresMs", &kExpiresRule}),
};
constexpr Key kDeleteKeys[] = {optional(kUrl), optional(kName), optional(kDomain)};
constexpr Key kModeKeys[] = {{"mode", &kModeRule}};
constexpr Key kBlockKeys[] = {{"block", &kBooleanRule}};

std::optional<std::string_view> one_filter(const json& arguments) {
  // This runs before any value is checked, so {url: "x", domain: "y"} fails with this detail even
  // though "x" is not a valid URL.
  if (arguments.contains("url") && arguments.contains("domain")) return "accepts url or domain, not both";
  return std::nullopt;
}

// Exactly url and name, or exactly domain.
std::optional<std::string_view> delete_target(const json& arguments) {
  // Unknown keys were already refused, so size counts only known keys. {url, name, domain} has
  // size 3 and is refused, and so is {name} alone.
  const bool by_name = arguments.size() == 2 && arguments.contains("url") && arguments.contains("name");
  const bool by_domain = arguments.size() == 1 && arguments.contains("domain");
  if (by_name || by_domain) return std::nullopt;
  return "requires either url and name, or domain";
}

// ---- Replies

constexpr Shape kString = shapes::string();
constexpr Shape kBoolean = shapes::boolean();
constexpr Shape kSameSite = shapes::one_of(kSameSites);
// Negative expiry times are passed on; doubles and unsigned numbers past the
// signed range are not integers here.
constexpr Shape kExpires =
    shapes::nullable(shapes::integer(Reader::Signed64, INT64_MIN, INT64_MAX, Encode::Signed));

// Fields must be listed in byte order because shapes::object is consteval and stops the build
// otherwise; "hostOnly" comes before "httpOnly" since 'o' sorts before 't'.
constexpr Field kCookieFields[] = {
    {"domain", &kString},   {"expiresMs", &kExpires},    {"hostOnly", &kBoolean}, {"httpOnly", &kBoolean},
    {"name", &kString},     {"partitioned", &kBoolean},  {"path", &kString},      {"sameSite", &kSameSite},
    {"secure", &kBoolean},  {"session", &kBoolean},      {"value", &kString},
};
constexpr Shape kCookie = shapes::object(kCookieFields);
constexpr Shape kMaybeCookie = shapes::nullable(kCookie);
constexpr Shape kCookieList = shapes::array(kCookie);

constexpr Field kListFields[] = {{"cookies", &kCookieList}};
constexpr Shape kList = shapes::object(kListFields);
constexpr Field kGetFields[] = {{"cookie", &kMaybeCookie}};
constexpr Shape kGet = shapes::object(kGetFields);
constexpr Field kSetFields[] = {{"cookie", &kCookie}};
constexpr Shape kSet = shapes::object(kSetFields);
// The Unsigned64 reader refuses negative numbers and doubles, and it takes the whole unsigned
// range.
constexpr Shape kDeletedCount = shapes::integer(Reader::Unsigned64, 0, UINT64_MAX, Encode::Unsigned);
constexpr Field kDeleteFields[] = {{"deleted", &kDeletedCount}};
constexpr Shape kDelete = shapes::object(kDeleteFields);
constexpr Shape kMode = shapes::one_of(kModes);
constexpr Field kSettingsFields[] = {
    {"blockAll", &kBoolean}, {"blockAllManaged", &kBoolean}, {"thirdPartyManaged", &kBoolean},
    {"thirdPartyMode", &kMode}};
constexpr Shape kSettings = shapes::object(kSettingsFields);

// An operation's position in this array, counted from 1, is the number the engine sends, so
// reordering entries changes those numbers. getSettings has no keys, so any argument sent to it is
// an unsupported field.
constexpr Operation kOperations[] = {
    {.name = "list", .keys = kListKeys, .reply = &kList, .presence = one_filter},
    {.name = "get", .keys = kGetKeys, .reply = &kGet},
    {.name = "set", .mutating = true, .keys = kSetKeys, .reply = &kSet},
    {.name = "delete", .mutating = true, .keys = kDeleteKeys, .reply = &kDelete, .presence = delete_target},
    {.name = "getSettings", .reply = &kSettings},
    {.name = "setThirdPartyMode", .mutating = true, .keys = kModeKeys, .reply = &kSettings},
    {.name = "setBlockAll", .mutating = true, .keys = kBlockKeys, .reply = &kSettings},
};

// list sends {} when options are omitted, because the engine refuses any arguments value that is
// not an object.
constexpr std::string_view kSdk =
    "freeze({"
    R"(list: (options) => call("family", "cookies.list", options === undefined ? {} : options), )"
    R"(get: (url, name) => call("family", "cookies.get", { url, name }), )"
    R"(set: (details) => call("family", "cookies.set", details), )"
    R"(delete: (details) => call("family", "cookies.delete", details), )"
    R"(getSettings: () => call("family", "cookies.getSettings", {}), )"
    R"(setThirdPartyMode: (mode) => call("family", "cookies.setThirdPartyMode", { mode }), )"
    R"(setBlockAll: (block) => call("family", "cookies.setBlockAll", { block }))"
    "})";

}  // namespace

constinit const Table table{.name = "cookies",
                            .sdk_js = kSdk,
                            .operations = kOperations,
                            .order = Order::PresenceThenBytes,
                            .invalid_value = "{} is invalid"};

}  // namespace tovrin_mcp::families::cookies
