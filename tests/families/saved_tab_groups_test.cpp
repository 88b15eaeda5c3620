/*
 * Table-driven tests for the savedTabGroups family: operation codes, request payloads or refusals,
 * and reply checks. Group ids are lowercase hexadecimal in the hyphenated 8-4-4-4-12 layout.
 * Titles are at most 256 bytes and refuse newlines, tabs and some non-ASCII bytes; colors are
 * matched case-sensitively. Values are checked in byte order of their keys, after all presence
 * checks, including update's need for a title or color.
 */
#include "families/saved_tab_groups.hpp"
#include "family_cases.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::families::test {
namespace {

// A valid lowercase id. The malformed ids below are made from it by changing case, length, hyphen
// position, or one digit to a non-hex letter.
constexpr std::string_view kGroupId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Refusal text: browser.savedTabGroups.<operation>, a space, then the detail.
std::string saved_tab_groups_text(std::string_view operation, std::string_view detail) {
  return "browser.savedTabGroups." + std::string(operation) + " " + std::string(detail);
}

// Codes 1..5 in table order; only list is non-mutating.
TEST(SavedTabGroups, Operations) {
  const OperationCase cases[] = {
      {"list", 1, false}, {"open", 2, true}, {"setPinned", 3, true}, {"update", 4, true}, {"delete", 5, true}};
  expect_operations(saved_tab_groups::table, cases);
}

TEST(SavedTabGroups, Requests) {
  const json id = {{"id", kGroupId}};
  const std::string bad_id = saved_tab_groups_text("open", "has an invalid id");
  // Exactly 256 bytes with non-ASCII bytes at the head, the longest title accepted; 257 is
  // refused.
  const std::string title256 = sized(256, "T\xC3\xA9");
  // update with id 5 reports the missing title or color rather than the bad id, because that rule
  // runs before any value. An empty title is accepted and sent as is.
  const RequestCase cases[] = {
      {"list", json::object(), "{}"},
      {"open", id, id.dump()},
      {"open", json::object(), saved_tab_groups_text("open", "requires id")},
      {"open", {{"id", "0F8FAD5B-D9CB-469F-A165-70867728950E"}}, bad_id},
      {"open", {{"id", kGroupId.substr(1)}}, bad_id},
      {"open", {{"id", std::string(kGroupId) + "0"}}, bad_id},
      {"open", {{"id", "0f8fad5bd-9cb-469f-a165-70867728950e"}}, bad_id},
      {"open", {{"id", "0f8fad5b-d9cb-469f-a165-70867728950g"}}, bad_id},
      {"open", {{"id", 5}}, bad_id},
      // The version and variant digits are not looked at.
      {"delete",
       {{"id", "00000000-0000-0000-0000-000000000000"}},
       R"({"id":"00000000-0000-0000-0000-000000000000"})"},
      {"setPinned", with(id, "/pinned", true), with(id, "/pinned", true).dump()},
      {"setPinned", id, saved_tab_groups_text("setPinned", "requires pinned")},
      {"setPinned", with(id, "/pinned", "yes"), saved_tab_groups_text("setPinned", "has an invalid pinned")},
      // update: title and/or color, checked after presence and before values.
      {"update", id, saved_tab_groups_text("update", "requires title and/or color")},
      {"update", {{"id", 5}}, saved_tab_groups_text("update", "requires title and/or color")},
      {"update", with(id, "/color", "red"), with(id, "/color", "red").dump()},
      {"update", with(id, "/changes", "x"), saved_tab_groups_text("update", "has unsupported field changes")},
      {"update", with(id, "/title", title256), with(id, "/title", title256).dump()},
      {"update", with(id, "/title", ""), R"({"id":")" + std::string(kGroupId) + R"(","title":""})"},
      {"update", with(id, "/title", sized(257)), saved_tab_groups_text("update", "has an invalid title")},
      {"update", with(id, "/title", "a\nb"), saved_tab_groups_text("update", "has an invalid title")},
      {"update", with(id, "/title", "a\tb"), saved_tab_groups_text("update", "has an invalid title")},
      {"update", with(id, "/title", "a\xC2\x80"), saved_tab_groups_text("update", "has an invalid title")},
      {"update", with(id, "/color", "gray"), saved_tab_groups_text("update", "has an invalid color")},
      {"update", with(id, "/color", "Red"), saved_tab_groups_text("update", "has an invalid color")},
      // Values in byte order of the keys: color, id, pinned, title.
      {"update", {{"id", "bad"}, {"color", "gray"}}, saved_tab_groups_text("update", "has an invalid color")},
      {"update", {{"id", "bad"}, {"title", "a\nb"}}, saved_tab_groups_text("update", "has an invalid id")},
  };
  expect_requests("savedTabGroups", cases);
}

TEST(SavedTabGroups, Replies) {
  // A 10000-byte title and an unchecked tab url pass in replies; each case below changes one
  // member of this group.
  const json group = {{"color", "blue"},      {"id", kGroupId},
                      {"open", true},         {"pinned", false},
                      {"shared", false},      {"tabs", json::parse(R"([{"title":"t","url":"not checked"}])")},
                      {"title", sized(10000)}};
  const json groups = {{"groups", {group}}};
  // Every refused case is a list reply, so the text names list.
  const std::string refused = "browser.savedTabGroups.list returned an invalid result";
  // update's reply has the list shape, and empty groups and empty tabs pass. Refused are an extra
  // key at the top, group or tab level, an unknown color, an uppercase id, a non-boolean shared,
  // and a bare group without the groups wrapper.
  const ReplyCase cases[] = {
      {"list", groups, kSame},
      {"update", groups, kSame},
      {"list", {{"groups", json::array()}}, kSame},
      {"list", with(groups, "/groups/0/tabs", json::array()), kSame},
      {"list", with(groups, "/groups/0/extra", 1), refused},
      {"list", with(groups, "/groups/0/tabs/0/extra", 1), refused},
      {"list", with(groups, "/groups/0/color", "magenta"), refused},
      {"list", with(groups, "/groups/0/id", "0F8FAD5B-D9CB-469F-A165-70867728950E"), refused},
      {"list", with(groups, "/groups/0/shared", "no"), refused},
      {"list", with(groups, "/extra", 1), refused},
      {"list", group, refused},
  };
  expect_replies("savedTabGroups", cases);
}

}  // namespace
}  // namespace tovrin_mcp::families::test
