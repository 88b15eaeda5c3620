#include "browser/wire/pages.hpp"
#include "browser/wire/operations.hpp"
#include "test_bytes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovrin_mcp::browser {
namespace {

using test::Bytes;
using test::hex;
using test::tab_ref;
using test::text_bytes;
using test::operator+;

const std::string kStart = std::string(test::kTokenHex) + "0000000000000001 00000007";

struct PageCase {
  std::string name;
  Bytes metadata;
  Bytes body;
};

// ---- Requests ----------------------------------------------------------------

TEST(PageRequests, GoldenMetadata) {
  const domain::TabRef tab = tab_ref(1);
  EXPECT_EQ(*tranche::encode_ax_snapshot(tab, 7, 2, 100), hex(kStart + "02 64 0000"));
  EXPECT_EQ(*tranche::encode_content_read(tab, 7, 1, 15, "#m"), hex(kStart + "01 0f 0000 00000002 236d"));
  EXPECT_EQ(*tranche::encode_content_read(tab, 7, 4, 0, ""), hex(kStart + "04 00 0000 00000000"));
  EXPECT_EQ(*tranche::encode_navigation_commit(tab, 7, 1, 3, "https://x/"),
            hex(kStart + "01 03 0000 0000000a") + text_bytes("https://x/"));
  EXPECT_EQ(*tranche::encode_navigation_commit(tab, 7, 4, 3, ""), hex(kStart + "04 03 0000 00000000"));
  EXPECT_EQ(*tranche::encode_wait_condition(tab, 7, WaitCondition::Text, 5000, 0, "hi"),
            hex(kStart + "02 000000 00001388 00000000 00000002 6869"));
  EXPECT_EQ(*tranche::encode_wait_condition(tab, 7, WaitCondition::Time, 30000, 30000, ""),
            hex(kStart + "01 000000 00007530 00007530 00000000"));
  EXPECT_EQ(codec::encode_read_page_request(tab), hex(std::string(test::kTokenHex) + "0000000000000001"));
  EXPECT_EQ(*codec::encode_navigate_request(tab, "abc"),
            hex(std::string(test::kTokenHex) + "0000000000000001 00000003 616263"));
}

TEST(PageRequests, SnapshotDepthLimit) {
  EXPECT_TRUE(tranche::encode_ax_snapshot(tab_ref(1), 7, 1, 0));
  EXPECT_TRUE(tranche::encode_ax_snapshot(tab_ref(1), 0, 9, 100));  // mode and generation unchecked
  EXPECT_FALSE(tranche::encode_ax_snapshot(tab_ref(1), 7, 1, 101));
}

TEST(PageRequests, ContentOptionRules) {
  struct Options {
    std::uint8_t kind;
    std::uint8_t options;
    std::string selector;
    bool sent;
  };
  const Options table[] = {
      {1, 15, "#m", true},
      {1, 14, "", true},
      {1, 0, "", true},
      {1, 16, "", false},
      {2, 2, "", false},
      {2, 1, "p", true},
      {3, 1, "a", true},
      {3, 4, "", false},
      {4, 0, "", true},
      {4, 1, "x", false},
      {1, 1, "", false},   // selector flag without a selector
      {2, 0, "p", false},  // a selector without its flag
      {5, 0, "", true},    // unknown kind, nothing else
      {0, 0, "", true},
      {5, 1, "x", false},
      {2, 1, std::string(4096, 's'), true},
      {2, 1, std::string(4097, 's'), false},
      {2, 1, "\xFF", false},
  };
  for (const Options& o : table) {
    EXPECT_EQ(tranche::encode_content_read(tab_ref(1), 7, o.kind, o.options, o.selector).has_value(), o.sent)
        << int(o.kind) << "/" << int(o.options) << "/" << o.selector.size();
  }
}

TEST(PageRequests, NavigationUrlRules) {
  EXPECT_FALSE(tranche::encode_navigation_commit(tab_ref(1), 7, 2, 3, "https://x/"));
  EXPECT_FALSE(tranche::encode_navigation_commit(tab_ref(1), 7, 1, 3, ""));
  EXPECT_TRUE(tranche::encode_navigation_commit(tab_ref(1), 7, 1, 3, std::string(16384, 'u')));
  EXPECT_FALSE(tranche::encode_navigation_commit(tab_ref(1), 7, 1, 3, std::string(16385, 'u')));
  EXPECT_TRUE(tranche::encode_navigation_commit(tab_ref(1), 7, 9, 0, ""));  // kind and level unchecked
  EXPECT_EQ(operation_info(PortOperation::CommitNavigation).refused_request, BrowserError::InvalidUrl);
}

TEST(PageRequests, WaitRules) {
  struct Wait {
    WaitCondition condition;
    std::uint32_t timeout;
    std::uint32_t duration;
    std::string text;
    bool sent;
  };
  const Wait table[] = {
      {WaitCondition::Time, 30000, 30000, "", true},
      {WaitCondition::Time, 1, 0, "", true},
      {WaitCondition::Time, 0, 0, "", false},
      {WaitCondition::Time, 30001, 0, "", false},
      {WaitCondition::Time, 1000, 30001, "", false},
      {WaitCondition::Time, 1000, 10, "x", false},
      {WaitCondition::Text, 1000, 0, "x", true},
      {WaitCondition::Text, 1000, 1, "x", false},
      {WaitCondition::Text, 1000, 0, "", false},
      {WaitCondition::Selector, 1000, 0, std::string(4096, 's'), true},
      {WaitCondition::Selector, 1000, 0, std::string(4097, 's'), false},
      {static_cast<WaitCondition>(4), 1000, 0, "x", false},
      {static_cast<WaitCondition>(0), 1000, 0, "", false},
  };
  for (const Wait& w : table) {
    EXPECT_EQ(
        tranche::encode_wait_condition(tab_ref(1), 7, w.condition, w.timeout, w.duration, w.text).has_value(),
        w.sent)
        << int(w.condition) << "/" << w.timeout << "/" << w.duration << "/" << w.text.size();
  }
}

// ---- Snapshot answers -------------------------------------------------------------

struct SnapshotSpec {
  domain::Bytes16 snapshot_id = domain::Bytes16{0xAA};
  std::uint32_t generation = 7;
  std::uint8_t mode = 1;
  std::uint8_t depth = 100;
  std::uint8_t flags = 0;
  std::uint8_t reserved = 0;
  std::uint32_t reference_count = 2;
  std::string url = "https://a.test/";
  std::string title = "A";
  std::optional<std::uint64_t> total_length;  // the body's length when absent
};

const std::string kTwoRefs = "- button \"Go\" [ref=e1]\n- link \"Home\" [ref=e2]\n";

Bytes snapshot_meta(const SnapshotSpec& s, std::size_t body_size) {
  tranche::Writer w;
  w.bytes16(s.snapshot_id)
      .u32(s.generation)
      .u8(s.mode)
      .u8(s.depth)
      .u8(s.flags)
      .u8(s.reserved)
      .u32(s.reference_count)
      .u32(static_cast<std::uint32_t>(s.url.size()))
      .u32(static_cast<std::uint32_t>(s.title.size()))
      .u64(s.total_length.value_or(body_size))
      .text(s.url)
      .text(s.title);
  return std::move(w).take();
}

TEST(SnapshotAnswer, GoldenAnswerDecodes) {
  // A cut snapshot: 256 bytes declared, flags truncated plus bits 1 and 2.
  const Bytes meta =
      hex("aa000000000000000000000000000000 00000007 02 05 07 00 00000002 00000001 00000000 "
          "0000000000000100 75");
  const Bytes body = text_bytes(kTwoRefs);
  const auto ok = tranche::decode_ax_snapshot(meta, body, 7);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->snapshot_id[0], 0xAA);
  EXPECT_EQ(ok->generation, 7u);
  EXPECT_EQ(ok->mode, 2);
  EXPECT_EQ(ok->depth, 5);
  EXPECT_TRUE(ok->truncated);
  EXPECT_TRUE(ok->state_bit1);
  EXPECT_TRUE(ok->state_bit2);
  EXPECT_EQ(ok->reference_count, 2u);
  EXPECT_EQ(ok->total_length, 0x100u);
  EXPECT_EQ(ok->url, "u");
  EXPECT_EQ(ok->title, "");
  EXPECT_EQ(ok->text, kTwoRefs);
}

