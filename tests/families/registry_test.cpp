/*
 * Tests the family registry and its shared rules. kNames fixes each family's id by position, find
 * matches only exact names, and route splits a call path at its first dot into a family and an
 * operation. The file also checks the SDK install lines built from every family and the common
 * message texts in Texts. On zoom and sitePermissions, it checks the order in which request checks
 * fail and that a reply with any bad part is refused whole.
 */
#include "families/family.hpp"
#include "families/messages.hpp"
#include "family_cases.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace tovrin_mcp::families {
namespace {

using test::json;

// Position is the id: sitePermissions is 0, zoom 5, newTabPage 15. route's expected ids below rely
// on this order.
constexpr std::array<std::string_view, kFamilyCount> kNames = {
    "sitePermissions", "downloads",      "browsingData",     "searchEngines", "startup",  "zoom",
    "cookies",         "readingList",    "savedTabGroups",   "sessions",      "extensionsManage",
    "profilesManage",  "prefs",          "themes",           "system",        "newTabPage",
};

TEST(Registry, NamesInIdOrderAndFoundByExactName) {
  // For each id, the REGISTRY entry there has that name, and find returns the same id and a
  // pointer to that very entry.
  for (std::size_t id = 0; id < kNames.size(); ++id) {
    EXPECT_EQ(REGISTRY[id].name(), kNames[id]);
    const auto found = find(kNames[id]);
    ASSERT_TRUE(found) << kNames[id];
    EXPECT_EQ(found->id, id);
    EXPECT_EQ(found->family, &REGISTRY[id]);
  }
  // No case folding, no prefixes, no trailing text.
  for (const std::string_view name : {"SitePermissions", "zoo", "zoomx", "zoom.", "zoom.get", "", " zoom"}) {
    EXPECT_FALSE(find(name)) << name;
  }
}

TEST(Registry, RouteTakesTheFamilyBeforeTheFirstDot) {
  struct Case {
    std::string_view text;
    std::optional<std::uint8_t> id;
    std::string_view operation = {};
  };
  // Everything before the first dot must be a whole family name. The remainder is the operation,
  // kept as is even when empty or holding more dots, so newTabPage..get gives .get. With no dot,
  // an empty family or a near-miss name, route finds nothing.
  const Case cases[] = {
      {"zoom.setSite", 5, "setSite"},
      {"sitePermissions.listTypes.extra", 0, "listTypes.extra"},
      {"zoom.", 5, ""},
      {"newTabPage..get", 15, ".get"},
      {"SitePermissions.listTypes", std::nullopt},
      {"zoom", std::nullopt},
      {"", std::nullopt},
      {".zoom", std::nullopt},
      {"zoomx.get", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto found = route(c.text);
    ASSERT_EQ(found.has_value(), c.id.has_value());
    if (!found) continue;
    EXPECT_EQ(found->id, *c.id);
    EXPECT_EQ(found->family, &REGISTRY[*c.id]);
    EXPECT_EQ(found->operation, c.operation);
  }
}

TEST(Registry, SdkLinesInstallEveryFamilyInIdOrder) {
  // sdk_lines joins one line per family in REGISTRY order. Each line assigns browserSdk.<name> the
  // family's sdk_js text behind the internal-SDK flag check; the expected string is rebuilt here
  // the same way.
  const std::string lines = sdk_lines();
  std::string expected;
  for (const Family& family : REGISTRY) {
    expected += "  if (globalThis.__tovrinMcpInternalSdkAllowed) browserSdk.";
    expected += family.name();
    expected += " = ";
    expected += family.sdk_js();
    expected += ";\n";
    // One line per family: the texts hold no line break.
    EXPECT_EQ(family.sdk_js().find('\n'), std::string_view::npos) << family.name();
    EXPECT_TRUE(family.sdk_js().starts_with("freeze({")) << family.name();
  }
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(kSdkPlaceholder, "__FAMILY_SDK__\n");
}

TEST(Messages, EveryCommonTextSpelledForTheFamily) {
  // no_family and unsupported_call use the short family.operation form, while the other texts
  // start with browser.<family>.<operation>. family_error gives <family>.<code>: <detail>.
  const Texts texts("sitePermissions");
  EXPECT_EQ(no_family("zoom"), "unsupported browser SDK call: family.zoom");
  EXPECT_EQ(texts.gated(), "browser.sitePermissions is available only in unrestricted development");
  EXPECT_EQ(texts.unsupported_call("listTypes.extra"), "unsupported browser SDK call: sitePermissions.listTypes.extra");
  EXPECT_EQ(texts.not_object("getDefault"), "browser.sitePermissions.getDefault arguments must be an object");
  EXPECT_EQ(texts.unsupported_field("listTypes", "x"), "browser.sitePermissions.listTypes has unsupported field x");
  EXPECT_EQ(texts.requires_key("getDefault", "type"), "browser.sitePermissions.getDefault requires type");
  EXPECT_EQ(texts.invalid_result("listTypes"), "browser.sitePermissions.listTypes returned an invalid result");
  EXPECT_EQ(Texts("zoom").family_error("invalidArgument", "bad level"), "zoom.invalidArgument: bad level");
  // A detail's hole takes the key; a detail without one is joined as it is.
  EXPECT_EQ(texts.about("setDefault", "{} is invalid", "setting"), "browser.sitePermissions.setDefault setting is invalid");
  EXPECT_EQ(Texts("searchEngines").about("add", "url must hold {searchTerms}"),
            "browser.searchEngines.add url must hold {searchTerms}");
}

// The common request rules, on families that follow them.
TEST(CommonRules, OrderOfTheRequestChecks) {
  struct Case {
    std::string_view family;
    std::string_view operation;
    json arguments;
    std::string expected;
  };
  // Every case is a failure, and each shows which check wins. The operation lookup comes before
  // the object check, so null arguments for nope report the call, not the arguments. Unknown keys
  // are ordered by byte, so B (0x42) precedes a and z, and a key starting with byte 0xC3 sorts
  // after z.
  const Case cases[] = {
      // The operation is everything after the family's dot, compared whole.
      {"sitePermissions", "listTypes.extra", json::object(),
       "unsupported browser SDK call: sitePermissions.listTypes.extra"},
      {"sitePermissions", "ListTypes", json::object(), "unsupported browser SDK call: sitePermissions.ListTypes"},
      {"zoom", "", json::object(), "unsupported browser SDK call: zoom."},
      // The operation is looked up before the arguments.
      {"zoom", "nope", nullptr, "unsupported browser SDK call: zoom.nope"},
      {"zoom", "get", nullptr, "browser.zoom.get arguments must be an object"},
      {"zoom", "setSite", json::array({"example.com", 2}), "browser.zoom.setSite arguments must be an object"},
      {"zoom", "setSite", "example.com", "browser.zoom.setSite arguments must be an object"},
      // An unknown key wins over a missing one; the first unknown key in byte order is named.
      {"zoom", "setSite", {{"b", 1}, {"a", 1}}, "browser.zoom.setSite has unsupported field a"},
      {"zoom", "setSite", {{"zoom", 2}, {"a", 1}}, "browser.zoom.setSite has unsupported field a"},
      {"zoom", "get", {{"z", 1}, {"B", 1}, {"a", 1}}, "browser.zoom.get has unsupported field B"},
      {"zoom", "get", {{"\xC3\xA9", 1}, {"z", 1}}, "browser.zoom.get has unsupported field z"},
      // An empty object names the first required key in the operation's order.
      {"sitePermissions", "setException", json::object(), "browser.sitePermissions.setException requires type"},
      // The first failing key ends the call, in the operation's order.
      {"zoom", "setSite", {{"host", "Bad"}, {"zoom", 99}}, "browser.zoom.setSite host must be a lowercase hostname of 1..=253 bytes without scheme, port or path"},
      {"zoom", "setSite", {{"zoom", 99}}, "browser.zoom.setSite requires host"},
      {"zoom", "setSite", {{"host", "a.test"}, {"zoom", 99}}, "browser.zoom.setSite zoom must be a number 0.25..=5"},
  };
  // Looks the family up with find, so each family named here must be registered; every case
  // expects a refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + "." + std::string(c.operation) + " " + c.arguments.dump());
    const auto result = find(c.family)->family->request(c.operation, c.arguments);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }
}

// A reply with any deviation is refused whole, naming the operation as the caller gave it.
TEST(CommonRules, ReplyRefusedWhole) {
  const Family& zoom = *find("zoom")->family;
  // A two-site reply passes. Changing only the second site's host to uppercase refuses the whole
  // reply with the operation's invalid-result text. null, an array, a string and an empty object
  // are each refused.
  const json good = json::parse(R"({"default":1,"sites":[{"host":"a.test","zoom":2},{"host":"b.test","zoom":3}]})");
  EXPECT_TRUE(zoom.response("get", good));
  const auto bad = zoom.response("get", test::with(good, "/sites/1/host", "B.test"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "browser.zoom.get returned an invalid result");
  for (const json& reply : {json(nullptr), json::array(), json("x"), json::object()}) {
    EXPECT_FALSE(zoom.response("get", reply)) << reply.dump();
  }
}

}  // namespace
}  // namespace tovrin_mcp::families
