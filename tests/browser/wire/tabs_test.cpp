/*
 * Checks the byte layouts of the single-tab requests and answers: query, create with options,
 * close, the direct create and the tab list. Requests are compared against golden hex. Answers are
 * built by hand or through tab_record and create_answer, then passed to the tranche and codec
 * decoders, which must return a value only for input that is exactly shaped, ordered and within
 * bounds. Each refusal case changes one field or byte of an otherwise valid answer. Each group
 * ends by checking which BrowserError malformed_answer_error picks for that operation.
 */
#include "browser/wire/tabs.hpp"
#include "browser/wire/operations.hpp"
#include "test_bytes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tovrin_mcp::browser {
namespace {

using test::Bytes;
using test::hex;
using test::set_u16;
using test::set_u32;
using test::tab_ref;
using test::text_bytes;
using test::operator+;

// ---- Requests ----------------------------------------------------------------

TEST(TabRequests, GoldenMetadata) {
  // The query request is the scope byte followed by three zero bytes.
  EXPECT_EQ(tranche::encode_tabs_query(1), hex("01 000000"));
  EXPECT_EQ(tranche::encode_tabs_query(2), hex("02 000000"));
  // Create puts its second argument in byte 0, then three zero bytes, the URL length as a
  // big-endian u32 (2 for "ab"), and the URL bytes.
  EXPECT_EQ(*tranche::encode_tabs_create("ab", 1), hex("01 000000  00000002  6162"));
  EXPECT_EQ(*tranche::encode_tabs_create("", 0), hex("00 000000  00000000"));
  // Close sends only the 24-byte tab ref: the 16-byte token, then the tab number highest byte
  // first.
  EXPECT_EQ(tranche::encode_tabs_close(tab_ref(0x0102030405060708ull)),
            hex(std::string(test::kTokenHex) + "0102030405060708"));
}

TEST(TabRequests, CreateUrlLimit) {
  const auto at_limit = tranche::encode_tabs_create(std::string(16384, 'a'), 0);
  ASSERT_TRUE(at_limit);
  // The 8-byte head plus the URL: 16384 bytes is the longest URL that encodes.
  EXPECT_EQ(at_limit->size(), 8u + 16384);
  EXPECT_FALSE(tranche::encode_tabs_create(std::string(16385, 'a'), 0));
  // A URL that is not UTF-8 is refused before anything is sent.
  EXPECT_FALSE(tranche::encode_tabs_create("http://x/\xFF", 0));
  // A refused create request is reported as an Operation error.
  EXPECT_EQ(operation_info(PortOperation::CreateTabWithOptions).refused_request, BrowserError::Operation);
}

// ---- query_tabs answers --------------------------------------------------------

struct RecordSpec {
  // The defaults describe a valid record, so each refusal case below changes only one field.
  domain::TabRef tab = tab_ref(1);
  std::uint32_t generation = 7;
  std::uint8_t ownership = 1;
  std::uint8_t state = 5;
  std::string url = "https://a.test/";
  std::string title = "A";
};

// The length prefix counts the whole record, itself included: 4 + 24-byte tab + 4 + 1 + 1 + 2 + 4
// + 4 gives 44 head bytes, then the URL and the title.
Bytes tab_record(const RecordSpec& r) {
  tranche::Writer w;
  w.u32(static_cast<std::uint32_t>(44 + r.url.size() + r.title.size()))
      .tab(r.tab)
      .u32(r.generation)
      .u8(r.ownership)
      .u8(r.state)
      .zeros(2)
      .u32(static_cast<std::uint32_t>(r.url.size()))
      .u32(static_cast<std::uint32_t>(r.title.size()))
      .text(r.url)
      .text(r.title);
  return std::move(w).take();
}

// Eight bytes: record count (u16), record format 1 (u16), scope at byte 4, and reserved bytes;
// byte 5 and byte 7 must be zero.
Bytes query_head(std::uint16_t count, std::uint8_t scope) {
  Bytes head = hex("0000 0001 00 00 0000");
  set_u16(head, 0, count);
  head[4] = scope;
  return head;
}

TEST(QueryTabsAnswer, GoldenRecordDecodes) {
  // Laid out by hand: length 45, token, number 1, generation 7, mine, state
  // bits 0 and 2, URL "u", empty title.
  const Bytes body = hex("0000002d" + std::string(test::kTokenHex) +
                         "0000000000000001 00000007 01 05 0000 00000001 00000000 75");
  // The metadata gives one record, format 1 and scope 1; the body's length 0x2d = 45 is 44 head
  // bytes plus the one-byte URL.
  const auto records = tranche::decode_tabs_query(hex("0001 0001 01 00 0000"), body, 1);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  const TabRecord& r = records->front();
  EXPECT_EQ(r.tab, tab_ref(1));
  EXPECT_EQ(r.generation, 7u);
  EXPECT_EQ(r.ownership, kTabOwnershipMine);
  // State 5 is binary 101, so bits 0 and 2 are set and bit 1 is clear.
  EXPECT_TRUE(r.state_bit0);
  EXPECT_FALSE(r.state_bit1);
  EXPECT_TRUE(r.state_bit2);
  EXPECT_EQ(r.url, "u");
  EXPECT_EQ(r.title, "");
}

TEST(QueryTabsAnswer, AcceptedShapes) {
  // No records and an empty body form an accepted answer.
  const auto empty = tranche::decode_tabs_query(query_head(0, 1), {}, 1);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Scope 2 accepts a single record.
  EXPECT_TRUE(tranche::decode_tabs_query(query_head(1, 2), tab_record({}), 2));

  // Same token, increasing numbers; then a greater token.
  RecordSpec a, b, c;
  a.tab = tab_ref(1);
  b.tab = tab_ref(2);
  // tab_ref's second argument sets the token. c has number 1 but a larger token, so it comes after
  // number 2: order is by token first, then by number.
  c.tab = tab_ref(1, 0x10);
  const auto three =
      tranche::decode_tabs_query(query_head(3, 1), tab_record(a) + tab_record(b) + tab_record(c), 1);
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[2].tab, c.tab);

