/*
 * Checks the browser settings wire codec against exact byte strings and refusal cases. It covers
 * setting and enum names, encoding and validating plain boolean requests and typed requests,
 * picking a typed schema from a catalog, and decoding 24-byte answer metadata with optional list
 * bodies. Requests come from the plain and typed helpers and are encoded or prepared. Answers are
 * zeroed 24-byte buffers with chosen bytes set, decoded mostly against the request they answer, so
 * operation, id and mask must agree. Schema 3 and schema 4 functions run on the same inputs to
 * show which settings and byte positions each accepts.
 */
#include "browser/wire/settings.hpp"
#include "test_bytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tovrin_mcp::browser {
namespace {

using test::Bytes;
using test::hex;
using Op = SettingsOperation;
using SettingKind = TypedSettingValue::Kind;

// Wire codes in the byte strings below are kHome 1, kDoNotTrack 5, kLayout 13, kBar 14 and kFont
// 15. Mask bits are the code minus one: kHome bit 0, kDoNotTrack bit 4, kLayout bit 12, kFont bit
// 14.
constexpr SettingId kHome = SettingId::AppearanceShowHomeButton;
constexpr SettingId kDoNotTrack = SettingId::PrivacyDoNotTrack;
constexpr SettingId kLayout = SettingId::AppearanceBrowserLayout;
constexpr SettingId kBar = SettingId::AppearanceBookmarkBar;
constexpr SettingId kFont = SettingId::AppearanceFontSize;

// Casts any int, including out-of-range values such as 15, so tests can name settings by enum
// value and also form invalid ids.
SettingId id(int n) {
  return static_cast<SettingId>(n);
}

// 24 bytes, zero but for the given (offset, value) pairs.
Bytes settings_answer(std::initializer_list<std::pair<std::size_t, std::uint8_t>> set) {
  // Every request and answer metadata block here is 24 bytes. out.at throws on an offset past 23,
  // so a mistyped offset fails the test instead of writing outside the buffer.
  Bytes out(24, 0);
  for (const auto& [at, value] : set) out.at(at) = value;
  return out;
}

// Copies fields with no checks, so tests can also build combinations that encode_request must
// refuse, such as a Get carrying a value.
SettingsRequest plain(Op op, std::optional<SettingId> setting = std::nullopt,
                      std::optional<bool> value = std::nullopt, std::vector<SettingsEntry> entries = {}) {
  SettingsRequest r;
  r.operation = op;
  r.id = setting;
  r.value = value;
  r.entries = std::move(entries);
  return r;
}

// Like plain, fields are taken as given, so value kinds and ranges are left for the typed
// validators to judge.
TypedSettingsRequest typed(Op op, std::optional<SettingId> setting = std::nullopt,
                           std::optional<TypedSettingValue> value = std::nullopt,
                           std::vector<TypedSettingEntry> entries = {}) {
  TypedSettingsRequest r;
  r.operation = op;
  r.id = setting;
  r.value = value;
  r.entries = std::move(entries);
  return r;
}

// Inclusive at both ends: ids(0, 12) yields 13 ids, and ids(0, 14) yields all 15 that the name
// round trip covers.
std::vector<SettingId> ids(int first, int last) {
  std::vector<SettingId> out;
  for (int i = first; i <= last; ++i) out.push_back(id(i));
  return out;
}

// ---- Names ---------------------------------------------------------------------

TEST(SettingNames, WholeNameCaseSensitive) {
  EXPECT_EQ(settings::setting_id_from_name("appearance.showHomeButton"), kHome);
  EXPECT_EQ(settings::setting_id_from_name("tabs.ctrlTabMostRecent"), SettingId::TabsCtrlTabMostRecent);
  EXPECT_EQ(settings::setting_id_from_name("appearance.fontSize"), kFont);
  // Only the full dotted name in exact case matches. A changed letter case, a missing prefix, a
  // bare prefix, an empty string or a trailing space gives no id.
  for (const char* name :
       {"appearance.ShowHomeButton", "showHomeButton", "appearance.", "", "appearance.fontSize "}) {
    EXPECT_FALSE(settings::setting_id_from_name(name)) << name;
  }
  // Enum value names are case sensitive too, so Classic and alwaysshow are refused.
  EXPECT_EQ(settings::browser_layout_from_name("dynamic"), BrowserLayout::Dynamic);
  EXPECT_FALSE(settings::browser_layout_from_name("Classic"));
  EXPECT_EQ(settings::bookmark_bar_from_name("onlyOnNewTab"), BookmarkBar::OnlyOnNewTab);
  EXPECT_FALSE(settings::bookmark_bar_from_name("alwaysshow"));
  // setting_name and setting_id_from_name must invert each other for every enum value from 0 to
  // 14.
  for (int i = 0; i < 15; ++i)
    EXPECT_EQ(settings::setting_id_from_name(settings::setting_name(id(i))), id(i));
}

// ---- Plain requests ---------------------------------------------------------------

TEST(PlainSettingsRequest, GoldenMetadataAndSchema) {
  struct Case {
    SettingsRequest request;
    std::string metadata;
    std::uint16_t schema;
  };
  // Each string is 24 bytes. Byte 0 is zero and byte 1 is the operation (List 0, Get 1, Set 2,
  // Reset 3, GetMany 4, SetMany 5, ResetMany 6). Bytes 2-3 hold a big-endian code for single
  // operations or a setting mask for many operations. Byte 4 is the Set value, bytes 4-5 are the
  // true-value mask for SetMany, and the rest is zero. Example: SetMany of kHome true, kDoNotTrack
  // false and id(11) true gives mask bits 0, 4 and 11 (0x0811) and values 0x0801.
  const Case cases[] = {
      {plain(Op::List), "00 00 0000 00000000 0000000000000000 0000000000000000", 2},
      {plain(Op::Get, kHome), "00 01 0001 00000000 0000000000000000 0000000000000000", 1},
      {plain(Op::Get, kDoNotTrack), "00 01 0005 00000000 0000000000000000 0000000000000000", 2},
      {plain(Op::Set, kDoNotTrack, true), "00 02 0005 01000000 0000000000000000 0000000000000000", 2},
      {plain(Op::Set, kHome, false), "00 02 0001 00000000 0000000000000000 0000000000000000", 1},
      {plain(Op::Reset, SettingId::TabsCtrlTabMostRecent),
       "00 03 000c 00000000 0000000000000000 0000000000000000", 2},
      {plain(Op::GetMany, std::nullopt, std::nullopt, {{std::nullopt, kDoNotTrack}, {std::nullopt, kHome}}),
       "00 04 0011 00000000 0000000000000000 0000000000000000", 2},
      {plain(Op::SetMany, std::nullopt, std::nullopt, {{true, kHome}, {false, kDoNotTrack}, {true, id(11)}}),
       "00 05 0811 0801 0000 0000000000000000 0000000000000000", 2},
      {plain(Op::ResetMany, std::nullopt, std::nullopt, {{std::nullopt, id(1)}}),
       "00 06 0002 00000000 0000000000000000 0000000000000000", 2},
  };
  for (const Case& c : cases) {
    const auto bytes = settings::encode_request(c.request);
    ASSERT_TRUE(bytes) << c.metadata;
    EXPECT_EQ(*bytes, hex(c.metadata)) << c.metadata;
    // Among these cases only the two touching kHome alone get schema 1. List and every request
    // naming another setting get schema 2.
    EXPECT_EQ(settings::plain_schema(c.request), c.schema) << c.metadata;
    const auto prepared = settings::prepare_request(c.request);
    ASSERT_TRUE(prepared);
    // Plain requests are prepared as operation 0x800 in class 4 with a 3000 ms deadline, the
    // schema as version and an empty body. All content travels in the metadata.
    EXPECT_EQ(prepared->operation, 0x800);
    EXPECT_EQ(prepared->version, c.schema);
    EXPECT_EQ(prepared->operation_class, 4u);
    EXPECT_EQ(prepared->deadline_ms, 3000u);
    EXPECT_TRUE(prepared->outcome_unknown);
    EXPECT_TRUE(prepared->body.empty());
  }
}

TEST(PlainSettingsRequest, RefusedRequests) {
  // Ids 0 to 12 make thirteen distinct entries. Dropping the last leaves ids 0 to 11, which
  // encode, so twelve is the largest GetMany shown to pass.
  std::vector<SettingsEntry> thirteen;
  for (int i = 0; i <= 12; ++i) thirteen.push_back({std::nullopt, id(i)});
  std::vector<SettingsEntry> twelve(thirteen.begin(), thirteen.end() - 1);
  EXPECT_TRUE(settings::encode_request(plain(Op::GetMany, std::nullopt, std::nullopt, twelve)));

  // Each row breaks one rule. In order: too many entries, a duplicate id, a SetMany entry without
  // a value, a GetMany entry with one, and an empty ResetMany. Then a many operation that also
  // sets id, a non-boolean setting and an out-of-range id. Then a Get without id or with a value,
  // a Set without value, a List with an id or a value, and the unknown operation 7.
  const SettingsRequest refused[] = {
      plain(Op::GetMany, std::nullopt, std::nullopt, thirteen),
      plain(Op::GetMany, std::nullopt, std::nullopt, {{std::nullopt, kHome}, {std::nullopt, kHome}}),
      plain(Op::SetMany, std::nullopt, std::nullopt, {{true, kHome}, {std::nullopt, kDoNotTrack}}),
      plain(Op::GetMany, std::nullopt, std::nullopt, {{true, kHome}}),
      plain(Op::ResetMany, std::nullopt, std::nullopt, {}),
      plain(Op::GetMany, kHome, std::nullopt, {{std::nullopt, kDoNotTrack}}),
      plain(Op::Get, kLayout),
      plain(Op::Get, id(15)),
      plain(Op::Get),
      plain(Op::Get, kHome, true),
      plain(Op::Set, kHome),
      plain(Op::List, kHome),
      plain(Op::List, std::nullopt, false),
      plain(static_cast<Op>(7)),
  };
  // Each refused request must be refused by both the encoder and prepare_request.
  for (const SettingsRequest& r : refused) {
    EXPECT_FALSE(settings::encode_request(r)) << static_cast<int>(r.operation);
    EXPECT_FALSE(settings::prepare_request(r));
  }
}

TEST(PlainSettingsRequest, ConstructorsFromTypedEntries) {
  const std::vector<TypedSettingEntry> entries{{kHome, TypedSettingValue{SettingKind::Boolean, 1}},
                                               {kDoNotTrack, TypedSettingValue{SettingKind::Boolean, 0}},
                                               {id(2), std::nullopt}};
  const SettingsRequest set = SettingsRequest::set_many(entries);
  EXPECT_EQ(set.operation, Op::SetMany);
  EXPECT_FALSE(set.id);
  EXPECT_FALSE(set.value);
  // set_many keeps entry order and maps Boolean 1 to true and 0 to false. An entry with no value
  // becomes false rather than being dropped.
  EXPECT_EQ(set.entries, (std::vector<SettingsEntry>{{true, kHome}, {false, kDoNotTrack}, {false, id(2)}}));
  const SettingsRequest get = SettingsRequest::get_many(entries);
  EXPECT_EQ(get.operation, Op::GetMany);
  // get_many keeps the ids in order and discards every value.
  EXPECT_EQ(get.entries, (std::vector<SettingsEntry>{
                             {std::nullopt, kHome}, {std::nullopt, kDoNotTrack}, {std::nullopt, id(2)}}));
  EXPECT_EQ(SettingsRequest::reset_many(entries).operation, Op::ResetMany);

  const TypedSettingsRequest typed_get = TypedSettingsRequest::get_many({kFont, kHome});
  EXPECT_EQ(typed_get.operation, Op::GetMany);
  EXPECT_EQ(typed_get.entries,
            (std::vector<TypedSettingEntry>{{kFont, std::nullopt}, {kHome, std::nullopt}}));
  // Schema 4 is required once kFont or kBar is named, as the single id or among entries. kLayout
  // and kHome alone stay within schema 3.
  EXPECT_TRUE(typed_get.requires_schema4());
  EXPECT_FALSE(TypedSettingsRequest::reset_many({kLayout, kHome}).requires_schema4());
  EXPECT_TRUE(typed(Op::Get, kBar).requires_schema4());
  EXPECT_FALSE(typed(Op::Get, kLayout).requires_schema4());
}

// ---- Plain answers -----------------------------------------------------------------

TEST(PlainSettingsAnswer, SingleAndManyDecode) {
  // Single answer: byte 1 is the operation, byte 3 must repeat the requested code (5), and byte 4
  // is the value, here true.
  const auto get = settings::decode_success(settings_answer({{1, 1}, {3, 5}, {4, 1}, {5, 0}}), {},
                                            plain(Op::Get, kDoNotTrack));
  ASSERT_TRUE(get);
  EXPECT_EQ(*get, (SettingsResponse{{}, true, false, Op::Get, kDoNotTrack}));

  const SettingsRequest many =
      plain(Op::GetMany, std::nullopt, std::nullopt, {{std::nullopt, kDoNotTrack}, {std::nullopt, kHome}});
  // Many answer: bytes 2-3 repeat the request mask 0x0011, bytes 4-5 are the true-value mask and
  // bytes 6-7 the modifiable mask. Here 0x0010 makes kDoNotTrack true and 0x0001 makes kHome
  // modifiable.
  const auto decoded =
      settings::decode_success(settings_answer({{1, 4}, {3, 0x11}, {5, 0x10}, {7, 0x01}}), {}, many);
  ASSERT_TRUE(decoded);
  // One entry per mask bit in ascending id order, whatever the request order.
  EXPECT_EQ(decoded->entries,
            (std::vector<SettingsResponseEntry>{{false, true, kHome}, {true, false, kDoNotTrack}}));
  EXPECT_EQ(decoded->operation, Op::GetMany);
  EXPECT_FALSE(decoded->id);

  const Bytes refused[] = {
      settings_answer({{1, 4}, {3, 0x01}}),             // mask differs from the request's
      settings_answer({{1, 4}, {3, 0x11}, {5, 0x02}}),  // a value outside the mask
      settings_answer({{1, 4}, {3, 0x11}, {7, 0x04}}),  // a modifiable flag outside the mask
      settings_answer({{1, 4}, {3, 0x11}, {8, 1}}),     // reserved byte
      settings_answer({{1, 5}, {3, 0x11}}),             // another operation
      settings_answer({{0, 1}, {1, 4}, {3, 0x11}}),     // byte 0
  };
  for (const Bytes& bytes : refused) EXPECT_FALSE(settings::decode_success(bytes, {}, many));
  // A single answer is refused when its value byte is 2, when byte 6 is set, when its code differs
  // from the request (4 against 5), or when it arrives with a body.
  EXPECT_FALSE(
      settings::decode_success(settings_answer({{1, 1}, {3, 5}, {4, 2}}), {}, plain(Op::Get, kDoNotTrack)));
  EXPECT_FALSE(
      settings::decode_success(settings_answer({{1, 1}, {3, 5}, {6, 1}}), {}, plain(Op::Get, kDoNotTrack)));
  EXPECT_FALSE(settings::decode_success(settings_answer({{1, 1}, {3, 4}}), {}, plain(Op::Get, kDoNotTrack)));
  EXPECT_FALSE(
      settings::decode_success(settings_answer({{1, 1}, {3, 5}}), Bytes{0}, plain(Op::Get, kDoNotTrack)));
  // An invalid request is refused before its answer is looked at.
  EXPECT_FALSE(settings::decode_success(settings_answer({{1, 1}, {3, 13}}), {}, plain(Op::Get, kLayout)));
}

TEST(PlainSettingsAnswer, ListRecords) {
  // A List with no body decodes to an empty entry list rather than failing.
  const auto empty = settings::decode_success(settings_answer({}), {}, plain(Op::List));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());

