/*
 * Exercises the tab-group and window codecs. Requests are built as TabGroupRequest values or as a
 * kind plus a window id, and their encoded metadata and body are checked against golden hex.
 * Replies are assembled by hand with tranche::Writer so that decode_success can be checked field
 * by field. Tab-group counts and lengths are written lowest byte first through u32_le. Window
 * fields go through plain u32 and i64, which the golden Close request shows highest byte first.
 * Each decode call is given the kind the request was sent with, and the last test ties the
 * mutating kinds to prepare_request's flags and to the error chosen for a lost or malformed
 * answer.
 */
#include "browser/wire/tab_groups.hpp"
#include "test_bytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrin_mcp::browser {
namespace {

using GroupKind = TabGroupRequestKind;
using test::Bytes;
using test::hex;
using test::tab_ref;
using test::text_bytes;
using test::operator+;

const std::string kTab1 = std::string(test::kTokenHex) + "0000000000000001";
// The sixteen id bytes in the order they travel; the space only splits the two eight-byte halves,
// and hex() skips it here as it does in the other golden strings.
const std::string kWireId = "0001020304050607 08090a0b0c0d0e0f";
// The text form of the same id: within each eight-byte half the bytes appear in reverse, so 00 01
// .. 07 reads 0706050403020100, written with upper-case digits.
const std::string kTextId = "07060504030201000F0E0D0C0B0A0908";

// Four bytes, lowest first: le32(2) gives 02 00 00 00, the order the tab-group reply head uses for
// both of its counts.
Bytes le32(std::uint32_t value) {
  tranche::Writer w;
  w.u32_le(value);
  return std::move(w).take();
}

// One reply record: 16-byte id, colour byte, collapsed byte, two zero bytes, then title length and
// tab count little-endian, which is a 28-byte head; the title bytes and each tab as 24 bytes
// follow.
Bytes group_record(const Bytes& id, std::uint8_t color, std::uint8_t collapsed, const std::string& title,
                   const std::vector<domain::TabRef>& tabs) {
  tranche::Writer w;
  w.bytes(id).u8(color).u8(collapsed).zeros(2);
  w.u32_le(static_cast<std::uint32_t>(title.size()))
      .u32_le(static_cast<std::uint32_t>(tabs.size()))
      .text(title);
  for (const auto& tab : tabs) w.tab(tab);
  return std::move(w).take();
}

// Twelve bytes: the kind byte, three zero bytes, then the group count and the affected-tab count,
// each little-endian.
Bytes reply_head(GroupKind kind, std::uint32_t groups, std::uint32_t affected) {
  return Bytes{static_cast<std::uint8_t>(kind), 0, 0, 0} + le32(groups) + le32(affected);
}

// Tab refs back to back with no count or padding; serves as the page part of a request body and as
// the affected-tab part of a Close reply.
Bytes tabs_bytes(const std::vector<domain::TabRef>& tabs) {
  tranche::Writer w;
  for (const auto& tab : tabs) w.tab(tab);
  return std::move(w).take();
}

// Only the kind is set; title, group id and collapsed stay unset until a test assigns them, and
// several kind rules below depend on whether a field is set at all.
TabGroupRequest request(GroupKind kind) {
  TabGroupRequest r;
  r.kind = kind;
  return r;
}

// ---- Group ids -------------------------------------------------------------------

TEST(TabGroupId, WireBytesToTextAndBack) {
  // A group whose wire id is 00 01 .. 0F reads as the text below.
  const Bytes reply_body = group_record(hex(kWireId), 1, 0, "", {});
  // The head declares one group and no affected tabs, matching the single 28-byte record with an
  // empty title and no tabs.
  const auto decoded =
      tab_groups::decode_success(reply_head(GroupKind::List, 1, 0), reply_body, GroupKind::List);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->groups.size(), 1u);
  EXPECT_EQ(decoded->groups[0].id.to_string(), kTextId);