TEST(SnapshotAnswer, MalformedAnswersAreRefused) {
  const Bytes body = text_bytes(kTwoRefs);
  auto meta = [&](const std::function<void(SnapshotSpec&)>& change, std::size_t body_size) {
    SnapshotSpec s;
    change(s);
    return snapshot_meta(s, body_size);
  };
  auto same = [](SnapshotSpec&) {};
  Bytes short_meta = meta(same, body.size());
  short_meta.resize(43);
  const std::vector<PageCase> cases = {
      {"zero snapshot id", meta([](SnapshotSpec& s) { s.snapshot_id = {}; }, body.size()), body},
      {"generation 0", meta([](SnapshotSpec& s) { s.generation = 0; }, body.size()), body},
      {"another generation", meta([](SnapshotSpec& s) { s.generation = 8; }, body.size()), body},
      {"mode 0", meta([](SnapshotSpec& s) { s.mode = 0; }, body.size()), body},
      {"mode 3", meta([](SnapshotSpec& s) { s.mode = 3; }, body.size()), body},
      {"depth 101", meta([](SnapshotSpec& s) { s.depth = 101; }, body.size()), body},
      {"flags 8", meta([](SnapshotSpec& s) { s.flags = 8; }, body.size()), body},
      {"reserved byte", meta([](SnapshotSpec& s) { s.reserved = 1; }, body.size()), body},
      {"4097 references", meta([](SnapshotSpec& s) { s.reference_count = 4097; }, body.size()), body},
      {"head of 43 bytes", short_meta, body},
      {"texts longer than declared", meta(same, body.size()) + hex("00"), body},
      {"URL of 16385 bytes", meta([](SnapshotSpec& s) { s.url = std::string(16385, 'u'); }, body.size()),
       body},
      {"three references declared", meta([](SnapshotSpec& s) { s.reference_count = 3; }, body.size()), body},
      {"one reference declared", meta([](SnapshotSpec& s) { s.reference_count = 1; }, body.size()), body},
      {"handles out of order", meta(same, 18), text_bytes("[ref=e2] [ref=e1]\n")},
      {"handle numbering starts at 2", meta([](SnapshotSpec& s) { s.reference_count = 1; }, 9),
       text_bytes("[ref=e2]\n")},
      {"marker without a closing bracket", meta([](SnapshotSpec& s) { s.reference_count = 1; }, 16),
       text_bytes("[ref=e1] [ref=e2")},
      {"leading zero", meta([](SnapshotSpec& s) { s.reference_count = 1; }, 9), text_bytes("[ref=e01]")},
      {"sign", meta([](SnapshotSpec& s) { s.reference_count = 1; }, 9), text_bytes("[ref=e+1]")},
      {"empty number", meta([](SnapshotSpec& s) { s.reference_count = 0; }, 7), text_bytes("[ref=e]")},
      {"space before the bracket", meta([](SnapshotSpec& s) { s.reference_count = 1; }, 9),
       text_bytes("[ref=e1 ]")},
      {"number above 32 bits", meta([](SnapshotSpec& s) { s.reference_count = 1; }, 17),
       text_bytes("[ref=e4294967297]")},
      {"truncated flag without a longer total", meta([](SnapshotSpec& s) { s.flags = 1; }, body.size()),
       body},
      {"longer total without the flag", meta([](SnapshotSpec& s) { s.total_length = 500; }, body.size()),
       body},
      {"total shorter than the text", meta([](SnapshotSpec& s) { s.total_length = 3; }, body.size()), body},
      {"truncated text not ending in a line feed",
       meta(
           [](SnapshotSpec& s) {
             s.flags = 1;
             s.total_length = 500;
           },
           0),
       Bytes(body.begin(), body.end() - 1)},
      {"truncated empty text",
       meta(
           [](SnapshotSpec& s) {
             s.flags = 1;
             s.total_length = 500;
             s.reference_count = 0;
           },
           0),
       {}},
      {"text not UTF-8", meta([](SnapshotSpec& s) { s.reference_count = 0; }, 1), hex("ff")},
  };
  for (const PageCase& c : cases) EXPECT_FALSE(tranche::decode_ax_snapshot(c.metadata, c.body, 7)) << c.name;
  EXPECT_EQ(malformed_answer_error(PortOperation::SnapshotAx), BrowserError::Operation);
  EXPECT_TRUE(malformed_answer_evicts(PortOperation::SnapshotAx));
}