  // Plain list bodies are 4-byte records: a big-endian code, then the value and the modifiable
  // flag. Code 13 is accepted here even though a plain Get of kLayout is refused.
  const auto listed = settings::decode_success(settings_answer({}), hex("0001 01 00  0005 00 01  000d 01 01"),
                                               plain(Op::List));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->entries, (std::vector<SettingsResponseEntry>{
                                 {true, false, kHome}, {false, true, kDoNotTrack}, {true, true, kLayout}}));

  // Refused in order: codes out of ascending order, code 14, code 0, value 2, modifiable 2, and a
  // length that is not a multiple of four.
  for (const char* body :
       {"0003 00 00 0002 00 00", "000e 00 00", "0000 00 00", "0001 02 00", "0001 00 02", "0001 00 00 00"}) {
    EXPECT_FALSE(settings::decode_success(settings_answer({}), hex(body), plain(Op::List))) << body;
  }
  // A List answer must also leave metadata byte 4 zero.
  EXPECT_FALSE(settings::decode_success(settings_answer({{4, 1}}), {}, plain(Op::List)));
}

// ---- Typed requests ------------------------------------------------------------------

TEST(TypedSettingsRequest, SchemaLimits) {
  // Schema 3 takes ids 0 to 12 but not once id 13 is added. Schema 4 takes all 15 and refuses a
  // sixteenth entry (a repeat of kHome), a duplicate pair and an empty list.
  EXPECT_TRUE(settings::validate_typed_request(TypedSettingsRequest::get_many(ids(0, 12))));
  EXPECT_FALSE(settings::validate_typed_request(TypedSettingsRequest::get_many(ids(0, 13))));
  EXPECT_TRUE(settings::validate_typed_request_v4(TypedSettingsRequest::get_many(ids(0, 14))));
  std::vector<SettingId> sixteen = ids(0, 14);
  sixteen.push_back(kHome);
  EXPECT_FALSE(settings::validate_typed_request_v4(TypedSettingsRequest::get_many(sixteen)));
  EXPECT_FALSE(settings::validate_typed_request_v4(TypedSettingsRequest::get_many({kHome, kHome})));
  EXPECT_FALSE(settings::validate_typed_request_v4(TypedSettingsRequest::get_many({})));

  struct Case {
    TypedSettingsRequest request;
    bool v3;
    bool v4;
  };
  // Rows set these limits: layout up to 3, bookmark bar 2 under schema 4 only, and font size 9 to
  // 72 inclusive under schema 4 only. Booleans must be 0 or 1, and the value kind must match the
  // setting. A value must be present for Set and SetMany entries and absent for Get, GetMany and
  // List.
  const Case cases[] = {
      {typed(Op::Set, kLayout, TypedSettingValue{SettingKind::BrowserLayout, 3}), true, true},
      {typed(Op::Set, kLayout, TypedSettingValue{SettingKind::BrowserLayout, 4}), false, false},
      {typed(Op::Set, kLayout, TypedSettingValue{SettingKind::Boolean, 1}), false, false},
      {typed(Op::Set, kBar, TypedSettingValue{SettingKind::BookmarkBar, 2}), false, true},
      {typed(Op::Set, kFont, TypedSettingValue{SettingKind::FontSize, 9}), false, true},
      {typed(Op::Set, kFont, TypedSettingValue{SettingKind::FontSize, 72}), false, true},
      {typed(Op::Set, kFont, TypedSettingValue{SettingKind::FontSize, 8}), false, false},
      {typed(Op::Set, kFont, TypedSettingValue{SettingKind::FontSize, 73}), false, false},
      {typed(Op::Set, kHome, TypedSettingValue{SettingKind::Boolean, 2}), false, false},
      {typed(Op::Set, kHome), false, false},
      {typed(Op::Get, kFont), false, true},
      {typed(Op::Get, kHome, TypedSettingValue{SettingKind::Boolean, 1}), false, false},
      {typed(Op::SetMany, std::nullopt, std::nullopt,
             {{kHome, TypedSettingValue{SettingKind::Boolean, 1}},
              {kLayout, TypedSettingValue{SettingKind::BrowserLayout, 1}}}),
       true, true},
      {typed(Op::SetMany, std::nullopt, std::nullopt, {{kHome, std::nullopt}}), false, false},
      {typed(Op::GetMany, std::nullopt, std::nullopt, {{kHome, TypedSettingValue{SettingKind::Boolean, 1}}}),
       false, false},
      {typed(Op::List, kHome), false, false},
  };
  // For each row the encoder of a schema succeeds exactly when that schema's validator accepts.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(settings::validate_typed_request(cases[i].request), cases[i].v3) << i;
    EXPECT_EQ(settings::validate_typed_request_v4(cases[i].request), cases[i].v4) << i;
    EXPECT_EQ(settings::encode_request_v3(cases[i].request).has_value(), cases[i].v3) << i;
    EXPECT_EQ(settings::encode_request_v4(cases[i].request).has_value(), cases[i].v4) << i;
  }
}