  // The text sent back is the same wire bytes.
  const auto parsed = TabGroupId::from_str(kTextId);
  ASSERT_TRUE(parsed);
  // Parsing the text yields an id equal to the decoded one, so an id read from a reply can be sent
  // back in its text form.
  EXPECT_EQ(*parsed, decoded->groups[0].id);
  TabGroupRequest close = request(GroupKind::Close);
  close.group_id = parsed;
  const auto encoded = tab_groups::encode_request(close);
  ASSERT_TRUE(encoded);
  // Close carries kind 04, field byte 01 and colour ff with none set; bytes 4..16 hold a zero page
  // count, a zero title length and a zero word, and then come the 16 id bytes in wire order rather
  // than text order.
  EXPECT_EQ(encoded->metadata, hex("04 01 ff 00 00000000 00000000 00000000" + kWireId));
  // Close has neither a title nor pages, so nothing goes in the body.
  EXPECT_TRUE(encoded->body.empty());
  // Lower-case digits name the same group.
  EXPECT_EQ(TabGroupId::from_str("07060504030201000f0e0d0c0b0a0908"), parsed);
}

TEST(TabGroupId, TextParseRefusals) {
  // Refused in turn: an all-zero id, 31 digits, 33 digits, a non-hex letter, a leading sign, and
  // no digits at all.
  for (const std::string& text : {std::string(32, '0'), kTextId.substr(1), kTextId + "0",
                                  std::string("G7060504030201000F0E0D0C0B0A0908"),
                                  std::string("+7060504030201000F0E0D0C0B0A0908"), std::string()}) {
    EXPECT_FALSE(TabGroupId::from_str(text)) << text;
  }
}

// ---- Requests -------------------------------------------------------------------------

TEST(TabGroupRequest, GoldenLittleEndianFields) {
  TabGroupRequest create = request(GroupKind::Create);
  create.pages = {tab_ref(1), tab_ref(2)};
  create.title = "ab";
  create.color = TabGroupColor::Cyan;
  const auto encoded = tab_groups::encode_request(create);
  // The metadata is 32 bytes: kind 01, field byte 06, colour 07 with Cyan set, a zero byte, page
  // count at 4..8, title length at 8..12, a zero word, and a zero id because none was set.
  ASSERT_TRUE(encoded);
  // Page count 2 and title length 2 little-endian; no group id.
  EXPECT_EQ(encoded->metadata,
            hex("01 06 07 00 02000000 02000000 00000000 0000000000000000 0000000000000000"));
  // The body is the title bytes directly followed by the pages, 24 bytes each; neither has a
  // length prefix here because the lengths are in metadata bytes 4..12.
  EXPECT_EQ(encoded->body, text_bytes("ab") + tabs_bytes({tab_ref(1), tab_ref(2)}));

  // List sets no field: field byte 00, colour ff, and every count and the id are zero.
  EXPECT_EQ(tab_groups::encode_request(request(GroupKind::List))->metadata,
            hex("00 00 ff 00 00000000 00000000 00000000 0000000000000000 0000000000000000"));

  // A long title shows the byte order of the length field.
  TabGroupRequest long_title = request(GroupKind::Update);
  long_title.group_id = TabGroupId::from_str(kTextId);
  // 0x102 is 258 bytes, so the title length at bytes 8..12 reads 02 01 00 00, lowest byte first.
  long_title.title = std::string(0x102, 't');
  const auto long_encoded = tab_groups::encode_request(long_title);
  ASSERT_TRUE(long_encoded);
  EXPECT_EQ(Bytes(long_encoded->metadata.begin() + 8, long_encoded->metadata.begin() + 12), hex("02010000"));
}

