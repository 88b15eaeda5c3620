/*
 * Checks how browser act requests are encoded and how their answers are decoded, against fixed
 * byte layouts and limits. Each act is first lifted by act::upgrade_to_v2. It is then encoded with
 * a tab reference, a page generation and a snapshot id into a 112-byte fixed part followed by an
 * optional text body. The answer is a 24-byte metadata block, decoded against the same upgraded
 * act and the request's generation 7. Refused requests and malformed answers both come back as
 * empty tranche::Decoded values, and the operation tables map each to an error.
 */
#include "browser/wire/act.hpp"
#include "browser/wire/operations.hpp"
#include "test_bytes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tovrin_mcp::browser {
namespace {

using test::Bytes;
using test::hex;
using test::tab_ref;
using test::operator+;

// Only the first byte is set and the rest are zero, which is what kSnapshotHex spells out. In
// these tests an all-zero id means no snapshot. Acts that name an element reference need a
// non-zero id. Coordinate acts, scrolls without a reference and dialog acts need the zero one, as
// RefusalTable checks.
const domain::Bytes16 kSnapshot{0xAA};
const domain::Bytes16 kNoSnapshot{};

// Hex of tab_ref(1): the shared token followed by tab number 1 as an 8-byte big-endian value. With
// the 4-byte generation and the 16-byte snapshot, the act fields therefore begin at byte 44.
const std::string kTab = std::string(test::kTokenHex) + "0000000000000001";
const std::string kSnapshotHex = "aa000000000000000000000000000000";
const std::string kZeroSnapshotHex = "00000000000000000000000000000000";
using test::kZero8;

// The act is upgraded to the v2 form before encoding for tab 1. The generation defaults to 7, the
// same generation decode_act expects back. The result is empty when the encoder refuses.
tranche::Decoded<Bytes> encode(const Act& a, const domain::Bytes16& snapshot = kSnapshot,
                               std::uint32_t generation = 7) {
  return act::encode_request_v2(tab_ref(1), generation, snapshot, act::upgrade_to_v2(a));
}

// ---- Kinds -------------------------------------------------------------------

TEST(ActKinds, NamesAndCodesFollowTheDeclaredOrder) {
  // Listed in declaration order, because the loop requires code i + 1 for entry i: click is 1 and
  // dialog_dismiss is 17. These codes are the first byte after the snapshot in a request and the
  // first byte of an answer.
  const Act acts[] = {act::Click{},        act::Type{},         act::Fill{},    act::Press{},   act::Hover{},
                      act::Focus{},        act::Check{},        act::Uncheck{}, act::Select{},  act::Scroll{},
                      act::Drag{},         act::ClickAt{},      act::TypeAt{},  act::HoverAt{}, act::DragAt{},
                      act::DialogAccept{}, act::DialogDismiss{}};
  const char* names[] = {"click",   "type",     "fill",    "press",         "hover",         "focus",
                         "check",   "uncheck",  "select",  "scroll",        "drag",          "click_at",
                         "type_at", "hover_at", "drag_at", "dialog_accept", "dialog_dismiss"};
  for (std::size_t i = 0; i < std::size(acts); ++i) {
    EXPECT_EQ(act::kind_name(acts[i]), names[i]);
    EXPECT_EQ(act::kind_code(acts[i]), i + 1);
  }
}

// ---- Request metadata -----------------------------------------------------------

TEST(ActRequest, GoldenClick) {
  // Reference 5, right button, two clicks. After the 44-byte prefix come: kind 01, a zero flag
  // byte, button byte 03, a zero direction byte, click count 2, zero modifiers, zero fill count,
  // reference 5, a zero second reference, five zero doubles, and a zero body length with its zero
  // reserved word.
  const auto bytes = encode(act::Click{5, MouseButton::Right, 2});
  ASSERT_TRUE(bytes);
  const Bytes expected =
      hex(kTab + "00000007" + kSnapshotHex + "01 00 03 00  00000002  0000  0000  00000005  00000000" +
          kZero8 + kZero8 + kZero8 + kZero8 + kZero8 + "00000000 00000000");
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(bytes->size(), 112u);
}

TEST(ActRequest, GoldenKindsWithTexts) {
  struct Golden {
    std::string name;
    Act act;
    domain::Bytes16 snapshot;
    std::string after_snapshot;  // bytes 44 onward
  };
  // Byte 45 is a flag: 01 for clear on type, and 02 when a dialog answer is present, even an empty
  // one. Byte 46 is the button, 47 the direction, then the click count, 16-bit modifiers
  // (Shift|Control gives 0003), 16-bit fill count, two references, and five big-endian doubles (x,
  // y, end x, end y, scroll amount). The body length and a reserved zero word follow, then the
  // body. A fill body repeats reference, length and bytes, so 0x13 = 19 = (4+4+1) + (4+4+2).
  const std::vector<Golden> table = {
      {"fill", act::Fill{{{1, "a"}, {2, "bc"}}}, kSnapshot,
       "03 00 00 00 00000000 0000 0002 00000000 00000000" + kZero8 + kZero8 + kZero8 + kZero8 + kZero8 +
           "00000013 00000000 00000001 00000001 61 00000002 00000002 6263"},
      {"type with clear", act::Type{4, "hi", true}, kSnapshot,
       "02 01 00 00 00000000 0000 0000 00000004 00000000" + kZero8 + kZero8 + kZero8 + kZero8 + kZero8 +
           "00000002 00000000 6869"},
      {"press", act::Press{3, "Enter", KeyModifiers{KeyModifiers::kShift | KeyModifiers::kControl}},
       kSnapshot,
       "04 00 00 00 00000000 0003 0000 00000003 00000000" + kZero8 + kZero8 + kZero8 + kZero8 + kZero8 +
           "00000005 00000000 456e746572"},
      {"select", act::Select{9, "v"}, kSnapshot,
       "09 00 00 00 00000000 0000 0000 00000009 00000000" + kZero8 + kZero8 + kZero8 + kZero8 + kZero8 +
           "00000001 00000000 76"},
      {"scroll without a reference", act::Scroll{std::nullopt, ScrollDirection::Down, 2.5}, kNoSnapshot,
       "0a 00 00 02 00000000 0000 0000 00000000 00000000" + kZero8 + kZero8 + kZero8 + kZero8 +
           "4004000000000000 00000000 00000000"},
      {"scroll with a reference", act::Scroll{6, ScrollDirection::Left, -1}, kSnapshot,
       "0a 00 00 03 00000000 0000 0000 00000006 00000000" + kZero8 + kZero8 + kZero8 + kZero8 +
           "bff0000000000000 00000000 00000000"},
      {"drag", act::Drag{1, 2}, kSnapshot,
       "0b 00 00 00 00000000 0000 0000 00000001 00000002" + kZero8 + kZero8 + kZero8 + kZero8 + kZero8 +
           "00000000 00000000"},
      {"click at", act::ClickAt{1.5, -2, MouseButton::Left, 1}, kNoSnapshot,
       "0c 00 01 00 00000001 0000 0000 00000000 00000000 3ff8000000000000 c000000000000000" + kZero8 +
           kZero8 + kZero8 + "00000000 00000000"},
      {"type at", act::TypeAt{0, 1, "x", false}, kNoSnapshot,
       "0d 00 00 00 00000000 0000 0000 00000000 00000000" + kZero8 + "3ff0000000000000" + kZero8 + kZero8 +
           kZero8 + "00000001 00000000 78"},
      {"drag at", act::DragAt{1, 2, 3, 4}, kNoSnapshot,
       "0f 00 00 00 00000000 0000 0000 00000000 00000000 3ff0000000000000 4000000000000000 "
       "4008000000000000 4010000000000000" +
           kZero8 + "00000000 00000000"},
      {"dialog accept without an answer", act::DialogAccept{}, kNoSnapshot,
       "10 00 00 00 00000000 0000 0000 00000000 00000000" + kZero8 + kZero8 + kZero8 + kZero8 + kZero8 +
           "00000000 00000000"},
      {"dialog accept with an empty answer", act::DialogAccept{""}, kNoSnapshot,
       "10 02 00 00 00000000 0000 0000 00000000 00000000" + kZero8 + kZero8 + kZero8 + kZero8 + kZero8 +
           "00000000 00000000"},
      {"dialog accept with an answer", act::DialogAccept{"ok"}, kNoSnapshot,
       "10 02 00 00 00000000 0000 0000 00000000 00000000" + kZero8 + kZero8 + kZero8 + kZero8 + kZero8 +
           "00000002 00000000 6f6b"},
      {"dialog dismiss", act::DialogDismiss{}, kNoSnapshot,
       "11 00 00 00 00000000 0000 0000 00000000 00000000" + kZero8 + kZero8 + kZero8 + kZero8 + kZero8 +
           "00000000 00000000"},
  };
  for (const Golden& g : table) {
    // The expected prefix follows the row's snapshot, so rows using kNoSnapshot expect 16 zero
    // bytes there.
    const std::string snapshot_hex = tranche::all_zero(g.snapshot) ? kZeroSnapshotHex : kSnapshotHex;
    const auto bytes = encode(g.act, g.snapshot);
    ASSERT_TRUE(bytes) << g.name;
    EXPECT_EQ(*bytes, hex(kTab + "00000007" + snapshot_hex + g.after_snapshot)) << g.name;
  }
}

TEST(ActRequest, LargestFillIsSent) {
  act::Fill fill;
  // 64 fields of 256 bytes reach the field-count limit and the 16384-byte value total exactly.
  // Each field costs 4 bytes of reference, 4 of length and its value, so the body is 64 × 264 =
  // 16896 bytes.
  for (std::uint32_t i = 1; i <= 64; ++i) fill.fields.push_back({i, std::string(256, 'v')});
  const auto bytes = encode(fill);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 112u + 16896);
}

