/*
 * Table-driven tests for the newTabPage family: its operation codes, the payload text or refusal
 * for each request, and the value or refusal for each browser reply. Every case runs through the
 * shared helpers from family_cases.hpp. Expected payloads are compact JSON with keys in byte
 * order, because a json object sorts its keys. The request table probes each limit from both sides
 * (2048-byte URLs, 256-byte titles, positions 0..=1000) and which failing key gets named first.
 */
#include "families/new_tab_page.hpp"
#include "family_cases.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::families::test {
namespace {

// Builds the refusal text: browser.newTabPage.<operation>, a space, then the detail. For example,
// ("moveShortcut", "position must ...") gives "browser.newTabPage.moveShortcut position must ...".
std::string new_tab_page_text(std::string_view operation, std::string_view detail) {
  return "browser.newTabPage." + std::string(operation) + " " + std::string(detail);
}

// Codes run 1..8 in table order, and only get is marked non-mutating.
TEST(NewTabPage, Operations) {
  const OperationCase cases[] = {
      {"get", 1, false},           {"addShortcut", 2, true},    {"editShortcut", 3, true},
      {"removeShortcut", 4, true}, {"moveShortcut", 5, true},   {"resetShortcuts", 6, true},
      {"setShortcutsVisible", 7, true}, {"setShortcutsType", 8, true},
  };
  expect_operations(new_tab_page::table, cases);
}

TEST(NewTabPage, Requests) {
  const json add = {{"url", "https://a.test/"}, {"title", "A"}};
  const json edit = {{"url", "https://a.test/"}};
  const std::string url_text =
      new_tab_page_text("addShortcut", "url must be an http(s) URL of at most 2048 bytes");
  const std::string new_url_or_title =
      new_tab_page_text("editShortcut", "requires a new url or a non-empty title");
  const std::string position_text = new_tab_page_text("moveShortcut", "position must be an integer 0..=1000");
  const std::string url2048 = sized(2048, "https://");
  const RequestCase cases[] = {
      {"get", json::object(), "{}"},
      {"resetShortcuts", json::object(), "{}"},
      {"resetShortcuts", {{"all", true}}, new_tab_page_text("resetShortcuts", "has unsupported field all")},
      {"addShortcut", add, R"({"title":"A","url":"https://a.test/"})"},
      {"addShortcut", with(add, "/url", url2048), with(add, "/url", url2048).dump()},
      {"addShortcut", with(add, "/url", "http://"), R"({"title":"A","url":"http://"})"},
      {"addShortcut", with(add, "/url", sized(2049, "https://")), url_text},
      {"addShortcut", with(add, "/url", "https://a b"), url_text},
      {"addShortcut", with(add, "/url", "https://a\tb"), url_text},
      {"addShortcut",
       with(add, "/url",
            "https://a\xC2\xA0"
            "b"),
       url_text},
      {"addShortcut", with(add, "/url", "HTTPS://a.test/"), url_text},
      {"addShortcut", with(add, "/url", "ftp://a.test/"), url_text},
      {"addShortcut", with(add, "/url", 1), url_text},
      {"addShortcut", without(add, "/title"), new_tab_page_text("addShortcut", "requires title")},
      {"addShortcut", with(add, "/title", ""), R"({"title":"","url":"https://a.test/"})"},
      {"addShortcut", with(add, "/title", sized(256)), with(add, "/title", sized(256)).dump()},
      {"addShortcut", with(add, "/title", sized(257)),
       new_tab_page_text("addShortcut", "title must be a string of at most 256 bytes")},
      // Keys in the operation's order: url before title.
      {"addShortcut", {{"url", "bad"}, {"title", 1}}, url_text},
      // editShortcut needs a new url or a non-empty title, once every key passed.
      {"editShortcut", with(edit, "/newUrl", "https://b.test/"),
       R"({"newUrl":"https://b.test/","url":"https://a.test/"})"},
      {"editShortcut", with(with(edit, "/newUrl", "https://b.test/"), "/title", ""),
       R"({"newUrl":"https://b.test/","title":"","url":"https://a.test/"})"},
      {"editShortcut", with(edit, "/title", "B"), R"({"title":"B","url":"https://a.test/"})"},
      {"editShortcut", with(edit, "/title", ""), new_url_or_title},
      {"editShortcut", edit, new_url_or_title},
      {"editShortcut", with(edit, "/pinned", true),
       new_tab_page_text("editShortcut", "has unsupported field pinned")},
      {"editShortcut", with(edit, "/newUrl", "bad"),
       new_tab_page_text("editShortcut", "newUrl must be an http(s) URL of at most 2048 bytes")},
      {"editShortcut",
       {{"url", "bad"}, {"title", ""}},
       new_tab_page_text("editShortcut", "url must be an http(s) URL of at most 2048 bytes")},
      {"editShortcut", {{"title", "B"}}, new_tab_page_text("editShortcut", "requires url")},
      {"moveShortcut", with(edit, "/position", 0), R"({"position":0,"url":"https://a.test/"})"},
      {"moveShortcut", with(edit, "/position", 1000), R"({"position":1000,"url":"https://a.test/"})"},
      {"moveShortcut", with(edit, "/position", 1001), position_text},
      {"moveShortcut", with(edit, "/position", -1), position_text},
      {"moveShortcut", with(edit, "/position", 1.5), position_text},
      {"moveShortcut", with(edit, "/position", 2.0), position_text},
      {"removeShortcut", edit, edit.dump()},
      {"setShortcutsType", {{"type", "customLinks"}}, R"({"type":"customLinks"})"},
      {"setShortcutsType",
       {{"type", "topSites"}},
       new_tab_page_text("setShortcutsType", "type must be customLinks or mostVisited")},
      {"setShortcutsVisible", {{"value", false}}, R"({"value":false})"},
      {"setShortcutsVisible",
       {{"value", "false"}},
       new_tab_page_text("setShortcutsVisible", "value must be a boolean")},
  };
  expect_requests("newTabPage", cases);
}

TEST(NewTabPage, Replies) {
  // A full get reply whose shortcut has an empty title and a url of "not checked"; both are
  // accepted unchanged, so replies do not apply the request URL rules to shortcut urls.
  const json state = json::parse(R"({"customLinksInitialized":true,"maxShortcuts":10,
      "shortcuts":[{"isMostVisited":false,"title":"","url":"not checked"}],"shortcutsType":"customLinks",
      "shortcutsTypeManaged":false,"shortcutsVisible":true,"shortcutsVisibleManaged":false})");
  // The refusal names the operation the reply was for; every refused case below is a get reply.
  const std::string refused = "browser.newTabPage.get returned an invalid result";
  // moveShortcut's reply has get's shape, and an empty shortcuts list passes. A whole double such
  // as 12.0 for maxShortcuts is normalized to the integer 12 before checking. Refused are -1, 1.5,
  // an unknown key at the top or shortcut level, and an unknown shortcutsType.
  const ReplyCase cases[] = {
      {"get", state, kSame},
      {"moveShortcut", with(state, "/shortcuts", json::array()), kSame},
      {"get", with(state, "/maxShortcuts", 12.0), with(state, "/maxShortcuts", 12).dump()},
      {"get", with(state, "/extra", 1), refused},
      {"get", with(state, "/shortcuts/0/extra", 1), refused},
      {"get", with(state, "/shortcutsType", "topSites"), refused},
      {"get", with(state, "/maxShortcuts", -1), refused},
      {"get", with(state, "/maxShortcuts", 1.5), refused},
  };
  expect_replies("newTabPage", cases);
}

}  // namespace
}  // namespace tovrin_mcp::families::test
