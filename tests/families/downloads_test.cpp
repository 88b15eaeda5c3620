/*
 * Checks the downloads family: the table's order and mutating flags, request validation of
 * download ids, folders and booleans, and which replies pass. Request cases expect an encoded body
 * or an error text. Reply cases are normalized first, so integral doubles compare as integers.
 * Several cases share the two fixed error texts.
 */
#include "families/downloads.hpp"
#include "family_cases.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::families::test {
namespace {

// One message covers every id failure: missing range, a negative number, a fraction, an integral
// double and a string.
const std::string kDownloadIdText = "browser.downloads.pause id must be an integer 0..=4294967295";
const std::string kFolderText =
    "browser.downloads.setFolder folder must be an absolute path of at most 4096 bytes without .. components";

TEST(Downloads, Operations) {
  // Codes are one-based positions. Only list and getSettings are not mutating.
  const OperationCase cases[] = {
      {"list", 1, false},         {"pause", 2, true},        {"resume", 3, true}, {"cancel", 4, true},
      {"remove", 5, true},        {"clearCompleted", 6, true}, {"open", 7, true},  {"showInFolder", 8, true},
      {"getSettings", 9, false},  {"setFolder", 10, true},   {"setAskWhereToSave", 11, true},
  };
  expect_operations(downloads::table, cases);
}

TEST(Downloads, Requests) {
  // Exactly 4096 bytes, the longest folder accepted; sized(4097, "/") is refused.
  const std::string folder4096 = sized(4096, "/Users/a/");
  // The request side refuses 2.0 as an id even though it is integral, unlike the reply side. A
  // folder is accepted when it starts with "/", a drive letter and separator, or a UNC "\\"
  // prefix. "." and "..." components and doubled or trailing separators pass. Only a ".."
  // component is refused, under either separator. An empty folder, a lone "\", a bare "C:", a
  // relative path, an embedded NUL byte and a non-string also get kFolderText.
  const RequestCase cases[] = {
      {"list", json::object(), "{}"},
      {"list", {{"id", 1}}, "browser.downloads.list has unsupported field id"},
      {"pause", json::object(), "browser.downloads.pause requires id"},
      {"pause", {{"id", 0}}, R"({"id":0})"},
      {"pause", {{"id", 4294967295u}}, R"({"id":4294967295})"},
      {"pause", {{"id", 4294967296u}}, kDownloadIdText},
      {"pause", {{"id", -1}}, kDownloadIdText},
      {"pause", {{"id", 1.5}}, kDownloadIdText},
      {"pause", {{"id", 2.0}}, kDownloadIdText},
      {"pause", {{"id", "7"}}, kDownloadIdText},
      {"showInFolder", {{"id", 3}}, R"({"id":3})"},
      {"setFolder", {{"folder", "/Users/a/Downloads"}}, R"({"folder":"/Users/a/Downloads"})"},
      {"setFolder", {{"folder", folder4096}}, R"({"folder":")" + folder4096 + R"("})"},
      {"setFolder", {{"folder", "/a/./b"}}, R"({"folder":"/a/./b"})"},
      {"setFolder", {{"folder", "/a/.../b"}}, R"({"folder":"/a/.../b"})"},
      {"setFolder", {{"folder", "/a//b/"}}, R"({"folder":"/a//b/"})"},
      {"setFolder", {{"folder", "C:/x"}}, R"({"folder":"C:/x"})"},
      {"setFolder", {{"folder", "C:\\x"}}, R"({"folder":"C:\\x"})"},
      {"setFolder", {{"folder", "\\\\server\\share"}}, R"({"folder":"\\\\server\\share"})"},
      {"setFolder", {{"folder", "/"}}, R"({"folder":"/"})"},
      {"setFolder", {{"folder", ""}}, kFolderText},
      {"setFolder", {{"folder", "\\"}}, kFolderText},
      {"setFolder", {{"folder", "C:"}}, kFolderText},
      {"setFolder", {{"folder", "Users/a"}}, kFolderText},
      {"setFolder", {{"folder", sized(4097, "/")}}, kFolderText},
      {"setFolder", {{"folder", std::string("/a\0b", 4)}}, kFolderText},
      {"setFolder", {{"folder", "/a/../b"}}, kFolderText},
      {"setFolder", {{"folder", "/a/.."}}, kFolderText},
      {"setFolder", {{"folder", "C:\\a\\..\\b"}}, kFolderText},
      {"setFolder", {{"folder", 5}}, kFolderText},
      {"setAskWhereToSave", {{"ask", true}}, R"({"ask":true})"},
      {"setAskWhereToSave", {{"ask", 1}}, "browser.downloads.setAskWhereToSave ask must be a boolean"},
  };
  expect_requests("downloads", cases);
}

TEST(Downloads, Replies) {
  // A valid download record. totalBytes -1 is allowed, and the list cases show -2 is not.
  const json download = json::parse(R"({"canResume":true,"dangerType":"safe","dangerous":false,"endTime":0,
      "id":7,"paused":false,"receivedBytes":100,"startTime":1700000000000,"state":"complete",
      "targetPath":"/d/f.zip","totalBytes":-1,"url":"https://e.test/f.zip"})");
  // A list reply also needs truncated; leaving it out is refused.
  const json list = {{"downloads", {download}}, {"truncated", false}};
  const json settings = json::parse(R"({"askManaged":false,"askWhereToSave":true,"folder":"relative",
      "folderManaged":false})");
  // The refusal text for every malformed list reply below.
  const std::string refused = "browser.downloads.list returned an invalid result";
  // A download record is refused for an extra or missing field, an unknown state, a negative
  // receivedBytes, an id above 4294967295, a startTime of 2^63 or a fractional endTime. After
  // normalization, 9007199254740992.0 (2^53) becomes an integer. 9007199254740994.0 stays a double
  // and is refused. Single-download operations wrap the record in "download", and a list shape
  // there is refused. remove echoes an id, with 5.0 read as 5. clearCompleted's removed count must
  // not be negative. An operation name absent from the table still returns this settings payload
  // unchanged.
  const ReplyCase cases[] = {
      {"list", list, kSame},
      {"list", with(list, "/downloads/0/extra", 1), refused},
      {"list", without(list, "/downloads/0/url"), refused},
      {"list", with(list, "/downloads/0/state", "paused"), refused},
      {"list", with(list, "/downloads/0/totalBytes", -2), refused},
      {"list", with(list, "/downloads/0/id", 4294967296u), refused},
      {"list", with(list, "/downloads/0/receivedBytes", -1), refused},
      {"list", with(list, "/downloads/0/startTime", 9223372036854775808u), refused},
      {"list", with(list, "/downloads/0/endTime", 1.5), refused},
      // An integral double arrives as an integer; 2^53 itself is still read as one.
      {"list", with(list, "/downloads/0/endTime", 3.0), kSame},
      {"list", with(list, "/downloads/0/receivedBytes", 9007199254740992.0),
       with(list, "/downloads/0/receivedBytes", 9007199254740992u).dump()},
      {"list", with(list, "/downloads/0/receivedBytes", 9007199254740994.0), refused},
      {"list", without(list, "/truncated"), refused},
      {"pause", {{"download", download}}, kSame},
      {"showInFolder", {{"download", download}}, kSame},
      {"pause", list, "browser.downloads.pause returned an invalid result"},
      {"remove", {{"id", 5.0}}, R"({"id":5})"},
      {"remove", {{"id", -5}}, "browser.downloads.remove returned an invalid result"},
      {"clearCompleted", {{"removed", 3}}, kSame},
      {"clearCompleted", {{"removed", -1}}, "browser.downloads.clearCompleted returned an invalid result"},
      // The folder is passed on without the request's folder rule.
      {"getSettings", settings, kSame},
      {"setFolder", settings, kSame},
      {"getSettings", with(settings, "/extra", true), "browser.downloads.getSettings returned an invalid result"},
      {"somethingElse", settings, kSame},
  };
  expect_replies("downloads", cases);
}

}  // namespace
}  // namespace tovrin_mcp::families::test