// Builds count fields with consecutive references starting at first_ref, each holding value_size
// copies of 'v'.
act::Fill fill_of(std::size_t count, std::size_t value_size, std::uint32_t first_ref = 1) {
  act::Fill fill;
  for (std::size_t i = 0; i < count; ++i) {
    fill.fields.push_back({static_cast<std::uint32_t>(first_ref + i), std::string(value_size, 'v')});
  }
  return fill;
}

TEST(ActRequest, RefusalTable) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Starts from the accepted maximum and adds one byte to the last value. That gives 16385 value
  // bytes in total while every single value stays far below 4097.
  act::Fill over_total = fill_of(64, 256);
  over_total.fields.back().value.push_back('v');
  struct Refused {
    std::string name;
    Act act;
    domain::Bytes16 snapshot = kSnapshot;
    std::uint32_t generation = 7;
  };
  // Together with LimitsThemselvesAreAccepted this pins the ranges: references 1 to 4096, click
  // counts 1 to 2147483647, type texts up to 4096 bytes of UTF-8, 1 to 64 fill fields, press keys
  // of 1 to 64 bytes, finite non-zero scroll amounts, finite coordinates, known buttons and
  // directions, and a non-zero generation. The last rows require a snapshot exactly when the act
  // carries an element reference.
  const std::vector<Refused> table = {
      {"generation 0", act::Click{1}, kSnapshot, 0},
      {"reference 0", act::Click{0}},
      {"reference 4097", act::Hover{4097}},
      {"reference 0 of focus", act::Focus{0}},
      {"reference 0 of check", act::Check{0}},
      {"reference 0 of uncheck", act::Uncheck{0}},
      {"click count 0", act::Click{1, MouseButton::Left, 0}},
      {"click count 2147483648", act::Click{1, MouseButton::Left, 2147483648u}},
      {"unknown button", act::Click{1, static_cast<MouseButton>(3), 1}},
      {"type text of 4097 bytes", act::Type{1, std::string(4097, 't'), false}},
      {"type text not UTF-8", act::Type{1, "\xFF", false}},
      {"fill without fields", act::Fill{}},
      {"fill of 65 fields", fill_of(65, 1)},
      {"fill values of 16385 bytes", over_total},
      {"fill value of 4097 bytes", fill_of(1, 4097)},
      {"fill reference 0", fill_of(1, 1, 0)},
      {"fill reference 4097", fill_of(1, 1, 4097)},
      {"press without a key", act::Press{1, "", {}}},
      {"press key of 65 bytes", act::Press{1, std::string(65, 'k'), {}}},
      {"select value of 4097 bytes", act::Select{1, std::string(4097, 's')}},
      {"select reference 0", act::Select{0, "v"}},
      {"scroll amount 0", act::Scroll{std::nullopt, ScrollDirection::Up, 0.0}, kNoSnapshot},
      {"scroll amount -0", act::Scroll{std::nullopt, ScrollDirection::Up, -0.0}, kNoSnapshot},
      {"scroll amount NaN", act::Scroll{std::nullopt, ScrollDirection::Up, kNaN}, kNoSnapshot},
      {"scroll amount infinite", act::Scroll{std::nullopt, ScrollDirection::Up, kInf}, kNoSnapshot},
      {"scroll amount -infinite", act::Scroll{std::nullopt, ScrollDirection::Up, -kInf}, kNoSnapshot},
      {"scroll reference 0", act::Scroll{0u, ScrollDirection::Up, 1}},
      {"scroll reference 4097", act::Scroll{4097u, ScrollDirection::Up, 1}},
      {"unknown direction", act::Scroll{std::nullopt, static_cast<ScrollDirection>(4), 1}, kNoSnapshot},
      {"drag target 0", act::Drag{1, 0}},
      {"drag target 4097", act::Drag{1, 4097}},
      {"drag reference 0", act::Drag{0, 1}},
      {"click at x NaN", act::ClickAt{kNaN, 0, MouseButton::Left, 1}, kNoSnapshot},
      {"click at count 0", act::ClickAt{0, 0, MouseButton::Left, 0}, kNoSnapshot},
      {"type at y infinite", act::TypeAt{0, kInf, "x", false}, kNoSnapshot},
      {"type at text of 4097 bytes", act::TypeAt{0, 0, std::string(4097, 't'), false}, kNoSnapshot},
      {"hover at x -infinite", act::HoverAt{-kInf, 0}, kNoSnapshot},
      {"drag at end y NaN", act::DragAt{0, 0, 0, kNaN}, kNoSnapshot},
      {"dialog answer of 4097 bytes", act::DialogAccept{std::string(4097, 'a')}, kNoSnapshot},
      {"click without a snapshot", act::Click{1}, kNoSnapshot},
      {"fill without a snapshot", fill_of(1, 1), kNoSnapshot},
      {"scroll with a reference without a snapshot", act::Scroll{3u, ScrollDirection::Up, 1}, kNoSnapshot},
      {"click at with a snapshot", act::ClickAt{0, 0, MouseButton::Left, 1}, kSnapshot},
      {"scroll without a reference with a snapshot", act::Scroll{std::nullopt, ScrollDirection::Up, 1},
       kSnapshot},
      {"dialog dismiss with a snapshot", act::DialogDismiss{}, kSnapshot},
      {"dialog accept with a snapshot", act::DialogAccept{}, kSnapshot},
  };
  for (const Refused& r : table) EXPECT_FALSE(encode(r.act, r.snapshot, r.generation)) << r.name;
  // A refused act request is reported as BrowserError::Operation.
  EXPECT_EQ(operation_info(PortOperation::PerformAct).refused_request, BrowserError::Operation);
}