TEST(TabGroupRequest, KindRules) {
  const auto group = TabGroupId::from_str(kTextId);

  TabGroupRequest untitled = request(GroupKind::Create);
  untitled.pages = {tab_ref(1)};
  // A Create whose title was never assigned is refused, while an assigned empty title is accepted
  // just below.
  EXPECT_FALSE(tab_groups::encode_request(untitled));
  TabGroupRequest empty_title = untitled;
  empty_title.title = "";
  const auto sent = tab_groups::encode_request(empty_title);
  ASSERT_TRUE(sent);
  // The field bytes in this file fit one bit per field present: 1 for a group id, 2 for a title, 4
  // for a colour and 8 for collapsed. An empty title still sets bit 2, giving 2.
  EXPECT_EQ(sent->metadata[1], 2);
  EXPECT_EQ(Bytes(sent->metadata.begin() + 8, sent->metadata.begin() + 12), hex("00000000"));
  TabGroupRequest into_group = empty_title;
  into_group.group_id = group;
  // Create with a group id sets bit 1 as well, giving 1 + 2 = 3.
  EXPECT_EQ(tab_groups::encode_request(into_group)->metadata[1], 3);
  TabGroupRequest collapsed_create = empty_title;
  collapsed_create.collapsed = false;
  // Create refuses any collapsed value, false included.
  EXPECT_FALSE(tab_groups::encode_request(collapsed_create));

  TabGroupRequest update = request(GroupKind::Update);
  update.group_id = group;
  // Update with a group id but nothing else set is refused.
  EXPECT_FALSE(tab_groups::encode_request(update));
  update.collapsed = false;
  const auto updated = tab_groups::encode_request(update);
  ASSERT_TRUE(updated);
  // Group id plus collapsed gives 1 + 8 = 9, and byte 3 carries the collapsed value itself, 0 or
  // 1.
  EXPECT_EQ(updated->metadata[1], 9);
  EXPECT_EQ(updated->metadata[3], 0);
  update.collapsed = true;
  EXPECT_EQ(tab_groups::encode_request(update)->metadata[3], 1);

  // Takes the request by value, so each case is encoded from its own copy.
  const auto refused = [](TabGroupRequest r) { return !tab_groups::encode_request(r).has_value(); };
  TabGroupRequest list_with_page = request(GroupKind::List);
  list_with_page.pages = {tab_ref(1)};
  // List takes no pages.
  EXPECT_TRUE(refused(list_with_page));
  TabGroupRequest close_without_id = request(GroupKind::Close);
  EXPECT_TRUE(refused(close_without_id));
  TabGroupRequest ungroup_nothing = request(GroupKind::Ungroup);
  // Ungroup needs at least one page.
  EXPECT_TRUE(refused(ungroup_nothing));
  TabGroupRequest ungroup_titled = request(GroupKind::Ungroup);
  ungroup_titled.pages = {tab_ref(1)};
  ungroup_titled.title = "x";
  // Ungroup refuses a title even when pages are given.
  EXPECT_TRUE(refused(ungroup_titled));
  TabGroupRequest zero_group = request(GroupKind::Close);
  zero_group.group_id = TabGroupId{};
  // A default TabGroupId is refused even though group_id is set, just as from_str refuses the
  // all-zero text.
  EXPECT_TRUE(refused(zero_group));
  TabGroupRequest unknown = request(static_cast<GroupKind>(5));
  // A kind value outside the enum, here 5, is refused.
  EXPECT_TRUE(refused(unknown));
}

TEST(TabGroupRequest, PageAndTitleLimits) {
  TabGroupRequest ungroup = request(GroupKind::Ungroup);
  // 1024 pages encode; pushing a 1025th makes the request refused.
  for (std::uint64_t i = 1; i <= 1024; ++i) ungroup.pages.push_back(tab_ref(i));
  EXPECT_TRUE(tab_groups::encode_request(ungroup));
  TabGroupRequest too_many = ungroup;
  too_many.pages.push_back(tab_ref(1025));
  EXPECT_FALSE(tab_groups::encode_request(too_many));
  TabGroupRequest repeated = request(GroupKind::Ungroup);
  repeated.pages = {tab_ref(1), tab_ref(2), tab_ref(1)};
  // A page listed twice is refused even when the repeats are not next to each other.
  EXPECT_FALSE(tab_groups::encode_request(repeated));
  TabGroupRequest zero_page = request(GroupKind::Ungroup);
  zero_page.pages = {tab_ref(0)};
  // Tab number 0 is refused.
  EXPECT_FALSE(tab_groups::encode_request(zero_page));
  TabGroupRequest zero_token = request(GroupKind::Ungroup);
  zero_token.pages = {tab_ref(1, 0)};
  // A zero token is refused even with a valid tab number.
  EXPECT_FALSE(tab_groups::encode_request(zero_token));

  TabGroupRequest create = request(GroupKind::Create);
  create.pages = {tab_ref(1)};
  create.title = std::string(1024, 't');
  // The title limit is 1024: a 1024-character title encodes and a 1025-character one is refused.
  EXPECT_TRUE(tab_groups::encode_request(create));
  create.title = std::string(1025, 't');
  EXPECT_FALSE(tab_groups::encode_request(create));
}