  RecordSpec large;
  large.url = std::string(16384, 'u');
  large.title = std::string(4096, 't');
  const Bytes body = tab_record(large);
  // 44 + 16384 + 4096 = 20524: a URL and a title each at their limit still decode in one record.
  EXPECT_EQ(body.size(), 20524u);
  EXPECT_TRUE(tranche::decode_tabs_query(query_head(1, 1), body, 1));
}

TEST(QueryTabsAnswer, MalformedAnswersAreRefused) {
  const Bytes one = tab_record({});
  RecordSpec second_spec;
  second_spec.tab = tab_ref(2);
  const Bytes two = one + tab_record(second_spec);
  // Copies the default spec, applies one change and serializes the result.
  auto with = [](RecordSpec spec, const std::function<void(RecordSpec&)>& change) {
    change(spec);
    return tab_record(spec);
  };
  // Sets one byte of the default record; offsets 34 and 35 are the two reserved bytes after
  // ownership and state.
  auto patched = [&](std::size_t at, std::uint8_t value) {
    Bytes out = one;
    out.at(at) = value;
    return out;
  };
  struct Case {
    std::string name;
    Bytes metadata;
    Bytes body;
    std::uint8_t scope = 1;
  };
  Bytes long_count = query_head(0, 1);
  set_u16(long_count, 0, 257);
  Bytes format2 = query_head(1, 1);
  // Sets the record-format field at bytes 2..3 to 2.
  set_u16(format2, 2, 2);
  Bytes reserved5 = query_head(1, 1);
  reserved5[5] = 1;
  Bytes reserved7 = query_head(1, 1);
  reserved7[7] = 1;
  Bytes short_length = one;
  // 43 is one byte less than the fixed head.
  set_u32(short_length, 0, 43);
  Bytes long_length = one;
  set_u32(long_length, 0, static_cast<std::uint32_t>(one.size() + 1));
  Bytes padded_record = one;
  // The length and the body grow together here, but the extra byte is not covered by the URL and
  // title lengths, so the record length must equal 44 plus both texts exactly.
  set_u32(padded_record, 0, static_cast<std::uint32_t>(one.size() + 1));
  padded_record.push_back(0);
  RecordSpec dup;
  const std::vector<Case> cases = {
      {"metadata of 7 bytes", hex("0001 0001 01 00 00"), one},
      {"metadata of 9 bytes", query_head(1, 1) + hex("00"), one},
      {"257 records", long_count, {}},
      {"two records for the foreground scope", query_head(2, 2), two, 2},
      {"record format 2", format2, one},
      {"scope differs from the request", query_head(1, 2), one, 1},
      {"scope outside 1 and 2", query_head(1, 3), one, 3},
      {"reserved byte 5", reserved5, one},
      {"reserved byte 7", reserved7, one},
      {"count 0 with a body", query_head(0, 1), one},
      {"count 1 without a body", query_head(1, 1), {}},
      {"record shorter than its head", query_head(1, 1), Bytes(one.begin(), one.begin() + 40)},
      {"record length 43", query_head(1, 1), short_length},
      {"record longer than the body", query_head(1, 1), long_length},
      {"record length not head plus texts", query_head(1, 1), padded_record},
      {"zero token", query_head(1, 1), with({}, [](RecordSpec& r) { r.tab = tab_ref(1, 0); })},
      {"tab number 0", query_head(1, 1), with({}, [](RecordSpec& r) { r.tab = tab_ref(0); })},
      {"generation 0", query_head(1, 1), with({}, [](RecordSpec& r) { r.generation = 0; })},
      {"ownership 0", query_head(1, 1), with({}, [](RecordSpec& r) { r.ownership = 0; })},
      {"ownership 4", query_head(1, 1), with({}, [](RecordSpec& r) { r.ownership = 4; })},
      {"state 8", query_head(1, 1), with({}, [](RecordSpec& r) { r.state = 8; })},
      {"reserved record byte 34", query_head(1, 1), patched(34, 1)},
      {"reserved record byte 35", query_head(1, 1), patched(35, 1)},
      {"URL not UTF-8", query_head(1, 1), with({}, [](RecordSpec& r) { r.url = "\xC3"; })},
      {"URL of 16385 bytes", query_head(1, 1),
       with({}, [](RecordSpec& r) { r.url = std::string(16385, 'u'); })},
      {"title of 4097 bytes", query_head(1, 1),
       with({}, [](RecordSpec& r) { r.title = std::string(4097, 't'); })},
      {"same tab twice", query_head(2, 1), one + tab_record(dup)},
      {"decreasing order", query_head(2, 1), tab_record(second_spec) + one},
      {"trailing byte after the records", query_head(1, 1), one + hex("00")},
  };
  for (const Case& c : cases) {
    // Each case must be refused, and its name is printed when one is not.
    EXPECT_FALSE(tranche::decode_tabs_query(c.metadata, c.body, c.scope)) << c.name;
  }
  // A malformed query answer is an Operation error and evicts.
  EXPECT_EQ(malformed_answer_error(PortOperation::QueryTabs), BrowserError::Operation);
  EXPECT_TRUE(malformed_answer_evicts(PortOperation::QueryTabs));
}