TEST(ActRequest, LimitsThemselvesAreAccepted) {
  // The upper bounds themselves pass: reference 4096, and click count 2147483647, the largest
  // value below 2^31.
  EXPECT_TRUE(encode(act::Click{4096, MouseButton::Middle, 2147483647}));
  EXPECT_TRUE(encode(act::Type{1, std::string(4096, 't'), false}));
  EXPECT_TRUE(encode(fill_of(1, 4096, 4096)));
  EXPECT_TRUE(encode(act::Press{1, std::string(64, 'k'), {}}));
  // An empty select value is allowed, unlike an empty press key.
  EXPECT_TRUE(encode(act::Select{1, ""}));
  // A 4096-byte dialog answer passes, and like every dialog act it needs the zero snapshot.
  EXPECT_TRUE(encode(act::DialogAccept{std::string(4096, 'a')}, kNoSnapshot));
  // Of the finite scroll amounts only zero is refused, so a tiny positive amount such as 1e-300 is
  // kept.
  EXPECT_TRUE(encode(act::Scroll{std::nullopt, ScrollDirection::Right, 1e-300}, kNoSnapshot));
  // Coordinates only need to be finite; ±1e308 pass.
  EXPECT_TRUE(encode(act::HoverAt{-1e308, 1e308}, kNoSnapshot));
}