TEST(TypedSettingsRequest, GoldenMetadata) {
  // A typed Set carries its value in byte 4: font size 16 becomes 0x10 and layout 2 becomes 02.
  EXPECT_EQ(*settings::encode_request_v4(typed(Op::Set, kFont, TypedSettingValue{SettingKind::FontSize, 16})),
            hex("00 02 000f 10 000000 0000000000000000 0000000000000000"));
  EXPECT_EQ(
      *settings::encode_request_v3(typed(Op::Set, kLayout, TypedSettingValue{SettingKind::BrowserLayout, 2})),
      hex("00 02 000d 02 000000 0000000000000000 0000000000000000"));
  EXPECT_EQ(*settings::encode_request_v4(typed(Op::Get, kBar)),
            hex("00 01 000e 00000000 0000000000000000 0000000000000000"));
  // ResetMany of kFont and kHome sets bits 14 and 0, giving 0x4001.
  EXPECT_EQ(*settings::encode_request_v4(TypedSettingsRequest::reset_many({kFont, kHome})),
            hex("00 06 4001 00000000 0000000000000000 0000000000000000"));
  const TypedSettingsRequest set_many = typed(Op::SetMany, std::nullopt, std::nullopt,
                                              {{kDoNotTrack, TypedSettingValue{SettingKind::Boolean, 1}},
                                               {kHome, TypedSettingValue{SettingKind::Boolean, 0}},
                                               {kLayout, TypedSettingValue{SettingKind::BrowserLayout, 3}},
                                               {kFont, TypedSettingValue{SettingKind::FontSize, 20}}});
  // Mask of ids 0, 4, 12 and 14; true values: id 4; layout 3; bookmark bar
  // not among the entries; font size 20.
  EXPECT_EQ(*settings::encode_request_v4(set_many),
            hex("00 05 5011 0010 03 00 14 000000000000000000000000000000"));
  // Schema 3 has no font-size slot. Dropping kFont clears bit 14 (0x1011) and leaves bytes 7 to 23
  // zero, with the layout value still at byte 6.
  TypedSettingsRequest set_many_v3 = set_many;
  set_many_v3.entries.pop_back();
  EXPECT_EQ(*settings::encode_request_v3(set_many_v3),
            hex("00 05 1011 0010 03 0000000000000000 000000000000000000"));
}