// ---- Replies --------------------------------------------------------------------------

Bytes id_bytes(std::uint8_t last) {
  // A nonzero id that differs only in its last byte, so the records in a test can be told apart.
  Bytes id(16, 0);
  id[15] = last;
  return id;
}

TEST(TabGroupReply, DecodesGroupsAndAffectedTabs) {
  // Colour 8 decodes as Orange and collapsed byte 1 as true; the second record has no title or
  // tabs.
  const Bytes body = group_record(id_bytes(1), 8, 1, "Work", {tab_ref(1), tab_ref(2)}) +
                     group_record(id_bytes(2), 0, 0, "", {});
  const auto decoded = tab_groups::decode_success(reply_head(GroupKind::List, 2, 0), body, GroupKind::List);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->groups.size(), 2u);
  EXPECT_EQ(decoded->groups[0].title, "Work");
  EXPECT_EQ(decoded->groups[0].color, TabGroupColor::Orange);
  EXPECT_TRUE(decoded->groups[0].collapsed);
  EXPECT_EQ(decoded->groups[0].tabs, (std::vector<domain::TabRef>{tab_ref(1), tab_ref(2)}));
  // The final record is only its 28-byte head: an empty title and no tabs.
  EXPECT_TRUE(decoded->groups[1].title.empty());
  EXPECT_TRUE(decoded->groups[1].tabs.empty());
  // kind holds the raw kind byte of the reply, 0 for List.
  EXPECT_EQ(decoded->kind, 0);

  // A List with zero groups and an empty body is a valid answer.
  const auto empty = tab_groups::decode_success(reply_head(GroupKind::List, 0, 0), {}, GroupKind::List);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->groups.empty());

  // A Close reply has no group and one affected tab, and its body is just that tab.
  const auto closed = tab_groups::decode_success(reply_head(GroupKind::Close, 0, 1), tabs_bytes({tab_ref(4)}),
                                                 GroupKind::Close);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->affected_tabs, (std::vector<domain::TabRef>{tab_ref(4)}));
  // The same Close reply is refused when the caller expected Update.
  EXPECT_FALSE(tab_groups::decode_success(reply_head(GroupKind::Close, 0, 1), tabs_bytes({tab_ref(4)}),
                                          GroupKind::Update));
  // An Update reply reporting one affected tab and no group is refused.
  EXPECT_FALSE(tab_groups::decode_success(reply_head(GroupKind::Update, 0, 1), tabs_bytes({tab_ref(4)}),
                                          GroupKind::Update));

  // Create answers with the new group's record, including the tabs placed in it.
  const auto created =
      tab_groups::decode_success(reply_head(GroupKind::Create, 1, 0),
                                 group_record(id_bytes(3), 2, 0, "", {tab_ref(9)}), GroupKind::Create);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->groups[0].tabs, (std::vector<domain::TabRef>{tab_ref(9)}));
}

