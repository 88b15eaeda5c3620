/*
 * Checks the themes family: seven operations, the colour, variant, mode and follow rules of its
 * requests, and the state object its replies must match, where an extension theme carries its id.
 */
#include "families/themes.hpp"
#include "family_cases.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::families::test {
namespace {

std::string themes_text(std::string_view operation, std::string_view detail) {
  return "browser.themes." + std::string(operation) + " " + std::string(detail);
}

TEST(Themes, Operations) {
  // Only get has a false flag.
  const OperationCase cases[] = {{"get", 1, false},          {"setUserColor", 2, true}, {"setColorVariant", 3, true},
                                 {"setColorMode", 4, true},  {"useDefault", 5, true},   {"followDevice", 6, true},
                                 {"useSystem", 7, true}};
  expect_operations(themes::table, cases);
}

TEST(Themes, Requests) {
  // A colour is # followed by exactly six hex digits in either case. Three digits, a missing #,
  // seven digits, a non-hex g and a number all fail.
  const std::string color_text = themes_text("setUserColor", "color must be #rrggbb");
  // Variant and mode words are case-sensitive, so "Vibrant" and "auto" fail. A missing colour is
  // reported as requires, even when a good variant is given.
  const RequestCase cases[] = {
      {"get", json::object(), "{}"},
      {"useDefault", json::object(), "{}"},
      {"useSystem", {{"color", "#000000"}}, themes_text("useSystem", "has unsupported field color")},
      // The colour goes out lower-cased; nothing else is changed.
      {"setUserColor", {{"color", "#AABBCC"}}, R"({"color":"#aabbcc"})"},
      {"setUserColor",
       {{"color", "#a0B1c2"}, {"variant", "vibrant"}},
       R"({"color":"#a0b1c2","variant":"vibrant"})"},
      {"setUserColor", {{"color", "#abc"}}, color_text},
      {"setUserColor", {{"color", "aabbcc"}}, color_text},
      {"setUserColor", {{"color", "#aabbccd"}}, color_text},
      {"setUserColor", {{"color", "#gg0000"}}, color_text},
      {"setUserColor", {{"color", 0xaabbcc}}, color_text},
      {"setUserColor",
       {{"color", "#aabbcc"}, {"variant", "Vibrant"}},
       "browser.themes.setUserColor variant must be one of system, tonalSpot, neutral, vibrant, expressive"},
      {"setUserColor", {{"variant", "vibrant"}}, themes_text("setUserColor", "requires color")},
      // The colour is checked first.
      {"setUserColor", {{"color", "#abc"}, {"variant", "Vibrant"}}, color_text},
      {"setColorVariant", {{"variant", "tonalSpot"}}, R"({"variant":"tonalSpot"})"},
      {"setColorVariant", json::object(), themes_text("setColorVariant", "requires variant")},
      {"setColorVariant",
       {{"variant", 1}},
       "browser.themes.setColorVariant variant must be one of system, tonalSpot, neutral, vibrant, "
       "expressive"},
      {"setColorMode", {{"mode", "dark"}}, R"({"mode":"dark"})"},
      {"setColorMode",
       {{"mode", "auto"}},
       "browser.themes.setColorMode mode must be one of system, light, dark"},
      {"followDevice", {{"follow", true}}, R"({"follow":true})"},
      {"followDevice", {{"follow", "true"}}, themes_text("followDevice", "follow must be a boolean")},
  };
  expect_requests("themes", cases);
}

TEST(Themes, Replies) {
  // A user-colour theme with extensionId null. Its upper-case userColor passes and stays
  // upper-case in the reply.
  const json state = json::parse(R"({"colorMode":"system","colorVariant":"tonalSpot","extensionId":null,
      "followDeviceSupported":true,"followsDevice":false,"grayscale":false,"kind":"userColor","managed":false,
      "policyColor":null,"userColor":"#ABCDEF","usesDarkColors":false})");
  // The same state as an extension theme. An id of letters, a digit and an underscore passes, and
  // such an id may be 64 bytes but not 65. It may not contain a dash and may not be null.
  const json extension = with(with(state, "/kind", "extension"), "/extensionId", "abc_DEF1");
  const std::string refused = "browser.themes.get returned an invalid result";
  // A string extensionId is refused while kind is userColor, so an id only goes with the extension
  // kind.
  const ReplyCase cases[] = {
      // Colours in replies are passed on as they are.
      {"get", state, kSame},
      {"setUserColor", with(state, "/policyColor", "#000000"), kSame},
      {"useSystem", extension, kSame},
      {"get", with(extension, "/extensionId", sized(64)), kSame},
      {"get", with(extension, "/extensionId", sized(65)), refused},
      {"get", with(extension, "/extensionId", "a-b"), refused},
      {"get", with(extension, "/extensionId", nullptr), refused},
      {"get", with(state, "/extensionId", "abc"), refused},
      {"get", with(state, "/userColor", "#ABCDEG"), refused},
      {"get", with(state, "/extra", 1), refused},
      {"get", with(state, "/colorMode", "auto"), refused},
      {"get", with(state, "/kind", "theme"), refused},
  };
  expect_replies("themes", cases);
}

}  // namespace
}  // namespace tovrin_mcp::families::test