// ---- create_tab_with_options answers ------------------------------------------------

Bytes create_answer(std::uint32_t generation = 1, std::uint8_t state = 1) {
  tranche::Writer w;
  // 24-byte tab, generation, state byte, three zero bytes, URL length 3, title length 1, then
  // "abc" and "T": a 40-byte head plus four text bytes.
  w.tab(tab_ref(9)).u32(generation).u8(state).zeros(3).u32(3).u32(1).text("abc").text("T");
  return std::move(w).take();
}

TEST(CreateTabAnswer, DecodesAndRefuses) {
  const Bytes golden =
      hex(std::string(test::kTokenHex) + "0000000000000009 00000001 01 000000 00000003 00000001 616263 54");
  EXPECT_EQ(create_answer(), golden);
  // The whole answer is in the metadata, and the body must be empty.
  const auto ok = tranche::decode_tabs_create(golden, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tab, tab_ref(9));
  EXPECT_EQ(ok->generation, 1u);
  EXPECT_TRUE(ok->state_bit0);
  EXPECT_EQ(ok->url, "abc");
  EXPECT_EQ(ok->title, "T");

  auto patched = [&](std::size_t at, std::uint8_t value) {
    Bytes out = golden;
    out.at(at) = value;
    return out;
  };
  struct Case {
    std::string name;
    Bytes metadata;
    Bytes body;
  };
  Bytes zero_token = golden;
  // Zeroing bytes 0..16 clears the token and leaves the tab number as it is.
  std::fill(zero_token.begin(), zero_token.begin() + 16, 0);
  // Offsets used below: 23 is the last byte of the tab number, 28 the state, and 29..31 are
  // reserved. The generation must be exactly 1, since both 0 and 2 are refused, and state 2 is
  // refused.
  const std::vector<Case> cases = {
      {"with a body", golden, hex("00")},
      {"generation 2", create_answer(2), {}},
      {"generation 0", create_answer(0), {}},
      {"state 2", create_answer(1, 2), {}},
      {"reserved byte 29", patched(29, 1), {}},
      {"reserved byte 31", patched(31, 1), {}},
      {"zero token", zero_token, {}},
      {"tab number 0", patched(23, 0), {}},
      {"texts shorter than declared", Bytes(golden.begin(), golden.end() - 1), {}},
      {"texts longer than declared", golden + hex("00"), {}},
      {"head only 39 bytes", Bytes(golden.begin(), golden.begin() + 39), {}},
  };
  for (const Case& c : cases) EXPECT_FALSE(tranche::decode_tabs_create(c.metadata, c.body)) << c.name;
  // A malformed create answer maps to TransportOutcomeUnknown, where a malformed query maps to
  // Operation.
  EXPECT_EQ(malformed_answer_error(PortOperation::CreateTabWithOptions),
            BrowserError::TransportOutcomeUnknown);
}