TEST(TabGroupReply, Refusals) {
  const Bytes one = group_record(id_bytes(1), 0, 0, "a", {tab_ref(1)});
  struct Case {
    const char* what;
    Bytes metadata;
    Bytes body;
    GroupKind kind;
  };
  // In the big-endian count case the group field 00 00 00 01 reads little-endian as 16777216, not
  // 1.
  const Case cases[] = {
      {"kind differs", reply_head(GroupKind::Update, 1, 0), one, GroupKind::Create},
      {"big-endian count", Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, one, GroupKind::List},
      {"reserved byte", Bytes{0, 1, 0, 0} + le32(1) + le32(0), one, GroupKind::List},
      {"129 groups", reply_head(GroupKind::List, 129, 0), {}, GroupKind::List},
      {"list with affected tabs", reply_head(GroupKind::List, 0, 1), tabs_bytes({tab_ref(1)}),
       GroupKind::List},
      {"ungroup without tabs", reply_head(GroupKind::Ungroup, 0, 0), {}, GroupKind::Ungroup},
      {"same id twice", reply_head(GroupKind::List, 2, 0), one + group_record(id_bytes(1), 0, 0, "", {}),
       GroupKind::List},
      {"tab in two groups", reply_head(GroupKind::List, 2, 0),
       one + group_record(id_bytes(2), 0, 0, "", {tab_ref(1)}), GroupKind::List},
      {"zero id", reply_head(GroupKind::List, 1, 0), group_record(Bytes(16, 0), 0, 0, "", {}),
       GroupKind::List},
      {"colour 9", reply_head(GroupKind::List, 1, 0), group_record(id_bytes(1), 9, 0, "", {}),
       GroupKind::List},
      {"collapsed 2", reply_head(GroupKind::List, 1, 0), group_record(id_bytes(1), 0, 2, "", {}),
       GroupKind::List},
      {"title not UTF-8", reply_head(GroupKind::List, 1, 0), group_record(id_bytes(1), 0, 0, "\xC3", {}),
       GroupKind::List},
      {"title over 1024", reply_head(GroupKind::List, 1, 0),
       group_record(id_bytes(1), 0, 0, std::string(1025, 't'), {}), GroupKind::List},
      {"zero tab", reply_head(GroupKind::List, 1, 0), group_record(id_bytes(1), 0, 0, "", {tab_ref(0)}),
       GroupKind::List},
      {"trailing byte", reply_head(GroupKind::List, 1, 0), one + Bytes{0}, GroupKind::List},
      {"record cut short", reply_head(GroupKind::List, 1, 0), Bytes(one.begin(), one.end() - 1),
       GroupKind::List},
      {"head cut short", reply_head(GroupKind::List, 1, 0), Bytes(27, 1), GroupKind::List},
      {"affected tab twice", reply_head(GroupKind::Close, 0, 2), tabs_bytes({tab_ref(1), tab_ref(1)}),
       GroupKind::Close},
  };
  // Every case must be refused, and the what text names the failing case in the test output.
  for (const Case& c : cases) EXPECT_FALSE(tab_groups::decode_success(c.metadata, c.body, c.kind)) << c.what;

  // At most 1024 tabs in one reply.
  std::vector<domain::TabRef> many;
  for (std::uint64_t i = 1; i <= 1025; ++i) many.push_back(tab_ref(i));
  const Bytes full =
      group_record(id_bytes(1), 0, 0, "", std::vector<domain::TabRef>(many.begin(), many.end() - 1));
  // One group holding 1024 tabs is a 28 + 1024 × 24 = 24604 byte body and decodes; the same record
  // with 1025 tabs is refused.
  EXPECT_TRUE(tab_groups::decode_success(reply_head(GroupKind::List, 1, 0), full, GroupKind::List));
  EXPECT_FALSE(tab_groups::decode_success(reply_head(GroupKind::List, 1, 0),
                                          group_record(id_bytes(1), 0, 0, "", many), GroupKind::List));
}

// ---- Windows --------------------------------------------------------------------------

