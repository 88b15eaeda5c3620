#include "families/prefs.hpp"

#include <cmath>

namespace tovrin_mcp::families::prefs {
namespace {

using namespace engine;

constexpr std::size_t kNameMax = 64;
constexpr std::size_t kStringMax = 1024;
constexpr std::size_t kListMax = 64;
constexpr std::size_t kManyMax = 64;

bool short_string(const json& value) {
  return value.is_string() && value.get_ref<const std::string&>().size() <= kStringMax;
}

// ---- Arguments: each key is looked for and checked before the next.

Checked check_setting(const Rule& /*rule*/, json& value) {
  if (!check_value(value)) return std::unexpected(std::uint8_t{0});
  return std::move(value);
}

// 1 to 64 entries, in byte order of their names: each name (1), then its value (2).
Checked check_values(const Rule& /*rule*/, json& value) {
  if (!value.is_object() || value.empty() || value.size() > kManyMax) return std::unexpected(std::uint8_t{0});
  json rebuilt = json::object();
  auto& out = rebuilt.get_ref<json::object_t&>();
  for (auto& [name, setting] : value.get_ref<json::object_t&>()) {
    if (!valid_name(name)) return std::unexpected(std::uint8_t{1});
    if (!check_value(setting)) return std::unexpected(std::uint8_t{2});
    out.emplace_hint(out.end(), name, std::move(setting));
  }
  return rebuilt;
}

constexpr Rule kNameRule = rules::text(1, kNameMax, valid_name);
constexpr Rule kValueRule = rules::custom(check_setting);
constexpr Rule kNamesRule = rules::array(1, kManyMax, kNameRule, true);
constexpr Rule kValuesRule = rules::custom(check_values);

constexpr std::string_view kNameText = "name must match [A-Za-z][A-Za-z0-9.]* and be at most 64 bytes";
constexpr std::string_view kValueText =
    "value must be a boolean, finite number, string of at most 1024 bytes or an array of up to 64 strings";
constexpr std::string_view kNameMessage[] = {kNameText};
constexpr std::string_view kValueMessage[] = {kValueText};
constexpr std::string_view kNamesMessages[] = {"names must be an array of 1..=64 names", kNameText,
                                               "names must be unique"};
constexpr std::string_view kValuesMessages[] = {"values must be an object of 1..=64 entries", kNameText, kValueText};

constexpr Key kName{"name", &kNameRule, kNameMessage};
constexpr Key kNameKeys[] = {kName};
constexpr Key kSetKeys[] = {kName, {"value", &kValueRule, kValueMessage}};
constexpr Key kNamesKeys[] = {{"names", &kNamesRule, kNamesMessages}};
constexpr Key kValuesKeys[] = {{"values", &kValuesRule, kValuesMessages}};

// ---- Replies

constexpr Shape kString = shapes::string();
constexpr Shape kBoolean = shapes::boolean();
constexpr Shape kNumber = shapes::number();
constexpr Shape kStrings = shapes::array(kString);
constexpr Shape kPrefName = shapes::string(valid_name);
constexpr std::string_view kTypes[] = {"int", "bool", "enum", "double", "string", "stringList"};
constexpr Shape kType = shapes::one_of(kTypes);

// No rule ties a value to the preference's type.
constexpr const Shape* kValueKinds[] = {&kBoolean, &kNumber, &kString, &kStrings};
constexpr Shape kValue = shapes::nullable(shapes::any_of(kValueKinds));

constexpr Field kChoicesFields[] = {{"values", &kStrings}};
constexpr Shape kChoices = shapes::object(kChoicesFields);
constexpr Field kBoundsFields[] = {{"max", &kNumber}, {"min", &kNumber}};
constexpr Shape kBounds = shapes::object(kBoundsFields);
constexpr const Shape* kAllowedKinds[] = {&kChoices, &kBounds};
constexpr Shape kAllowed = shapes::nullable(shapes::any_of(kAllowedKinds));

constexpr Field kEntryFields[] = {
    {"allowed", &kAllowed}, {"default", &kValue},          {"managed", &kBoolean},        {"name", &kPrefName},
    {"restartRequired", &kBoolean}, {"type", &kType},      {"userModifiable", &kBoolean}, {"value", &kValue},
};
constexpr Shape kEntry = shapes::object(kEntryFields);
constexpr Shape kEntries = shapes::array(kEntry);
constexpr Field kListFields[] = {{"prefs", &kEntries}};
constexpr Shape kList = shapes::object(kListFields);

constexpr Operation kOperations[] = {
    {.name = "list", .reply = &kList},
    {.name = "get", .keys = kNameKeys, .reply = &kEntry},
    {.name = "set", .mutating = true, .keys = kSetKeys, .reply = &kEntry},
    {.name = "reset", .mutating = true, .keys = kNameKeys, .reply = &kEntry},
    {.name = "getMany", .keys = kNamesKeys, .reply = &kList},
    {.name = "setMany", .mutating = true, .keys = kValuesKeys, .reply = &kList},
};

constexpr std::string_view kSdk =
    "freeze({"
    R"(list: () => call("family", "prefs.list", {}), )"
    R"(get: (name) => call("family", "prefs.get", { name }), )"
    R"(set: (name, value) => call("family", "prefs.set", { name, value }), )"
    R"(reset: (name) => call("family", "prefs.reset", { name }), )"
    R"(getMany: (names) => call("family", "prefs.getMany", { names }), )"
    R"(setMany: (values) => call("family", "prefs.setMany", { values }))"
    "})";

}  // namespace

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kNameMax) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name.front())) return false;
  for (const char c : name.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '.') return false;
  }
  return true;
}

bool check_value(const json& value) {
  if (value.is_boolean()) return true;
  if (value.is_number()) return !value.is_number_float() || std::isfinite(value.get<double>());
  if (value.is_string()) return short_string(value);
  if (!value.is_array() || value.size() > kListMax) return false;
  for (const json& element : value) {
    if (!short_string(element)) return false;
  }
  return true;
}

constinit const Table table{.name = "prefs", .sdk_js = kSdk, .operations = kOperations};

}  // namespace tovrin_mcp::families::prefs
