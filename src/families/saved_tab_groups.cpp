/*
 * Describes the saved tab group operations to the shared engine. Groups are addressed by a
 * lower-case UUID id, and each change names its keys and their rules. For update, a presence check
 * requires at least one change. Every reply, whatever the operation, is the full list of groups
 * with their tabs. The script functions build each call, and update spreads a change object over
 * the id.
 */
#include "families/saved_tab_groups.hpp"

#include "families/characters.hpp"

namespace tovrin_mcp::families::saved_tab_groups {
namespace {

using namespace engine;

constexpr std::size_t kTitleMax = 256;

// A lower-case UUID text: dashes at 8, 13, 18 and 23, hexadecimal digits
// elsewhere; the version and variant digits are not looked at.
bool valid_group_id(std::string_view id) {
  // Example: "0123abcd-0000-4000-8000-00000000000f" passes. The same text with "ABCD" fails on the
  // capitals, and a text of 35 or 37 bytes fails at once.
  if (id.size() != 36) return false;
  for (std::size_t at = 0; at < id.size(); ++at) {
    const char c = id[at];
    if (at == 8 || at == 13 || at == 18 || at == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The same list gives the colors update may set and the colors a reply may report, so adding one
// widens both.
constexpr std::string_view kColors[] = {"grey", "blue", "red",    "yellow", "green",
                                        "pink", "purple", "cyan", "orange"};

// ---- Arguments: presence first, then the values in byte order of their
// keys, each failure "has an invalid {key}".

constexpr Rule kIdRule = rules::text(36, 36, valid_group_id);
// Titles may be empty. The 36-byte bounds of kIdRule repeat what valid_group_id itself demands.
constexpr Rule kTitleRule = rules::text(0, kTitleMax, characters::no_control);
constexpr Rule kColorRule = rules::one_of(kColors);
constexpr Rule kPinnedRule = rules::boolean();

constexpr Key kId{"id", &kIdRule};
constexpr Key kIdKeys[] = {kId};
constexpr Key kSetPinnedKeys[] = {kId, {"pinned", &kPinnedRule}};
// Both changes are optional keys, so the keys alone would accept {id} with nothing to change.
// title_or_color refuses that case.
constexpr Key kUpdateKeys[] = {kId, optional({"title", &kTitleRule}), optional({"color", &kColorRule})};

// Only key presence counts, not the value. {id} alone gets the requires text, while {id, color:
// "red"} or even {id, title: null} goes on to the value checks.
std::optional<std::string_view> title_or_color(const json& arguments) {
  if (!arguments.contains("title") && !arguments.contains("color")) return "requires title and/or color";
  return std::nullopt;
}

// ---- Replies: every operation is answered with all groups.

constexpr Shape kString = shapes::string();
constexpr Shape kBoolean = shapes::boolean();
constexpr Shape kGroupId = shapes::string(valid_group_id);
constexpr Shape kColor = shapes::one_of(kColors);
constexpr Field kTabFields[] = {{"title", &kString}, {"url", &kString}};
constexpr Shape kTab = shapes::object(kTabFields);
constexpr Shape kTabs = shapes::array(kTab);
constexpr Field kGroupFields[] = {
    {"color", &kColor},    {"id", &kGroupId}, {"open", &kBoolean}, {"pinned", &kBoolean},
    {"shared", &kBoolean}, {"tabs", &kTabs},  {"title", &kString},
};
constexpr Shape kGroup = shapes::object(kGroupFields);
constexpr Shape kGroupList = shapes::array(kGroup);
constexpr Field kGroupsFields[] = {{"groups", &kGroupList}};
constexpr Shape kGroups = shapes::object(kGroupsFields);

// Every operation, list included, answers with kGroups, the same shape that other_reply names.
constexpr Operation kOperations[] = {
    {.name = "list", .reply = &kGroups},
    {.name = "open", .mutating = true, .keys = kIdKeys, .reply = &kGroups},
    {.name = "setPinned", .mutating = true, .keys = kSetPinnedKeys, .reply = &kGroups},
    {.name = "update", .mutating = true, .keys = kUpdateKeys, .reply = &kGroups, .presence = title_or_color},
    {.name = "delete", .mutating = true, .keys = kIdKeys, .reply = &kGroups},
};

// `update` spreads an object of changes over `id`; anything else goes as
// `changes`, which no operation takes.
constexpr std::string_view kSdk =
    "freeze({"
    R"(list: () => call("family", "savedTabGroups.list", {}), )"
    R"(open: (id) => call("family", "savedTabGroups.open", { id }), )"
    R"(setPinned: (id, pinned) => call("family", "savedTabGroups.setPinned", { id, pinned }), )"
    R"(update: (id, changes) => call("family", "savedTabGroups.update", )"
    R"(typeof changes === "object" && changes !== null && !Array.isArray(changes) ? { id, ...changes } )"
    R"(: { id, changes }), )"
    R"(delete: (id) => call("family", "savedTabGroups.delete", { id }))"
    "})";

}  // namespace

// Values are checked in byte order of their keys. For update, "color" sorts before "id" and
// "title", so a bad color is reported first.
constinit const Table table{.name = "savedTabGroups",
                            .sdk_js = kSdk,
                            .operations = kOperations,
                            .order = Order::PresenceThenBytes,
                            .invalid_value = "has an invalid {}",
                            .other_reply = &kGroups};

}  // namespace tovrin_mcp::families::saved_tab_groups