TEST(SnapshotAnswer, AcceptedShapes) {
  const Bytes body = text_bytes(kTwoRefs);
  EXPECT_TRUE(tranche::decode_ax_snapshot(snapshot_meta({}, body.size()), body, 7));
  SnapshotSpec truncated;
  truncated.flags = 1;
  truncated.total_length = 1000;
  EXPECT_TRUE(tranche::decode_ax_snapshot(snapshot_meta(truncated, body.size()), body, 7));
  SnapshotSpec none;
  none.reference_count = 0;
  EXPECT_TRUE(tranche::decode_ax_snapshot(snapshot_meta(none, 0), {}, 7));
  // Text between the handles may hold brackets and partial markers.
  const Bytes tricky = text_bytes("[ref=x] [ref=e1] ref=e2 [ref=e2]]");
  EXPECT_TRUE(tranche::decode_ax_snapshot(snapshot_meta({}, tricky.size()), tricky, 7));
  SnapshotSpec big;
  big.url = std::string(16384, 'u');
  big.title = std::string(4096, 't');
  const Bytes big_meta = snapshot_meta(big, body.size());
  EXPECT_EQ(big_meta.size(), 20524u);
  EXPECT_TRUE(tranche::decode_ax_snapshot(big_meta, body, 7));
}

TEST(SnapshotReferences, CountsOnlyRunsFromOne) {
  EXPECT_EQ(tranche::sequential_reference_count(""), 0u);
  EXPECT_EQ(tranche::sequential_reference_count("[ref=e1][ref=e2][ref=e3]"), 3u);
  EXPECT_EQ(tranche::sequential_reference_count("[ref=e1][ref=e3]"), std::nullopt);
  EXPECT_EQ(tranche::sequential_reference_count("[ref=e1][ref=e1]"), std::nullopt);
  EXPECT_EQ(tranche::sequential_reference_count("[ref=e0]"), std::nullopt);
  EXPECT_EQ(tranche::sequential_reference_count("[ref=E1]"), 0u);  // not a marker
  std::string many;
  for (int i = 1; i <= 4096; ++i) many += "- x [ref=e" + std::to_string(i) + "]\n";
  EXPECT_EQ(tranche::sequential_reference_count(many), 4096u);
}

