/*
 * Table-driven tests for the prefs family: operation codes, request payloads or refusals, and
 * reply checks. A pref name must start with a letter, continue with letters, digits and dots, and
 * be 1..=64 bytes. A request value must be a boolean, number, string up to 1024 bytes, or array of
 * at most 64 such strings. getMany and setMany take 1..=64 names or entries, and the cases pin
 * which error is named when several parts fail. Replies are looser on values: long strings and a
 * null value pass.
 */
#include "families/prefs.hpp"
#include "family_cases.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::families::test {
namespace {

// Refusal text: browser.prefs.<operation>, a space, then the detail.
std::string prefs_text(std::string_view operation, std::string_view detail) {
  return "browser.prefs." + std::string(operation) + " " + std::string(detail);
}

// The single refusal for any bad name, whichever rule it breaks: bad first character, bad later
// character, empty, over 64 bytes, or not a string.
std::string name_text(std::string_view operation) {
  return prefs_text(operation, "name must match [A-Za-z][A-Za-z0-9.]* and be at most 64 bytes");
}

// The single refusal for any bad value, including null, an object, a mixed array, or an array
// holding an over-long string.
std::string value_text(std::string_view operation) {
  return prefs_text(
      operation,
      "value must be a boolean, finite number, string of at most 1024 bytes or an array of up to 64 strings");
}

// Codes 1..6 in table order; list, get and getMany are the non-mutating ones.
TEST(Prefs, Operations) {
  const OperationCase cases[] = {{"list", 1, false},    {"get", 2, false},     {"set", 3, true},
                                 {"reset", 4, true},    {"getMany", 5, false}, {"setMany", 6, true}};
  expect_operations(prefs::table, cases);
}

TEST(Prefs, Requests) {
  // Exactly 64 bytes: "a.1" followed by 61 'a' fill bytes, the longest name accepted.
  const std::string name64 = sized(64, "a.1");
  json strings64 = json::array();
  // 64 strings of 1024 bytes each, putting both array limits at their maximum at once; strings65
  // adds one short string to go one over.
  for (int i = 0; i < 64; ++i) strings64.push_back(sized(1024));
  json strings65 = strings64;
  strings65.push_back("x");
  json names64 = json::array();
  json values64 = json::object();
  // 64 distinct names p0..p63 for getMany, and 64 entries mapping those names to their index for
  // setMany; the 65 copies add one more to cross the limit.
  for (int i = 0; i < 64; ++i) {
    names64.push_back("p" + std::to_string(i));
    values64["p" + std::to_string(i)] = i;
  }
  json names65 = names64;
  names65.push_back("extra");
  json values65 = values64;
  values65["extra"] = true;
  // getMany checks its array element by element. In ["a","a","1"] the duplicate at the second
  // element is found before the bad name at the third, while ["a",1] fails on the name. setMany's
  // object keys are sorted by byte, so {b, A, 1a} is checked 1a first and names a bad name, and
  // {b: true, a: null} checks a first and names a bad value.
  const RequestCase cases[] = {
      {"list", json::object(), "{}"},
      {"list", {{"name", "a"}}, prefs_text("list", "has unsupported field name")},
      {"get", {{"name", "a"}}, R"({"name":"a"})"},
      {"get", {{"name", "Browser.show.home2"}}, R"({"name":"Browser.show.home2"})"},
      {"get", {{"name", "a..b."}}, R"({"name":"a..b."})"},
      {"get", {{"name", name64}}, json{{"name", name64}}.dump()},
      {"get", {{"name", "1a"}}, name_text("get")},
      {"get", {{"name", ".a"}}, name_text("get")},
      {"get", {{"name", "a-b"}}, name_text("get")},
      {"get", {{"name", "a_b"}}, name_text("get")},
      {"get", {{"name", ""}}, name_text("get")},
      {"get", {{"name", sized(65)}}, name_text("get")},
      {"get", {{"name", 1}}, name_text("get")},
      {"set", {{"name", "a"}, {"value", true}}, R"({"name":"a","value":true})"},
      {"set", {{"name", "a"}, {"value", ""}}, R"({"name":"a","value":""})"},
      {"set", {{"name", "a"}, {"value", json::array()}}, R"({"name":"a","value":[]})"},
      {"set", {{"name", "a"}, {"value", -0.5}}, R"({"name":"a","value":-0.5})"},
      {"set", {{"name", "a"}, {"value", 7}}, R"({"name":"a","value":7})"},
      {"set", {{"name", "a"}, {"value", strings64}}, json{{"name", "a"}, {"value", strings64}}.dump()},
      {"set", {{"name", "a"}, {"value", nullptr}}, value_text("set")},
      {"set", {{"name", "a"}, {"value", json::object()}}, value_text("set")},
      {"set", {{"name", "a"}, {"value", sized(1025)}}, value_text("set")},
      {"set", {{"name", "a"}, {"value", strings65}}, value_text("set")},
      {"set", {{"name", "a"}, {"value", {"x", 1}}}, value_text("set")},
      {"set", {{"name", "a"}, {"value", {sized(1025)}}}, value_text("set")},
      // Each key is checked as soon as it is found: a bad name before a missing value.
      {"set", {{"name", "1bad"}}, name_text("set")},
      {"set", {{"name", "ok"}}, prefs_text("set", "requires value")},
      {"getMany", {{"names", {"b", "a"}}}, R"({"names":["b","a"]})"},
      {"getMany", {{"names", names64}}, json{{"names", names64}}.dump()},
      {"getMany",
       {{"names", json::array()}},
       prefs_text("getMany", "names must be an array of 1..=64 names")},
      {"getMany", {{"names", names65}}, prefs_text("getMany", "names must be an array of 1..=64 names")},
      {"getMany", {{"names", "a"}}, prefs_text("getMany", "names must be an array of 1..=64 names")},
      {"getMany", {{"names", {"a", "a"}}}, prefs_text("getMany", "names must be unique")},
      {"getMany", {{"names", {"a", 1}}}, name_text("getMany")},
      {"getMany", {{"names", {"a", "a", "1"}}}, prefs_text("getMany", "names must be unique")},
      // setMany: entries in byte order of their names, each name then its value.
      {"setMany", {{"values", {{"b", 1}, {"a", "x"}}}}, R"({"values":{"a":"x","b":1}})"},
      {"setMany", {{"values", {{"a", 2.5}}}}, R"({"values":{"a":2.5}})"},
      {"setMany", {{"values", values64}}, json{{"values", values64}}.dump()},
      {"setMany",
       {{"values", json::object()}},
       prefs_text("setMany", "values must be an object of 1..=64 entries")},
      {"setMany",
       {{"values", values65}},
       prefs_text("setMany", "values must be an object of 1..=64 entries")},
      {"setMany",
       {{"values", json::array()}},
       prefs_text("setMany", "values must be an object of 1..=64 entries")},
      {"setMany", {{"values", {{"1a", true}}}}, name_text("setMany")},
      {"setMany", {{"values", {{"a", nullptr}}}}, value_text("setMany")},
      {"setMany", {{"values", {{"b", nullptr}, {"A", true}, {"1a", true}}}}, name_text("setMany")},
      {"setMany", {{"values", {{"b", true}, {"a", nullptr}}}}, value_text("setMany")},
  };
  expect_requests("prefs", cases);
}

TEST(Prefs, Replies) {
  // The baseline reply entry; each case changes one member. allowed must be present and be null,
  // {values: strings} or {min, max}. A lone min, values mixed with min, non-string values or an
  // array there are refused.
  const json entry = json::parse(R"({"allowed":null,"default":false,"managed":false,"name":"a.b",
      "restartRequired":false,"type":"bool","userModifiable":true,"value":true})");
  // The refusal for the get cases; the list cases name list instead.
  const std::string refused = "browser.prefs.get returned an invalid result";
  // Reply values go beyond request limits: null for set, a 5000-byte string, and 2.5 with a -3
  // default all pass. Refused are type float, an object value, a mixed array, a name like 1a, and
  // an added member such as extra. list, getMany and setMany wrap entries in a prefs array that
  // may be empty. An extra more key, an object in place of the array, or a bare entry is refused.
  const ReplyCase cases[] = {
      {"get", entry, kSame},
      {"set", with(entry, "/value", nullptr), kSame},
      {"get", with(with(entry, "/value", {"x", "y"}), "/default", json::array()), kSame},
      {"get", with(with(entry, "/value", 2.5), "/default", -3), kSame},
      {"get", with(with(entry, "/value", sized(5000)), "/type", "string"), kSame},
      {"get", with(entry, "/allowed", {{"values", json::array()}}), kSame},
      {"get", with(entry, "/allowed", {{"values", {"a", "b"}}}), kSame},
      {"get", with(entry, "/allowed", {{"min", 0}, {"max", 10}}), kSame},
      {"get", with(entry, "/allowed", {{"min", -0.5}, {"max", 1e300}}), kSame},
      {"get", with(entry, "/type", "float"), refused},
      {"get", with(entry, "/extra", 1), refused},
      {"get", without(entry, "/allowed"), refused},
      {"get", with(entry, "/allowed", {{"min", 0}}), refused},
      {"get", with(entry, "/allowed", {{"values", {"a"}}, {"min", 0}}), refused},
      {"get", with(entry, "/allowed", {{"values", {1}}}), refused},
      {"get", with(entry, "/allowed", json::array()), refused},
      {"get", with(entry, "/value", json::object()), refused},
      {"get", with(entry, "/value", {"a", 1}), refused},
      {"get", with(entry, "/name", "1a"), refused},
      {"list", {{"prefs", {entry, entry}}}, kSame},
      {"getMany", {{"prefs", json::array()}}, kSame},
      {"setMany", {{"prefs", {entry}}}, kSame},
      {"list", {{"prefs", {entry}}, {"more", true}}, "browser.prefs.list returned an invalid result"},
      {"list", {{"prefs", {{"a.b", entry}}}}, "browser.prefs.list returned an invalid result"},
      {"list", entry, "browser.prefs.list returned an invalid result"},
  };
  expect_replies("prefs", cases);
}

}  // namespace
}  // namespace tovrin_mcp::families::test
