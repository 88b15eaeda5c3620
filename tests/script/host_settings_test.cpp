// Settings calls from scripts: the argument checks and their texts, the
// request each call builds, the descriptor objects the script sees, and the
// older boolean form the calls fall back to.

#include "script/host/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrin_mcp::script::host {
namespace {

using browser::SettingDescriptor;
using browser::SettingId;
using browser::SettingsOperation;
using browser::SettingValueType;
using browser::TypedSettingValue;
using nlohmann::json;

// Fifteen names, in the order of SettingId: the getMany test below expects the entry at position i
// to have id i, so adding or moving a name here changes that check and the 1..=15 limits tested
// with this list.
const std::vector<std::string> kAllNames = {
    "appearance.showHomeButton",    "downloads.askWhereToSave",      "language.spellcheckEnabled",
    "language.offerTranslation",    "privacy.doNotTrack",            "privacy.globalPrivacyControl",
    "accessibility.caretBrowsing",  "accessibility.imageLabels",     "autofill.addressesEnabled",
    "autofill.paymentMethodsEnabled", "appearance.confirmBeforeQuit", "tabs.ctrlTabMostRecent",
    "appearance.browserLayout",     "appearance.bookmarkBar",        "appearance.fontSize"};

// One call that settings_request must refuse: the operation name, its argument value and the exact
// error text expected back.
struct SettingRefusal {
  std::string operation;
  json args;
  std::string text;
};

TEST(HostSettingsTest, RefusedArgumentsNameTheCallAndTheRule) {
  // All fifteen names plus a repeat of the first makes sixteen, so this list breaks both the count
  // rule and the uniqueness rule; the expected text is the 1..=15 one, which shows the count is
  // checked before duplicates.
  const json sixteen = [] {
    json names = json(kAllNames);
    names.push_back("appearance.showHomeButton");
    return names;
  }();
  // The texts also pin the order of checks and the bounds. fontSize refuses 8 and 73, while the
  // next test accepts 9 and 72. Enum names are case-sensitive. A set with no name is read as the
  // first setting, a boolean, so a value of 1 is refused as not boolean. A set with an extra key
  // beside a name reports the name rule, and one with only a name reports the missing typed value.
  const std::vector<SettingRefusal> cases = {
      {"list", json{{"a", 1}}, "invalid browser.settings arguments or operation"},
      {"list", json(nullptr), "invalid browser.settings arguments or operation"},
      {"nosuch", json::object(), "invalid browser.settings arguments or operation"},
      {"get", json{{"name", "appearance.fontSize"}, {"x", 1}},
       "browser.settings.get requires a supported setting name"},
      {"get", json{{"name", "Appearance.fontSize"}},
       "browser.settings.get requires a supported setting name"},
      {"get", json{{"name", 3}}, "browser.settings.get requires a supported setting name"},
      {"reset", json{{"other", "appearance.fontSize"}},
       "browser.settings.reset requires a supported setting name"},
      {"set", json{{"name", "appearance.fontSize"}}, "browser.settings.set requires a typed value"},
      {"set", json(true), "browser.settings.set requires a typed value"},
      {"set", json::object(), "browser.settings.set requires a typed value"},
      {"set", json{{"name", "appearance.fontSize"}, {"value", 12}, {"x", 1}},
       "browser.settings.set requires a supported setting name"},
      {"set", json{{"name", "appearance.fontSize"}, {"value", 8}},
       "browser.settings.set requires a valid integer value"},
      {"set", json{{"name", "appearance.fontSize"}, {"value", 73}},
       "browser.settings.set requires a valid integer value"},
      {"set", json{{"name", "appearance.fontSize"}, {"value", -12}},
       "browser.settings.set requires a valid integer value"},
      {"set", json{{"name", "appearance.fontSize"}, {"value", 12.5}},
       "browser.settings.set requires a valid integer value"},
      {"set", json{{"name", "appearance.fontSize"}, {"value", "12"}},
       "browser.settings.set requires a valid integer value"},
      {"set", json{{"name", "appearance.browserLayout"}, {"value", "Compact"}},
       "browser.settings.set requires a valid enum value"},
      {"set", json{{"name", "appearance.bookmarkBar"}, {"value", "compact"}},
       "browser.settings.set requires a valid enum value"},
      {"set", json{{"value", 1}}, "browser.settings.set requires a valid boolean value"},
      {"getMany", json{{"names", json::array()}},
       "browser.settings.getMany requires 1..=15 supported setting names"},
      {"getMany", json{{"names", sixteen}},
       "browser.settings.getMany requires 1..=15 supported setting names"},
      {"getMany", json{{"names", {"privacy.doNotTrack"}}, {"x", 1}},
       "browser.settings.getMany requires an array of supported setting names"},
      {"getMany", json{{"args", {"a", "b"}}},
       "browser.settings.getMany requires an array of supported setting names"},
      {"getMany", json{{"names", {"privacy.doNotTrack", 4}}},
       "browser.settings.getMany requires supported setting names"},
      {"resetMany", json{{"names", {"nosuch"}}},
       "browser.settings.resetMany requires supported setting names"},
      {"resetMany", json{{"names", {"privacy.doNotTrack", "privacy.doNotTrack"}}},
       "browser.settings.resetMany names must be unique"},
      {"setMany", json{{"entries", json::object()}},
       "browser.settings.setMany requires an array of {name, value} entries"},
      {"setMany", json{{"entries", json::array()}}, "browser.settings.setMany requires 1..=15 entries"},
      {"setMany", json{{"entries", {{{"name", "privacy.doNotTrack"}, {"value", true}, {"x", 1}}}}},
       "browser.settings.setMany entries must be exactly {name, value}"},
      {"setMany", json{{"entries", {{{"name", "nosuch"}, {"value", true}}}}},
       "browser.settings.setMany requires supported setting names"},
      // The value is checked before the name's uniqueness.
      {"setMany",
       json{{"entries",
             {{{"name", "appearance.fontSize"}, {"value", 10}},
              {{"name", "appearance.fontSize"}, {"value", 8}}}}},
       "browser.settings.setMany requires a valid integer value"},
      {"setMany",
       json{{"entries",
             {{{"name", "appearance.fontSize"}, {"value", 10}},
              {{"name", "appearance.fontSize"}, {"value", 11}}}}},
       "browser.settings.setMany names must be unique"},
  };
  // Each case must come back as an error whose text matches exactly; the operation and the dumped
  // arguments are attached so a failing case can be found in the list.
  for (const SettingRefusal& c : cases) {
    const auto request = settings_request(c.operation, c.args);
    ASSERT_FALSE(request) << c.operation << " " << c.args.dump();
    EXPECT_EQ(request.error(), c.text) << c.operation << " " << c.args.dump();
  }
}

// With no name, get and set both fall back to AppearanceShowHomeButton, the first name in
// kAllNames; an extra key is accepted when no name is given, unlike the refused set that has both
// a name and an extra key.
TEST(HostSettingsTest, AcceptedArgumentsBuildTheRequest) {
  const auto get = settings_request("get", json::object());
  ASSERT_TRUE(get);
  EXPECT_EQ(get->operation, SettingsOperation::Get);
  EXPECT_EQ(get->id, SettingId::AppearanceShowHomeButton);

  const auto set_only_value = settings_request("set", json{{"value", true}, {"ignored", 1}});
  ASSERT_TRUE(set_only_value);
  EXPECT_EQ(set_only_value->id, SettingId::AppearanceShowHomeButton);
  // A boolean true is carried as Kind::Boolean with the number 1.
  EXPECT_EQ(set_only_value->value, (TypedSettingValue{TypedSettingValue::Kind::Boolean, 1}));

  // 9 and 72 are the inclusive ends of the font size range, the values one past them being refused
  // above; each accepted size is stored narrowed to std::uint8_t.
  for (const int size : {9, 12, 72}) {
    const auto set = settings_request("set", json{{"name", "appearance.fontSize"}, {"value", size}});
    ASSERT_TRUE(set) << size;
    EXPECT_EQ(set->operation, SettingsOperation::Set);
    EXPECT_EQ(set->id, SettingId::AppearanceFontSize);
    EXPECT_EQ(set->value, (TypedSettingValue{TypedSettingValue::Kind::FontSize, static_cast<std::uint8_t>(size)}));
  }
  // Enum values are stored as their index in the allowed list: dynamic is fourth of classic,
  // compact, vertical and dynamic (see the descriptor test), so the number is 3.
  const auto layout = settings_request("set", json{{"name", "appearance.browserLayout"}, {"value", "dynamic"}});
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->value, (TypedSettingValue{TypedSettingValue::Kind::BrowserLayout, 3}));