TEST(TypedSettingsSchema, OlderCatalogRefusesNewerSettings) {
  // This catalog offers operation 0x800 only at version 3 in class 4. Anything that needs schema 4
  // is Unsupported, while kLayout and List get 3.
  const CatalogCheck v3_only = test::catalog({{0x800, 3, 4}});
  EXPECT_EQ(settings::choose_typed_schema(typed(Op::Get, kFont), v3_only).error(), BrowserError::Unsupported);
  EXPECT_EQ(settings::choose_typed_schema(TypedSettingsRequest::get_many({kHome, kBar}), v3_only).error(),
            BrowserError::Unsupported);
  EXPECT_EQ(settings::choose_typed_schema(typed(Op::Get, kLayout), v3_only), 3);
  EXPECT_EQ(settings::choose_typed_schema(typed(Op::List), v3_only), 3);

  // With version 4 offered in class 4, schema 4 is picked even for kHome, which schema 3 could
  // carry.
  const CatalogCheck v4 = test::catalog({{0x800, 4, 4}});
  EXPECT_EQ(settings::choose_typed_schema(typed(Op::Get, kFont), v4), 4);
  EXPECT_EQ(settings::choose_typed_schema(typed(Op::Get, kHome), v4), 4);
  // Version 4 in another class does not count.
  EXPECT_EQ(settings::choose_typed_schema(typed(Op::Get, kFont), test::catalog({{0x800, 4, 5}})).error(),
            BrowserError::Unsupported);

  // The version passed in is the schema to encode with, so kFont is refused at 3 and accepted at
  // 4.
  const auto prepared = settings::prepare_typed_request(typed(Op::Get, kLayout), 3);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->operation, 0x800);
  EXPECT_EQ(prepared->version, 3);
  EXPECT_EQ(prepared->operation_class, 4u);
  EXPECT_TRUE(prepared->outcome_unknown);
  EXPECT_FALSE(settings::prepare_typed_request(typed(Op::Get, kFont), 3));
  EXPECT_EQ(settings::prepare_typed_request(typed(Op::Get, kFont), 4)->version, 4);
}