// ---- Answers ---------------------------------------------------------------------

struct AnswerFields {
  // The defaults describe a plain successful click answer: kind 1, no effects, the expected
  // generation 7, 120 ms settled, no report, the one target completed, index 0xFFFF, and zero
  // reference and code.
  std::uint8_t kind = 1;
  std::uint8_t effects = 0;
  std::uint32_t generation = 7;
  std::uint32_t settled_ms = 120;
  std::uint8_t report = 0;
  std::uint8_t reserved13 = 0;
  std::uint16_t completed = 1;
  std::uint16_t index = 0xFFFF;
  std::uint32_t reference = 0;
  std::uint16_t code = 0;
  std::uint16_t reserved2 = 0;
};

// Writes the 24-byte answer in wire order, which differs from declaration order. reserved2 fills
// bytes 2 and 3 right after the effects byte, and reserved13 is byte 13, after the report byte.
// Numbers are big-endian, as the golden answer shows.
Bytes act_answer(const AnswerFields& a) {
  tranche::Writer w;
  w.u8(a.kind)
      .u8(a.effects)
      .u16(a.reserved2)
      .u32(a.generation)
      .u32(a.settled_ms)
      .u8(a.report)
      .u8(a.reserved13)
      .u16(a.completed)
      .u16(a.index)
      .u32(a.reference)
      .u16(a.code);
  return std::move(w).take();
}