  const auto many = settings_request("getMany", json{{"names", kAllNames}});
  ASSERT_TRUE(many);
  EXPECT_EQ(many->operation, SettingsOperation::GetMany);
  ASSERT_EQ(many->entries.size(), 15u);
  // The cast to std::size_t compares each entry's id with its position, 0 through 14.
  for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(static_cast<std::size_t>(many->entries[i].id), i);

  // alwaysHide is third of alwaysShow, onlyOnNewTab and alwaysHide, hence 2, and entries keep the
  // order they were given in; requires_schema4 is expected to be true for this batch, which holds
  // an enum setting beside a boolean one.
  const auto set_many = settings_request(
      "setMany", json{{"entries", {{{"name", "appearance.bookmarkBar"}, {"value", "alwaysHide"}},
                                   {{"name", "privacy.doNotTrack"}, {"value", false}}}}});
  ASSERT_TRUE(set_many);
  EXPECT_EQ(set_many->operation, SettingsOperation::SetMany);
  ASSERT_EQ(set_many->entries.size(), 2u);
  EXPECT_EQ(set_many->entries[0].id, SettingId::AppearanceBookmarkBar);
  EXPECT_EQ(set_many->entries[0].value, (TypedSettingValue{TypedSettingValue::Kind::BookmarkBar, 2}));
  EXPECT_EQ(set_many->entries[1].id, SettingId::PrivacyDoNotTrack);
  EXPECT_TRUE(set_many->requires_schema4());
}