TEST(CloseTabAnswer, OnlyAnEmptyAnswerSucceeds) {
  // Close succeeds only when both the metadata and the body are empty.
  EXPECT_TRUE(tranche::decode_tabs_close({}, {}));
  EXPECT_FALSE(tranche::decode_tabs_close(hex("00"), {}));
  EXPECT_FALSE(tranche::decode_tabs_close({}, hex("00")));
  EXPECT_EQ(malformed_answer_error(PortOperation::CloseTab), BrowserError::TransportOutcomeUnknown);
}

TEST(CreateTabDirectAnswer, TakesTheTabAsItIs) {
  const Bytes zeros(24, 0);
  // The direct create takes its 24 bytes as the tab without checking them, so an all-zero token
  // and instance 0 decode.
  const auto tab = codec::decode_create_tab_success(zeros, {});
  ASSERT_TRUE(tab);
  EXPECT_TRUE(tab->token.is_zero());
  EXPECT_EQ(tab->instance, 0u);
  // The metadata must be exactly 24 bytes and the body empty.
  EXPECT_FALSE(codec::decode_create_tab_success(Bytes(23, 0), {}));
  EXPECT_FALSE(codec::decode_create_tab_success(Bytes(25, 0), {}));
  EXPECT_FALSE(codec::decode_create_tab_success(zeros, hex("00")));
  EXPECT_EQ(malformed_answer_error(PortOperation::CreateTab), BrowserError::TransportOutcomeUnknown);
}

TEST(ListTabsAnswer, DecodesAndRefuses) {
  const Bytes first = hex(std::string(test::kTokenHex) + "0000000000000001");
  const Bytes second = hex(std::string(test::kTokenHex) + "0000000000000002");
  // Metadata: count 2, record size 0x18 = 24, four reserved zero bytes; the body is count × 24
  // bytes in ascending order.
  const auto ok = codec::decode_tabs_list_success(hex("0002 0018 00000000"), first + second);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<domain::TabRef>{tab_ref(1), tab_ref(2)}));
  EXPECT_TRUE(codec::decode_tabs_list_success(hex("0000 0018 00000000"), {}));

  struct Case {
    std::string name;
    Bytes metadata;
    Bytes body;
  };
  // Refused: a record size other than 24, a reserved byte set, a body one byte off, a zero token
  // or number, a repeated or descending tab, and metadata that is not 8 bytes.
  const std::vector<Case> cases = {
      {"record size 23", hex("0001 0017 00000000"), first},
      {"record size 25", hex("0001 0019 00000000"), first + hex("00")},
      {"257 records", hex("0101 0018 00000000"), Bytes(257 * 24, 1)},
      {"reserved bytes", hex("0001 0018 00000100"), first},
      {"body one byte short", hex("0001 0018 00000000"), Bytes(first.begin(), first.end() - 1)},
      {"body one byte long", hex("0001 0018 00000000"), first + hex("00")},
      {"zero token", hex("0001 0018 00000000"), Bytes(16, 0) + hex("0000000000000001")},
      {"tab number 0", hex("0001 0018 00000000"), hex(std::string(test::kTokenHex) + "0000000000000000")},
      {"same tab twice", hex("0002 0018 00000000"), first + first},
      {"decreasing", hex("0002 0018 00000000"), second + first},
      {"metadata of 9 bytes", hex("0001 0018 0000000000"), first},
  };
  for (const Case& c : cases) EXPECT_FALSE(codec::decode_tabs_list_success(c.metadata, c.body)) << c.name;
  // A malformed list answer is an Operation error.
  EXPECT_EQ(malformed_answer_error(PortOperation::ListTabs), BrowserError::Operation);
}

}  // namespace
}  // namespace tovrin_mcp::browser