// ---- Typed answers ---------------------------------------------------------------------

TEST(TypedSettingsAnswer, SingleOperations) {
  struct Case {
    SettingId setting;
    Bytes metadata;
    std::optional<std::pair<std::uint8_t, bool>> value_available;  // nothing: refused
  };
  // Byte 3 is the code, byte 4 the value, byte 5 modifiable, byte 6 the value type (0 boolean, 1
  // enum, 2 integer) and byte 7 availability. An unavailable font must read 0 and an available one
  // 9 to 72. An unavailable setting may not be modifiable, and a boolean must leave byte 7 zero
  // yet decodes as available.
  const Case cases[] = {
      {kFont, settings_answer({{1, 1}, {3, 15}, {4, 0}, {6, 2}, {7, 0}}),
       std::pair<std::uint8_t, bool>{0, false}},
      {kFont, settings_answer({{1, 1}, {3, 15}, {4, 16}, {5, 1}, {6, 2}, {7, 1}}),
       std::pair<std::uint8_t, bool>{16, true}},
      {kFont, settings_answer({{1, 1}, {3, 15}, {4, 8}, {6, 2}, {7, 1}}), std::nullopt},
      {kFont, settings_answer({{1, 1}, {3, 15}, {4, 73}, {6, 2}, {7, 1}}), std::nullopt},
      {kFont, settings_answer({{1, 1}, {3, 15}, {4, 12}, {6, 2}, {7, 0}}), std::nullopt},
      {kFont, settings_answer({{1, 1}, {3, 15}, {4, 16}, {6, 1}, {7, 1}}), std::nullopt},  // wrong value type
      {kHome, settings_answer({{1, 1}, {3, 1}, {4, 1}, {5, 1}}), std::pair<std::uint8_t, bool>{1, true}},
      {kHome, settings_answer({{1, 1}, {3, 1}, {4, 1}, {7, 1}}),
       std::nullopt},  // booleans carry no availability
      {kHome, settings_answer({{1, 1}, {3, 1}, {4, 2}}), std::nullopt},
      {kLayout, settings_answer({{1, 1}, {3, 13}, {4, 3}, {6, 1}, {7, 1}}),
       std::pair<std::uint8_t, bool>{3, true}},
      {kLayout, settings_answer({{1, 1}, {3, 13}, {4, 1}, {5, 1}, {6, 1}, {7, 0}}),
       std::nullopt},  // unavailable, modifiable
      {kLayout, settings_answer({{1, 1}, {3, 13}, {4, 4}, {6, 1}, {7, 1}}), std::nullopt},
      {kBar, settings_answer({{1, 1}, {3, 14}, {4, 2}, {6, 1}, {7, 1}, {8, 1}}),
       std::nullopt},                                                                    // reserved byte
      {kBar, settings_answer({{1, 1}, {3, 13}, {4, 2}, {6, 1}, {7, 1}}), std::nullopt},  // another setting
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const auto decoded = settings::decode_success_v4(c.metadata, {}, typed(Op::Get, c.setting));
    ASSERT_EQ(decoded.has_value(), c.value_available.has_value()) << i;
    if (!decoded) continue;
    EXPECT_EQ(decoded->value->value, c.value_available->first) << i;
    // The kind follows the setting: 3 FontSize for kFont, 1 BrowserLayout for kLayout and 0
    // Boolean for kHome. No kBar row decodes here.
    EXPECT_EQ(decoded->value->kind, static_cast<SettingKind>(c.setting == kFont     ? 3
                                                             : c.setting == kLayout ? 1
                                                                                    : 0));
    EXPECT_EQ(decoded->available, c.value_available->second) << i;
    EXPECT_EQ(decoded->id, c.setting);
    EXPECT_TRUE(decoded->descriptors.empty());
  }
  // Schema 3 takes the layout the same way and does not know the font size.
  EXPECT_TRUE(settings::decode_success_v3(settings_answer({{1, 1}, {3, 13}, {4, 3}, {6, 1}, {7, 1}}), {},
                                          typed(Op::Get, kLayout)));
  EXPECT_FALSE(settings::decode_success_v3(settings_answer({{1, 1}, {3, 15}, {4, 16}, {6, 2}, {7, 1}}), {},
                                           typed(Op::Get, kFont)));

  // Font size 0 is accepted while unavailable but refused when available, being under 9. Bookmark
  // bar 3 is past its top value of 2.
  EXPECT_EQ(settings::decode_value_v4(kFont, 0, false), (TypedSettingValue{SettingKind::FontSize, 0}));
  EXPECT_FALSE(settings::decode_value_v4(kFont, 0, true));
  EXPECT_EQ(settings::decode_value_v4(kBar, 2, false), (TypedSettingValue{SettingKind::BookmarkBar, 2}));
  EXPECT_FALSE(settings::decode_value_v4(kBar, 3, true));
}