TEST(HostSettingsTest, DescriptorsCarryTheirTypeAndBounds) {
  // Judging from these cases, the three leading flags are available, userModifiable and
  // restartRequired; an integer descriptor also carries the range 9..72 as min and max.
  const json font = setting_descriptor_json(SettingDescriptor{true, true, false, SettingValueType::Integer,
                                                              {TypedSettingValue::Kind::FontSize, 16},
                                                              SettingId::AppearanceFontSize});
  EXPECT_EQ(font, (json{{"name", "appearance.fontSize"},
                        {"type", "integer"},
                        {"value", 16},
                        {"available", true},
                        {"userModifiable", true},
                        {"restartRequired", false},
                        {"min", 9},
                        {"max", 72}}));
  // An enum descriptor writes its value by name, index 1 being onlyOnNewTab, lists allowedValues
  // in index order, and has no min or max.
  const json bar = setting_descriptor_json(SettingDescriptor{true, false, true, SettingValueType::Enum,
                                                             {TypedSettingValue::Kind::BookmarkBar, 1},
                                                             SettingId::AppearanceBookmarkBar});
  EXPECT_EQ(bar["value"], "onlyOnNewTab");
  EXPECT_EQ(bar["restartRequired"], true);
  EXPECT_EQ(bar["allowedValues"], (json{"alwaysShow", "onlyOnNewTab", "alwaysHide"}));
  EXPECT_FALSE(bar.contains("min"));
  const json layout = setting_descriptor_json(SettingDescriptor{true, true, false, SettingValueType::Enum,
                                                                {TypedSettingValue::Kind::BrowserLayout, 1},
                                                                SettingId::AppearanceBrowserLayout});
  EXPECT_EQ(layout["value"], "compact");
  EXPECT_EQ(layout["allowedValues"], (json{"classic", "compact", "vertical", "dynamic"}));
  // A boolean descriptor turns the number 1 into true and has no allowedValues; its value is still
  // written even though available is false.
  const json flag = setting_descriptor_json(SettingDescriptor{false, false, false, SettingValueType::Boolean,
                                                              {TypedSettingValue::Kind::Boolean, 1},
                                                              SettingId::PrivacyDoNotTrack});
  EXPECT_EQ(flag["value"], true);
  EXPECT_FALSE(flag.contains("allowedValues"));
}

