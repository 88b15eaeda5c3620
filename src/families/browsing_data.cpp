/*
 * Declares the browsingData family with two operations, listTypes and clear. It gives their
 * argument rules and failure texts, the reply shapes and the JavaScript SDK text that calls them
 * through "family". Only clear is marked mutating and takes keys. Its range accepts either a
 * preset name or a start and end pair, which check_range checks and rebuilds.
 */
#include "families/browsing_data.hpp"

#include "families/characters.hpp"

#include <algorithm>

namespace tovrin_mcp::families::browsing_data {
namespace {

using namespace engine;

constexpr std::size_t kOriginMax = 2048;
// The largest signed 64-bit number divided by 1000: milliseconds that still
// fit a signed count of microseconds.
constexpr std::uint64_t kMaxMs = 9223372036854775;

// These names serve three purposes: the values allowed in `types`, the bound on its length (six)
// and the names in both replies.
constexpr std::string_view kDataTypes[] = {"cache", "cookies", "history", "downloads", "siteSettings",
                                           "hostedAppData"};
constexpr std::string_view kPresets[] = {"lastHour", "lastDay", "lastWeek", "last4Weeks", "allTime"};

// An origin passes only when characters::http_prefix finds a nonzero prefix and the text has no
// space or control character.
bool valid_origin(std::string_view origin) {
  return characters::http_prefix(origin) != 0 && characters::no_space_or_control(origin);
}

// ---- Arguments

constexpr Rule kMilliseconds = rules::integer(0, kMaxMs);

// A preset, or {startMs, endMs} with 0 <= startMs <= endMs <= kMaxMs.
// Failures: 0 for a bad pair, 1 for anything that is neither form.
Checked check_range(const Rule& /*rule*/, json& value) {
  if (value.is_string()) {
    if (std::ranges::find(kPresets, value.get_ref<const std::string&>()) == std::end(kPresets)) {
      return std::unexpected(std::uint8_t{1});
    }
    // The preset's string is moved out into a fresh value.
    return json(std::move(value.get_ref<std::string&>()));
  }
  // Any object without exactly two members gets failure 1, so {startMs, endMs, extra} reads as
  // "range is invalid". Two members with other names get failure 0 at the next check.
  if (!value.is_object() || value.size() != 2) return std::unexpected(std::uint8_t{1});
  const auto start = value.find("startMs");
  const auto end = value.find("endMs");
  if (start == value.end() || end == value.end()) return std::unexpected(std::uint8_t{0});
  auto start_ms = check_integer(kMilliseconds, *start);
  auto end_ms = check_integer(kMilliseconds, *end);
  // Both bounds must pass kMilliseconds, and start must not exceed end. {"startMs": 5, "endMs": 3}
  // fails with 0, "range needs 0 <= startMs <= endMs".
  if (!start_ms || !end_ms || *start_ms > *end_ms) return std::unexpected(std::uint8_t{0});
  // The result is built from the checked values alone, with its keys in byte order.
  return json{{"endMs", std::move(*end_ms)}, {"startMs", std::move(*start_ms)}};
}

constexpr Rule kTypeRule = rules::one_of(kDataTypes);
// Between one and six types, one of each at most.
constexpr Rule kTypesRule = rules::array(1, std::size(kDataTypes), kTypeRule, true);
constexpr Rule kRangeRule = rules::custom(check_range);
constexpr Rule kOriginRule = rules::text(8, kOriginMax, valid_origin);
// Between 1 and 100 origins, each of 8 to kOriginMax bytes.
constexpr Rule kOriginsRule = rules::array(1, 100, kOriginRule);

// Each failure number a rule returns picks its text from these arrays by index.
constexpr std::string_view kTypesMessages[] = {"types must be a non-empty array", "types contains an unknown type",
                                               "types must not repeat"};
constexpr std::string_view kRangeMessages[] = {"range needs 0 <= startMs <= endMs", "range is invalid"};
constexpr std::string_view kOriginsMessages[] = {"origins must be a non-empty array",
                                                 "origins must be http(s) URLs of at most 2048 bytes"};

// A missing `types` reads as a bad one; a missing `range` gets the requires text.
constexpr Key kClearKeys[] = {
    {.name = "types", .rule = &kTypesRule, .messages = kTypesMessages, .absent_reads_invalid = true},
    {.name = "range", .rule = &kRangeRule, .messages = kRangeMessages},
    optional({.name = "origins", .rule = &kOriginsRule, .messages = kOriginsMessages}),
};

// ---- Replies

constexpr Shape kDataType = shapes::one_of(kDataTypes);
constexpr Shape kDataTypeList = shapes::array(kDataType);
constexpr Shape kPreset = shapes::one_of(kPresets);
constexpr Shape kPresetList = shapes::array(kPreset);
constexpr Shape kBoolean = shapes::boolean();

constexpr Field kListTypesFields[] = {
    {"historyDeletionAllowed", &kBoolean}, {"ranges", &kPresetList}, {"types", &kDataTypeList}};
constexpr Shape kListTypes = shapes::object(kListTypesFields);
constexpr Field kClearFields[] = {{"cleared", &kDataTypeList}, {"failed", &kDataTypeList}};
constexpr Shape kClear = shapes::object(kClearFields);

constexpr Operation kOperations[] = {
    {.name = "listTypes", .reply = &kListTypes, .no_arguments = "takes no arguments"},
    {.name = "clear", .mutating = true, .keys = kClearKeys, .reply = &kClear},
};

// Builds a frozen object with two functions. listTypes always sends an empty object, and clear
// passes its options through as they are.
constexpr std::string_view kSdk =
    "freeze({"
    R"(listTypes: () => call("family", "browsingData.listTypes", {}), )"
    R"(clear: (options) => call("family", "browsingData.clear", options))"
    "})";

}  // namespace

// The arguments are looked at before the operation name.
constinit const Table table{
    .name = "browsingData", .sdk_js = kSdk, .operations = kOperations, .object_before_operation = true};

}  // namespace tovrin_mcp::families::browsing_data