// ---- Content answers ----------------------------------------------------------------

Bytes content_meta(std::uint8_t kind, std::uint8_t flags, std::uint32_t generation, std::uint64_t total,
                   std::uint32_t items, std::string_view header, std::uint8_t reserved = 0) {
  tranche::Writer w;
  w.u8(kind)
      .u8(flags)
      .u8(0)
      .u8(reserved)
      .u32(generation)
      .u64(total)
      .u32(items)
      .u32(static_cast<std::uint32_t>(header.size()))
      .text(header);
  return std::move(w).take();
}

TEST(ContentAnswer, DecodesAndRefuses) {
  const Bytes body = text_bytes("# Title\nbody\n");
  const std::uint64_t n = body.size();
  const Bytes golden = hex("01 02 0000 00000007 000000000000000d ffffffff 00000002 6869");
  EXPECT_EQ(golden, content_meta(1, 2, 7, n, 0xFFFFFFFF, "hi"));
  const auto ok = tranche::decode_content_read(golden, body, 1, 7);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->header_text, "hi");
  EXPECT_EQ(ok->content, "# Title\nbody\n");
  EXPECT_EQ(ok->item_count, std::nullopt);
  EXPECT_FALSE(ok->truncated);
  EXPECT_TRUE(ok->state_bit1);

  const auto console = tranche::decode_content_read(content_meta(4, 1, 7, 99, 10000, ""), body, 4, 7);
  ASSERT_TRUE(console);
  EXPECT_EQ(console->item_count, 10000u);
  EXPECT_TRUE(console->truncated);

  const std::vector<std::tuple<std::string, Bytes, Bytes, std::uint8_t>> cases = {
      {"item count 0 for markdown", content_meta(1, 0, 7, n, 0, ""), body, 1},
      {"10001 console items", content_meta(4, 0, 7, n, 10001, ""), body, 4},
      {"no item count for console", content_meta(4, 0, 7, n, 0xFFFFFFFF, ""), body, 4},
      {"kind differs", content_meta(2, 0, 7, n, 0xFFFFFFFF, ""), body, 1},
      {"kind 5", content_meta(5, 0, 7, n, 0xFFFFFFFF, ""), body, 5},
      {"flags 4", content_meta(1, 4, 7, n, 0xFFFFFFFF, ""), body, 1},
      {"reserved byte", content_meta(1, 0, 7, n, 0xFFFFFFFF, "", 1), body, 1},
      {"generation 0", content_meta(1, 0, 0, n, 0xFFFFFFFF, ""), body, 1},
      {"another generation", content_meta(1, 0, 6, n, 0xFFFFFFFF, ""), body, 1},
      {"header longer than declared", content_meta(1, 0, 7, n, 0xFFFFFFFF, "hi") + hex("00"), body, 1},
      {"header not UTF-8", content_meta(1, 0, 7, n, 0xFFFFFFFF, "\xC3"), body, 1},
      {"header of 16385 bytes", content_meta(1, 0, 7, n, 0xFFFFFFFF, std::string(16385, 'h')), body, 1},
      {"head of 23 bytes", Bytes(golden.begin(), golden.begin() + 23), body, 1},
      {"content not UTF-8", content_meta(1, 0, 7, 1, 0xFFFFFFFF, ""), hex("c0"), 1},
      {"truncated without a longer total", content_meta(1, 1, 7, n, 0xFFFFFFFF, ""), body, 1},
      {"longer total without the flag", content_meta(1, 0, 7, n + 1, 0xFFFFFFFF, ""), body, 1},
      {"total shorter than the content", content_meta(1, 0, 7, n - 1, 0xFFFFFFFF, ""), body, 1},
  };
  for (const auto& [name, metadata, content, kind] : cases) {
    EXPECT_FALSE(tranche::decode_content_read(metadata, content, kind, 7)) << name;
  }
  EXPECT_TRUE(tranche::decode_content_read(content_meta(1, 0, 7, n, 0xFFFFFFFF, std::string(16384, 'h')),
                                           body, 1, 7));
  const Bytes largest(16777216, 'a');
  EXPECT_TRUE(
      tranche::decode_content_read(content_meta(2, 0, 7, largest.size(), 0xFFFFFFFF, ""), largest, 2, 7));
  const Bytes too_large(16777217, 'a');
  EXPECT_FALSE(
      tranche::decode_content_read(content_meta(2, 0, 7, too_large.size(), 0xFFFFFFFF, ""), too_large, 2, 7));
  EXPECT_EQ(malformed_answer_error(PortOperation::ReadContent), BrowserError::Operation);
}