tranche::Decoded<act::ActSuccessV2> decode_act(const Bytes& metadata, const Act& a, const Bytes& body = {}) {
  // The answer is checked against the upgraded act for kind and references, and against generation
  // 7 from the request.
  return act::decode_success_v2(metadata, body, act::upgrade_to_v2(a), 7);
}

TEST(ActAnswer, GoldenAnswerDecodes) {
  // Effects 0x0f sets all four defined effect bits, which ActOutcome exposes as four true flags.
  // Generation 8 is accepted because bit 0 is set. 0x3a98 = 15000 ms is the largest settle time
  // allowed.
  const Bytes golden = hex("01 0f 0000 00000008 00003a98 00 00 0001 ffff 00000000 0000");
  const auto ok = decode_act(golden, act::Click{1});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->outcome(), (ActOutcome{8, 15000, true, true, true, true}));
  EXPECT_FALSE(ok->target_reported);
}

TEST(ActAnswer, TargetReports) {
  // The fill targets references 11, 12 and 13 at indexes 0, 1 and 2.
  const Act fill = act::Fill{{{11, "a"}, {12, "b"}, {13, "c"}}};
  // Without a report every target must be completed, so completed is 3 for three fields.
  AnswerFields all;
  all.kind = 3;
  all.completed = 3;
  EXPECT_TRUE(decode_act(act_answer(all), fill));
  // A report at index 1 stops after one completed field, names that field's reference 12 and
  // carries the non-zero code 5.
  AnswerFields second;
  second.kind = 3;
  second.report = 1;
  second.completed = 1;
  second.index = 1;
  second.reference = 12;
  second.code = 5;
  const auto reported = decode_act(act_answer(second), fill);
  ASSERT_TRUE(reported);
  EXPECT_TRUE(reported->target_reported);
  EXPECT_EQ(reported->target_reference, 12u);
  EXPECT_EQ(reported->target_code, 5);

  // Kinds without a reference at the index report reference 0.
  AnswerFields at;
  // Kind 12 is click_at, which has no reference, so its report at index 0 carries reference 0.
  at.kind = 12;
  at.report = 1;
  at.completed = 0;
  at.index = 0;
  at.code = 1;
  EXPECT_TRUE(decode_act(act_answer(at), act::ClickAt{0, 0, MouseButton::Left, 1}));
  AnswerFields scroll = at;
  // Kind 10 is scroll. Reference 0 matches a scroll without a reference, and 7 matches one that
  // targets 7.
  scroll.kind = 10;
  EXPECT_TRUE(decode_act(act_answer(scroll), act::Scroll{std::nullopt, ScrollDirection::Up, 1}));
  scroll.reference = 7;
  EXPECT_TRUE(decode_act(act_answer(scroll), act::Scroll{7u, ScrollDirection::Up, 1}));
  AnswerFields drag = at;
  // Kind 11 is drag, and index 0 reports the source reference 4, not the target 9.
  drag.kind = 11;
  drag.reference = 4;
  EXPECT_TRUE(decode_act(act_answer(drag), act::Drag{4, 9}));
}

