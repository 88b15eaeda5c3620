/*
 * Table-driven tests for the profilesManage family: operation codes, request payloads or refusals,
 * and reply checks. Names are 1..=64 bytes, refuse a newline, and may hold a slash. Ids are
 * 1..=255 bytes and refuse a slash, a backslash and a 0x1F byte. Avatars are integers 0..=255.
 * When several values fail, they are checked in byte order of their keys, unlike families that
 * follow the operation's order.
 */
#include "families/profiles_manage.hpp"
#include "family_cases.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::families::test {
namespace {

// Refusal text: browser.profilesManage.<operation>, a space, then the detail.
std::string profiles_manage_text(std::string_view operation, std::string_view detail) {
  return "browser.profilesManage." + std::string(operation) + " " + std::string(detail);
}

// Codes 1..6 in table order; only list is non-mutating.
TEST(ProfilesManage, Operations) {
  const OperationCase cases[] = {{"list", 1, false},     {"create", 2, true}, {"rename", 3, true},
                                 {"setAvatar", 4, true}, {"delete", 5, true}, {"open", 6, true}};
  expect_operations(profiles_manage::table, cases);
}

TEST(ProfilesManage, Requests) {
  // A 64-byte name that is not all ASCII, accepted as the longest name.
  const std::string name64 = sized(64, "N\xC3\xA9");
  // avatar 1.0 is refused though whole, so it must be a JSON integer. rename reports the missing
  // id before looking at any value. setAvatar names the bad avatar over the bad id because avatar
  // sorts first.
  const RequestCase cases[] = {
      {"list", json::object(), "{}"},
      {"list", {{"id", "x"}}, profiles_manage_text("list", "has unsupported field id")},
      {"create", {{"name", "Work"}}, R"({"name":"Work"})"},
      {"create", {{"name", name64}}, json{{"name", name64}}.dump()},
      {"create", {{"name", sized(65)}}, profiles_manage_text("create", "has an invalid name")},
      {"create", {{"name", ""}}, profiles_manage_text("create", "has an invalid name")},
      {"create", {{"name", "a\nb"}}, profiles_manage_text("create", "has an invalid name")},
      {"create", {{"name", "a/b"}}, R"({"name":"a/b"})"},
      {"create", {{"name", "Work"}, {"avatar", 255}}, R"({"avatar":255,"name":"Work"})"},
      {"create", {{"name", "Work"}, {"avatar", 0}}, R"({"avatar":0,"name":"Work"})"},
      {"create",
       {{"name", "Work"}, {"avatar", 256}},
       profiles_manage_text("create", "has an invalid avatar")},
      {"create", {{"name", "Work"}, {"avatar", -1}}, profiles_manage_text("create", "has an invalid avatar")},
      {"create",
       {{"name", "Work"}, {"avatar", 1.0}},
       profiles_manage_text("create", "has an invalid avatar")},
      {"create", {{"avatar", 1}}, profiles_manage_text("create", "requires name")},
      {"delete", {{"id", "Profile 1"}}, R"({"id":"Profile 1"})"},
      {"delete", {{"id", sized(255)}}, json{{"id", sized(255)}}.dump()},
      {"delete", {{"id", "a/b"}}, profiles_manage_text("delete", "has an invalid id")},
      {"delete", {{"id", "a\\b"}}, profiles_manage_text("delete", "has an invalid id")},
      {"delete", {{"id", ""}}, profiles_manage_text("delete", "has an invalid id")},
      {"delete", {{"id", sized(256)}}, profiles_manage_text("delete", "has an invalid id")},
      {"open", {{"id", "a\x1F"}}, profiles_manage_text("open", "has an invalid id")},
      // Presence first; then values in byte order: avatar, id, name.
      {"rename", {{"name", "x"}}, profiles_manage_text("rename", "requires id")},
      {"rename", {{"id", "a/b"}, {"name", ""}}, profiles_manage_text("rename", "has an invalid id")},
      {"setAvatar",
       {{"id", "a/b"}, {"avatar", 300}},
       profiles_manage_text("setAvatar", "has an invalid avatar")},
      {"setAvatar", {{"id", "Default"}, {"avatar", 7}}, R"({"avatar":7,"id":"Default"})"},
  };
  expect_requests("profilesManage", cases);
}

TEST(ProfilesManage, Replies) {
  // The 300-byte name is over the request limit yet accepted in replies, as is avatar 1000 in a
  // list reply.
  const json profile = {{"avatar", 3}, {"id", "Default"}, {"isCurrent", true}, {"name", sized(300)}};
  const json list = {{"profiles", {profile}}};
  const json created = {{"id", "Profile 1"}, {"profiles", {profile}}};
  // create and open replies carry id plus profiles, list carries only profiles, and each refuses
  // the other's shape. Ids in replies keep the request rules, so a slash or an empty id is
  // refused. Avatars must be non-negative integers.
  const ReplyCase cases[] = {
      {"list", list, kSame},
      {"create", created, kSame},
      {"open", created, kSame},
      {"list", with(list, "/profiles/0/avatar", 1000), kSame},
      {"create", list, "browser.profilesManage.create returned an invalid result"},
      {"list", created, "browser.profilesManage.list returned an invalid result"},
      {"create", with(created, "/id", "a/b"), "browser.profilesManage.create returned an invalid result"},
      {"list", with(list, "/profiles/0/extra", 1), "browser.profilesManage.list returned an invalid result"},
      {"list", with(list, "/profiles/0/avatar", -1), "browser.profilesManage.list returned an invalid result"},
      {"list", with(list, "/profiles/0/avatar", 1.5), "browser.profilesManage.list returned an invalid result"},
      {"list", with(list, "/profiles/0/id", ""), "browser.profilesManage.list returned an invalid result"},
  };
  expect_replies("profilesManage", cases);
}

}  // namespace
}  // namespace tovrin_mcp::families::test
