#include "model_support.hpp"

#include "browser/wire/extensions.hpp"
#include "browser/wire/families.hpp"
#include "browser/wire/grants.hpp"
#include "browser/wire/settings.hpp"
#include "families/engine.hpp"
#include "families/family.hpp"
#include "model/ops.hpp"

#include <map>
#include <set>
#include <variant>

namespace tovrin_mcp::dev_peer::model::test {
namespace {

constexpr std::string_view kBrowser = R"json({
  "tabs": [{"token": "99999999999999999999999999999999", "number": 4, "url": "https://s.test/"}],
  "settings": {"privacy.doNotTrack": true, "appearance.browserLayout": "vertical", "appearance.fontSize": 20},
  "settings_locked": ["autofill.addressesEnabled"],
  "settings_unavailable": ["appearance.bookmarkBar"],
  "extensions": [
    {"id": "abcdefghijklmnopabcdefghijklmnop", "state": "enabled"},
    {"id": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "state": "blocked"}
  ],
  "profiles": [
    {"id": "00000000000000000000000000000002", "loaded": false},
    {"id": "00000000000000000000000000000001", "bound": true}
  ],
  "families": {
    "zoom.get": {"default": 1.5, "sites": []},
    "cookies.delete": {"error": {"code": "notAllowed", "message": "cookies are managed"}}
  }
})json";

using browser::SettingId;
using browser::SettingsOperation;
using browser::TypedSettingValue;

// A 24-byte settings request or answer: `head`, then zeros.
Bytes settings_request(std::initializer_list<int> head) {
  Bytes out = bytes(head);
  out.resize(browser::settings::kRequestSize, 0);
  return out;
}

TEST(ModelSettings, PlainGetSetAndList) {
  BrowserModel model(fixture_state(kBrowser));
  // In order: each step sees what the ones before it changed.
  struct Step {
    std::string_view what;
    std::uint16_t schema;
    Bytes request;
    Bytes answer;  // empty: the request fails with `error`
    std::uint32_t error = 0;
  };
  const Step steps[] = {
      {"get of privacy.doNotTrack (code 5): on and user-modifiable", 2, settings_request({0, 1, 0, 5}),
       settings_request({0, 1, 0, 5, 1, 1})},
      {"set of appearance.showHomeButton (code 1), schema 1", 1, settings_request({0, 2, 0, 1, 1}),
       settings_request({0, 2, 0, 1, 1, 1})},
      {"a locked setting does not change", 2, settings_request({0, 2, 0, 9, 0}), {}, 5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const Reply reply = model.handle(request(op::Settings, step.request, {}, step.schema));
    if (step.answer.empty()) {
      expect_failure(reply, step.error);
    } else {
      EXPECT_EQ(ok(reply).metadata, step.answer);
    }
  }

  browser::SettingsRequest list;
  const auto listed = ok(model.handle(request(op::Settings, settings_request({0, 0}), {}, 2)));
  const auto decoded = browser::settings::decode_success(listed.metadata, listed.body, list);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->entries.size(), 12u);
  EXPECT_TRUE(decoded->entries[0].value);             // showHomeButton, just set
  EXPECT_FALSE(decoded->entries[8].user_modifiable);  // autofill.addressesEnabled is locked
}

browser::TypedSettingsResponse typed(BrowserModel& model, const browser::TypedSettingsRequest& sent,
                                     std::uint16_t schema) {
  const auto encoded =
      schema == 3 ? browser::settings::encode_request_v3(sent) : browser::settings::encode_request_v4(sent);
  EXPECT_TRUE(encoded.has_value());
  if (!encoded) return {};
  const auto answer = ok(model.handle(request(op::Settings, *encoded, {}, schema)));
  const auto decoded = schema == 3 ? browser::settings::decode_success_v3(answer.metadata, answer.body, sent)
                                   : browser::settings::decode_success_v4(answer.metadata, answer.body, sent);
  EXPECT_TRUE(decoded.has_value()) << "the client refuses the typed settings answer";
  return decoded ? *decoded : browser::TypedSettingsResponse{};
}

