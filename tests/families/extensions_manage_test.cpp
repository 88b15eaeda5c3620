/*
 * Checks the extensionsManage family: its operation table, request validation of ids, booleans,
 * site access, site lists and shortcuts, and reply shapes. Request cases show the order of checks:
 * unknown fields, then missing fields, then values by sorted key, then the rule tying sites to
 * access. Replies check field types and some enumerations, but not every value a request would
 * need.
 */
#include "families/extensions_manage.hpp"
#include "family_cases.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::families::test {
namespace {

// A 32-byte id that the cases accept. Lengths 31 and 33 are refused, and so are 32-byte texts
// beginning with "q" or "A".
const std::string kExtensionId(32, 'a');
// Reported only after every value is valid: a bad id alongside a sites list yields the id error
// instead.
const std::string kSitesExactly =
    "browser.extensionsManage.setSiteAccess requires sites exactly when access is onSpecificSites";

// Builds the expected error text, for example ("get", "has an invalid id") gives
// "browser.extensionsManage.get has an invalid id".
std::string extensions_manage_text(std::string_view operation, std::string_view detail) {
  return "browser.extensionsManage." + std::string(operation) + " " + std::string(detail);
}

TEST(ExtensionsManage, Operations) {
  // Codes are one-based positions. get and shortcuts are the only ones not mutating.
  const OperationCase cases[] = {
      {"get", 1, false},          {"uninstall", 2, true},    {"reload", 3, true},     {"checkUpdates", 4, true},
      {"setSiteAccess", 5, true}, {"setIncognito", 6, true}, {"setPinned", 7, true},  {"shortcuts", 8, false},
      {"setShortcut", 9, true},   {"clearShortcut", 10, true},
  };
  expect_operations(extensions_manage::table, cases);
}

TEST(ExtensionsManage, Requests) {
  const json id = {{"id", kExtensionId}};
  const json specific = {{"id", kExtensionId}, {"access", "onSpecificSites"}};
  // Builds an onSpecificSites request carrying the given sites value, which may be an array or, in
  // one refused case, a bare string.
  const auto sites = [&](json list) { return with(specific, "/sites", std::move(list)); };
  const std::string bad_sites = extensions_manage_text("setSiteAccess", "has an invalid sites");
  // A 253-byte origin is accepted; 254 bytes is refused.
  const std::string site253 = sized(253, "https://a.");
  // 32 identical entries are accepted, so duplicates do not count against the list; the 33-entry
  // list built next is refused.
  json sites32 = json::array();
  for (int i = 0; i < 32; ++i) sites32.push_back("https://a.test");
  json sites33 = sites32;
  sites33.push_back("https://a.test");
  // A valid setShortcut request. command is accepted up to 256 bytes and shortcut up to 64, and
  // neither may contain a tab.
  const json shortcut = {{"id", kExtensionId}, {"command", "_execute_action"}, {"shortcut", "Ctrl+Shift+Y"}};
  // checkUpdates and shortcuts accept an empty object, so their id is optional. {id:"x", name:"n"}
  // reports the unsupported field rather than the bad id, so unknown fields are found before
  // values. A site entry is an http or https origin with an optional port and an IP allowed. An
  // uppercase host, any path or trailing slash, an empty host, another scheme, an empty array or a
  // non-array is refused. An empty shortcut is refused, while clearShortcut needs no shortcut at
  // all.
  const RequestCase cases[] = {
      {"get", id, id.dump()},
      {"checkUpdates", json::object(), "{}"},
      {"checkUpdates", id, id.dump()},
      {"shortcuts", json::object(), "{}"},
      {"shortcuts", id, id.dump()},
      {"get", {{"id", sized(32, "q")}}, extensions_manage_text("get", "has an invalid id")},
      {"get", {{"id", std::string(31, 'a')}}, extensions_manage_text("get", "has an invalid id")},
      {"get", {{"id", std::string(33, 'a')}}, extensions_manage_text("get", "has an invalid id")},
      {"get", {{"id", sized(32, "A")}}, extensions_manage_text("get", "has an invalid id")},
      {"get", {{"id", "x"}, {"name", "n"}}, extensions_manage_text("get", "has unsupported field name")},
      // Presence before values.
      {"setIncognito", json::object(), extensions_manage_text("setIncognito", "requires id")},
      {"setIncognito", {{"allowed", "yes"}}, extensions_manage_text("setIncognito", "requires id")},
      {"setIncognito", with(id, "/allowed", "yes"),
       extensions_manage_text("setIncognito", "has an invalid allowed")},
      {"setIncognito", with(id, "/allowed", false), with(id, "/allowed", false).dump()},
      {"setPinned", with(id, "/pinned", 1), extensions_manage_text("setPinned", "has an invalid pinned")},
      // sites exactly when access is onSpecificSites, once every value passed.
      {"setSiteAccess", specific, kSitesExactly},
      {"setSiteAccess", with(sites({"https://a.test"}), "/access", "onClick"), kSitesExactly},
      {"setSiteAccess", with(id, "/access", "onAllSites"), with(id, "/access", "onAllSites").dump()},
      {"setSiteAccess", with(sites({"https://a.test"}), "/id", "bad"),
       extensions_manage_text("setSiteAccess", "has an invalid id")},
      {"setSiteAccess", with(id, "/access", "unsupported"),
       extensions_manage_text("setSiteAccess", "has an invalid access")},
      // Values in byte order: access before id, command before id.
      {"setSiteAccess",
       {{"id", "bad"}, {"access", "never"}},
       extensions_manage_text("setSiteAccess", "has an invalid access")},
      {"setShortcut", with(with(shortcut, "/id", "bad"), "/command", ""),
       extensions_manage_text("setShortcut", "has an invalid command")},
      {"setSiteAccess", sites({"https://a.b-c.test:8080", "http://127.0.0.1"}),
       sites({"https://a.b-c.test:8080", "http://127.0.0.1"}).dump()},
      {"setSiteAccess", sites({site253}), sites({site253}).dump()},
      {"setSiteAccess", sites(sites32), sites(sites32).dump()},
      {"setSiteAccess", sites({sized(254, "https://a.")}), bad_sites},
      {"setSiteAccess", sites({"https://A.test"}), bad_sites},
      {"setSiteAccess", sites({"https://a.test/"}), bad_sites},
      {"setSiteAccess", sites({"https://a.test/*"}), bad_sites},
      {"setSiteAccess", sites({"https://"}), bad_sites},
      {"setSiteAccess", sites({"ftp://a.test"}), bad_sites},
      {"setSiteAccess", sites(json::array()), bad_sites},
      {"setSiteAccess", sites(sites33), bad_sites},
      {"setSiteAccess", sites("https://a.test"), bad_sites},
      {"setShortcut", shortcut, shortcut.dump()},
      {"setShortcut", with(shortcut, "/command", sized(256)), with(shortcut, "/command", sized(256)).dump()},
      {"setShortcut", with(shortcut, "/command", sized(257)),
       extensions_manage_text("setShortcut", "has an invalid command")},
      {"setShortcut", with(shortcut, "/command", "a\tb"),
       extensions_manage_text("setShortcut", "has an invalid command")},
      {"setShortcut", with(shortcut, "/shortcut", sized(64)), with(shortcut, "/shortcut", sized(64)).dump()},
      {"setShortcut", with(shortcut, "/shortcut", sized(65)),
       extensions_manage_text("setShortcut", "has an invalid shortcut")},
      {"setShortcut", with(shortcut, "/shortcut", "Ctrl+\t"),
       extensions_manage_text("setShortcut", "has an invalid shortcut")},
      {"setShortcut", with(shortcut, "/shortcut", ""),
       extensions_manage_text("setShortcut", "has an invalid shortcut")},
      {"setShortcut", without(shortcut, "/shortcut"),
       extensions_manage_text("setShortcut", "requires shortcut")},
      {"clearShortcut", without(shortcut, "/shortcut"), without(shortcut, "/shortcut").dump()},
  };
  expect_requests("extensionsManage", cases);
}

TEST(ExtensionsManage, Replies) {
  // A valid reply record. siteAccess "unsupported" and the free-text site entry pass, so replies
  // do not apply the request's access or site rules. A non-string site, an unknown state, a
  // malformed id or an extra field is refused.
  const json record = {{"canChangeIncognito", true},
                       {"canPin", true},
                       {"canUninstall", false},
                       {"id", kExtensionId},
                       {"incognitoAllowed", false},
                       {"name", "Ext"},
                       {"pinned", true},
                       {"siteAccess", "unsupported"},
                       {"sites", {"anything at all"}},
                       {"state", "enabled"},
                       {"unpacked", false},
                       {"version", "1.0"}};
  // A valid shortcut entry. Its shortcut text is not checked, but global must be a real boolean.
  const json entry = {{"command", "c"},
                      {"description", ""},
                      {"global", false},
                      {"id", kExtensionId},
                      {"shortcut", "not checked"}};
  // checkUpdates must report requested as true and nothing else. setSiteAccess returns the same
  // record shape as get, and clearShortcut and setShortcut return the same list shape as
  // shortcuts. A record given where a list is expected is refused.
  const ReplyCase cases[] = {
      {"get", record, kSame},
      {"setSiteAccess", with(record, "/sites", json::array()), kSame},
      {"get", with(record, "/extra", 1), "browser.extensionsManage.get returned an invalid result"},
      {"get", with(record, "/state", "paused"), "browser.extensionsManage.get returned an invalid result"},
      {"get", with(record, "/sites/0", 1), "browser.extensionsManage.get returned an invalid result"},
      {"get", with(record, "/id", "x"), "browser.extensionsManage.get returned an invalid result"},
      {"checkUpdates", {{"requested", true}}, kSame},
      {"checkUpdates",
       {{"requested", false}},
       "browser.extensionsManage.checkUpdates returned an invalid result"},
      {"checkUpdates",
       {{"requested", true}, {"id", kExtensionId}},
       "browser.extensionsManage.checkUpdates returned an invalid result"},
      {"shortcuts", {{"shortcuts", {entry}}}, kSame},
      {"clearShortcut", {{"shortcuts", json::array()}}, kSame},
      {"shortcuts",
       {{"shortcuts", {with(entry, "/extra", 1)}}},
       "browser.extensionsManage.shortcuts returned an invalid result"},
      {"setShortcut",
       {{"shortcuts", {with(entry, "/global", "true")}}},
       "browser.extensionsManage.setShortcut returned an invalid result"},
      {"shortcuts", record, "browser.extensionsManage.shortcuts returned an invalid result"},
  };
  expect_replies("extensionsManage", cases);
}

}  // namespace
}  // namespace tovrin_mcp::families::test
