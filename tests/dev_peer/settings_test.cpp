#include "model_support.hpp"

#include "browser/wire/extensions.hpp"
#include "browser/wire/families.hpp"
#include "browser/wire/grants.hpp"
#include "browser/wire/settings.hpp"
#include "families/family.hpp"
#include "model/ops.hpp"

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

Bytes settings_request(std::initializer_list<int> head) {
  Bytes out = bytes(head);
  out.resize(24, 0);
  return out;
}

TEST(ModelSettings, PlainGetSetAndList) {
  BrowserModel model(fixture_state(kBrowser));
  // Get of privacy.doNotTrack (code 5): on and user-modifiable.
  const auto got = ok(model.handle(request(0x800, settings_request({0, 1, 0, 5}), {}, 2)));
  EXPECT_EQ(got.metadata, settings_request({0, 1, 0, 5, 1, 1}));
  // Set of appearance.showHomeButton (code 1), schema 1.
  const auto set = ok(model.handle(request(0x800, settings_request({0, 2, 0, 1, 1}), {}, 1)));
  EXPECT_EQ(set.metadata, settings_request({0, 2, 0, 1, 1, 1}));
  // A locked setting does not change.
  expect_failure(model.handle(request(0x800, settings_request({0, 2, 0, 9, 0}), {}, 2)), 5);

  browser::SettingsRequest list;
  const auto listed = ok(model.handle(request(0x800, settings_request({0, 0}), {}, 2)));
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
  const auto answer = ok(model.handle(request(0x800, *encoded, {}, schema)));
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
  expect_failure(model.handle(request(0x800, *encoded, {}, 4)), 12);
}

