/*
 * Checks the searchEngines family through the shared case helpers: its operations against the
 * table, the requests it builds from arguments, and the replies it lets through. Request cases
 * pair an input with either the expected request, as compact JSON with sorted keys, or the exact
 * refusal text. Reply cases expect either kSame or a refusal text.
 */
#include "families/search_engines.hpp"
#include "family_cases.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::families::test {
namespace {

// Builds a refusal text, e.g. ("remove", "id must be a positive integer") gives
// "browser.searchEngines.remove id must be a positive integer".
std::string search_engines_text(std::string_view operation, std::string_view detail) {
  return "browser.searchEngines." + std::string(operation) + " " + std::string(detail);
}

// The seven operations in table order, numbered 1 to 7, with the flag set on all but list and
// bangs.
TEST(SearchEngines, Operations) {
  const OperationCase cases[] = {
      {"list", 1, false},       {"add", 2, true},       {"edit", 3, true}, {"remove", 4, true},
      {"setDefault", 5, true},  {"setActive", 6, true}, {"bangs", 7, false},
  };
  expect_operations(search_engines::table, cases);
}

TEST(SearchEngines, Requests) {
  const json engine = {{"name", "Search"}, {"keyword", "s"}, {"url", "https://s.test/?q=%s"}};
  const std::string id_text = search_engines_text("remove", "id must be a positive integer");
  const std::string url_text = search_engines_text(
      "add", "url must be an http(s) URL of at most 2048 bytes containing %s or {searchTerms}");
  // sized(256, ...) and sized(257) sit on the two sides of the name's 1..=256 byte range; the URL
  // cases at 2048 and 2049 do the same for the URL limit.
  const std::string name256 = sized(256, "N");
  // When several fields fail, the earliest is reported: {"name":"", "keyword":"a b", "url":"x"}
  // draws the name refusal, and an id of 5.0 is refused before the bad keyword is looked at. A
  // whole-number double id is refused like 2.5. The largest accepted id is 9223372036854775807,
  // and one more is refused. An uppercase scheme and a URL without %s or {searchTerms} draw the
  // same url refusal, while a space in the URL path is accepted.
  const RequestCase cases[] = {
      {"list", json::object(), "{}"},
      {"add", engine, R"({"keyword":"s","name":"Search","url":"https://s.test/?q=%s"})"},
      {"add", without(engine, "/url"), search_engines_text("add", "requires url")},
      {"add", with(engine, "/active", true), search_engines_text("add", "has unsupported field active")},
      // Keys in the operation's order: name, keyword, url.
      {"add",
       {{"name", ""}, {"keyword", "a b"}, {"url", "x"}},
       search_engines_text("add", "name must be a string of 1..=256 bytes")},
      {"add", {{"keyword", "a b"}, {"url", "x"}}, search_engines_text("add", "requires name")},
      {"add", with(engine, "/name", name256),
       R"({"keyword":"s","name":")" + name256 + R"(","url":"https://s.test/?q=%s"})"},
      {"add", with(engine, "/name", sized(257)),
       search_engines_text("add", "name must be a string of 1..=256 bytes")},
      {"add", with(engine, "/name", 5), search_engines_text("add", "name must be a string of 1..=256 bytes")},
      {"add", with(engine, "/keyword", "a b"),
       search_engines_text("add", "keyword must not contain whitespace")},
      {"add", with(engine, "/keyword", "a\tb"),
       search_engines_text("add", "keyword must not contain whitespace")},
      {"add",
       with(engine, "/keyword",
            "a\xE3\x80\x80"
            "b"),
       search_engines_text("add", "keyword must not contain whitespace")},
      {"add", with(engine, "/keyword", "a\x01"),
       search_engines_text("add", "keyword must not contain whitespace")},
      // The length is judged before the characters.
      {"add", with(engine, "/keyword", sized(257, " ")),
       search_engines_text("add", "keyword must be a string of 1..=256 bytes")},
      {"add", with(engine, "/keyword", ""),
       search_engines_text("add", "keyword must be a string of 1..=256 bytes")},
      {"add", with(engine, "/url", "http://s.test/{searchTerms}"),
       R"({"keyword":"s","name":"Search","url":"http://s.test/{searchTerms}"})"},
      {"add", with(engine, "/url", "https://s.test/a b?q=%s"),
       R"({"keyword":"s","name":"Search","url":"https://s.test/a b?q=%s"})"},
      {"add", with(engine, "/url", "https://s.test/"), url_text},
      {"add", with(engine, "/url", "ftp://s.test/%s"), url_text},
      {"add", with(engine, "/url", "HTTPS://s.test/%s"), url_text},
      {"add", with(engine, "/url", sized(2049, "https://s.test/%s")), url_text},
      {"add", with(engine, "/url", sized(2048, "https://s.test/%s")),
       with(engine, "/url", sized(2048, "https://s.test/%s")).dump()},
      // edit: an id and at least one change, checked after the keys.
      {"edit", {{"id", 5}}, search_engines_text("edit", "requires at least one of name, keyword, url")},
      {"edit", {{"id", 5}, {"name", "x"}}, R"({"id":5,"name":"x"})"},
      {"edit", {{"name", "x"}}, search_engines_text("edit", "requires id")},
      {"edit",
       {{"id", 5}, {"keyword", "a b"}},
       search_engines_text("edit", "keyword must not contain whitespace")},
      {"edit",
       {{"id", 5.0}, {"keyword", "a b"}},
       search_engines_text("edit", "id must be a positive integer")},
      {"remove", {{"id", 9223372036854775807u}}, R"({"id":9223372036854775807})"},
      {"remove", {{"id", 9223372036854775808u}}, id_text},
      {"remove", {{"id", 0}}, id_text},
      {"remove", {{"id", -3}}, id_text},
      {"remove", {{"id", 2.5}}, id_text},
      {"remove", {{"id", "7"}}, id_text},
      {"setActive", {{"id", 1}, {"active", false}}, R"({"active":false,"id":1})"},
      {"setActive", {{"id", 1}, {"active", 1}}, search_engines_text("setActive", "active must be a boolean")},
      {"bangs", {{"x", 1}}, search_engines_text("bangs", "has unsupported field x")},
  };
  expect_requests("searchEngines", cases);
}

// A list-shaped reply is accepted for add as well as for list. defaultId may be null and an engine
// id may be negative. An extra engine field, an unknown kind, any double id, or a defaultId beyond
// the signed 64-bit range or given as text is refused, and list and bangs replies are not
// interchangeable.
TEST(SearchEngines, Replies) {
  const json engine = json::parse(R"({"active":true,"canEdit":true,"canMakeDefault":false,"canRemove":true,
      "id":3,"isDefault":false,"keyword":"s","kind":"custom","managed":false,"name":"S",
      "url":"https://s.test/?q=%s"})");
  const json list = {{"defaultId", 3}, {"defaultManaged", false}, {"engines", {engine}}};
  const json bangs = json::parse(R"({"bangs":[{"bang":"!g","id":-1,"name":"G","url":"https://g.test/?q=%s"}]})");
  // This text names list, so it serves only the list cases; the bangs cases spell out their own.
  const std::string refused = "browser.searchEngines.list returned an invalid result";
  const ReplyCase cases[] = {
      {"list", list, kSame},
      {"add", list, kSame},
      {"list", with(list, "/defaultId", nullptr), kSame},
      {"list", with(list, "/engines", json::array()), kSame},
      {"list", with(list, "/engines/0/id", -5), kSame},
      {"list", with(list, "/engines/0/extra", 1), refused},
      {"list", with(list, "/engines/0/kind", "other"), refused},
      {"list", with(list, "/engines/0/id", 1.5), refused},
      // A double is never an integer here, not even one that names a whole number.
      {"list", with(list, "/engines/0/id", 9007199254740992.0), refused},
      {"list", with(list, "/defaultId", 9223372036854775808u), refused},
      {"list", with(list, "/defaultId", "3"), refused},
      {"bangs", bangs, kSame},
      {"bangs", list, "browser.searchEngines.bangs returned an invalid result"},
      {"list", bangs, refused},
      {"bangs", with(bangs, "/bangs/0/id", 2.5), "browser.searchEngines.bangs returned an invalid result"},
  };
  expect_replies("searchEngines", cases);
}

}  // namespace
}  // namespace tovrin_mcp::families::test
