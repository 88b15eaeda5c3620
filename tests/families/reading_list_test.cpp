/*
 * Table-driven tests for the readingList family: operation codes, request payloads or refusals,
 * and reply checks. A URL must be lowercase http or https with something after the scheme, no
 * whitespace or 0x7F byte, and at most 2048 bytes. Non-ASCII bytes pass into the payload
 * unchanged. Titles are at most 512 bytes; add takes blank ones, updateTitle does not.
 */
#include "families/reading_list.hpp"
#include "family_cases.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::families::test {
namespace {

// Refusal text: browser.readingList.<operation>, a space, then the detail.
std::string reading_list_text(std::string_view operation, std::string_view detail) {
  return "browser.readingList." + std::string(operation) + " " + std::string(detail);
}

// Codes 1..5 in table order; only list is non-mutating.
TEST(ReadingList, Operations) {
  const OperationCase cases[] = {
      {"list", 1, false}, {"add", 2, true}, {"markRead", 3, true}, {"updateTitle", 4, true}, {"remove", 5, true}};
  expect_operations(reading_list::table, cases);
}

TEST(ReadingList, Requests) {
  // add and updateTitle share one title detail that mentions the non-blank rule; the two texts
  // differ only in the operation named.
  const std::string url_text = reading_list_text("add", "url must be an http(s) URL of at most 2048 bytes");
  const std::string add_title =
      reading_list_text("add", "title must be a string of at most 512 bytes (non-blank for updateTitle)");
  const std::string update_title = reading_list_text(
      "updateTitle", "title must be a string of at most 512 bytes (non-blank for updateTitle)");
  // Exactly 512 bytes, the longest title accepted; 513 is refused.
  const std::string title512 = sized(512, "T");
  const RequestCase cases[] = {
      {"list", json::object(), "{}"},
      {"add", {{"url", "https://a.test/"}}, R"({"url":"https://a.test/"})"},
      {"add",
       {{"url", "http://a"}, {"title", title512}},
       R"({"title":")" + title512 + R"(","url":"http://a"})"},
      {"add", {{"url", "http://a"}, {"title", sized(513)}}, add_title},
      {"add", {{"url", "http://a"}, {"title", ""}}, R"({"title":"","url":"http://a"})"},
      {"add", {{"url", "http://a"}, {"title", "   "}}, R"({"title":"   ","url":"http://a"})"},
      {"add", {{"url", "http://a"}, {"title", 5}}, add_title},
      {"updateTitle", {{"url", "http://a"}, {"title", " x "}}, R"({"title":" x ","url":"http://a"})"},
      {"updateTitle", {{"url", "http://a"}, {"title", ""}}, update_title},
      {"updateTitle", {{"url", "http://a"}, {"title", "   "}}, update_title},
      {"updateTitle", {{"url", "http://a"}, {"title", "\xE3\x80\x80\t"}}, update_title},
      {"add", {{"url", "http://"}}, url_text},
      {"add", {{"url", "https://"}}, url_text},
      {"add", {{"url", "https://a.test/a b"}}, url_text},
      {"add", {{"url", "https://a.test/a\tb"}}, url_text},
      {"add", {{"url", "https://a.test/\x7F"}}, url_text},
      {"add", {{"url", "HTTP://a.test/"}}, url_text},
      {"add", {{"url", sized(2049, "https://")}}, url_text},
      {"add", {{"url", sized(2048, "https://")}}, json{{"url", sized(2048, "https://")}}.dump()},
      {"add",
       {{"url",
         "https://b\xC3\xBC"
         "cher.test/"}},
       R"({"url":"https://b)"
       "\xC3\xBC"
       R"(cher.test/"})"},
      {"markRead", {{"url", "http://a"}, {"read", true}}, R"({"read":true,"url":"http://a"})"},
      {"markRead",
       {{"url", "http://a"}, {"read", "true"}},
       reading_list_text("markRead", "read must be a boolean")},
      // Every required key is looked for before any value.
      {"markRead", {{"url", "bad"}}, reading_list_text("markRead", "requires read")},
      {"markRead", json::object(), reading_list_text("markRead", "requires url")},
      // Then values in the operation's order, not in byte order.
      {"updateTitle",
       {{"url", "bad"}, {"title", ""}},
       reading_list_text("updateTitle", "url must be an http(s) URL of at most 2048 bytes")},
      {"remove", {{"url", "bad"}, {"zz", 1}}, reading_list_text("remove", "has unsupported field zz")},
      {"remove", {{"url", "https://a.test/"}}, R"({"url":"https://a.test/"})"},
  };
  expect_requests("readingList", cases);
}

TEST(ReadingList, Replies) {
  // Entry urls are not validated in replies and the title may be empty; both times must be
  // non-negative integers.
  const json entry = json::parse(
      R"({"creationTime":1700000000000,"read":false,"title":"","updateTime":1700000000001,"url":"not checked"})");
  const json list = {{"entries", {entry}}, {"truncated", false}};
  // A whole double equal to 2^53 in a time field passes after normalization and comes back as an
  // integer. read must be a boolean. add and updateTitle replies wrap one entry, and an entry
  // missing its title refuses a markRead reply.
  const ReplyCase cases[] = {
      {"list", list, kSame},
      {"list", without(list, "/truncated"), "browser.readingList.list returned an invalid result"},
      {"list", with(list, "/extra", 1), "browser.readingList.list returned an invalid result"},
      {"list", with(list, "/entries/0/creationTime", -1), "browser.readingList.list returned an invalid result"},
      {"list", with(list, "/entries/0/updateTime", 0.5), "browser.readingList.list returned an invalid result"},
      {"list", with(list, "/entries/0/creationTime", 9007199254740992.0),
       with(list, "/entries/0/creationTime", 9007199254740992u).dump()},
      {"list", with(list, "/entries/0/read", 0), "browser.readingList.list returned an invalid result"},
      {"add", {{"entry", entry}}, kSame},
      {"updateTitle", {{"entry", entry}}, kSame},
      {"markRead", {{"entry", without(entry, "/title")}}, "browser.readingList.markRead returned an invalid result"},
      {"remove", {{"url", "https://a.test/"}}, kSame},
      {"remove", {{"url", 1}}, "browser.readingList.remove returned an invalid result"},
  };
  expect_replies("readingList", cases);
}

}  // namespace
}  // namespace tovrin_mcp::families::test
