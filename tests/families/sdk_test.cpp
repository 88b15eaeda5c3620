// The SDK texts, evaluated in a bare QuickJS context the way the script
// bootstrap installs them, with a `call` that records what each method sends.

#include "families/browsing_data.hpp"
#include "families/cookies.hpp"
#include "families/downloads.hpp"
#include "families/extensions_manage.hpp"
#include "families/family.hpp"
#include "families/new_tab_page.hpp"
#include "families/prefs.hpp"
#include "families/profiles_manage.hpp"
#include "families/reading_list.hpp"
#include "families/saved_tab_groups.hpp"
#include "families/search_engines.hpp"
#include "families/sessions.hpp"
#include "families/site_permissions.hpp"
#include "families/startup.hpp"
#include "families/system.hpp"
#include "families/themes.hpp"
#include "families/zoom.hpp"

#include "domain/json.hpp"
#include <quickjs.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tovrin_mcp::families {
namespace {

using json = nlohmann::json;

// Each family's operation table, indexed by family id. The first test asserts that REGISTRY[id]
// names the same family as kTables[id], so these sixteen entries must follow REGISTRY's order.
const std::array<const engine::Table*, kFamilyCount> kTables = {
    &site_permissions::table, &downloads::table,         &browsing_data::table,   &search_engines::table,
    &startup::table,          &zoom::table,              &cookies::table,         &reading_list::table,
    &saved_tab_groups::table, &sessions::table,          &extensions_manage::table, &profiles_manage::table,
    &prefs::table,            &themes::table,            &system::table,          &new_tab_page::table,
};

// A QuickJS context holding the bootstrap's family part: the sixteen lines
// between `browserSdk = {}` and its freezing, with `freeze` and `call` bound
// as the bootstrap binds them.
class Sdk {
 public:
  // runtime_ is initialized before context_ because it is declared first, and JS_NewContext needs
  // it. The bootstrap is one script: the stubs, then the allowed flag on globalThis, then the SDK
  // lines, then the freeze. The SDK lines therefore read the flag while they run, and with it
  // false they add no family.
  explicit Sdk(bool allowed) : runtime_(JS_NewRuntime()), context_(JS_NewContext(runtime_)) {
    // `last` keeps the promise of the latest call so `recorded` can test a method's return value
    // for identity with it. `recorded` empties `calls` with splice(0), so one context can serve
    // many cases, each seeing only its own calls. The closing `undefined;` makes the script's
    // completion value undefined, which run reports as "undefined".
    std::string bootstrap = R"(
      const freeze = Object.freeze;
      const calls = [];
      let last;
      // The arguments twice: as JSON with an undefined member kept visible,
      // and as the host call receives them (undefined members left out).
      const call = (family, operation, args) => {
        calls.push({ family, operation, args: JSON.stringify(args, (k, v) => v === undefined ? "<undefined>" : v),
                     sent: JSON.stringify(args) });
        last = Promise.resolve(calls.length);
        return last;
      };
      globalThis.__tovrinMcpInternalSdkAllowed = )" +
                            std::string(allowed ? "true" : "false") + R"(;
      const browserSdk = {};
)" + sdk_lines() + R"(
      globalThis.browser = freeze(browserSdk);
      globalThis.recorded = (result) => ({ calls: calls.splice(0), returned: result === last });
      undefined;
)";
    const std::string result = run(bootstrap);
    // Any other result, such as a "throw: " text from an error in the SDK lines, marks the test
    // failed without stopping it. The object still exists, so later evals in that test run against
    // a missing or partial `browser`.
    if (result != "undefined") ADD_FAILURE() << "bootstrap: " << result;
  }
  // The context belongs to the runtime and is freed first.
  ~Sdk() {
    JS_FreeContext(context_);
    JS_FreeRuntime(runtime_);
  }
  // Copying would leave two objects freeing the same runtime and context.
  Sdk(const Sdk&) = delete;
  Sdk& operator=(const Sdk&) = delete;

  // The JSON text of the expression's value, or "throw: " and the error.
  std::string eval(std::string_view expression) {
    // The expression is pasted into the call as text, so it must be a complete expression. If
    // JSON.stringify yields undefined, as it does for a function, the result is "undefined" rather
    // than JSON.
    return run("JSON.stringify(" + std::string(expression) + ")");
  }

 private:
  // Evaluates source as a global script and turns its completion value into text. An exception
  // gives "throw: " plus the error's string form, undefined gives "undefined", and anything else
  // gives the value's string form. The exception fetched from the context is a separate value from
  // the exception marker and is freed on its own.
  std::string run(const std::string& source) {
    JSValue value = JS_Eval(context_, source.c_str(), source.size(), "<sdk>", JS_EVAL_TYPE_GLOBAL);
    std::string out;
    if (JS_IsException(value)) {
      JSValue error = JS_GetException(context_);
      out = "throw: " + text(error);
      JS_FreeValue(context_, error);
    } else {
      out = JS_IsUndefined(value) ? "undefined" : text(value);
    }
    JS_FreeValue(context_, value);
    return out;
  }

  // Converts with JS_ToCString, which applies the JavaScript string conversion; when that yields
  // no string the text is "<not a string>".
  std::string text(JSValueConst value) {
    const char* chars = JS_ToCString(context_, value);
    std::string out = chars != nullptr ? chars : "<not a string>";
    JS_FreeCString(context_, chars);
    return out;
  }

  // Owned by this object and freed in the destructor; runtime_ must stay declared before context_
  // for the constructor's initialization order.
  JSRuntime* runtime_;
  JSContext* context_;
};

