/*
 * Describes the start-up and home page operations to the shared engine: choosing the start-up
 * mode, replacing, adding and removing start-up URLs, setting the home page, and toggling the new
 * tab home and home button flags. URLs here are any 1 to 2048 bytes with no white space or control
 * characters, and no scheme is required. Every operation answers with the whole start-up state,
 * including whether each setting is managed.
 */
#include "families/startup.hpp"

#include "families/characters.hpp"

namespace tovrin_mcp::families::startup {
namespace {

using namespace engine;

constexpr std::size_t kUrlMax = 2048;
// setUrls takes 0 to 100 URLs, so an empty array is accepted.
constexpr std::size_t kUrlsMax = 100;

// ---- Arguments

constexpr std::string_view kModes[] = {"newTab", "continue", "urls"};
constexpr Rule kModeRule = rules::one_of(kModes);
// Unlike the URL checks in the reading list and search engine families, no http(s) prefix is
// required here.
constexpr Rule kUrlRule = rules::text(1, kUrlMax, characters::no_space_or_control);
// Each element is held to kUrlRule. kUrlsMessages gives one text for the array and one for its
// elements.
constexpr Rule kUrlsRule = rules::array(0, kUrlsMax, kUrlRule);
constexpr Rule kValueRule = rules::boolean();

constexpr std::string_view kModeMessage[] = {"mode must be newTab, continue or urls"};
constexpr std::string_view kUrlMessage[] = {"url must be a URL string of at most 2048 bytes"};
constexpr std::string_view kUrlsMessages[] = {"urls must be an array of at most 100",
                                              "urls must be URL strings of at most 2048 bytes"};
constexpr std::string_view kValueMessage[] = {"value must be a boolean"};

constexpr Key kModeKeys[] = {{"mode", &kModeRule, kModeMessage}};
constexpr Key kUrlKeys[] = {{"url", &kUrlRule, kUrlMessage}};
constexpr Key kUrlsKeys[] = {{"urls", &kUrlsRule, kUrlsMessages}};
// setHomeIsNewTab and setShowHomeButton both send their flag under the key value.
constexpr Key kValueKeys[] = {{"value", &kValueRule, kValueMessage}};

// ---- Replies: every operation is answered with the whole start-up state.

constexpr std::string_view kReplyModes[] = {"newTab", "continue", "urls", "other"};
// Replies may report other, a mode that no request can set.
constexpr Shape kMode = shapes::one_of(kReplyModes);
constexpr Shape kBoolean = shapes::boolean();
constexpr Shape kString = shapes::string();
constexpr Shape kStrings = shapes::array(kString);

constexpr Field kStateFields[] = {
    {"homeIsNewTab", &kBoolean},   {"homeIsNewTabManaged", &kBoolean},   {"homePage", &kString},
    {"homePageManaged", &kBoolean}, {"mode", &kMode},                    {"modeManaged", &kBoolean},
    {"showHomeButton", &kBoolean}, {"showHomeButtonManaged", &kBoolean}, {"urls", &kStrings},
    {"urlsManaged", &kBoolean},
};
constexpr Shape kState = shapes::object(kStateFields);

// Every operation answers with kState, which other_reply also names.
constexpr Operation kOperations[] = {
    {.name = "get", .reply = &kState},
    {.name = "setMode", .mutating = true, .keys = kModeKeys, .reply = &kState},
    {.name = "setUrls", .mutating = true, .keys = kUrlsKeys, .reply = &kState},
    {.name = "addUrl", .mutating = true, .keys = kUrlKeys, .reply = &kState},
    {.name = "removeUrl", .mutating = true, .keys = kUrlKeys, .reply = &kState},
    {.name = "setHomePage", .mutating = true, .keys = kUrlKeys, .reply = &kState},
    {.name = "setHomeIsNewTab", .mutating = true, .keys = kValueKeys, .reply = &kState},
    {.name = "setShowHomeButton", .mutating = true, .keys = kValueKeys, .reply = &kState},
};

constexpr std::string_view kSdk =
    "freeze({"
    R"(get: () => call("family", "startup.get", {}), )"
    R"(setMode: (mode) => call("family", "startup.setMode", { mode }), )"
    R"(setUrls: (urls) => call("family", "startup.setUrls", { urls }), )"
    R"(addUrl: (url) => call("family", "startup.addUrl", { url }), )"
    R"(removeUrl: (url) => call("family", "startup.removeUrl", { url }), )"
    R"(setHomePage: (url) => call("family", "startup.setHomePage", { url }), )"
    R"(setHomeIsNewTab: (value) => call("family", "startup.setHomeIsNewTab", { value }), )"
    R"(setShowHomeButton: (value) => call("family", "startup.setShowHomeButton", { value }))"
    "})";

}  // namespace

// Outside the unnamed namespace, this has external linkage. It applies the same bounds and
// characters as kUrlRule.
bool valid_url(std::string_view url) {
  return !url.empty() && url.size() <= kUrlMax && characters::no_space_or_control(url);
}

constinit const Table table{.name = "startup", .sdk_js = kSdk, .operations = kOperations, .other_reply = &kState};

}  // namespace tovrin_mcp::families::startup