TEST(ActAnswer, MalformedAnswersAreRefused) {
  const Act click = act::Click{1};
  const Act fill = act::Fill{{{11, "a"}, {12, "b"}, {13, "c"}}};
  // Both helpers start from an accepted answer and apply one change, so each case breaks a single
  // rule.
  auto changed = [](const std::function<void(AnswerFields&)>& change) {
    AnswerFields a;
    change(a);
    return act_answer(a);
  };
  // Starts from the accepted fill report of TargetReports: index 1, reference 12, code 5.
  auto fill_answer = [](const std::function<void(AnswerFields&)>& change) {
    AnswerFields a;
    a.kind = 3;
    a.report = 1;
    a.completed = 1;
    a.index = 1;
    a.reference = 12;
    a.code = 5;
    change(a);
    return act_answer(a);
  };
  struct Case {
    std::string name;
    Bytes metadata;
    Act act;
    Bytes body;
  };
  // Together these cases pin the rules. The answer is exactly 24 bytes with no body and the
  // matching kind. Effects use only the low four bits, and reserved bytes are zero. The generation
  // is non-zero and changes only together with effect bit 0. Settling takes at most 15000 ms, and
  // report is 0 or 1. With no report, code, reference and index stay 0, 0 and 0xFFFF and every
  // target is completed. With a report, the code is non-zero, completed equals the index, and the
  // reference matches the act.
  const std::vector<Case> cases = {
      {"25 bytes", act_answer({}) + hex("00"), click, {}},
      {"23 bytes", Bytes(24 - 1, 0), click, {}},
      {"with a body", act_answer({}), click, hex("00")},
      {"other kind", changed([](AnswerFields& a) { a.kind = 2; }), click, {}},
      {"effects 0x10", changed([](AnswerFields& a) { a.effects = 0x10; }), click, {}},
      {"reserved bytes 2 and 3", changed([](AnswerFields& a) { a.reserved2 = 1; }), click, {}},
      {"reserved byte 13", changed([](AnswerFields& a) { a.reserved13 = 1; }), click, {}},
      {"generation 0", changed([](AnswerFields& a) { a.generation = 0; }), click, {}},
      {"new generation without navigating", changed([](AnswerFields& a) { a.generation = 8; }), click, {}},
      {"navigated within the same generation", changed([](AnswerFields& a) { a.effects = 1; }), click, {}},
      {"settled 15001 ms", changed([](AnswerFields& a) { a.settled_ms = 15001; }), click, {}},
      {"report 2", changed([](AnswerFields& a) { a.report = 2; }), click, {}},
      {"no report but a code", changed([](AnswerFields& a) { a.code = 1; }), click, {}},
      {"no report but a reference", changed([](AnswerFields& a) { a.reference = 1; }), click, {}},
      {"no report but an index", changed([](AnswerFields& a) { a.index = 0; }), click, {}},
      {"no report but completed short", changed([](AnswerFields& a) { a.completed = 0; }), click, {}},
      {"fill without report completes 2 of 3",
       changed([](AnswerFields& a) {
         a.kind = 3;
         a.completed = 2;
       }),
       fill,
       {}},
      {"report without a code", fill_answer([](AnswerFields& a) { a.code = 0; }), fill, {}},
      {"completed differs from the index", fill_answer([](AnswerFields& a) { a.completed = 2; }), fill, {}},
      {"index past the targets",
       fill_answer([](AnswerFields& a) {
         a.index = 3;
         a.completed = 3;
         a.reference = 0;
       }),
       fill,
       {}},
      {"reference of another field", fill_answer([](AnswerFields& a) { a.reference = 13; }), fill, {}},
      {"reference where the act has none",
       changed([](AnswerFields& a) {
         a.kind = 12;
         a.report = 1;
         a.completed = 0;
         a.index = 0;
         a.reference = 1;
         a.code = 1;
       }),
       act::ClickAt{0, 0, MouseButton::Left, 1},
       {}},
  };
  for (const Case& c : cases) EXPECT_FALSE(decode_act(c.metadata, c.act, c.body)) << c.name;
  // Effect bit 0 together with the next generation, 8, is the accepted counterpart of the two
  // generation cases above.
  EXPECT_TRUE(decode_act(changed([](AnswerFields& a) {
                           a.effects = 1;
                           a.generation = 8;
                         }),
                         click));
  // A malformed act answer maps to TransportOutcomeUnknown rather than Operation, and
  // malformed_answer_evicts reports true for acts.
  EXPECT_EQ(malformed_answer_error(PortOperation::PerformAct), BrowserError::TransportOutcomeUnknown);
  EXPECT_TRUE(malformed_answer_evicts(PortOperation::PerformAct));
}