// The family objects must appear on `browser` in REGISTRY order, and each family's methods in its
// table's operation order. Both are compared as JSON arrays, so order counts.
TEST(FamilySdk, EachFamilyIsAFrozenObjectOfItsOperationsInCodeOrder) {
  Sdk sdk(true);
  // The expected list is REGISTRY's names as a compact JSON array, the same form JSON.stringify
  // gives an array of strings.
  EXPECT_EQ(sdk.eval("Object.keys(browser)"), [] {
    json names = json::array();
    for (const Family& family : REGISTRY) names.push_back(family.name());
    return names.dump();
  }());
  for (std::size_t id = 0; id < kFamilyCount; ++id) {
    const engine::Table& table = *kTables[id];
    // ASSERT ends the test at the first id where kTables and REGISTRY disagree, before the wrong
    // table's operations are compared.
    ASSERT_EQ(REGISTRY[id].name(), table.name);
    const std::string object = "browser." + std::string(table.name);
    json names = json::array();
    for (const engine::Operation& operation : table.operations) names.push_back(operation.name);
    EXPECT_EQ(sdk.eval("Object.keys(" + object + ")"), names.dump()) << table.name;
    // Frozen, so script cannot replace or add methods on a family object.
    EXPECT_EQ(sdk.eval("Object.isFrozen(" + object + ")"), "true") << table.name;
  }
}

// Without the flag the SDK lines add nothing, so `browser` is the frozen empty object and its keys
// are "[]".
TEST(FamilySdk, NoFamilyWithoutTheInternalSdk) {
  Sdk sdk(false);
  EXPECT_EQ(sdk.eval("Object.keys(browser)"), "[]");
}

// One SDK method call and what it must produce. The call is evaluated on `browser`, and its
// recorded arguments must equal `args`. The family's request, fed the arguments as sent, must then
// accept them or fail with exactly `refusal`.
struct SdkCase {
  std::string call;            // a method call on `browser`
  std::string_view operation;  // the operation text it sends
  std::string args;            // the arguments it sends, as JSON
  std::string refusal = {};    // what the family's request then says; empty: accepted
};

