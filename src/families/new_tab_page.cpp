#include "families/new_tab_page.hpp"

#include "families/characters.hpp"

namespace tovrin_mcp::families::new_tab_page {
namespace {

using namespace engine;

constexpr std::size_t kUrlMax = 2048;
constexpr std::size_t kTitleMax = 256;
constexpr std::uint64_t kPositionMax = 1000;

// The prefix alone is a valid shortcut URL.
bool valid_url(std::string_view url) {
  return characters::http_prefix(url) != 0 && characters::no_space_or_control(url);
}

// ---- Arguments: each key is looked for and checked before the next.

constexpr std::string_view kTypes[] = {"customLinks", "mostVisited"};

constexpr Rule kUrlRule = rules::text(7, kUrlMax, valid_url);
constexpr Rule kTitleRule = rules::text(0, kTitleMax);
constexpr Rule kPositionRule = rules::integer(0, kPositionMax);
constexpr Rule kTypeRule = rules::one_of(kTypes);
constexpr Rule kValueRule = rules::boolean();

constexpr std::string_view kUrlMessage[] = {"{} must be an http(s) URL of at most 2048 bytes"};
constexpr std::string_view kTitleMessage[] = {"title must be a string of at most 256 bytes"};
constexpr std::string_view kPositionMessage[] = {"position must be an integer 0..=1000"};
constexpr std::string_view kTypeMessage[] = {"type must be customLinks or mostVisited"};
constexpr std::string_view kValueMessage[] = {"value must be a boolean"};

constexpr Key kUrl{"url", &kUrlRule, kUrlMessage};
constexpr Key kTitle{"title", &kTitleRule, kTitleMessage};
constexpr Key kAddKeys[] = {kUrl, kTitle};
constexpr Key kEditKeys[] = {kUrl, optional({"newUrl", &kUrlRule, kUrlMessage}), optional(kTitle)};
constexpr Key kUrlKeys[] = {kUrl};
constexpr Key kMoveKeys[] = {kUrl, {"position", &kPositionRule, kPositionMessage}};
constexpr Key kValueKeys[] = {{"value", &kValueRule, kValueMessage}};
constexpr Key kTypeKeys[] = {{"type", &kTypeRule, kTypeMessage}};

// An edit must change something: a new url, or a title that is not empty.
std::optional<std::string_view> edit_changes_something(const json& payload) {
  if (payload.contains("newUrl")) return std::nullopt;
  const auto title = payload.find("title");
  if (title != payload.end() && !title->get_ref<const std::string&>().empty()) return std::nullopt;
  return "requires a new url or a non-empty title";
}

// ---- Replies: every operation is answered with the whole state.

constexpr Shape kString = shapes::string();
constexpr Shape kBoolean = shapes::boolean();
constexpr Shape kCount = shapes::integer(Reader::Unsigned64, 0, UINT64_MAX, Encode::Unsigned);
constexpr Shape kType = shapes::one_of(kTypes);
constexpr Field kShortcutFields[] = {{"isMostVisited", &kBoolean}, {"title", &kString}, {"url", &kString}};
constexpr Shape kShortcut = shapes::object(kShortcutFields);
constexpr Shape kShortcuts = shapes::array(kShortcut);
constexpr Field kStateFields[] = {
    {"customLinksInitialized", &kBoolean}, {"maxShortcuts", &kCount},          {"shortcuts", &kShortcuts},
    {"shortcutsType", &kType},             {"shortcutsTypeManaged", &kBoolean}, {"shortcutsVisible", &kBoolean},
    {"shortcutsVisibleManaged", &kBoolean},
};
constexpr Shape kState = shapes::object(kStateFields);

constexpr Operation kOperations[] = {
    {.name = "get", .reply = &kState},
    {.name = "addShortcut", .mutating = true, .keys = kAddKeys, .reply = &kState},
    {.name = "editShortcut", .mutating = true, .keys = kEditKeys, .reply = &kState, .after = edit_changes_something},
    {.name = "removeShortcut", .mutating = true, .keys = kUrlKeys, .reply = &kState},
    {.name = "moveShortcut", .mutating = true, .keys = kMoveKeys, .reply = &kState},
    {.name = "resetShortcuts", .mutating = true, .reply = &kState},
    {.name = "setShortcutsVisible", .mutating = true, .keys = kValueKeys, .reply = &kState},
    {.name = "setShortcutsType", .mutating = true, .keys = kTypeKeys, .reply = &kState},
};

// `editShortcut` passes the changes' url as `newUrl` and every other change
// under its own name.
constexpr std::string_view kSdk =
    "freeze({"
    R"(get: () => call("family", "newTabPage.get", {}), )"
    R"(addShortcut: (url, title) => call("family", "newTabPage.addShortcut", { url, title }), )"
    R"(editShortcut: (url, changes) => { const { url: newUrl, ...rest } = changes ?? {}; )"
    R"(return call("family", "newTabPage.editShortcut", )"
    R"(newUrl === undefined ? { url, ...rest } : { url, newUrl, ...rest }); }, )"
    R"(removeShortcut: (url) => call("family", "newTabPage.removeShortcut", { url }), )"
    R"(moveShortcut: (url, position) => call("family", "newTabPage.moveShortcut", { url, position }), )"
    R"(resetShortcuts: () => call("family", "newTabPage.resetShortcuts", {}), )"
    R"(setShortcutsVisible: (value) => call("family", "newTabPage.setShortcutsVisible", { value }), )"
    R"(setShortcutsType: (type) => call("family", "newTabPage.setShortcutsType", { type }))"
    "})";

}  // namespace

constinit const Table table{
    .name = "newTabPage", .sdk_js = kSdk, .operations = kOperations, .other_reply = &kState};

}  // namespace tovrin_mcp::families::new_tab_page