TEST(ModelSettings, TypedSchemasCarryEnumsFontSizeAndAvailability) {
  BrowserModel model(fixture_state(kBrowser));
  browser::TypedSettingsRequest list;
  EXPECT_EQ(typed(model, list, 3).descriptors.size(), 13u);
  const auto all = typed(model, list, 4);
  ASSERT_EQ(all.descriptors.size(), 15u);
  EXPECT_FALSE(all.descriptors[13].available);  // the bookmark bar

  browser::TypedSettingsRequest set_font;
  set_font.operation = SettingsOperation::Set;
  set_font.id = SettingId::AppearanceFontSize;
  set_font.value = TypedSettingValue{TypedSettingValue::Kind::FontSize, 24};
  EXPECT_EQ(typed(model, set_font, 4).value->value, 24);

  const auto many = typed(model,
                          browser::TypedSettingsRequest::get_many(
                              {SettingId::PrivacyDoNotTrack, SettingId::AppearanceBrowserLayout,
                               SettingId::AppearanceFontSize, SettingId::AppearanceBookmarkBar}),
                          4);
  ASSERT_EQ(many.descriptors.size(), 4u);
  EXPECT_EQ(many.descriptors[1].value.value, 2);  // vertical
  EXPECT_EQ(many.descriptors[3].value.value, 24);

  browser::TypedSettingsRequest reset;
  reset.operation = SettingsOperation::ResetMany;
  reset.entries = {{SettingId::AppearanceFontSize, std::nullopt},
                   {SettingId::PrivacyDoNotTrack, std::nullopt}};
  typed(model, reset, 4);
  browser::TypedSettingsRequest get_font;
  get_font.operation = SettingsOperation::Get;
  get_font.id = SettingId::AppearanceFontSize;
  EXPECT_EQ(typed(model, get_font, 4).value->value, 16);

  browser::TypedSettingsRequest set_bar;
  set_bar.operation = SettingsOperation::Set;
  set_bar.id = SettingId::AppearanceBookmarkBar;
  set_bar.value = TypedSettingValue{TypedSettingValue::Kind::BookmarkBar, 2};
  const auto encoded = browser::settings::encode_request_v4(set_bar);
  ASSERT_TRUE(encoded.has_value());
  expect_failure(model.handle(request(op::Settings, *encoded, {}, 4)), 12);
}

