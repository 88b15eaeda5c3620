/*
 * Tests the grant operations: encoding a request-grant record and choosing its version from its
 * capability codes, and choosing read versions from a browser catalog. It also covers decoding
 * capability slots, the capability sets each resource kind admits, and the grant-status,
 * active-list and release answers. The helpers status, active_record and list_head build answers
 * with tranche::Writer in the field order the decoders read, so each case changes one field and
 * expects a refusal. The prepare_* functions return either a PreparedRequest with operation,
 * version, class, deadline and outcome flag, or BrowserError::Unsupported when the catalog offers
 * no matching entry.
 */
#include "browser/wire/grants.hpp"
#include "test_bytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrin_mcp::browser {
namespace {

using test::Bytes;
using test::hex;
using test::set_u32;
using test::tab_ref;
using test::operator+;

// Grant id with nonzero first and last bytes, used as the expected id in status and release calls.
const GrantId kGrant{0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

// ---- Requests -----------------------------------------------------------------

TEST(GrantRequest, GoldenMetadata) {
  // The expected 72 bytes are, in order: the 16-byte subject, kind, capability count, two zero
  // bytes and the 32-bit parameter. Then come 16 zero bytes for the absent extra and eight 32-bit
  // capability slots, with unused slots zero.
  GrantRequest request;
  request.subject.fill(0x11);
  request.kind = 2;
  request.capabilities = {0x201, 0x300};
  request.parameter = 0x01020304;
  const Bytes expected = hex(std::string(32, '1') + "02 02 0000 01020304" + std::string(32, '0') +
                             "00000201 00000300 00000000 00000000 00000000 00000000 00000000 00000000");
  EXPECT_EQ(grant::encode_grant_request(request), expected);

  // Setting extra keeps the size at 72 and places its bytes at offset 24 = 16 + 1 + 1 + 2 + 4,
  // right after the parameter.
  request.extra = domain::Bytes16{0xEE};
  const Bytes with_extra = grant::encode_grant_request(request);
  ASSERT_EQ(with_extra.size(), 72u);
  EXPECT_EQ(with_extra[24], 0xEE);
  // A grant id encodes as its 16 bytes unchanged.
  EXPECT_EQ(grant::encode_grant_id(kGrant), hex("10000000000000000000000000000001"));
}

TEST(GrantRequest, VersionFollowsTheCapabilities) {
  GrantRequest newer;
  newer.capabilities = {0x201, 0x300};
  GrantRequest older;
  older.capabilities = {0x001, 0x003};
  // Codes 0x201 and 0x300 raise the request to version 2; codes 0x001 and 0x003 keep it at 1.
  EXPECT_EQ(grant::request_grant_version(newer), 2);
  EXPECT_EQ(grant::request_grant_version(older), 1);

  // A browser offering only version 1 cannot take the newer request.
  const CatalogCheck v1 = test::catalog({{0x100, 1, 4}});
  EXPECT_EQ(grant::prepare_request_grant(newer, v1).error(), BrowserError::Unsupported);
  const auto sent = grant::prepare_request_grant(older, v1);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->operation, 0x100);
  EXPECT_EQ(sent->version, 1);
  EXPECT_EQ(sent->operation_class, 4u);
  // Request-grant uses a 3000 ms deadline, is marked outcome-unknown, and sends the 72-byte record
  // as metadata.
  EXPECT_EQ(sent->deadline_ms, 3000u);
  EXPECT_TRUE(sent->outcome_unknown);
  EXPECT_EQ(sent->metadata.size(), 72u);

  const auto newer_sent = grant::prepare_request_grant(newer, test::catalog({{0x100, 2, 4}}));
  ASSERT_TRUE(newer_sent);
  EXPECT_EQ(newer_sent->version, 2);
  // The class must match exactly.
  EXPECT_EQ(grant::prepare_request_grant(older, test::catalog({{0x100, 2, 5}})).error(),
            BrowserError::Unsupported);
}

TEST(GrantRequest, ReadsChooseTheirVersionFromTheCatalog) {
  // Status reads pick version 2 when 0x101 is offered at version 2 or above with class 0, and fall
  // back to 1 otherwise, even when version 2 comes with class 2. List reads instead need class 2
  // to get version 2.
  EXPECT_EQ(grant::grant_status_version(test::catalog({{0x101, 2, 0}})), 2);
  EXPECT_EQ(grant::grant_status_version(test::catalog({{0x101, 3, 0}})), 2);
  EXPECT_EQ(grant::grant_status_version(test::catalog({{0x101, 1, 0}})), 1);
  EXPECT_EQ(grant::grant_status_version(test::catalog({{0x101, 2, 2}})), 1);
  EXPECT_EQ(grant::list_active_grants_version(test::catalog({{0x102, 2, 2}})), 2);
  EXPECT_EQ(grant::list_active_grants_version(test::catalog({{0x102, 2, 0}})), 1);

  const auto status = grant::prepare_grant_status(kGrant, test::catalog({{0x101, 2, 0}}));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->version, 2);
  // A status read is not marked outcome-unknown, and its metadata is only the encoded grant id.
  EXPECT_FALSE(status->outcome_unknown);
  EXPECT_EQ(status->metadata, grant::encode_grant_id(kGrant));
  const auto list = grant::prepare_list_active_grants(test::catalog({{0x102, 1, 2}}));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->version, 1);
  EXPECT_TRUE(list->metadata.empty());
  // With no catalog entry for 0x102, even version 1 is refused.
  EXPECT_EQ(grant::prepare_list_active_grants(test::catalog({})).error(), BrowserError::Unsupported);
  const auto release = grant::prepare_release_grant(kGrant, test::catalog({{0x103, 1, 4}}));
  ASSERT_TRUE(release);
  // Release is marked outcome-unknown like request-grant and needs class 4 on operation 0x103;
  // class 2 is refused.
  EXPECT_TRUE(release->outcome_unknown);
  EXPECT_EQ(grant::prepare_release_grant(kGrant, test::catalog({{0x103, 1, 2}})).error(),
            BrowserError::Unsupported);
}