TEST(TypedSettingsAnswer, ManyOperations) {
  const TypedSettingsRequest request = TypedSettingsRequest::get_many({kFont, kDoNotTrack, kLayout});
  // Mask 0x5010; id 4 true, modifiable and available; layout 2 available;
  // font size unavailable (0).
  const Bytes good =
      settings_answer({{1, 4}, {2, 0x50}, {3, 0x10}, {5, 0x10}, {7, 0x10}, {8, 2}, {9, 1}, {15, 0x10}});
  // Offsets in the good answer: bytes 2-3 are mask 0x5010 (bits 4, 12, 14), 4-5 true values and
  // 6-7 the modifiable mask. Bytes 8-9 are layout value and availability, 12-13 font size and
  // availability, 14-15 the boolean availability mask, and byte 16 is reserved.
  const auto decoded = settings::decode_success_v4(good, {}, request);
  ASSERT_TRUE(decoded);
  // Descriptors follow ascending mask bits, not request order. Fields read available, modifiable,
  // a flag left false here, value type, value and id.
  const std::vector<SettingDescriptor> expected{
      {true, true, false, SettingValueType::Boolean, {SettingKind::Boolean, 1}, kDoNotTrack},
      {true, false, false, SettingValueType::Enum, {SettingKind::BrowserLayout, 2}, kLayout},
      {false, false, false, SettingValueType::Integer, {SettingKind::FontSize, 0}, kFont},
  };
  EXPECT_EQ(decoded->descriptors, expected);
  EXPECT_FALSE(decoded->value);
  EXPECT_FALSE(decoded->id);
  EXPECT_EQ(decoded->operation, Op::GetMany);

  // Copies the good answer with one byte changed, so each refused case breaks a single rule.
  const auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes out = good;
    out.at(at) = value;
    return out;
  };
  // The last row sets byte 9, the layout availability byte, to 2, which is neither 0 nor 1.
  const Bytes refused[] = {
      with(3, 0x11),                               // mask differs from the request's
      with(5, 0x11),                               // a value outside the mask
      with(15, 0x11), with(7, 0x11), with(10, 1),  // bookmark bar not asked for
      with(11, 1),    with(12, 9),                 // font size given while unavailable
      with(16, 1),                                 // reserved byte
      with(9, 2),
  };
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    EXPECT_FALSE(settings::decode_success_v4(refused[i], {}, request)) << i;
  }
  // Available with a size in range decodes; outside it is refused.
  Bytes sized = with(13, 1);
  sized[12] = 14;
  EXPECT_TRUE(settings::decode_success_v4(sized, {}, request));
  sized[12] = 73;
  EXPECT_FALSE(settings::decode_success_v4(sized, {}, request));

  // Schema 3: the boolean availability mask sits at 10.
  const TypedSettingsRequest v3_request = TypedSettingsRequest::get_many({kDoNotTrack, kLayout});
  // Layout value and availability sit at 8 and 9 as in schema 4. Schema 3 has no font slot, and
  // its reserved bytes start at 12.
  const Bytes v3 = settings_answer({{1, 4}, {2, 0x10}, {3, 0x10}, {5, 0x10}, {8, 1}, {9, 1}, {11, 0x10}});
  const auto v3_decoded = settings::decode_success_v3(v3, {}, v3_request);
  ASSERT_TRUE(v3_decoded);
  ASSERT_EQ(v3_decoded->descriptors.size(), 2u);
  EXPECT_TRUE(v3_decoded->descriptors[0].available);
  EXPECT_EQ(v3_decoded->descriptors[1].value, (TypedSettingValue{SettingKind::BrowserLayout, 1}));
  Bytes v3_reserved = v3;
  v3_reserved[12] = 1;
  EXPECT_FALSE(settings::decode_success_v3(v3_reserved, {}, v3_request));
}

