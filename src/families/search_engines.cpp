/*
 * Describes the search engine operations to the shared engine: listing engines, adding, editing,
 * removing, choosing the default, toggling active engines, and listing bang shortcuts. Engines are
 * addressed by a positive 64-bit id. Edits must carry at least one change besides that id, which
 * edit_changes_something enforces. Replies are held to integer-only shapes and a fixed set of
 * engine kinds. All operations but bangs answer with the whole engine list, and the script
 * functions build each call.
 */
#include "families/search_engines.hpp"

#include "families/characters.hpp"

namespace tovrin_mcp::families::search_engines {
namespace {

using namespace engine;

// This is the largest signed 64-bit value. Both the id argument rule and the reply integer shape
// top out here.
constexpr std::uint64_t kIdMax = 9223372036854775807u;
constexpr std::size_t kTextMax = 256;
constexpr std::size_t kUrlMax = 2048;

bool valid_url(std::string_view url) {
  return characters::http_prefix(url) != 0 &&
         (url.find("%s") != std::string_view::npos || url.find("{searchTerms}") != std::string_view::npos);
}

// ---- Arguments

constexpr Rule kIdRule = rules::integer(1, kIdMax);
// Argument ids start at 1, so 0 and negative ids are refused, even though the reply shape allows
// them.
constexpr Rule kNameRule = rules::text(1, kTextMax);
constexpr Rule kKeywordRule = rules::text(1, kTextMax, characters::no_space_or_control);
constexpr Rule kUrlRule = rules::text(1, kUrlMax, valid_url);
constexpr Rule kActiveRule = rules::boolean();

constexpr std::string_view kIdMessage[] = {"id must be a positive integer"};
// The {} is filled with the key's name, so name and keyword share this text.
constexpr std::string_view kTextMessage[] = {"{} must be a string of 1..=256 bytes"};
// The length comes before the characters.
constexpr std::string_view kKeywordMessages[] = {"{} must be a string of 1..=256 bytes",
                                                 "{} must be a string of 1..=256 bytes",
                                                 "keyword must not contain whitespace"};
constexpr std::string_view kUrlMessage[] = {
    "url must be an http(s) URL of at most 2048 bytes containing %s or {searchTerms}"};
constexpr std::string_view kActiveMessage[] = {"active must be a boolean"};

constexpr Key kId{"id", &kIdRule, kIdMessage};
constexpr Key kName{"name", &kNameRule, kTextMessage};
constexpr Key kKeyword{"keyword", &kKeywordRule, kKeywordMessages};
constexpr Key kUrl{"url", &kUrlRule, kUrlMessage};

// add requires all three keys. The script side copies the engine object's own properties, so any
// extra property also reaches the argument checks.
constexpr Key kAddKeys[] = {kName, kKeyword, kUrl};
// Every change is optional, so only id is required, and edit_changes_something refuses an edit
// with nothing else in it.
constexpr Key kEditKeys[] = {kId, optional(kName), optional(kKeyword), optional(kUrl)};
constexpr Key kIdKeys[] = {kId};
constexpr Key kSetActiveKeys[] = {kId, {"active", &kActiveRule, kActiveMessage}};

// This counts the members of the whole payload. {id: 3} has one member and is refused, while {id:
// 3, name: "x"} has two and passes.
std::optional<std::string_view> edit_changes_something(const json& payload) {
  if (payload.size() == 1) return "requires at least one of name, keyword, url";
  return std::nullopt;
}

// ---- Replies: integers are JSON integers, never doubles.

constexpr Shape kInteger = shapes::integer(Reader::Signed64, INT64_MIN, kIdMax, Encode::Signed);
// defaultId may be null, and otherwise it is held to the same integer shape as engine ids.
constexpr Shape kDefaultId = shapes::nullable(kInteger);
constexpr Shape kString = shapes::string();
constexpr Shape kBoolean = shapes::boolean();
// Replies only: an engine whose kind is not one of these five fails the reply check.
constexpr std::string_view kKinds[] = {"policy", "custom", "extension", "starterPack", "prepopulated"};
constexpr Shape kKind = shapes::one_of(kKinds);

constexpr Field kEngineFields[] = {
    {"active", &kBoolean},  {"canEdit", &kBoolean}, {"canMakeDefault", &kBoolean}, {"canRemove", &kBoolean},
    {"id", &kInteger},      {"isDefault", &kBoolean}, {"keyword", &kString},      {"kind", &kKind},
    {"managed", &kBoolean}, {"name", &kString},     {"url", &kString},
};
constexpr Shape kEngine = shapes::object(kEngineFields);
constexpr Shape kEngines = shapes::array(kEngine);
constexpr Field kEngineListFields[] = {
    {"defaultId", &kDefaultId}, {"defaultManaged", &kBoolean}, {"engines", &kEngines}};
constexpr Shape kEngineList = shapes::object(kEngineListFields);

constexpr Field kBangFields[] = {{"bang", &kString}, {"id", &kInteger}, {"name", &kString}, {"url", &kString}};
constexpr Shape kBang = shapes::object(kBangFields);
constexpr Shape kBangList = shapes::array(kBang);
constexpr Field kBangsFields[] = {{"bangs", &kBangList}};
constexpr Shape kBangs = shapes::object(kBangsFields);

// bangs is the only operation not answered with kEngineList, which matches other_reply in the
// table.
constexpr Operation kOperations[] = {
    {.name = "list", .reply = &kEngineList},
    {.name = "add", .mutating = true, .keys = kAddKeys, .reply = &kEngineList},
    {.name = "edit", .mutating = true, .keys = kEditKeys, .reply = &kEngineList, .after = edit_changes_something},
    {.name = "remove", .mutating = true, .keys = kIdKeys, .reply = &kEngineList},
    {.name = "setDefault", .mutating = true, .keys = kIdKeys, .reply = &kEngineList},
    {.name = "setActive", .mutating = true, .keys = kSetActiveKeys, .reply = &kEngineList},
    {.name = "bangs", .reply = &kBangs},
};

// `edit` spreads the changes over `id`, so an `id` among them wins.
constexpr std::string_view kSdk =
    "freeze({"
    R"(list: () => call("family", "searchEngines.list", {}), )"
    R"(add: (engine) => call("family", "searchEngines.add", { ...engine }), )"
    R"(edit: (id, changes) => call("family", "searchEngines.edit", { id, ...changes }), )"
    R"(remove: (id) => call("family", "searchEngines.remove", { id }), )"
    R"(setDefault: (id) => call("family", "searchEngines.setDefault", { id }), )"
    R"(setActive: (id, active) => call("family", "searchEngines.setActive", { id, active }), )"
    R"(bangs: () => call("family", "searchEngines.bangs", {}))"
    "})";

}  // namespace

// Every operation but `bangs` is answered with the engine list.
constinit const Table table{
    .name = "searchEngines", .sdk_js = kSdk, .operations = kOperations, .other_reply = &kEngineList};

}  // namespace tovrin_mcp::families::search_engines