// ---- Capabilities ---------------------------------------------------------------

std::array<std::uint32_t, 8> slots(std::vector<std::uint32_t> used) {
  // Copies up to eight codes into zero-filled slots, dropping any beyond eight.
  std::array<std::uint32_t, 8> out{};
  for (std::size_t i = 0; i < used.size() && i < out.size(); ++i) out[i] = used[i];
  return out;
}

TEST(CapabilitySlots, CountOrderAndTrailingZeros) {
  // decode_slots takes the eight slots and the used count. Codes must be strictly increasing known
  // capabilities packed at the front with zeros after, and eight distinct increasing codes may
  // fill every slot.
  const auto good = CapabilitySet::decode_slots(slots({0x002, 0x003}), 2);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->codes, (std::vector<std::uint16_t>{0x002, 0x003}));
  EXPECT_TRUE(CapabilitySet::decode_slots(slots({1, 2, 3, 0x100, 0x200, 0x201, 0x202, 0x203}), 8));

  struct Case {
    std::vector<std::uint32_t> used;
    std::uint8_t count;
  };
  const Case refused[] = {
      {{0x003, 0x002}, 2},  // decreasing
      {{0x002, 0x002}, 2},  // repeated
      {{0x204}, 1},         // not a capability
      {{0x002, 0x003}, 1},  // a used slot after the count
      {{}, 0},              // no capability
      {{0x002}, 9},         // more than eight
      {{0x10002}, 1},       // a code needs more than 16 bits
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(CapabilitySet::decode_slots(slots(c.used), c.count)) << c.used.size() << "/" << int{c.count};
  }
}

