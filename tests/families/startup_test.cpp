/*
 * Checks the startup family: eight operations, the mode, URL, URL-list and boolean rules of its
 * requests, and the single state object that each of its replies must match.
 */
#include "families/startup.hpp"
#include "family_cases.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::families::test {
namespace {

std::string startup_text(std::string_view operation, std::string_view detail) {
  return "browser.startup." + std::string(operation) + " " + std::string(detail);
}

TEST(Startup, Operations) {
  // Only get has a false flag.
  const OperationCase cases[] = {
      {"get", 1, false},        {"setMode", 2, true},         {"setUrls", 3, true},
      {"addUrl", 4, true},      {"removeUrl", 5, true},       {"setHomePage", 6, true},
      {"setHomeIsNewTab", 7, true}, {"setShowHomeButton", 8, true},
  };
  expect_operations(startup::table, cases);
}

TEST(Startup, Requests) {
  // Each text names the operation it is expected for. url_text serves addUrl, while setUrls has
  // two texts of its own, one for the list and one for its items.
  const std::string mode_text = startup_text("setMode", "mode must be newTab, continue or urls");
  const std::string url_text = startup_text("addUrl", "url must be a URL string of at most 2048 bytes");
  const std::string array_text = startup_text("setUrls", "urls must be an array of at most 100");
  const std::string strings_text = startup_text("setUrls", "urls must be URL strings of at most 2048 bytes");
  // The URL rule asks for no scheme: this 2048-byte string without one passes, while an empty
  // string, 2049 bytes, a space, the escaped bytes and null all fail.
  const std::string plain2048 = sized(2048, "example.com/");
  json hundred = json::array();
  // i % 3 repeats three URLs across the hundred, so the accepted list holds repeats. hundred_one
  // adds a 101st item, one past the limit.
  for (int i = 0; i < 100; ++i) hundred.push_back("https://a.test/" + std::to_string(i % 3));
  json hundred_one = hundred;
  hundred_one.push_back("https://a.test/");
  // With keys b and a, the error names a, the first key in sorted order rather than the first one
  // written. The mode check is exact, so "newtab" fails.
  const RequestCase cases[] = {
      {"get", json::object(), "{}"},
      {"get", {{"b", 1}, {"a", 1}}, startup_text("get", "has unsupported field a")},
      {"setMode", {{"mode", "urls"}}, R"({"mode":"urls"})"},
      {"setMode", {{"mode", "other"}}, mode_text},
      {"setMode", {{"mode", "newtab"}}, mode_text},
      {"setMode", {{"mode", 1}}, mode_text},
      {"setMode", json::object(), startup_text("setMode", "requires mode")},
      {"addUrl", {{"url", plain2048}}, R"({"url":")" + plain2048 + R"("})"},
      {"addUrl", {{"url", ""}}, url_text},
      {"addUrl", {{"url", sized(2049)}}, url_text},
      {"addUrl", {{"url", "https://a.test/a b"}}, url_text},
      {"addUrl", {{"url", "https://a.test/\xE2\x80\x83"}}, url_text},
      {"addUrl", {{"url", nullptr}}, url_text},
      {"removeUrl", {{"url", "https://a.test/"}}, R"({"url":"https://a.test/"})"},
      {"setHomePage", {{"url", "chrome://newtab"}}, R"({"url":"chrome://newtab"})"},
      // Repeats pass; the order is kept.
      {"setUrls", {{"urls", hundred}}, json{{"urls", hundred}}.dump()},
      {"setUrls", {{"urls", json::array()}}, R"({"urls":[]})"},
      {"setUrls", {{"urls", {"b", "a", "b"}}}, R"({"urls":["b","a","b"]})"},
      {"setUrls", {{"urls", hundred_one}}, array_text},
      {"setUrls", {{"urls", "https://a.test/"}}, array_text},
      {"setUrls", {{"urls", {sized(2049)}}}, strings_text},
      {"setUrls", {{"urls", {"https://a.test/", 1}}}, strings_text},
      {"setHomeIsNewTab", {{"value", true}}, R"({"value":true})"},
      {"setHomeIsNewTab", {{"value", "true"}}, startup_text("setHomeIsNewTab", "value must be a boolean")},
      {"setShowHomeButton",
       {{"value", false}, {"url", "x"}},
       startup_text("setShowHomeButton", "has unsupported field url")},
  };
  expect_requests("startup", cases);
}

TEST(Startup, Replies) {
  // homePage "not a url" and the url "x y" pass in replies, so reply strings are not held to the
  // request URL rule. The cases here refuse an extra key, a missing key, an unknown mode and a
  // non-string url.
  const json state = json::parse(R"({"homeIsNewTab":true,"homeIsNewTabManaged":false,"homePage":"not a url",
      "homePageManaged":false,"mode":"urls","modeManaged":false,"showHomeButton":true,
      "showHomeButtonManaged":false,"urls":["https://a.test/","x y"],"urlsManaged":true})");
  const ReplyCase cases[] = {
      {"get", state, kSame},
      {"setUrls", with(state, "/mode", "other"), kSame},
      // Every operation is answered with the state, whatever its name.
      {"anything", state, kSame},
      {"get", with(state, "/extra", 1), "browser.startup.get returned an invalid result"},
      {"setMode", without(state, "/showHomeButtonManaged"), "browser.startup.setMode returned an invalid result"},
      {"get", with(state, "/mode", "kiosk"), "browser.startup.get returned an invalid result"},
      {"get", with(state, "/urls/1", 1), "browser.startup.get returned an invalid result"},
  };
  expect_replies("startup", cases);
}

}  // namespace
}  // namespace tovrin_mcp::families::test