// ---- Navigation answers ----------------------------------------------------------------

Bytes navigation_meta(std::uint32_t generation, std::uint8_t level, std::uint8_t flags, std::string_view url,
                      std::string_view title) {
  tranche::Writer w;
  w.u32(generation)
      .u8(level)
      .u8(flags)
      .zeros(2)
      .u32(static_cast<std::uint32_t>(url.size()))
      .u32(static_cast<std::uint32_t>(title.size()))
      .text(url)
      .text(title);
  return std::move(w).take();
}

TEST(NavigationAnswer, DecodesAndRefuses) {
  const Bytes golden = hex("00000008 03 05 0000 00000001 00000002 75 5454");
  EXPECT_EQ(golden, navigation_meta(8, 3, 5, "u", "TT"));
  const auto ok = tranche::decode_navigation_commit(golden, {}, 7, 3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->generation, 8u);
  EXPECT_EQ(ok->level, 3);
  EXPECT_TRUE(ok->state_bit0);
  EXPECT_FALSE(ok->state_bit1);
  EXPECT_TRUE(ok->state_bit2);
  EXPECT_EQ(ok->url, "u");
  EXPECT_EQ(ok->title, "TT");
  EXPECT_TRUE(tranche::decode_navigation_commit(navigation_meta(8, 2, 0, "", ""), {}, 7, 1));

  Bytes reserved = golden;
  reserved[7] = 1;
  const std::vector<PageCase> cases = {
      {"same generation", navigation_meta(7, 3, 0, "u", ""), {}},
      {"generation + 2", navigation_meta(9, 3, 0, "u", ""), {}},
      {"level 0", navigation_meta(8, 0, 0, "u", ""), {}},
      {"level 4", navigation_meta(8, 4, 0, "u", ""), {}},
      {"below the requested level", navigation_meta(8, 2, 0, "u", ""), {}},
      {"flags 8", navigation_meta(8, 3, 8, "u", ""), {}},
      {"reserved byte", reserved, {}},
      {"with a body", golden, hex("00")},
      {"head of 15 bytes", Bytes(golden.begin(), golden.begin() + 15), {}},
      {"texts shorter than declared", Bytes(golden.begin(), golden.end() - 1), {}},
  };
  for (const PageCase& c : cases)
    EXPECT_FALSE(tranche::decode_navigation_commit(c.metadata, c.body, 7, 3)) << c.name;
  // No generation follows the last one.
  EXPECT_FALSE(tranche::decode_navigation_commit(navigation_meta(0, 3, 0, "", ""), {}, 0xFFFFFFFF, 3));
  EXPECT_EQ(malformed_answer_error(PortOperation::CommitNavigation), BrowserError::TransportOutcomeUnknown);
}