TEST(CapabilitySlots, ResourceKindsAdmitTheirSets) {
  struct Case {
    std::uint8_t kind;
    std::vector<std::uint16_t> codes;
    bool valid;
  };
  // Kind 1 admits 0x001, 0x201 and 0x400 together but not 0x100 or 0x200. Kind 2 admits 0x100 only
  // alone, or 0x002 with 0x300, but not 0x001. Kind 3 admits 0x200 only alone, and kinds 0 and 4
  // admit nothing.
  const Case cases[] = {
      {1, {0x001, 0x201, 0x400}, true}, {1, {0x100}, false},       {1, {0x200}, false}, {2, {0x100}, true},
      {2, {0x100, 0x002}, false},       {2, {0x002, 0x300}, true}, {2, {0x001}, false}, {3, {0x200}, true},
      {3, {0x200, 0x201}, false},       {0, {0x002}, false},       {4, {0x002}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grant::capabilities_valid_for_resource(c.kind, CapabilitySet{c.codes}), c.valid)
        << int{c.kind} << " " << c.codes.size();
  }
}

// ---- Status answers -------------------------------------------------------------

struct StatusSpec {
  // Defaults describe an accepted answer: state 1, kind 1, one capability, no tab and a nonzero
  // stamp. Each case copies and changes these fields.
  GrantId id = kGrant;
  std::uint8_t state = 1;
  std::uint8_t kind = 1;
  std::vector<std::uint32_t> caps = {0x002};
  bool tab_flag = false;
  std::uint64_t stamp = 99;
  domain::Bytes16 detail{};
  domain::TabRef tab{};
};

// Writes 104 bytes: the 16-byte id, state (byte 16), kind, capability count and tab flag, then
// four reserved zero bytes at 20–23. After them come the 64-bit stamp, the 16-byte detail, the
// 24-byte tab reference and eight capability slots.
Bytes status(const StatusSpec& s) {
  tranche::Writer w;
  w.bytes16(s.id)
      .u8(s.state)
      .u8(s.kind)
      .u8(static_cast<std::uint8_t>(s.caps.size()))
      .u8(s.tab_flag ? 1 : 0)
      .zeros(4)
      .u64(s.stamp)
      .bytes16(s.detail)
      .tab(s.tab);
  for (const std::uint32_t slot : slots(s.caps)) w.u32(slot);
  return std::move(w).take();
}

TEST(GrantStatusAnswer, GoldenDecodes) {
  // Laid out by hand: state 4 for one page, with detail and tab.
  const Bytes answer = hex("10000000000000000000000000000001 04 02 02 01 00000000 0000000000000063" +
                           std::string("dd") + std::string(30, '0') + std::string(test::kTokenHex) +
                           "0000000000000005 00000002 00000300" + std::string(48, '0'));
  ASSERT_EQ(answer.size(), 104u);
  // The stamp 0x63 is 99, the tab is the test token with number 5, and slot 0x300 is accepted
  // because the version argument is 2. The fourth argument is the expected id.
  const auto decoded = grant::decode_grant_status_schema(answer, {}, 2, kGrant);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->grant_id, kGrant);
  EXPECT_EQ(decoded->state, 4);
  EXPECT_EQ(decoded->resource_kind, 2);
  EXPECT_EQ(decoded->capabilities.codes, (std::vector<std::uint16_t>{0x002, 0x300}));
  EXPECT_EQ(decoded->stamp, 99u);
  ASSERT_TRUE(decoded->detail);
  EXPECT_EQ((*decoded->detail)[0], 0xDD);
  EXPECT_EQ(decoded->tab, tab_ref(5));
}

