/*
 * Checks the cookies family in three parts: the table's operation order and mutating flags, how
 * each request is validated and encoded, and which replies are accepted. Each request case expects
 * either the encoded JSON body or an error text. Each reply case expects either kSame, meaning the
 * normalized reply comes back unchanged, or a refusal text. All cases run through the shared
 * helpers in family_cases.
 */
#include "families/cookies.hpp"
#include "family_cases.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::families::test {
namespace {

// Builds the error text that request validation produces, for example cookies_text("set",
// "requires url") gives "browser.cookies.set requires url".
std::string cookies_text(std::string_view operation, std::string_view detail) {
  return "browser.cookies." + std::string(operation) + " " + std::string(detail);
}

TEST(Cookies, Operations) {
  // Codes are one-based table positions. set, delete and the two settings setters are the mutating
  // operations.
  const OperationCase cases[] = {
      {"list", 1, false},       {"get", 2, false},              {"set", 3, true},         {"delete", 4, true},
      {"getSettings", 5, false}, {"setThirdPartyMode", 6, true}, {"setBlockAll", 7, true},
  };
  expect_operations(cookies::table, cases);
}

TEST(Cookies, Requests) {
  // A minimal valid set request. Its expected body lists keys sorted, because the library's
  // default json object keeps keys in sorted order.
  const json cookie = {{"url", "https://a.test/"}, {"name", "n"}, {"value", "v"}};
  // The url and name pair that get accepts and that forms one of delete's two valid shapes.
  const json get = {{"url", "https://a.test/"}, {"name", "n"}};
  // The largest value accepted; sized(4097) is refused.
  const std::string value4096 = sized(4096);
  const RequestCase cases[] = {
      {"list", json::object(), "{}"},
      {"list", {{"domain", ".example.com"}}, R"({"domain":".example.com"})"},
      {"list", {{"url", "https://a.test/"}}, R"({"url":"https://a.test/"})"},
      // The not-both rule comes before any value is looked at.
      {"list", {{"url", 1}, {"domain", 2}}, cookies_text("list", "accepts url or domain, not both")},
      {"list", {{"name", "n"}}, cookies_text("list", "has unsupported field name")},
      {"delete", {{"domain", "example.com"}}, R"({"domain":"example.com"})"},
      {"delete", get, R"({"name":"n","url":"https://a.test/"})"},
      {"delete",
       {{"url", "https://a.test/"}},
       cookies_text("delete", "requires either url and name, or domain")},
      {"delete", {{"name", "n"}}, cookies_text("delete", "requires either url and name, or domain")},
      {"delete",
       {{"name", "n"}, {"domain", "a.test"}},
       cookies_text("delete", "requires either url and name, or domain")},
      {"delete", with(get, "/domain", "a.test"),
       cookies_text("delete", "requires either url and name, or domain")},
      {"delete", json::object(), cookies_text("delete", "requires either url and name, or domain")},
      {"delete", {{"domain", "A.test"}}, cookies_text("delete", "domain is invalid")},
      {"set", cookie, R"({"name":"n","url":"https://a.test/","value":"v"})"},
      {"set",
       {{"url", "http://a.test"},
        {"name", "n"},
        {"value", ""},
        {"domain", ".a.test"},
        {"path", "/"},
        {"secure", true},
        {"httpOnly", false},
        {"sameSite", "strict"},
        {"expiresMs", 9223372036854775u}},
       R"({"domain":".a.test","expiresMs":9223372036854775,"httpOnly":false,"name":"n","path":"/","sameSite":"strict","secure":true,"url":"http://a.test","value":""})"},
      // Presence first, in the table's order; then values in byte order of their keys.
      {"set", without(cookie, "/value"), cookies_text("set", "requires value")},
      {"set", {{"url", 5}, {"name", 5}}, cookies_text("set", "requires value")},
      {"set", json::object(), cookies_text("set", "requires url")},
      {"set", {{"url", "ftp://x"}, {"name", ""}, {"value", 1}}, cookies_text("set", "name is invalid")},
      {"set", with(with(cookie, "/url", "x"), "/expiresMs", -1), cookies_text("set", "expiresMs is invalid")},
      {"set", with(with(cookie, "/value", 1), "/path", "a"), cookies_text("set", "path is invalid")},
      {"set", with(cookie, "/zz", 1), cookies_text("set", "has unsupported field zz")},
      {"get", get, R"({"name":"n","url":"https://a.test/"})"},
      {"get", with(get, "/url", "http://"), R"({"name":"n","url":"http://"})"},
      {"get", with(get, "/url", "ftp://x"), cookies_text("get", "url is invalid")},
      {"get", with(get, "/url", "HTTP://example.com"), cookies_text("get", "url is invalid")},
      {"get", with(get, "/url", "https://a.test/a b"), cookies_text("get", "url is invalid")},
      {"get", with(get, "/url", "https://a.test/\xC2\x9F"), cookies_text("get", "url is invalid")},
      {"get", with(get, "/url", sized(2049, "https://")), cookies_text("get", "url is invalid")},
      {"get", with(get, "/name", ""), cookies_text("get", "name is invalid")},
      {"get", with(get, "/name", sized(4097)), cookies_text("get", "name is invalid")},
      {"set", with(cookie, "/path", "a"), cookies_text("set", "path is invalid")},
      {"set", with(cookie, "/path", sized(1025, "/")), cookies_text("set", "path is invalid")},
      {"set", with(cookie, "/path", sized(1024, "/")), with(cookie, "/path", sized(1024, "/")).dump()},
      {"set", with(cookie, "/value", value4096), with(cookie, "/value", value4096).dump()},
      {"set", with(cookie, "/value", sized(4097)), cookies_text("set", "value is invalid")},
      {"set", with(cookie, "/expiresMs", 9223372036854776u), cookies_text("set", "expiresMs is invalid")},
      {"set", with(cookie, "/expiresMs", -1), cookies_text("set", "expiresMs is invalid")},
      {"set", with(cookie, "/expiresMs", 1.0), cookies_text("set", "expiresMs is invalid")},
      {"set", with(cookie, "/sameSite", "Lax"), cookies_text("set", "sameSite is invalid")},
      {"set", with(cookie, "/secure", "true"), cookies_text("set", "secure is invalid")},
      {"set", with(cookie, "/domain", "..a.test"), cookies_text("set", "domain is invalid")},
      {"getSettings", {{"a", 1}}, cookies_text("getSettings", "has unsupported field a")},
      {"setThirdPartyMode", {{"mode", "blockThirdParty"}}, R"({"mode":"blockThirdParty"})"},
      {"setThirdPartyMode", {{"mode", "block"}}, cookies_text("setThirdPartyMode", "mode is invalid")},
      {"setBlockAll", json::object(), cookies_text("setBlockAll", "requires block")},
      {"setBlockAll", {{"block", 0}}, cookies_text("setBlockAll", "block is invalid")},
  };
  // Each case is built, encoded and compared by the family's name.
  expect_requests("cookies", cases);
}

TEST(Cookies, Replies) {
  // A reply cookie with every field present. expiresMs may be null, and the list case shows a
  // negative integer is also accepted.
  const json cookie = json::parse(R"({"domain":".e.test","expiresMs":null,"hostOnly":false,"httpOnly":true,
      "name":"n","partitioned":false,"path":"/","sameSite":"lax","secure":true,"session":true,"value":"v"})");
  // A settings reply with all four fields, shared by getSettings and setBlockAll.
  const json settings = json::parse(
      R"({"blockAll":false,"blockAllManaged":false,"thirdPartyManaged":true,"thirdPartyMode":"incognitoOnly"})");
  // get accepts a null cookie but set does not. A cookie is refused for an extra field, a
  // capitalised sameSite, a missing expiresMs, a fractional expiresMs, or 9223372036854775808,
  // which lies past the signed 64-bit range. A list reply with any key besides cookies is refused,
  // a deleted count must not be negative, and settings need every field with a lowercase
  // thirdPartyMode.
  const ReplyCase cases[] = {
      {"get", {{"cookie", nullptr}}, R"({"cookie":null})"},
      {"get", {{"cookie", cookie}}, kSame},
      {"set", {{"cookie", cookie}}, kSame},
      {"set", {{"cookie", nullptr}}, "browser.cookies.set returned an invalid result"},
      {"list", {{"cookies", {cookie, with(cookie, "/expiresMs", -5)}}}, kSame},
      {"list", {{"cookies", json::array()}}, kSame},
      {"list", {{"cookies", {with(cookie, "/extra", 1)}}}, "browser.cookies.list returned an invalid result"},
      {"list", {{"cookies", {with(cookie, "/sameSite", "Lax")}}}, "browser.cookies.list returned an invalid result"},
      {"list", {{"cookies", {without(cookie, "/expiresMs")}}}, "browser.cookies.list returned an invalid result"},
      {"list", {{"cookies", {with(cookie, "/expiresMs", 1.5)}}}, "browser.cookies.list returned an invalid result"},
      {"list", {{"cookies", {with(cookie, "/expiresMs", 9223372036854775808u)}}},
       "browser.cookies.list returned an invalid result"},
      {"list", {{"cookies", {cookie}}, {"more", false}}, "browser.cookies.list returned an invalid result"},
      {"delete", {{"deleted", 2}}, kSame},
      {"delete", {{"deleted", -1}}, "browser.cookies.delete returned an invalid result"},
      {"getSettings", settings, kSame},
      {"setBlockAll", settings, kSame},
      {"getSettings", with(settings, "/thirdPartyMode", "Off"), "browser.cookies.getSettings returned an invalid result"},
      {"getSettings", without(settings, "/blockAll"), "browser.cookies.getSettings returned an invalid result"},
  };
  expect_replies("cookies", cases);
}

}  // namespace
}  // namespace tovrin_mcp::families::test