// ---- Wait answers ----------------------------------------------------------------------

TEST(WaitAnswer, DecodesAndRefuses) {
  const auto ok =
      tranche::decode_wait_condition(hex("01 02 0000 00000064 00000007"), {}, WaitCondition::Text, 100);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->satisfied);
  EXPECT_EQ(ok->elapsed_ms, 100u);
  EXPECT_EQ(ok->generation, 7u);
  EXPECT_EQ(ok->condition, WaitCondition::Text);
  const auto ran_out =
      tranche::decode_wait_condition(hex("00 03 0000 00000064 00000007"), {}, WaitCondition::Selector, 100);
  ASSERT_TRUE(ran_out);
  EXPECT_FALSE(ran_out->satisfied);

  const std::vector<std::tuple<std::string, Bytes, Bytes, WaitCondition>> cases = {
      {"Time not satisfied", hex("00 01 0000 00000064 00000007"), {}, WaitCondition::Time},
      {"satisfied 2", hex("02 02 0000 00000064 00000007"), {}, WaitCondition::Text},
      {"condition differs", hex("01 03 0000 00000064 00000007"), {}, WaitCondition::Text},
      {"reserved byte", hex("01 02 0001 00000064 00000007"), {}, WaitCondition::Text},
      {"elapsed beyond the timeout", hex("01 02 0000 00000065 00000007"), {}, WaitCondition::Text},
      {"generation 0", hex("01 02 0000 00000064 00000000"), {}, WaitCondition::Text},
      {"11 bytes", hex("01 02 0000 00000064 000000"), {}, WaitCondition::Text},
      {"13 bytes", hex("01 02 0000 00000064 00000007 00"), {}, WaitCondition::Text},
      {"with a body", hex("01 02 0000 00000064 00000007"), hex("00"), WaitCondition::Text},
  };
  for (const auto& [name, metadata, body, condition] : cases) {
    EXPECT_FALSE(tranche::decode_wait_condition(metadata, body, condition, 100)) << name;
  }
  EXPECT_EQ(malformed_answer_error(PortOperation::WaitForCondition), BrowserError::Operation);
}

// ---- Older forms ---------------------------------------------------------------------

TEST(ReadPageAnswer, DecodesAndRefuses) {
  const Bytes golden = hex("01 000000 00000001 00000001 75 54");
  const auto ok = codec::decode_read_success(golden, text_bytes("page"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->flag);
  EXPECT_EQ(ok->url, "u");
  EXPECT_EQ(ok->title, "T");
  EXPECT_EQ(ok->text, "page");
  EXPECT_TRUE(codec::decode_read_success(golden, Bytes(40960, 'x')));

  const std::vector<PageCase> cases = {
      {"flag 2", hex("02 000000 00000001 00000001 75 54"), {}},
      {"reserved byte", hex("01 000100 00000001 00000001 75 54"), {}},
      {"lengths do not add up", hex("01 000000 00000002 00000001 75 54"), {}},
      {"head of 11 bytes", hex("01 000000 00000000 000000"), {}},
      {"text of 40961 bytes", golden, Bytes(40961, 'x')},
      {"text not UTF-8", golden, hex("ff")},
  };
  for (const PageCase& c : cases) EXPECT_FALSE(codec::decode_read_success(c.metadata, c.body)) << c.name;
  EXPECT_EQ(malformed_answer_error(PortOperation::ReadPage), BrowserError::Operation);
}

TEST(NavigateAnswer, OnlyAnEmptyAnswerSucceeds) {
  EXPECT_TRUE(codec::decode_navigate_success({}, {}));
  EXPECT_FALSE(codec::decode_navigate_success(hex("00"), {}));
  EXPECT_FALSE(codec::decode_navigate_success({}, hex("00")));
  EXPECT_EQ(malformed_answer_error(PortOperation::NavigateTab), BrowserError::TransportOutcomeUnknown);
}

}  // namespace
}  // namespace tovrin_mcp::browser