TEST(GrantStatusAnswer, StateRules) {
  const domain::Bytes16 detail{7};
  StatusSpec pending;
  // State 2 must come with stamp 0; a stamp of 5 is refused.
  pending.state = 2;
  pending.stamp = 0;
  EXPECT_TRUE(grant::decode_grant_status_schema(status(pending), {}, 1));
  StatusSpec pending_stamped = pending;
  pending_stamped.stamp = 5;
  EXPECT_FALSE(grant::decode_grant_status_schema(status(pending_stamped), {}, 1));

  // State 4 needs a nonzero detail and a nonzero stamp.
  StatusSpec granted;
  granted.state = 4;
  granted.detail = detail;
  EXPECT_TRUE(grant::decode_grant_status_schema(status(granted), {}, 1));
  StatusSpec without_detail = granted;
  without_detail.detail = {};
  EXPECT_FALSE(grant::decode_grant_status_schema(status(without_detail), {}, 1));
  StatusSpec unstamped = granted;
  unstamped.stamp = 0;
  EXPECT_FALSE(grant::decode_grant_status_schema(status(unstamped), {}, 1));

  // State 4 for a page carries the tab; for tabs in general it does not.
  StatusSpec page = granted;
  page.kind = 2;
  EXPECT_FALSE(grant::decode_grant_status_schema(status(page), {}, 1));
  page.tab_flag = true;
  page.tab = tab_ref(3);
  EXPECT_TRUE(grant::decode_grant_status_schema(status(page), {}, 1));
  StatusSpec tabs_with_tab = granted;
  tabs_with_tab.tab_flag = true;
  tabs_with_tab.tab = tab_ref(3);
  EXPECT_FALSE(grant::decode_grant_status_schema(status(tabs_with_tab), {}, 1));
  // A tab number without the flag is refused too.
  StatusSpec stray_tab = granted;
  stray_tab.tab = domain::TabRef{domain::TabToken{}, 3};
  EXPECT_FALSE(grant::decode_grant_status_schema(status(stray_tab), {}, 1));
  StatusSpec zero_tab = page;
  // A flagged tab whose number is 0 is refused as well.
  zero_tab.tab = tab_ref(0);
  EXPECT_FALSE(grant::decode_grant_status_schema(status(zero_tab), {}, 1));
}

TEST(GrantStatusAnswer, VersionIdAndLayout) {
  StatusSpec newer;
  newer.caps = {0x201};
  // Sent at version 1, an answer naming 0x201 is refused.
  EXPECT_FALSE(grant::decode_grant_status_schema(status(newer), {}, 1));
  EXPECT_TRUE(grant::decode_grant_status_schema(status(newer), {}, 2));

  const Bytes good = status(StatusSpec{});
  GrantId other = kGrant;
  // Changing only the last id byte makes the expected id differ, and the answer is refused. An
  // all-zero id is refused even when no expected id is given.
  other[15] = 2;
  EXPECT_TRUE(grant::decode_grant_status_schema(good, {}, 1, kGrant));
  EXPECT_FALSE(grant::decode_grant_status_schema(good, {}, 1, other));
  StatusSpec zero_id;
  zero_id.id = {};
  EXPECT_FALSE(grant::decode_grant_status_schema(status(zero_id), {}, 1));

  Bytes reserved = good;
  // Byte 21 lies in the reserved bytes 20–23, which must be zero. A truncated answer, a non-empty
  // body and states 0 and 5 written at byte 16 are also refused.
  reserved[21] = 1;
  EXPECT_FALSE(grant::decode_grant_status_schema(reserved, {}, 1));
  EXPECT_FALSE(grant::decode_grant_status_schema(Bytes(good.begin(), good.end() - 1), {}, 1));
  EXPECT_FALSE(grant::decode_grant_status_schema(good, Bytes{0}, 1));
  for (const std::uint8_t state : {std::uint8_t{0}, std::uint8_t{5}}) {
    Bytes bad = good;
    bad[16] = state;
    EXPECT_FALSE(grant::decode_grant_status_schema(bad, {}, 1)) << int{state};
  }
}

// ---- Active list ------------------------------------------------------------------

Bytes active_record(std::uint8_t last_id_byte, std::uint8_t kind, std::vector<std::uint32_t> caps,
                    std::uint64_t tab_number = 0) {
  // Builds an 88-byte record: the 16-byte id (first byte 0x01, last byte chosen), kind, capability
  // count, 16-bit tab flag and four zero bytes. Then come stamp 1000, a 24-byte tab left empty
  // when tab_number is 0, and eight slots. Ids therefore sort by their last byte.
  GrantId id{};
  id[0] = 0x01;
  id[15] = last_id_byte;
  tranche::Writer w;
  w.bytes16(id)
      .u8(kind)
      .u8(static_cast<std::uint8_t>(caps.size()))
      .u16(tab_number != 0 ? 1 : 0)
      .zeros(4)
      .u64(1000)
      .tab(tab_number != 0 ? tab_ref(tab_number) : domain::TabRef{});
  for (const std::uint32_t slot : slots(caps)) w.u32(slot);
  return std::move(w).take();
}