// Writes count records of 8 bytes with codes 1 to count. Each holds a big-endian code, a value
// type (0 for the first twelve, 1 for codes 13 and 14, 2 for 15), available 1, modifiable 1, a
// value (12 for code 15, otherwise 1) and two zero bytes.
Bytes list_body(std::size_t count) {
  tranche::Writer w;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t type = i <= 11 ? 0 : i <= 13 ? 1 : 2;
    const std::uint8_t value = i == 14 ? 12 : 1;
    w.u16(static_cast<std::uint16_t>(i + 1)).u8(type).u8(1).u8(1).u8(value).zeros(2);
  }
  return std::move(w).take();
}

TEST(TypedSettingsAnswer, ListsNameEverySettingOnce) {
  // Record 13 decodes as the layout: enum type, available, modifiable, value 1.
  const auto v3 = settings::decode_success_v3(settings_answer({}), list_body(13), typed(Op::List));
  ASSERT_TRUE(v3);
  ASSERT_EQ(v3->descriptors.size(), 13u);
  EXPECT_EQ(v3->descriptors[12],
            (SettingDescriptor{
                true, true, false, SettingValueType::Enum, {SettingKind::BrowserLayout, 1}, kLayout}));
  // Takes no request. The fifteenth record's value 12 decodes as a FontSize value.
  const auto v4 = settings::decode_list_success_v4(settings_answer({}), list_body(15));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->descriptors[14].value, (TypedSettingValue{SettingKind::FontSize, 12}));

  // A schema 3 list must be exactly 13 records, that is 104 bytes.
  EXPECT_FALSE(settings::decode_list_success_v3(settings_answer({}), list_body(12)));  // 96 bytes
  EXPECT_FALSE(settings::decode_list_success_v3(settings_answer({}), list_body(14)));  // 112 bytes
  Bytes skipping = list_body(13);
  skipping[8 * 5 + 1] = 7;  // codes 1..5, 7, 7, ...
  EXPECT_FALSE(settings::decode_list_success_v3(settings_answer({}), skipping));
  // Offset 2 of the last record is its value type, and enum (1) is refused for the font size.
  Bytes wrong_type = list_body(15);
  wrong_type[8 * 14 + 2] = 1;
  EXPECT_FALSE(settings::decode_list_success_v4(settings_answer({}), wrong_type));
  // Offsets 3 and 4 are available and modifiable. Clearing both makes the font unavailable, so its
  // value at offset 5 must also read 0 before it decodes.
  Bytes unavailable_font = list_body(15);
  unavailable_font[8 * 14 + 3] = 0;
  unavailable_font[8 * 14 + 4] = 0;
  EXPECT_FALSE(
      settings::decode_list_success_v4(settings_answer({}), unavailable_font));  // value 12 while unavailable
  unavailable_font[8 * 14 + 5] = 0;
  EXPECT_TRUE(settings::decode_list_success_v4(settings_answer({}), unavailable_font));
  // Clearing only offset 3 of the third record leaves it modifiable but unavailable, which is
  // refused.
  Bytes modifiable_unavailable = list_body(13);
  modifiable_unavailable[8 * 2 + 3] = 0;
  EXPECT_FALSE(settings::decode_list_success_v3(settings_answer({}), modifiable_unavailable));
  // A schema 3 List answer must leave metadata byte 4 zero as well.
  EXPECT_FALSE(settings::decode_list_success_v3(settings_answer({{4, 1}}), list_body(13)));
}

}  // namespace
}  // namespace tovrin_mcp::browser