Bytes window_record(std::int64_t id, std::uint8_t state, std::uint8_t type,
                    const std::vector<domain::TabRef>& tabs) {
  // Window record: signed 64-bit id, state byte, type byte, two zero bytes, tab count, then the
  // tabs. It uses the Writer's plain byte order, not the little-endian order of group records.
  tranche::Writer w;
  w.i64(id).u8(state).u8(type).zeros(2).u32(static_cast<std::uint32_t>(tabs.size()));
  for (const auto& tab : tabs) w.tab(tab);
  return std::move(w).take();
}

// Eight bytes: the kind, three zero bytes and the window count.
Bytes windows_head(WindowsRequestKind kind, std::uint32_t count) {
  tranche::Writer w;
  w.u8(static_cast<std::uint8_t>(kind)).zeros(3).u32(count);
  return std::move(w).take();
}

TEST(WindowsRequest, GoldenAndIdRules) {
  // Each request is 16 bytes: the kind, seven zero bytes, then the window id highest byte first,
  // as the 0x0102 in the Close line shows.
  EXPECT_EQ(*windows::encode_request(WindowsRequestKind::List, 0), hex("01 00000000000000 0000000000000000"));
  EXPECT_EQ(*windows::encode_request(WindowsRequestKind::Create, 0),
            hex("02 00000000000000 0000000000000000"));
  EXPECT_EQ(*windows::encode_request(WindowsRequestKind::Close, 0x0102),
            hex("03 00000000000000 0000000000000102"));
  // Close needs a positive id, so 0 and -1 are refused; List and Create refuse any id other than
  // 0.
  EXPECT_FALSE(windows::encode_request(WindowsRequestKind::Close, 0));
  EXPECT_FALSE(windows::encode_request(WindowsRequestKind::Close, -1));
  EXPECT_FALSE(windows::encode_request(WindowsRequestKind::List, 5));
  EXPECT_FALSE(windows::encode_request(WindowsRequestKind::Create, 1));
  EXPECT_FALSE(windows::encode_request(static_cast<WindowsRequestKind>(4), 0));
}

TEST(WindowsReply, Decodes) {
  const Bytes body = window_record(7, 2, 1, {tab_ref(1)}) + window_record(9, 3, 1, {});
  const auto decoded =
      windows::decode_success(windows_head(WindowsRequestKind::List, 2), body, WindowsRequestKind::List);
  ASSERT_TRUE(decoded);
  // State 2 gives false and state 3 gives true in the first flag, and type 1 gives true in the
  // second.
  EXPECT_EQ(decoded->windows,
            (std::vector<WindowRecord>{{7, false, true, {tab_ref(1)}}, {9, true, true, {}}}));
  // kind holds the raw kind byte, 1 for List.
  EXPECT_EQ(decoded->kind, 1);

  // Close answers with the one closed window and its tabs.
  const auto closed =
      windows::decode_success(windows_head(WindowsRequestKind::Close, 1),
                              window_record(7, 0, 1, {tab_ref(2)}), WindowsRequestKind::Close);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->windows[0].tabs, (std::vector<domain::TabRef>{tab_ref(2)}));
}

TEST(WindowsReply, Refusals) {
  const Bytes one = window_record(7, 1, 1, {tab_ref(1)});
  const auto list = WindowsRequestKind::List;
  // Type 2, state 4 and id 0 are each refused in an otherwise valid single record.
  EXPECT_FALSE(windows::decode_success(windows_head(list, 1), window_record(7, 1, 2, {}), list));
  EXPECT_FALSE(windows::decode_success(windows_head(list, 1), window_record(7, 4, 1, {}), list));
  EXPECT_FALSE(windows::decode_success(windows_head(list, 1), window_record(0, 1, 1, {}), list));
  // Two records with the same id are refused, and so are two windows that both hold tab 1.
  EXPECT_FALSE(windows::decode_success(windows_head(list, 2), one + window_record(7, 1, 1, {}), list));
  EXPECT_FALSE(
      windows::decode_success(windows_head(list, 2), one + window_record(8, 1, 1, {tab_ref(1)}), list));
  EXPECT_FALSE(windows::decode_success(windows_head(list, 1), one + Bytes{0}, list));
  EXPECT_FALSE(windows::decode_success(windows_head(list, 129), {}, list));
  // The head's kind must match the request kind, even when the records are valid.
  EXPECT_FALSE(windows::decode_success(windows_head(WindowsRequestKind::Create, 1), one, list));
  // Create must return exactly one window: both zero and two are refused.
  EXPECT_FALSE(
      windows::decode_success(windows_head(WindowsRequestKind::Create, 0), {}, WindowsRequestKind::Create));
  EXPECT_FALSE(windows::decode_success(windows_head(WindowsRequestKind::Create, 2),
                                       one + window_record(8, 1, 1, {}), WindowsRequestKind::Create));
  // An empty List with a zero count and no body is valid.
  EXPECT_TRUE(windows::decode_success(windows_head(list, 0), {}, list));
}

