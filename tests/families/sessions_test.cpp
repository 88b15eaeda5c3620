/*
 * Checks the sessions family's operation table, the request each operation sends for given
 * arguments, and the replies it lets through. Each check is a list of cases handed to the shared
 * expect_ helpers.
 */
#include "families/sessions.hpp"
#include "family_cases.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::families::test {
namespace {

// One text covers every bad or missing id. The accepted range is 0 to 2147483647, the largest
// signed 32-bit value, so 2147483648 and -1 fail, as do the string "1" and the float 1.0.
const std::string kSessionIdText = "browser.sessions.restore id must be an integer 0..=2147483647";

TEST(Sessions, Operations) {
  // The flag is true for both restore operations and false for list.
  const OperationCase cases[] = {{"list", 1, false}, {"restore", 2, true}, {"restoreMostRecent", 3, true}};
  expect_operations(sessions::table, cases);
}

TEST(Sessions, Requests) {
  const RequestCase cases[] = {
      {"list", json::object(), "{}"},
      {"restoreMostRecent", json::object(), "{}"},
      {"restoreMostRecent", {{"id", 1}}, "browser.sessions.restoreMostRecent has unsupported field id"},
      {"restore", {{"id", 0}}, R"({"id":0})"},
      {"restore", {{"id", 2147483647}}, R"({"id":2147483647})"},
      // A missing id reads as a bad one: there is no requires text.
      {"restore", json::object(), kSessionIdText},
      {"restore", {{"id", -1}}, kSessionIdText},
      {"restore", {{"id", 2147483648u}}, kSessionIdText},
      {"restore", {{"id", "1"}}, kSessionIdText},
      {"restore", {{"id", 1.0}}, kSessionIdText},
      {"restore", {{"id", 1}, {"window", 2}}, "browser.sessions.restore has unsupported field window"},
  };
  expect_requests("sessions", cases);
}

TEST(Sessions, Replies) {
  // A window entry whose title and url are empty strings. The list holds it twice, the second copy
  // with an empty tabs array, so both shapes must pass.
  const json entry = json::parse(R"({"closedTime":1700000000000,"id":3,
      "tabs":[{"title":"t","url":"https://a.test/"}],"title":"","type":"window","url":""})");
  const json list = {{"entries", {entry, with(entry, "/tabs", json::array())}}};
  const std::string refused = "browser.sessions.list returned an invalid result";
  // An entry type of "split" passes, while "Tab" and "popup" do not. The double 2^53 comes back as
  // the integer 9007199254740992 and restored 4.0 as 4, while closedTime 1e300 is refused.
  const ReplyCase cases[] = {
      {"list", list, kSame},
      {"list", with(list, "/entries/0/type", "split"), kSame},
      {"list", with(list, "/entries/0/type", "Tab"), refused},
      {"list", with(list, "/entries/0/type", "popup"), refused},
      {"list", with(list, "/entries/0/id", 2147483648u), refused},
      {"list", with(list, "/entries/0/id", -1), refused},
      {"list", with(list, "/entries/0/extra", 1), refused},
      {"list", with(list, "/entries/0/tabs/0/extra", 1), refused},
      {"list", with(list, "/entries/0/closedTime", 9007199254740992.0),
       with(list, "/entries/0/closedTime", 9007199254740992u).dump()},
      {"list", with(list, "/entries/0/closedTime", 1e300), refused},
      {"restore", {{"restored", 0}}, kSame},
      {"restoreMostRecent", {{"restored", 4.0}}, R"({"restored":4})"},
      {"restore", {{"restored", -1}}, "browser.sessions.restore returned an invalid result"},
      {"restore", list, "browser.sessions.restore returned an invalid result"},
  };
  expect_replies("sessions", cases);
}

}  // namespace
}  // namespace tovrin_mcp::families::test