TEST(ModelFamilies, FixtureRepliesAndErrors) {
  BrowserModel model(fixture_state(kBrowser));
  const auto get = browser::families::encode_request(5, false, 1, Json::object());
  ASSERT_TRUE(get.has_value());
  const auto zoom = ok(model.handle(request(0x85A, get->metadata, get->body)));
  EXPECT_EQ(zoom.metadata, bytes({0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(as_text(zoom.body), R"({"default":1.5,"sites":[]})");
  EXPECT_TRUE(browser::families::decode_response(zoom.metadata, zoom.body, 1).has_value());

  // Zoom changes show in the next read.
  const auto set_site =
      browser::families::encode_request(5, true, 3, Json{{"host", "s.test"}, {"zoom", 2.0}});
  ASSERT_TRUE(set_site.has_value());
  ok(model.handle(request(0x85B, set_site->metadata, set_site->body)));
  const auto after = ok(model.handle(request(0x85A, get->metadata, get->body)));
  EXPECT_EQ(as_text(after.body), R"({"default":1.5,"sites":[{"host":"s.test","zoom":2.0}]})");

  const auto del = browser::families::encode_request(6, true, 4, Json{{"url", "https://s.test/"}});
  ASSERT_TRUE(del.has_value());
  const auto refused = ok(model.handle(request(0x85D, del->metadata, del->body)));
  const auto error = browser::families::decode_response(refused.metadata, refused.body, 4);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(std::get<browser::FamilyError>(*error).code, "notAllowed");

  const auto missing = browser::families::encode_request(15, false, 1, Json::object());
  ASSERT_TRUE(missing.has_value());
  const auto unsupported = ok(model.handle(request(0x86E, missing->metadata, missing->body)));
  const auto none = browser::families::decode_response(unsupported.metadata, unsupported.body, 1);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(std::get<browser::FamilyError>(*none).code, "unsupported");
  // Zoom has four operations.
  const auto beyond = browser::families::encode_request(5, false, 5, Json::object());
  ASSERT_TRUE(beyond.has_value());
  expect_failure(model.handle(request(0x85A, beyond->metadata, beyond->body)), 1);
}

// Scripts against the stand-in see real values: its default fixture answers
// an operation of every family with a reply that family holds to be valid.
TEST(ModelFamilies, DefaultFixtureAnswersEveryFamilyWithAValidReply) {
  auto state = load_fixture_file(TOVRIN_DEV_PEER_DEFAULT_FIXTURE);
  ASSERT_TRUE(state.has_value()) << state.error();
  const auto replies = state->family_replies;
  BrowserModel model(std::move(*state));
  std::set<std::string_view> answered;
  for (const auto& [key, reply] : replies) {
    SCOPED_TRACE(key);
    if (reply.contains("error")) continue;
    const std::size_t dot = key.find('.');
    const auto found = tovrin_mcp::families::find(std::string_view(key).substr(0, dot));
    ASSERT_TRUE(found.has_value());
    std::uint8_t code = 1;
    for (; ops::family_operation_name(found->id, code) != key; ++code) ASSERT_LT(code, 16);
    const auto sent = browser::families::encode_request(found->id, false, code, Json::object());
    ASSERT_TRUE(sent.has_value());
    const auto answer =
        ok(model.handle(request(browser::families::operation_code(found->id, false), sent->metadata, sent->body)));
    auto decoded = browser::families::decode_response(answer.metadata, answer.body, code);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_TRUE(std::holds_alternative<browser::FamilySuccess>(*decoded));
    const auto value = found->family->response(std::string_view(key).substr(dot + 1),
                                               std::move(std::get<browser::FamilySuccess>(*decoded).object));
    EXPECT_TRUE(value.has_value()) << value.error();
    answered.insert(found->family->name());
  }
  EXPECT_EQ(answered.size(), tovrin_mcp::families::kFamilyCount);
}

TEST(ModelExtensions, ListSwitchInstallAndDeveloperMode) {
  BrowserModel model(fixture_state(kBrowser));
  const auto listed = ok(model.handle(request(0x820, browser::extensions::encode_request())));
  EXPECT_EQ(listed.metadata, settings_request({0, 1, 0, 2, 0, 0, 0, 80}));
  EXPECT_TRUE(browser::extensions::decode_success(listed.metadata, listed.body).has_value());

  const auto disable =
      browser::developer_mode::encode_state_mutation_request({"abcdefghijklmnopabcdefghijklmnop", false});
  ASSERT_TRUE(disable.has_value());
  const auto disabled = ok(model.handle(request(0x823, disable->metadata, disable->body)));
  EXPECT_TRUE(
      browser::developer_mode::decode_state_mutation_success(disabled.metadata, disabled.body).has_value());
  const auto blocked =
      browser::developer_mode::encode_state_mutation_request({"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", true});
  ASSERT_TRUE(blocked.has_value());
  expect_failure(model.handle(request(0x823, blocked->metadata, blocked->body)), 5);

  const auto set = ok(model.handle(request(0x822, browser::developer_mode::encode_set_request(true))));
  EXPECT_EQ(browser::developer_mode::decode_get_or_set_success(set.metadata, set.body), true);
  const auto get = ok(model.handle(request(0x821, browser::developer_mode::encode_get_request())));
  EXPECT_EQ(browser::developer_mode::decode_get_or_set_success(get.metadata, get.body), true);

  const auto install = browser::extension_install::encode_request(
      browser::LoadUnpackedRequest{"/home/dev/extension", std::string(32, 'c')});
  ASSERT_TRUE(install.has_value());
  const auto installed = ok(model.handle(request(0x825, install->metadata, install->body)));
  const auto result = browser::extension_install::decode_success(
      installed.metadata, installed.body, browser::extension_install::InstallKind::Unpacked);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->changed);
  const auto after = ok(model.handle(request(0x820, browser::extensions::encode_request())));
  const auto extensions = browser::extensions::decode_success(after.metadata, after.body);
  ASSERT_TRUE(extensions.has_value());
  EXPECT_EQ(extensions->extensions.size(), 3u);
}

TEST(ModelProfiles, BoundProfileListedInIdOrder) {
  BrowserModel model(fixture_state(kBrowser));
  const auto listed = ok(model.handle(request(0x830, browser::profiles::encode_request())));
  EXPECT_EQ(listed.body,
            concat({repeat(0, 15), bytes({1, 1, 1, 0, 0}), repeat(0, 15), bytes({2, 0, 0, 0, 0})}));
  EXPECT_TRUE(browser::profiles::decode_success(listed.metadata, listed.body).has_value());
}

TEST(ModelGrants, RequestListStatusAndRelease) {
  BrowserModel model(fixture_state(kBrowser));
  browser::GrantRequest tab_grant;
  tab_grant.subject.fill(0x99);
  tab_grant.kind = 2;
  tab_grant.capabilities = {0x003, 0x300};
  const auto granted =
      ok(model.handle(request(0x100, browser::grant::encode_grant_request(tab_grant), {}, 2)));
  const auto status = browser::grant::decode_grant_status_schema(granted.metadata, granted.body, 2);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, 1);

  const auto listed = ok(model.handle(request(0x102, {}, {}, 2)));
  const auto records = browser::grant::decode_grant_list_active_schema(listed.metadata, listed.body, 2);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].tab, to_ref(tab_id(0x99, 4)));

  const auto id = browser::grant::encode_grant_id(status->grant_id);
  const auto again = ok(model.handle(request(0x101, id, {}, 2)));
  EXPECT_TRUE(browser::grant::decode_grant_status_schema(again.metadata, again.body, 2, status->grant_id)
                  .has_value());
  const auto released = ok(model.handle(request(0x103, id)));
  EXPECT_TRUE(browser::grant::decode_release_success(released.metadata, released.body).has_value());
  expect_failure(model.handle(request(0x101, id, {}, 2)), 5);

  // Resource kind 3 admits only 0x200.
  browser::GrantRequest wrong;
  wrong.kind = 3;
  wrong.capabilities = {0x200, 0x201};
  expect_failure(model.handle(request(0x100, browser::grant::encode_grant_request(wrong), {}, 2)), 5);
}

}  // namespace
}  // namespace tovrin_mcp::dev_peer::model::test