TEST(FamilySdk, MethodsSendTheirArgumentsAndRequestTakesThem) {
  // ext and group are id values that request accepts. The cases that use the short id "g" are all
  // refused, except one whose changes carry their own id, which replaces "g".
  const std::string ext(32, 'a');
  const std::string group = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Some cases show how a method shapes its arguments. edit(5, { id: 7, keyword: "t" }) sends id 7
  // because the changes are spread after id. editShortcut(url, "ab") spreads the string into keys
  // "0" and "1", and request refuses at the first of them. A function given as changes is dropped
  // by JSON.stringify, leaving only id, so the refusal is about missing title and color rather
  // than an unsupported field.
  const SdkCase cases[] = {
      // Site permissions: `secondary` only from options that hold one.
      {R"(sitePermissions.listTypes())", "sitePermissions.listTypes", "{}"},
      {R"(sitePermissions.getDefault("camera"))", "sitePermissions.getDefault", R"({"type":"camera"})"},
      {R"(sitePermissions.setDefault("camera", "block"))", "sitePermissions.setDefault",
       R"({"setting":"block","type":"camera"})"},
      {R"(sitePermissions.resetDefault("camera"))", "sitePermissions.resetDefault", R"({"type":"camera"})"},
      {R"(sitePermissions.listExceptions("camera"))", "sitePermissions.listExceptions", R"({"type":"camera"})"},
      {R"(sitePermissions.setException("camera", "https://a.test", "allow"))", "sitePermissions.setException",
       R"({"pattern":"https://a.test","setting":"allow","type":"camera"})"},
      {R"(sitePermissions.setException("camera", "https://a.test", "allow", null))", "sitePermissions.setException",
       R"({"pattern":"https://a.test","setting":"allow","type":"camera"})"},
      {R"(sitePermissions.setException("camera", "https://a.test", "allow", { other: 1 }))",
       "sitePermissions.setException", R"({"pattern":"https://a.test","setting":"allow","type":"camera"})"},
      {R"(sitePermissions.setException("camera", "https://a.test", "allow", { secondary: "*" }))",
       "sitePermissions.setException", R"({"pattern":"https://a.test","secondary":"*","setting":"allow","type":"camera"})"},
      {R"(sitePermissions.setException("camera", "https://a.test", "allow", { secondary: "a b" }))",
       "sitePermissions.setException",
       R"({"pattern":"https://a.test","secondary":"a b","setting":"allow","type":"camera"})",
       "browser.sitePermissions.setException secondary is invalid"},
      {R"(sitePermissions.removeException("camera", "https://a.test"))", "sitePermissions.removeException",
       R"({"pattern":"https://a.test","type":"camera"})"},
      {R"(sitePermissions.removeException("camera", "https://a.test", { secondary: "*" }))",
       "sitePermissions.removeException", R"({"pattern":"https://a.test","secondary":"*","type":"camera"})"},
      // Downloads.
      {R"(downloads.list())", "downloads.list", "{}"},
      {R"(downloads.pause(1))", "downloads.pause", R"({"id":1})"},
      {R"(downloads.resume(1))", "downloads.resume", R"({"id":1})"},
      {R"(downloads.cancel(1))", "downloads.cancel", R"({"id":1})"},
      {R"(downloads.remove(1))", "downloads.remove", R"({"id":1})"},
      {R"(downloads.clearCompleted())", "downloads.clearCompleted", "{}"},
      {R"(downloads.open(1))", "downloads.open", R"({"id":1})"},
      {R"(downloads.showInFolder(1))", "downloads.showInFolder", R"({"id":1})"},
      {R"(downloads.getSettings())", "downloads.getSettings", "{}"},
      {R"(downloads.setFolder("/d"))", "downloads.setFolder", R"({"folder":"/d"})"},
      {R"(downloads.setAskWhereToSave(false))", "downloads.setAskWhereToSave", R"({"ask":false})"},
      // Browsing data: the options object as given.
      {R"(browsingData.listTypes())", "browsingData.listTypes", "{}"},
      {R"(browsingData.clear({ types: ["cache"], range: { startMs: 0, endMs: 5 } }))", "browsingData.clear",
       R"({"range":{"endMs":5,"startMs":0},"types":["cache"]})"},
      // Search engines: `add` copies the engine, `edit` spreads the changes over `id`.
      {R"(searchEngines.list())", "searchEngines.list", "{}"},
      {R"(searchEngines.add({ name: "S", keyword: "s", url: "https://s.test/?q=%s" }))", "searchEngines.add",
       R"({"keyword":"s","name":"S","url":"https://s.test/?q=%s"})"},
      {R"(searchEngines.edit(5, { name: "T" }))", "searchEngines.edit", R"({"id":5,"name":"T"})"},
      {R"(searchEngines.edit(5, { id: 7, keyword: "t" }))", "searchEngines.edit", R"({"id":7,"keyword":"t"})"},
      {R"(searchEngines.edit(5))", "searchEngines.edit", R"({"id":5})",
       "browser.searchEngines.edit requires at least one of name, keyword, url"},
      {R"(searchEngines.remove(5))", "searchEngines.remove", R"({"id":5})"},
      {R"(searchEngines.setDefault(5))", "searchEngines.setDefault", R"({"id":5})"},
      {R"(searchEngines.setActive(5, true))", "searchEngines.setActive", R"({"active":true,"id":5})"},
      {R"(searchEngines.bangs())", "searchEngines.bangs", "{}"},
      // Startup.
      {R"(startup.get())", "startup.get", "{}"},
      {R"(startup.setMode("urls"))", "startup.setMode", R"({"mode":"urls"})"},
      {R"(startup.setUrls(["https://a.test/"]))", "startup.setUrls", R"({"urls":["https://a.test/"]})"},
      {R"(startup.addUrl("https://a.test/"))", "startup.addUrl", R"({"url":"https://a.test/"})"},
      {R"(startup.removeUrl("https://a.test/"))", "startup.removeUrl", R"({"url":"https://a.test/"})"},
      {R"(startup.setHomePage("https://a.test/"))", "startup.setHomePage", R"({"url":"https://a.test/"})"},
      {R"(startup.setHomeIsNewTab(true))", "startup.setHomeIsNewTab", R"({"value":true})"},
      {R"(startup.setShowHomeButton(false))", "startup.setShowHomeButton", R"({"value":false})"},
      // Zoom.
      {R"(zoom.get())", "zoom.get", "{}"},
      {R"(zoom.setDefault(1.5))", "zoom.setDefault", R"({"zoom":1.5})"},
      {R"(zoom.setSite("example.com", 2))", "zoom.setSite", R"({"host":"example.com","zoom":2})"},
      {R"(zoom.resetSite("example.com"))", "zoom.resetSite", R"({"host":"example.com"})"},
      // Cookies: `list` without options sends an empty object; details go as given.
      {R"(cookies.list())", "cookies.list", "{}"},
      {R"(cookies.list({ domain: ".a.test" }))", "cookies.list", R"({"domain":".a.test"})"},
      {R"(cookies.get("https://a.test/", "n"))", "cookies.get", R"({"name":"n","url":"https://a.test/"})"},
      {R"(cookies.set({ url: "https://a.test/", name: "n", value: "v", secure: true }))", "cookies.set",
       R"({"name":"n","secure":true,"url":"https://a.test/","value":"v"})"},
      {R"(cookies.delete({ domain: "a.test" }))", "cookies.delete", R"({"domain":"a.test"})"},
      {R"(cookies.getSettings())", "cookies.getSettings", "{}"},
      {R"(cookies.setThirdPartyMode("off"))", "cookies.setThirdPartyMode", R"({"mode":"off"})"},
      {R"(cookies.setBlockAll(true))", "cookies.setBlockAll", R"({"block":true})"},
      // Reading list: a title only when given.
      {R"(readingList.list())", "readingList.list", "{}"},
      {R"(readingList.add("https://a.test/"))", "readingList.add", R"({"url":"https://a.test/"})"},
      {R"(readingList.add("https://a.test/", "A"))", "readingList.add", R"({"title":"A","url":"https://a.test/"})"},
      {R"(readingList.markRead("https://a.test/", true))", "readingList.markRead",
       R"({"read":true,"url":"https://a.test/"})"},
      {R"(readingList.updateTitle("https://a.test/", "B"))", "readingList.updateTitle",
       R"({"title":"B","url":"https://a.test/"})"},
      {R"(readingList.remove("https://a.test/"))", "readingList.remove", R"({"url":"https://a.test/"})"},
      // Saved tab groups: `update` spreads an object of changes, anything else goes as `changes`.
      {R"(savedTabGroups.list())", "savedTabGroups.list", "{}"},
      {R"(savedTabGroups.open(")" + group + R"("))", "savedTabGroups.open", R"({"id":")" + group + R"("})"},
      {R"(savedTabGroups.setPinned(")" + group + R"(", true))", "savedTabGroups.setPinned",
       R"({"id":")" + group + R"(","pinned":true})"},
      {R"(savedTabGroups.update(")" + group + R"(", { title: "T", color: "red" }))", "savedTabGroups.update",
       R"({"color":"red","id":")" + group + R"(","title":"T"})"},
      {R"(savedTabGroups.update("g", "x"))", "savedTabGroups.update", R"({"changes":"x","id":"g"})",
       "browser.savedTabGroups.update has unsupported field changes"},
      {R"(savedTabGroups.update("g", ["red"]))", "savedTabGroups.update", R"({"changes":["red"],"id":"g"})",
       "browser.savedTabGroups.update has unsupported field changes"},
      {R"(savedTabGroups.update("g", null))", "savedTabGroups.update", R"({"changes":null,"id":"g"})",
       "browser.savedTabGroups.update has unsupported field changes"},
      // An undefined `changes` never reaches the request.
      {R"(savedTabGroups.update("g"))", "savedTabGroups.update", R"({"changes":"<undefined>","id":"g"})",
       "browser.savedTabGroups.update requires title and/or color"},
      {R"(savedTabGroups.update("g", () => 1))", "savedTabGroups.update", R"({"id":"g"})",
       "browser.savedTabGroups.update requires title and/or color"},
      {R"(savedTabGroups.update("g", { id: ")" + group + R"(", color: "red" }))", "savedTabGroups.update",
       R"({"color":"red","id":")" + group + R"("})"},
      {R"(savedTabGroups.delete(")" + group + R"("))", "savedTabGroups.delete", R"({"id":")" + group + R"("})"},
      // Sessions.
      {R"(sessions.list())", "sessions.list", "{}"},
      {R"(sessions.restore(3))", "sessions.restore", R"({"id":3})"},
      {R"(sessions.restoreMostRecent())", "sessions.restoreMostRecent", "{}"},
      // Extensions management: the id is optional for checkUpdates and shortcuts, sites when given.
      {R"(extensionsManage.get(")" + ext + R"("))", "extensionsManage.get", R"({"id":")" + ext + R"("})"},
      {R"(extensionsManage.uninstall(")" + ext + R"("))", "extensionsManage.uninstall", R"({"id":")" + ext + R"("})"},
      {R"(extensionsManage.reload(")" + ext + R"("))", "extensionsManage.reload", R"({"id":")" + ext + R"("})"},
      {R"(extensionsManage.checkUpdates())", "extensionsManage.checkUpdates", "{}"},
      {R"(extensionsManage.checkUpdates(")" + ext + R"("))", "extensionsManage.checkUpdates",
       R"({"id":")" + ext + R"("})"},
      {R"(extensionsManage.setSiteAccess(")" + ext + R"(", "onAllSites"))", "extensionsManage.setSiteAccess",
       R"({"access":"onAllSites","id":")" + ext + R"("})"},
      {R"(extensionsManage.setSiteAccess(")" + ext + R"(", "onSpecificSites", ["https://a.test"]))",
       "extensionsManage.setSiteAccess",
       R"({"access":"onSpecificSites","id":")" + ext + R"(","sites":["https://a.test"]})"},
      {R"(extensionsManage.setIncognito(")" + ext + R"(", true))", "extensionsManage.setIncognito",
       R"({"allowed":true,"id":")" + ext + R"("})"},
      {R"(extensionsManage.setPinned(")" + ext + R"(", false))", "extensionsManage.setPinned",
       R"({"id":")" + ext + R"(","pinned":false})"},
      {R"(extensionsManage.shortcuts())", "extensionsManage.shortcuts", "{}"},
      {R"(extensionsManage.shortcuts(")" + ext + R"("))", "extensionsManage.shortcuts", R"({"id":")" + ext + R"("})"},
      {R"(extensionsManage.setShortcut(")" + ext + R"(", "c", "Ctrl+Y"))", "extensionsManage.setShortcut",
       R"({"command":"c","id":")" + ext + R"(","shortcut":"Ctrl+Y"})"},
      {R"(extensionsManage.clearShortcut(")" + ext + R"(", "c"))", "extensionsManage.clearShortcut",
       R"({"command":"c","id":")" + ext + R"("})"},
      // Profiles management: an avatar only when given.
      {R"(profilesManage.list())", "profilesManage.list", "{}"},
      {R"(profilesManage.create("Work"))", "profilesManage.create", R"({"name":"Work"})"},
      {R"(profilesManage.create("Work", 3))", "profilesManage.create", R"({"avatar":3,"name":"Work"})"},
      {R"(profilesManage.rename("Default", "Home"))", "profilesManage.rename", R"({"id":"Default","name":"Home"})"},
      {R"(profilesManage.setAvatar("Default", 4))", "profilesManage.setAvatar", R"({"avatar":4,"id":"Default"})"},
      {R"(profilesManage.delete("Default"))", "profilesManage.delete", R"({"id":"Default"})"},
      {R"(profilesManage.open("Default"))", "profilesManage.open", R"({"id":"Default"})"},
      // Preferences.
      {R"(prefs.list())", "prefs.list", "{}"},
      {R"(prefs.get("a.b"))", "prefs.get", R"({"name":"a.b"})"},
      {R"(prefs.set("a.b", ["x"]))", "prefs.set", R"({"name":"a.b","value":["x"]})"},
      {R"(prefs.reset("a.b"))", "prefs.reset", R"({"name":"a.b"})"},
      {R"(prefs.getMany(["a", "b"]))", "prefs.getMany", R"({"names":["a","b"]})"},
      {R"(prefs.setMany({ a: 1, b: true }))", "prefs.setMany", R"({"values":{"a":1,"b":true}})"},
      // Themes: a variant only when given.
      {R"(themes.get())", "themes.get", "{}"},
      {R"(themes.setUserColor("#AABBCC"))", "themes.setUserColor", R"({"color":"#AABBCC"})"},
      {R"(themes.setUserColor("#AABBCC", "neutral"))", "themes.setUserColor", R"({"color":"#AABBCC","variant":"neutral"})"},
      {R"(themes.setColorVariant("vibrant"))", "themes.setColorVariant", R"({"variant":"vibrant"})"},
      {R"(themes.setColorMode("dark"))", "themes.setColorMode", R"({"mode":"dark"})"},
      {R"(themes.useDefault())", "themes.useDefault", "{}"},
      {R"(themes.followDevice(true))", "themes.followDevice", R"({"follow":true})"},
      {R"(themes.useSystem())", "themes.useSystem", "{}"},
      // System.
      {R"(system.get())", "system.get", "{}"},
      {R"(system.setDefaultBrowser())", "system.setDefaultBrowser", "{}"},
      {R"(system.setBackgroundMode(true))", "system.setBackgroundMode", R"({"enabled":true})"},
      {R"(system.setHardwareAcceleration(false))", "system.setHardwareAcceleration", R"({"enabled":false})"},
      // New tab page: the changes' url goes as `newUrl`, other changes under their own names.
      {R"(newTabPage.get())", "newTabPage.get", "{}"},
      {R"(newTabPage.addShortcut("https://a.test/", "A"))", "newTabPage.addShortcut",
       R"({"title":"A","url":"https://a.test/"})"},
      {R"(newTabPage.editShortcut("https://a.test/", { url: "https://b.test/", title: "" }))",
       "newTabPage.editShortcut", R"({"newUrl":"https://b.test/","title":"","url":"https://a.test/"})"},
      {R"(newTabPage.editShortcut("https://a.test/", { title: "B" }))", "newTabPage.editShortcut",
       R"({"title":"B","url":"https://a.test/"})"},
      {R"(newTabPage.editShortcut("https://a.test/"))", "newTabPage.editShortcut", R"({"url":"https://a.test/"})",
       "browser.newTabPage.editShortcut requires a new url or a non-empty title"},
      {R"(newTabPage.editShortcut("https://a.test/", null))", "newTabPage.editShortcut",
       R"({"url":"https://a.test/"})", "browser.newTabPage.editShortcut requires a new url or a non-empty title"},
      {R"(newTabPage.editShortcut("https://a.test/", { title: "C", url: "https://c.test/" }))",
       "newTabPage.editShortcut", R"({"newUrl":"https://c.test/","title":"C","url":"https://a.test/"})"},
      {R"(newTabPage.editShortcut("https://a.test/", "ab"))", "newTabPage.editShortcut",
       R"({"0":"a","1":"b","url":"https://a.test/"})", "browser.newTabPage.editShortcut has unsupported field 0"},
      {R"(newTabPage.editShortcut("https://a.test/", { pinned: true }))", "newTabPage.editShortcut",
       R"({"pinned":true,"url":"https://a.test/"})", "browser.newTabPage.editShortcut has unsupported field pinned"},
      {R"(newTabPage.removeShortcut("https://a.test/"))", "newTabPage.removeShortcut", R"({"url":"https://a.test/"})"},
      {R"(newTabPage.moveShortcut("https://a.test/", 0))", "newTabPage.moveShortcut",
       R"({"position":0,"url":"https://a.test/"})"},
      {R"(newTabPage.resetShortcuts())", "newTabPage.resetShortcuts", "{}"},
      {R"(newTabPage.setShortcutsVisible(true))", "newTabPage.setShortcutsVisible", R"({"value":true})"},
      {R"(newTabPage.setShortcutsType("mostVisited"))", "newTabPage.setShortcutsType", R"({"type":"mostVisited"})"},
  };
  // One context serves every case; recorded() empties the call list each time, so no case sees
  // another's calls.
  Sdk sdk(true);
  for (const SdkCase& c : cases) {
    SCOPED_TRACE(c.call);
    // The call's return value is handed straight to recorded(), which reports `returned` true only
    // when it is the very promise the stub made. A method that awaits or wraps the host's promise
    // fails here.
    const json recorded = json::parse(sdk.eval("recorded(browser." + std::string(c.call) + ")"));
    // The method returns the promise of exactly one host call.
    EXPECT_EQ(recorded["returned"], true);
    // An ASSERT here returns from the whole test, so the remaining cases do not run.
    ASSERT_EQ(recorded["calls"].size(), 1u);
    const json& call = recorded["calls"][0];
    // Every method passes the same literal "family" as its first argument; the family itself is
    // named by the prefix of the operation text.
    EXPECT_EQ(call["family"], "family");
    EXPECT_EQ(call["operation"], c.operation);
    // This compares the form that keeps undefined members, so a member set to undefined must be
    // expected as "<undefined>". nlohmann objects compare without regard to key order.
    EXPECT_EQ(json::parse(call["args"].get<std::string>()), json::parse(c.args));
    // This is the host's view, with undefined members gone, and it is what request is given. For
    // example, update("g") reaches request as {"id":"g"}.
    const json args = json::parse(call["sent"].get<std::string>());

    // The operation text is split at its first dot, e.g. "savedTabGroups.update" gives family
    // "savedTabGroups" and operation "update"; every case's text has a dot.
    const std::string operation_text(c.operation);
    const std::size_t dot = operation_text.find('.');
    const auto found = find(operation_text.substr(0, dot));
    ASSERT_TRUE(found);
    const auto built = found->family->request(operation_text.substr(dot + 1), args);
    // An empty refusal demands a built request and prints the error otherwise; a non-empty one
    // demands failure with exactly that text.
    if (c.refusal.empty()) {
      EXPECT_TRUE(built) << built.error();
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace tovrin_mcp::families