// 8-byte list head: record count, record size (88 by default) and four zero bytes.
Bytes list_head(std::uint16_t count, std::uint16_t record_size = 88) {
  tranche::Writer w;
  w.u16(count).u16(record_size).zeros(4);
  return std::move(w).take();
}

TEST(ActiveGrants, ListDecodes) {
  const Bytes body =
      active_record(1, 1, {0x001, 0x002}) + active_record(2, 2, {0x300}, 9) + active_record(3, 3, {0x200});
  // The third argument is the version; all three kinds decode, and kind 2 carries its tab.
  const auto records = grant::decode_grant_list_active_schema(list_head(3), body, 2);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].capabilities.codes, (std::vector<std::uint16_t>{0x001, 0x002}));
  EXPECT_FALSE((*records)[0].tab);
  EXPECT_EQ((*records)[1].tab, tab_ref(9));
  EXPECT_EQ((*records)[2].stamp, 1000u);
  // Capability 0x300 is a version-2 code.
  EXPECT_FALSE(grant::decode_grant_list_active_schema(list_head(3), body, 1));

  // An empty list needs count 0 and an empty body.
  const auto empty = grant::decode_grant_list_active_schema(list_head(0), {}, 1);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ActiveGrants, RefusedLists) {
  const Bytes one = active_record(1, 1, {0x001});
  // Refused: a record size other than 88, a body shorter than count × 88, the same id twice, and
  // ids out of increasing order (2 before 1).
  EXPECT_FALSE(grant::decode_grant_list_active_schema(list_head(1, 87), one, 1));
  EXPECT_FALSE(grant::decode_grant_list_active_schema(list_head(1), Bytes(one.begin(), one.end() - 1), 1));
  EXPECT_FALSE(grant::decode_grant_list_active_schema(list_head(2), one + one, 1));  // same id twice
  EXPECT_FALSE(grant::decode_grant_list_active_schema(list_head(2), active_record(2, 1, {1}) + one, 1));
  // Resource kind 2 must carry its tab; kind 1 must not.
  EXPECT_FALSE(grant::decode_grant_list_active_schema(list_head(1), active_record(1, 2, {0x002}), 1));
  EXPECT_FALSE(grant::decode_grant_list_active_schema(list_head(1), active_record(1, 1, {0x002}, 4), 1));
  Bytes unstamped = one;
  // The stamp fills bytes 24–31 big-endian. 1000 fits in the low bytes 28–31, so zeroing them
  // leaves stamp 0, which is refused.
  set_u32(unstamped, 28, 0);
  EXPECT_FALSE(grant::decode_grant_list_active_schema(list_head(1), unstamped, 1));

  Bytes many;
  // 65 records exceed the limit, while the first 64 × 88 = 5632 bytes are accepted.
  for (std::uint8_t i = 1; i <= 65; ++i) many = many + active_record(i, 1, {0x001});
  EXPECT_FALSE(grant::decode_grant_list_active_schema(list_head(65), many, 1));
  const Bytes sixty_four(many.begin(), many.begin() + 64 * 88);
  EXPECT_TRUE(grant::decode_grant_list_active_schema(list_head(64), sixty_four, 1));
}

TEST(ReleaseGrant, SuccessIsEmpty) {
  // Release succeeds only with empty metadata and an empty body.
  EXPECT_TRUE(grant::decode_release_success({}, {}));
  EXPECT_FALSE(grant::decode_release_success(Bytes{0}, {}));
  EXPECT_FALSE(grant::decode_release_success({}, Bytes{0}));
}

}  // namespace
}  // namespace tovrin_mcp::browser