TEST(ModelFamilies, FixtureRepliesAndErrors) {
  BrowserModel model(fixture_state(kBrowser));
  const auto get = browser::families::encode_request(5, false, 1, Json::object());
  ASSERT_TRUE(get.has_value());
  const auto zoom = ok(model.handle(request(op::family_code(5, false), get->metadata, get->body)));
  EXPECT_EQ(zoom.metadata, bytes({0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(as_text(zoom.body), R"({"default":1.5,"sites":[]})");
  EXPECT_TRUE(browser::families::decode_response(zoom.metadata, zoom.body, 1).has_value());

  // Zoom changes show in the next read.
  const auto set_site =
      browser::families::encode_request(5, true, 3, Json{{"host", "s.test"}, {"zoom", 2.0}});
  ASSERT_TRUE(set_site.has_value());
  ok(model.handle(request(op::family_code(5, true), set_site->metadata, set_site->body)));
  const auto after = ok(model.handle(request(op::family_code(5, false), get->metadata, get->body)));
  EXPECT_EQ(as_text(after.body), R"({"default":1.5,"sites":[{"host":"s.test","zoom":2.0}]})");

  const auto del = browser::families::encode_request(6, true, 4, Json{{"name", "n"}, {"url", "https://s.test/"}});
  ASSERT_TRUE(del.has_value());
  const auto refused = ok(model.handle(request(op::family_code(6, true), del->metadata, del->body)));
  const auto error = browser::families::decode_response(refused.metadata, refused.body, 4);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(std::get<browser::FamilyError>(*error).code, "notAllowed");

  // A family the fixture says nothing of answers with its empty values.
  const auto missing = browser::families::encode_request(15, false, 1, Json::object());
  ASSERT_TRUE(missing.has_value());
  const auto empty = ok(model.handle(request(op::family_code(15, false), missing->metadata, missing->body)));
  const auto none = browser::families::decode_response(empty.metadata, empty.body, 1);
  ASSERT_TRUE(none.has_value());
  ASSERT_TRUE(std::holds_alternative<browser::FamilySuccess>(*none));
  EXPECT_TRUE(tovrin_mcp::families::REGISTRY[15]
                  .response("get", std::move(std::get<browser::FamilySuccess>(*none).object))
                  .has_value());
  // Arguments the family would never send, and a read on a mutation's code.
  const auto stray = browser::families::encode_request(5, false, 1, Json{{"host", "s.test"}});
  ASSERT_TRUE(stray.has_value());
  expect_failure(model.handle(request(op::family_code(5, false), stray->metadata, stray->body)), 1);
  expect_failure(model.handle(request(op::family_code(5, true), get->metadata, get->body)), 1);
  // Zoom has four operations.
  const auto beyond = browser::families::encode_request(5, false, 5, Json::object());
  ASSERT_TRUE(beyond.has_value());
  expect_failure(model.handle(request(op::family_code(5, false), beyond->metadata, beyond->body)), 1);
}

// One family operation as a script makes it, against the default fixture:
// its arguments (which name what the fixture holds), and an operation to
// run first where only a change before it shows what it does.
struct FamilyCase {
  std::string_view operation;
  std::string_view arguments = "{}";
  std::string_view before = {};
  std::string_view before_arguments = "{}";
};

constexpr std::string_view kExtension = R"({"id": "abcdefghijklmnopabcdefghijklmnop"})";
constexpr std::string_view kGroup = R"({"id": "0f8fad5b-d9cb-469f-a165-70867728950e"})";

const std::vector<FamilyCase>& family_cases() {
  static const std::vector<FamilyCase> cases{
      {"sitePermissions.listTypes"},
      {"sitePermissions.getDefault", R"({"type": "camera"})"},
      {"sitePermissions.setDefault", R"({"type": "camera", "setting": "block"})"},
      {"sitePermissions.resetDefault", R"({"type": "camera"})", "sitePermissions.setDefault",
       R"({"type": "camera", "setting": "block"})"},
      {"sitePermissions.listExceptions", R"({"type": "camera"})"},
      {"sitePermissions.setException", R"({"type": "camera", "pattern": "https://a.test", "setting": "block"})"},
      {"sitePermissions.removeException", R"({"type": "camera", "pattern": "https://example.com"})"},
      {"downloads.list"},
      {"downloads.pause", R"({"id": 2})"},
      {"downloads.resume", R"({"id": 2})", "downloads.pause", R"({"id": 2})"},
      {"downloads.cancel", R"({"id": 2})"},
      {"downloads.remove", R"({"id": 2})"},
      {"downloads.clearCompleted"},
      {"downloads.open", R"({"id": 2})"},
      {"downloads.showInFolder", R"({"id": 2})"},
      {"downloads.getSettings"},
      {"downloads.setFolder", R"({"folder": "/tmp/downloads"})"},
      {"downloads.setAskWhereToSave", R"({"ask": true})"},
      {"browsingData.listTypes"},
      {"browsingData.clear", R"({"types": ["cookies"], "range": "allTime"})"},
      {"searchEngines.list"},
      {"searchEngines.add", R"({"name": "Wiki", "keyword": "w", "url": "https://wiki.test/?q=%s"})"},
      {"searchEngines.edit", R"({"id": 1, "name": "Renamed"})"},
      {"searchEngines.remove", R"({"id": 2})"},
      {"searchEngines.setDefault", R"({"id": 2})"},
      {"searchEngines.setActive", R"({"id": 1, "active": false})"},
      {"searchEngines.bangs"},
      {"startup.get"},
      {"startup.setMode", R"({"mode": "urls"})"},
      {"startup.setUrls", R"({"urls": ["https://a.test/"]})"},
      {"startup.addUrl", R"({"url": "https://a.test/"})"},
      {"startup.removeUrl", R"({"url": "https://a.test/"})", "startup.addUrl", R"({"url": "https://a.test/"})"},
      {"startup.setHomePage", R"({"url": "https://home.test/"})"},
      {"startup.setHomeIsNewTab", R"({"value": false})"},
      {"startup.setShowHomeButton", R"({"value": true})"},
      {"zoom.get"},
      {"zoom.setDefault", R"({"zoom": 1.5})"},
      {"zoom.setSite", R"({"host": "a.test", "zoom": 2})"},
      {"zoom.resetSite", R"({"host": "example.com"})"},
      {"cookies.list"},
      {"cookies.get", R"({"url": "https://www.example.com/", "name": "sid"})"},
      {"cookies.set", R"({"url": "https://a.test/", "name": "n", "value": "v"})"},
      {"cookies.delete", R"({"url": "https://example.com/", "name": "sid"})"},
      {"cookies.getSettings"},
      {"cookies.setThirdPartyMode", R"({"mode": "blockThirdParty"})"},
      {"cookies.setBlockAll", R"({"block": true})"},
      {"readingList.list"},
      {"readingList.add", R"({"url": "https://a.test/post", "title": "Post"})"},
      {"readingList.markRead", R"({"url": "https://example.com/article", "read": true})"},
      {"readingList.updateTitle", R"({"url": "https://example.com/article", "title": "Renamed"})"},
      {"readingList.remove", R"({"url": "https://example.com/article"})"},
      {"savedTabGroups.list"},
      {"savedTabGroups.open", kGroup},
      {"savedTabGroups.setPinned", R"({"id": "0f8fad5b-d9cb-469f-a165-70867728950e", "pinned": false})"},
      {"savedTabGroups.update", R"({"id": "0f8fad5b-d9cb-469f-a165-70867728950e", "title": "Play"})"},
      {"savedTabGroups.delete", kGroup},
      {"sessions.list"},
      {"sessions.restore", R"({"id": 3})"},
      {"sessions.restoreMostRecent"},
      {"extensionsManage.get", kExtension},
      {"extensionsManage.uninstall", kExtension},
      {"extensionsManage.reload", kExtension},
      {"extensionsManage.checkUpdates"},
      {"extensionsManage.setSiteAccess", R"({"id": "abcdefghijklmnopabcdefghijklmnop", "access": "onAllSites"})"},
      {"extensionsManage.setIncognito", R"({"id": "abcdefghijklmnopabcdefghijklmnop", "allowed": true})"},
      {"extensionsManage.setPinned", R"({"id": "abcdefghijklmnopabcdefghijklmnop", "pinned": false})"},
      {"extensionsManage.shortcuts"},
      {"extensionsManage.setShortcut",
       R"({"id": "abcdefghijklmnopabcdefghijklmnop", "command": "_execute_action", "shortcut": "Alt+K"})"},
      {"extensionsManage.clearShortcut", R"({"id": "abcdefghijklmnopabcdefghijklmnop", "command": "_execute_action"})"},
      {"profilesManage.list"},
      {"profilesManage.create", R"({"name": "Work"})"},
      {"profilesManage.rename", R"({"id": "Default", "name": "Me"})"},
      {"profilesManage.setAvatar", R"({"id": "Default", "avatar": 3})"},
      {"profilesManage.delete", R"({"id": "Default"})"},
      {"profilesManage.open", R"({"id": "Default"})"},
      {"prefs.list"},
      {"prefs.get", R"({"name": "browser.showHomeButton"})"},
      {"prefs.set", R"({"name": "browser.showHomeButton", "value": false})"},
      {"prefs.reset", R"({"name": "browser.showHomeButton"})"},
      {"prefs.getMany", R"({"names": ["browser.showHomeButton"]})"},
      {"prefs.setMany", R"({"values": {"browser.showHomeButton": false}})"},
      {"themes.get"},
      {"themes.setUserColor", R"({"color": "#112233"})"},
      {"themes.setColorVariant", R"({"variant": "vibrant"})"},
      {"themes.setColorMode", R"({"mode": "dark"})"},
      {"themes.useDefault", "{}", "themes.setUserColor", R"({"color": "#112233"})"},
      {"themes.followDevice", R"({"follow": false})"},
      {"themes.useSystem"},
      {"system.get"},
      {"system.setDefaultBrowser"},
      {"system.setBackgroundMode", R"({"enabled": true})"},
      {"system.setHardwareAcceleration", R"({"enabled": false})"},
      {"newTabPage.get"},
      {"newTabPage.addShortcut", R"({"url": "https://a.test/", "title": "A"})"},
      {"newTabPage.editShortcut", R"({"url": "https://example.com/", "title": "Ex"})"},
      {"newTabPage.removeShortcut", R"({"url": "https://example.com/"})"},
      {"newTabPage.moveShortcut", R"({"url": "https://example.com/", "position": 1})", "newTabPage.addShortcut",
       R"({"url": "https://a.test/", "title": "A"})"},
      {"newTabPage.resetShortcuts", "{}", "newTabPage.removeShortcut", R"({"url": "https://example.com/"})"},
      {"newTabPage.setShortcutsVisible", R"({"value": false})"},
      {"newTabPage.setShortcutsType", R"({"type": "mostVisited"})"},
  };
  return cases;
}

// Operations that change nothing a read shows (they open, show or ask).
bool shows_nothing(std::string_view operation) {
  return operation == "downloads.open" || operation == "downloads.showInFolder" ||
         operation == "extensionsManage.reload" || operation == "extensionsManage.checkUpdates" ||
         operation == "profilesManage.open";
}

const FamilyCase* family_case(std::string_view operation) {
  for (const auto& c : family_cases()) {
    if (c.operation == operation) return &c;
  }
  return nullptr;
}

// The answer to one operation as the script would get it: the value, or
// the text of the family's error or of a refusal.
std::string run_family(BrowserModel& model, std::string_view operation, std::string_view arguments) {
  const std::size_t dot = operation.find('.');
  const auto found = tovrin_mcp::families::find(operation.substr(0, dot));
  if (!found) return "no family";
  const auto name = operation.substr(dot + 1);
  auto built = found->family->request(name, Json::parse(arguments));
  if (!built) return "refused by the family: " + built.error();
  const auto sent = browser::families::encode_request(found->id, built->mutating, built->operation, built->payload);
  if (!sent) return "not encodable";
  const Reply reply = model.handle(
      request(browser::families::operation_code(found->id, built->mutating), sent->metadata, sent->body));
  if (reply.status != 0) return "status " + std::to_string(reply.error_code);
  auto decoded = browser::families::decode_response(reply.metadata, reply.body, built->operation);
  if (!decoded) return "the client refuses the answer";
  if (const auto* failed = std::get_if<browser::FamilyError>(&*decoded)) {
    return "family error " + failed->code + ": " + failed->message;
  }
  const auto value = found->family->response(name, std::move(std::get<browser::FamilySuccess>(*decoded).object));
  if (!value) return "the family refuses the answer: " + value.error();
  return value->dump();
}

// Every read of every family, as one text per read.
std::map<std::string, std::string> every_read(BrowserModel& model) {
  std::map<std::string, std::string> out;
  for (std::uint8_t id = 0; id < tovrin_mcp::families::kFamilyCount; ++id) {
    for (std::uint8_t code = 1; const auto name = ops::family_operation_name(id, code); ++code) {
      const FamilyCase* read = family_case(*name);
      const auto found = tovrin_mcp::families::find(name->substr(0, name->find('.')));
      if (read == nullptr || found->family->table().operations[code - 1u].mutating) continue;
      out[*name] = run_family(model, *name, read->arguments);
    }
  }
  return out;
}

// The model answers every operation of every family with what that family
// accepts, and each mutation changes what a later read shows (reads of
// every family, since clearing browsing data reaches the cookies).
TEST(ModelFamilies, EveryOperationOfEveryFamilyIsAnsweredAndMutationsShowInReads) {
  auto state = load_fixture_file(TOVRIN_DEV_PEER_DEFAULT_FIXTURE);
  ASSERT_TRUE(state.has_value()) << state.error();
  std::size_t walked = 0;
  for (std::uint8_t id = 0; id < tovrin_mcp::families::kFamilyCount; ++id) {
    for (std::uint8_t code = 1; const auto name = ops::family_operation_name(id, code); ++code) {
      SCOPED_TRACE(*name);
      ++walked;
      const FamilyCase* c = family_case(*name);
      ASSERT_NE(c, nullptr) << "no case for " << *name;
      EXPECT_TRUE(ops::family_row_exists(*name)) << "the model does not say what " << *name << " does";
      BrowserModel model(*state);
      if (!c->before.empty()) {
        const std::string prepared = run_family(model, c->before, c->before_arguments);
        ASSERT_EQ(prepared.front(), '{') << prepared;
      }
      const auto reads = every_read(model);
      const std::string answer = run_family(model, *name, c->arguments);
      EXPECT_EQ(answer.front(), '{') << answer;
      if (!tovrin_mcp::families::REGISTRY[id].table().operations[code - 1u].mutating) continue;
      if (shows_nothing(*name)) {
        EXPECT_EQ(every_read(model), reads);
      } else {
        EXPECT_NE(every_read(model), reads) << "no read shows what " << *name << " changed";
      }
    }
  }
  EXPECT_EQ(walked, family_cases().size());
}

// Reads fill the family's document from the fixture, and a change shows
// in every read of it; the values are the family's accepted ones.
TEST(ModelFamilies, ChangesShowInTheReadsThatHoldThem) {
  auto state = load_fixture_file(TOVRIN_DEV_PEER_DEFAULT_FIXTURE);
  ASSERT_TRUE(state.has_value()) << state.error();
  BrowserModel model(std::move(*state));
  struct Step {
    std::string_view operation;
    std::string_view arguments;
    std::string_view expected;  // in the answer
  };
  const std::vector<Step> steps{
      {"cookies.setThirdPartyMode", R"({"mode": "blockThirdParty"})", R"("thirdPartyMode":"blockThirdParty")"},
      {"cookies.getSettings", "{}", R"("thirdPartyMode":"blockThirdParty")"},
      {"cookies.set", R"({"url": "https://a.test/x", "name": "n", "value": "v"})", R"("domain":"a.test")"},
      {"cookies.get", R"({"url": "https://a.test/", "name": "n"})", R"("hostOnly":true)"},
      {"cookies.list", R"({"url": "https://shop.example.com/"})", R"("name":"sid")"},
      {"browsingData.clear", R"({"types": ["cookies"], "range": "allTime"})", R"("cleared":["cookies"])"},
      {"cookies.list", "{}", R"({"cookies":[]})"},
      {"sitePermissions.setException", R"({"type": "geolocation", "pattern": "https://a.test", "setting": "block"})",
       R"({"exceptions":[{"pattern":"https://a.test","secondary":"*","setting":"block","source":"user"}],"type":"geolocation"})"},
      {"sitePermissions.listExceptions", R"({"type": "camera"})", R"("pattern":"https://example.com")"},
      {"searchEngines.setDefault", R"({"id": 2})", R"("defaultId":2)"},
      {"searchEngines.list", "{}", R"("id":2,"isDefault":true)"},
      {"profilesManage.create", R"({"name": "Work"})", R"("id":"Profile 1")"},
      {"themes.setUserColor", R"({"color": "#A0B0C0"})", R"("kind":"userColor")"},
      {"themes.get", "{}", R"("userColor":"#a0b0c0")"},
      {"system.setBackgroundMode", R"({"enabled": true})", R"("backgroundMode":{"managed":false,"userModifiable":true,"value":true})"},
  };
  for (const auto& step : steps) {
    const std::string answer = run_family(model, step.operation, step.arguments);
    EXPECT_NE(answer.find(step.expected), std::string::npos) << step.operation << ": " << answer;
  }
  // Not found, refused, and the fixture's scripted error.
  EXPECT_EQ(run_family(model, "downloads.pause", R"({"id": 99})"), "family error notFound: no such entry");
  EXPECT_EQ(run_family(model, "searchEngines.remove", R"({"id": 1})"),
            "family error notAllowed: the browser does not allow this change");
  EXPECT_EQ(run_family(model, "zoom.resetSite", R"({"host": "nowhere.test"})"),
            "family error invalidArgument: no zoom level is set for this host");
  EXPECT_EQ(run_family(model, "readingList.add", R"({"url": "https://example.com/article"})"),
            "family error alreadyExists: an entry with these values exists");
}

// Scripts against the stand-in see real values: its default fixture answers
// a read of every family with a reply that family holds to be valid.
TEST(ModelFamilies, DefaultFixtureAnswersEveryFamilyWithAValidReply) {
  auto state = load_fixture_file(TOVRIN_DEV_PEER_DEFAULT_FIXTURE);
  ASSERT_TRUE(state.has_value()) << state.error();
  const auto replies = state->family_replies;
  BrowserModel model(std::move(*state));
  std::set<std::string_view> answered;
  for (const auto& [key, reply] : replies) {
    SCOPED_TRACE(key);
    if (reply.contains("error")) continue;
    const FamilyCase* c = family_case(key);
    ASSERT_NE(c, nullptr);
    const std::string answer = run_family(model, key, c->arguments);
    ASSERT_EQ(answer.front(), '{') << answer;
    // What the fixture says is what the read shows.
    Json shown = reply;
    browser::families::normalize_integral_numbers(shown);
    auto expected = tovrin_mcp::families::find(key.substr(0, key.find('.')))
                        ->family->response(std::string_view(key).substr(key.find('.') + 1), std::move(shown));
    ASSERT_TRUE(expected.has_value()) << expected.error();
    EXPECT_EQ(answer, expected->dump());
    answered.insert(std::string_view(key).substr(0, key.find('.')));
  }
  EXPECT_EQ(answered.size(), tovrin_mcp::families::kFamilyCount);
}

TEST(ModelExtensions, ListSwitchInstallAndDeveloperMode) {
  BrowserModel model(fixture_state(kBrowser));
  const auto listed = ok(model.handle(request(op::ExtensionsList, browser::extensions::encode_request())));
  EXPECT_EQ(listed.metadata, settings_request({0, 1, 0, 2, 0, 0, 0, 80}));
  EXPECT_TRUE(browser::extensions::decode_success(listed.metadata, listed.body).has_value());

  const auto disable =
      browser::developer_mode::encode_state_mutation_request({"abcdefghijklmnopabcdefghijklmnop", false});
  ASSERT_TRUE(disable.has_value());
  const auto disabled = ok(model.handle(request(op::ExtensionState, disable->metadata, disable->body)));
  EXPECT_TRUE(
      browser::developer_mode::decode_state_mutation_success(disabled.metadata, disabled.body).has_value());
  const auto blocked =
      browser::developer_mode::encode_state_mutation_request({"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", true});
  ASSERT_TRUE(blocked.has_value());
  expect_failure(model.handle(request(op::ExtensionState, blocked->metadata, blocked->body)), 5);

  const auto set = ok(model.handle(request(op::DeveloperModeSet, browser::developer_mode::encode_set_request(true))));
  EXPECT_EQ(browser::developer_mode::decode_get_or_set_success(set.metadata, set.body), true);
  const auto get = ok(model.handle(request(op::DeveloperModeGet, browser::developer_mode::encode_get_request())));
  EXPECT_EQ(browser::developer_mode::decode_get_or_set_success(get.metadata, get.body), true);

  const auto install = browser::extension_install::encode_request(
      browser::LoadUnpackedRequest{"/home/dev/extension", std::string(32, 'c')});
  ASSERT_TRUE(install.has_value());
  const auto installed = ok(model.handle(request(op::LoadUnpacked, install->metadata, install->body)));
  const auto result = browser::extension_install::decode_success(
      installed.metadata, installed.body, browser::extension_install::InstallKind::Unpacked);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->changed);
  const auto after = ok(model.handle(request(op::ExtensionsList, browser::extensions::encode_request())));
  const auto extensions = browser::extensions::decode_success(after.metadata, after.body);
  ASSERT_TRUE(extensions.has_value());
  EXPECT_EQ(extensions->extensions.size(), 3u);
}

TEST(ModelProfiles, BoundProfileListedInIdOrder) {
  BrowserModel model(fixture_state(kBrowser));
  const auto listed = ok(model.handle(request(op::ProfilesList, browser::profiles::encode_request())));
  EXPECT_EQ(listed.body,
            concat({repeat(0, 15), bytes({1, 1, 1, 0, 0}), repeat(0, 15), bytes({2, 0, 0, 0, 0})}));
  EXPECT_TRUE(browser::profiles::decode_success(listed.metadata, listed.body).has_value());
}

TEST(ModelGrants, RequestListStatusAndRelease) {
  BrowserModel model(fixture_state(kBrowser));
  browser::GrantRequest tab_grant;
  tab_grant.subject.fill(0x99);
  tab_grant.kind = 2;
  tab_grant.capabilities = {op::ReadPage, op::SnapshotAx};
  const auto granted =
      ok(model.handle(request(op::RequestGrant, browser::grant::encode_grant_request(tab_grant), {}, 2)));
  const auto status = browser::grant::decode_grant_status_schema(granted.metadata, granted.body, 2);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, 1);

  const auto listed = ok(model.handle(request(op::ListActiveGrants, {}, {}, 2)));
  const auto records = browser::grant::decode_grant_list_active_schema(listed.metadata, listed.body, 2);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].tab, to_ref(tab_id(0x99, 4)));

  const auto id = browser::grant::encode_grant_id(status->grant_id);
  const auto again = ok(model.handle(request(op::GrantStatus, id, {}, 2)));
  EXPECT_TRUE(browser::grant::decode_grant_status_schema(again.metadata, again.body, 2, status->grant_id)
                  .has_value());
  const auto released = ok(model.handle(request(op::ReleaseGrant, id)));
  EXPECT_TRUE(browser::grant::decode_release_success(released.metadata, released.body).has_value());
  expect_failure(model.handle(request(op::GrantStatus, id, {}, 2)), 5);

  // Resource kind 3 admits only the tab list.
  browser::GrantRequest wrong;
  wrong.kind = 3;
  wrong.capabilities = {op::ListTabs, op::QueryTabs};
  expect_failure(model.handle(request(op::RequestGrant, browser::grant::encode_grant_request(wrong), {}, 2)), 5);
}

}  // namespace
}  // namespace tovrin_mcp::dev_peer::model::test