// ---- Outcome of a lost answer ----------------------------------------------------------------

TEST(TabGroupsAndWindows, ChangesLeaveTheirOutcomeInDoubt) {
  TabGroupRequest create = request(GroupKind::Create);
  create.pages = {tab_ref(1)};
  create.title = "t";
  // prepare_request encodes the request and adds the routing data: operation code, class, deadline
  // and the mutation and loss flags.
  const auto list = tab_groups::prepare_request(request(GroupKind::List));
  const auto created = tab_groups::prepare_request(create);
  ASSERT_TRUE(list && created);
  // Tab groups go out as operation 0x222 in class 4 with a 30000 ms deadline; windows use 0x221.
  EXPECT_EQ(list->operation, 0x222);
  EXPECT_EQ(list->operation_class, 4u);
  EXPECT_EQ(list->deadline_ms, 30000u);
  EXPECT_FALSE(list->outcome_unknown);
  // Only the mutating request is marked outcome_unknown, since a lost answer leaves it open
  // whether the change happened.
  EXPECT_TRUE(created->outcome_unknown);
  EXPECT_TRUE(created->mutation);
  // The prepared body equals what encode_request produces: the title, then the pages.
  EXPECT_EQ(created->body, text_bytes("t") + tabs_bytes({tab_ref(1)}));

  const auto window_list = windows::prepare_request(WindowsRequestKind::List, 0);
  const auto window_close = windows::prepare_request(WindowsRequestKind::Close, 3);
  ASSERT_TRUE(window_list && window_close);
  EXPECT_EQ(window_close->operation, 0x221);
  EXPECT_FALSE(window_list->outcome_unknown);
  EXPECT_TRUE(window_close->outcome_unknown);
  // prepare_request refuses what encode_request refuses, such as Close with id 0.
  EXPECT_FALSE(windows::prepare_request(WindowsRequestKind::Close, 0));

  for (const auto op : {PortOperation::DevelopmentTabGroups, PortOperation::DevelopmentWindows}) {
    // For both operations the mutation flag decides the outcome: a lost or malformed answer to a
    // change is TransportOutcomeUnknown, one to a read is Operation, and a malformed answer evicts
    // in either case.
    EXPECT_TRUE(outcome_unknown_on_loss(op, true));
    EXPECT_FALSE(outcome_unknown_on_loss(op, false));
    EXPECT_EQ(malformed_answer_error(op, true), BrowserError::TransportOutcomeUnknown);
    EXPECT_EQ(malformed_answer_error(op, false), BrowserError::Operation);
    EXPECT_TRUE(malformed_answer_evicts(op));
  }
  for (const GroupKind kind : {GroupKind::Create, GroupKind::Update, GroupKind::Ungroup, GroupKind::Close}) {
    // Every group kind except List counts as a mutation.
    EXPECT_TRUE(tab_groups::is_mutation(kind));
  }
  EXPECT_FALSE(tab_groups::is_mutation(GroupKind::List));
  EXPECT_TRUE(windows::is_mutation(WindowsRequestKind::Create));
  EXPECT_FALSE(windows::is_mutation(WindowsRequestKind::List));
}

}  // namespace
}  // namespace tovrin_mcp::browser