TEST(ActV2, ReferenceAt) {
  // v2_reference_at gives the reference that a report at an index must carry. For a fill it is the
  // field at that position, for a drag the source at 0, and for a scroll its reference at index 3.
  // It gives nothing for coordinate acts or past the end.
  const auto fill = act::upgrade_to_v2(act::Fill{{{11, "a"}, {12, "b"}}});
  EXPECT_EQ(act::v2_reference_at(fill, 1), 12u);
  EXPECT_EQ(act::v2_reference_at(fill, 2), std::nullopt);
  const auto drag = act::upgrade_to_v2(act::Drag{4, 9});
  EXPECT_EQ(act::v2_reference_at(drag, 0), 4u);
  EXPECT_EQ(act::v2_reference_at(drag, 1), std::nullopt);
  const auto scroll = act::upgrade_to_v2(act::Scroll{5u, ScrollDirection::Up, 1});
  EXPECT_EQ(act::v2_reference_at(scroll, 3), 5u);
  EXPECT_EQ(act::v2_reference_at(act::upgrade_to_v2(act::HoverAt{}), 0), std::nullopt);
  // Upgrading a plain click leaves click_modifiers empty.
  EXPECT_EQ(act::upgrade_to_v2(act::Click{1}).click_modifiers, KeyModifiers{});
}

}  // namespace
}  // namespace tovrin_mcp::browser
