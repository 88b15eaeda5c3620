/*
 * Checks the sitePermissions family: its seven operations and their numbers, the rule each request
 * field keeps, and the order in which fields are checked. It also checks the reply shapes it lets
 * through, including the "mixed" setting that requests refuse.
 */
#include "families/site_permissions.hpp"
#include "family_cases.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::families::test {
namespace {

// The text for a string that breaks its field's rule, such as a type with a capital or a pattern
// with a space.
std::string invalid(std::string_view operation, std::string_view key) {
  return "browser.sitePermissions." + std::string(operation) + " " + std::string(key) + " is invalid";
}

// The text for a value that is no string at all, such as type 5, setting true or secondary null.
std::string not_string(std::string_view operation, std::string_view key) {
  return "browser.sitePermissions." + std::string(operation) + " " + std::string(key) + " must be a string";
}

TEST(SitePermissions, Operations) {
  // The flag is false for the three reading operations, listTypes, getDefault and listExceptions,
  // and true for the other four.
  const OperationCase cases[] = {
      {"listTypes", 1, false},      {"getDefault", 2, false},     {"setDefault", 3, true},
      {"resetDefault", 4, true},    {"listExceptions", 5, false}, {"setException", 6, true},
      {"removeException", 7, true},
  };
  expect_operations(site_permissions::table, cases);
}

TEST(SitePermissions, Requests) {
  // Strings at the longest allowed length: 64 bytes for a type and 512 for a pattern. The cases
  // built with one byte more must fail.
  const std::string type64 = sized(64, "camera-2");
  const std::string pattern512 = sized(512, "[*.]example.com/");
  // A full setException request; cases derive from it by setting or adding one member through
  // with().
  const json exception = {{"type", "geolocation"}, {"pattern", "https://a.test"}, {"setting", "allow"}};
  // Expected outputs list keys in sorted order, whatever order the arguments used, so setting
  // comes before type. The last case has a bad setting and no pattern, and the missing pattern is
  // what is reported.
  const RequestCase cases[] = {
      {"listTypes", json::object(), "{}"},
      {"listTypes", {{"type", "x"}}, "browser.sitePermissions.listTypes has unsupported field type"},
      {"getDefault", json::object(), "browser.sitePermissions.getDefault requires type"},
      {"setException", {{"type", "geolocation"}}, "browser.sitePermissions.setException requires pattern"},
      // Types: lower-case letters, digits and dashes, 1 to 64 bytes.
      {"getDefault", {{"type", type64}}, R"({"type":")" + type64 + R"("})"},
      {"getDefault", {{"type", "Geolocation"}}, invalid("getDefault", "type")},
      {"getDefault", {{"type", ""}}, invalid("getDefault", "type")},
      {"getDefault", {{"type", sized(65)}}, invalid("getDefault", "type")},
      {"getDefault", {{"type", 5}}, not_string("getDefault", "type")},
      // "mixed" is a setting the browser reports, never one a script sets.
      {"setDefault", {{"type", "geolocation"}, {"setting", "mixed"}}, invalid("setDefault", "setting")},
      {"setDefault", {{"type", "geolocation"}, {"setting", true}}, not_string("setDefault", "setting")},
      {"setDefault", {{"type", "geolocation"}, {"setting", "sessionOnly"}},
       R"({"setting":"sessionOnly","type":"geolocation"})"},
      // Patterns: 1 to 512 bytes, no white space or control characters, anything else goes.
      {"setException", with(exception, "/pattern", pattern512),
       R"({"pattern":")" + pattern512 + R"(","setting":"allow","type":"geolocation"})"},
      {"setException", with(exception, "/pattern", sized(513)), invalid("setException", "pattern")},
      {"setException", with(exception, "/pattern", ""), invalid("setException", "pattern")},
      {"setException", with(exception, "/pattern", "a b"), invalid("setException", "pattern")},
      {"setException", with(exception, "/pattern", "a\tb"), invalid("setException", "pattern")},
      {"setException", with(exception, "/pattern", "a\xC2\xA0" "b"), invalid("setException", "pattern")},
      {"setException", with(exception, "/pattern", "a\xC2\x85" "b"), invalid("setException", "pattern")},
      {"setException", with(exception, "/pattern", "a\x7F"), invalid("setException", "pattern")},
      {"setException", with(exception, "/pattern", "https://b\xC3\xBC" "cher.test"),
       R"({"pattern":"https://b)" "\xC3\xBC" R"(cher.test","setting":"allow","type":"geolocation"})"},
      // `secondary` is optional and follows the pattern rule.
      {"setException", with(exception, "/secondary", "*"),
       R"({"pattern":"https://a.test","secondary":"*","setting":"allow","type":"geolocation"})"},
      {"setException", with(exception, "/secondary", "a b"), invalid("setException", "secondary")},
      {"setException", with(exception, "/secondary", nullptr), not_string("setException", "secondary")},
      {"removeException", {{"type", "geolocation"}, {"pattern", "https://a.test"}},
       R"({"pattern":"https://a.test","type":"geolocation"})"},
      {"removeException", exception, "browser.sitePermissions.removeException has unsupported field setting"},
      // Keys in the operation's order: type, pattern, setting.
      {"setException", {{"type", 1}, {"pattern", 2}, {"setting", 3}}, not_string("setException", "type")},
      {"setException", {{"type", "geolocation"}, {"pattern", 2}, {"setting", 3}},
       not_string("setException", "pattern")},
      {"setException", {{"type", "geolocation"}, {"setting", "nope"}}, "browser.sitePermissions.setException requires pattern"},
  };
  expect_requests("sitePermissions", cases);
}

TEST(SitePermissions, Replies) {
  // A default-setting reply whose setting is "mixed", a value requests refuse but replies may
  // carry. allowedDefault may be empty but must be present, and allowed may not list "mixed" or be
  // a bare string.
  const json setting = json::parse(
      R"({"allowed":["ask","allow","block"],"allowedDefault":[],"setting":"mixed","source":"default","type":"geolocation"})");
  const json exception =
      json::parse(R"({"pattern":"https://a.test","secondary":"*","setting":"block","source":"user"})");
  // Exceptions are reported per type. Each must carry secondary, and a pattern with a space is
  // refused here as it is in requests.
  const json exceptions = {{"exceptions", {exception, with(exception, "/setting", "mixed")}}, {"type", "camera"}};
  const std::string refused = "browser.sitePermissions.getDefault returned an invalid result";
  // listTypes answers with an array of setting objects, possibly empty. setDefault and
  // resetDefault answer with one setting, as getDefault does. setException and removeException
  // answer with the exceptions list, as listExceptions does.
  const ReplyCase cases[] = {
      {"listTypes", {{"types", {setting, setting}}}, kSame},
      {"listTypes", {{"types", json::array()}}, kSame},
      {"listTypes", setting, "browser.sitePermissions.listTypes returned an invalid result"},
      {"getDefault", setting, kSame},
      {"setDefault", setting, kSame},
      {"resetDefault", setting, kSame},
      {"getDefault", with(setting, "/extra", 1), refused},
      {"getDefault", without(setting, "/allowedDefault"), refused},
      {"getDefault", with(setting, "/allowed/1", "mixed"), refused},
      {"getDefault", with(setting, "/source", "admin"), refused},
      {"getDefault", with(setting, "/type", "Camera"), refused},
      {"getDefault", with(setting, "/allowed", "ask"), refused},
      {"listExceptions", exceptions, kSame},
      {"setException", exceptions, kSame},
      {"removeException", with(exceptions, "/exceptions", json::array()), kSame},
      {"listExceptions", without(exceptions, "/exceptions/0/secondary"),
       "browser.sitePermissions.listExceptions returned an invalid result"},
      {"listExceptions", with(exceptions, "/exceptions/0/pattern", "a b"),
       "browser.sitePermissions.listExceptions returned an invalid result"},
      {"listExceptions", setting, "browser.sitePermissions.listExceptions returned an invalid result"},
  };
  expect_replies("sitePermissions", cases);
}

}  // namespace
}  // namespace tovrin_mcp::families::test