// A single result from settings_result names the value's type and reports restartRequired as false
// for a Set reply; it fails with one shared text when either the id or the value is missing.
TEST(HostSettingsTest, SingleResultsNeedAValueAndNeverNeedARestart) {
  browser::TypedSettingsResponse reply;
  reply.operation = SettingsOperation::Set;
  reply.id = SettingId::AppearanceFontSize;
  reply.value = TypedSettingValue{TypedSettingValue::Kind::FontSize, 20};
  reply.available = true;
  const auto value = settings_result(reply);
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["type"], "integer");
  EXPECT_EQ((*value)["value"], 20);
  EXPECT_EQ((*value)["restartRequired"], false);

  reply.value.reset();
  EXPECT_EQ(settings_result(reply), std::unexpected(std::string("browser.settings returned an invalid result")));
  // A default TypedSettingValue puts a value back, so that only the missing id can cause the
  // second failure.
  reply.value = TypedSettingValue{};
  reply.id.reset();
  EXPECT_EQ(settings_result(reply), std::unexpected(std::string("browser.settings returned an invalid result")));
}

// typed_from_plain reads each older entry as a boolean descriptor: of the three entries below,
// available comes out false only where both flags are false, and the ids keep their order.
TEST(HostSettingsTest, TheOlderFormIsReadAsBooleanDescriptors) {
  browser::SettingsResponse plain;
  plain.operation = SettingsOperation::List;
  plain.entries = {{false, false, SettingId::PrivacyDoNotTrack},
                   {true, false, SettingId::AppearanceShowHomeButton},
                   {false, true, SettingId::TabsCtrlTabMostRecent}};
  const auto list = settings_result(typed_from_plain(plain));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]["available"], false);
  EXPECT_EQ((*list)[1]["available"], true);
  EXPECT_EQ((*list)[1]["value"], true);
  EXPECT_EQ((*list)[2]["available"], true);
  EXPECT_EQ((*list)[2]["userModifiable"], true);

  // plain_from_typed goes the other way, turning a typed boolean set into the older form with
  // value true.
  const auto set = settings_request("set", json{{"name", "privacy.doNotTrack"}, {"value", true}});
  ASSERT_TRUE(set);
  const auto older = plain_from_typed(*set);
  EXPECT_EQ(older.operation, SettingsOperation::Set);
  EXPECT_EQ(older.id, SettingId::PrivacyDoNotTrack);
  EXPECT_EQ(older.value, true);

  // A single older Get reads as available with its value; without an id, the converted reply fails
  // just as a typed one does.
  browser::SettingsResponse single;
  single.operation = SettingsOperation::Get;
  single.id = SettingId::PrivacyDoNotTrack;
  single.value = true;
  const auto got = settings_result(typed_from_plain(single));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["available"], true);
  EXPECT_EQ((*got)["value"], true);
  single.id.reset();
  EXPECT_FALSE(settings_result(typed_from_plain(single)));
}

}  // namespace
}  // namespace tovrin_mcp::script::host
