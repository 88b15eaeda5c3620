/*
 * Table-driven tests for the act boundary. parse_canonical_act turns JSON tool arguments into a
 * page number and a typed Act variant, or into a CanonicalActError that keeps the "kind" text.
 * parse_reference and parse_key check the reference and key-chord sub-grammars the parser relies
 * on. canonical_act_references and canonical_act_output map a parsed act and its ActOutcome to the
 * element ids and text-plus-JSON reply. kActKinds ties each kind name to an Act variant index, and
 * ActKindName checks that tie through the parser.
 */
#include <gtest/gtest.h>

#include "boundary/act_output.hpp"
#include "boundary/act_parse.hpp"

namespace tovrin_mcp::boundary {
namespace {

using nlohmann::json;
using namespace browser;

// Parses `text` and expects an act on page 1.
std::optional<Act> act_of(std::string_view text) {
  // json::parse throws on malformed text, so every row must be valid JSON. A refused act returns
  // nullopt so the caller's ASSERT names the row. A wrong page is recorded by EXPECT_EQ but still
  // returns the act.
  auto parsed = parse_canonical_act(json::parse(text));
  if (!parsed) return std::nullopt;
  EXPECT_EQ(parsed->page, 1u) << text;
  return parsed->act;
}

// This inverts act_of: an accepted input yields nullopt, which makes the caller's ASSERT_TRUE flag
// arguments that should have been refused.
std::optional<CanonicalActError> act_error_of(const json& arguments) {
  auto parsed = parse_canonical_act(arguments);
  if (parsed) return std::nullopt;
  return parsed.error();
}

// Only kind is set, so every other field keeps its default; StructuredForm uses this to check that
// structured() echoes the kind.
CanonicalActError with_kind(std::string kind) {
  return CanonicalActError{.kind = std::move(kind)};
}

TEST(ParseCanonicalAct, AcceptedShapes) {
  // This builds 64 fields, the largest list the parser accepts; a 65th is refused below. Refs
  // cycle through e2, e3, e1 (i = 1 gives 1 % 3 + 1 = 2), so duplicate refs must be accepted and
  // kept in order.
  std::vector<FillField> sixty_four;
  json items = json::array();
  for (std::uint32_t i = 1; i <= 64; ++i) {
    sixty_four.push_back({i % 3 + 1, "v" + std::to_string(i)});
    items.push_back({{"ref", "e" + std::to_string(i % 3 + 1)}, {"value", "v" + std::to_string(i)}});
  }
  const json fill64 = {{"kind", "fill"}, {"page", 1}, {"fields", items}};

  // Wrong-typed optional values, such as clickCount "2", 2.0, -1 or null and button 5 or null,
  // fall back to Left and 1 rather than being refused. An integer count out of range is refused in
  // the next test, and 2147483647 is the largest count kept. Press modifier values imply Shift 1,
  // Control 2, Alt 4, Meta 8; for example, Meta+Shift gives 9. Scroll defaults to 3.0 and keeps
  // negative amounts. Single ref/value fill becomes a one-field Fill. dialog_accept keeps ""
  // distinct from an absent text.
  const std::vector<std::pair<std::string, Act>> cases = {
      {R"({"kind":"click","page":1,"ref":"e1"})", act::Click{1, MouseButton::Left, 1}},
      {R"({"kind":"click","page":1,"ref":"e1","clickCount":"2"})", act::Click{1, MouseButton::Left, 1}},
      {R"({"kind":"click","page":1,"ref":"e1","clickCount":2.0})", act::Click{1, MouseButton::Left, 1}},
      {R"({"kind":"click","page":1,"ref":"e1","clickCount":-1})", act::Click{1, MouseButton::Left, 1}},
      {R"({"kind":"click","page":1,"ref":"e1","clickCount":null})", act::Click{1, MouseButton::Left, 1}},
      {R"({"kind":"click","page":1,"ref":"e1","clickCount":2147483647})",
       act::Click{1, MouseButton::Left, 2147483647}},
      {R"({"kind":"click","page":1,"ref":"e1","button":5})", act::Click{1, MouseButton::Left, 1}},
      {R"({"kind":"click","page":1,"ref":"e1","button":null})", act::Click{1, MouseButton::Left, 1}},
      {R"({"kind":"click","page":1,"ref":"e7","button":"right","clickCount":2})",
       act::Click{7, MouseButton::Right, 2}},
      {R"({"kind":"click","page":1,"ref":"e4294967295"})", act::Click{4294967295u, MouseButton::Left, 1}},
      {R"({"kind":"type","page":1,"ref":"e3","text":""})", act::Type{3, "", false}},
      {R"({"kind":"type","page":1,"ref":"e3","text":" hi ","clear":true})", act::Type{3, " hi ", true}},
      {R"({"kind":"fill","page":1,"ref":"e2","value":"x"})", act::Fill{{{2, "x"}}}},
      {R"({"kind":"fill","page":1,"fields":[{"ref":"e4","value":"a"},{"value":"b","ref":"e4"}]})",
       act::Fill{{{4, "a"}, {4, "b"}}}},
      {fill64.dump(), act::Fill{sixty_four}},
      {R"({"kind":"press","page":1,"ref":"e2","key":"Meta+Shift+K"})", act::Press{2, "K", {9}}},
      {R"({"kind":"press","page":1,"ref":"e2","key":"Control+Shift+a"})", act::Press{2, "a", {3}}},
      {R"({"kind":"press","page":1,"ref":"e2","key":"Enter"})", act::Press{2, "Enter", {0}}},
      {R"({"kind":"press","page":1,"ref":"e2","key":"Shift"})", act::Press{2, "Shift", {0}}},
      {R"({"kind":"press","page":1,"ref":"e2","key":"Alt+Alt+F4"})", act::Press{2, "F4", {4}}},
      {R"({"kind":"hover","page":1,"ref":"e5"})", act::Hover{5}},
      {R"({"kind":"focus","page":1,"ref":"e5"})", act::Focus{5}},
      {R"({"kind":"check","page":1,"ref":"e5"})", act::Check{5}},
      {R"({"kind":"uncheck","page":1,"ref":"e5"})", act::Uncheck{5}},
      {R"({"kind":"select","page":1,"ref":"e5","value":"Option B"})", act::Select{5, "Option B"}},
      {R"({"kind":"scroll","page":1,"direction":"down"})",
       act::Scroll{std::nullopt, ScrollDirection::Down, 3.0}},
      {R"({"kind":"scroll","page":1,"direction":"left","amount":-2,"ref":"e9"})",
       act::Scroll{9, ScrollDirection::Left, -2.0}},
      {R"({"kind":"scroll","page":1,"direction":"up","amount":0.5})",
       act::Scroll{std::nullopt, ScrollDirection::Up, 0.5}},
      {R"({"kind":"drag","page":1,"ref":"e3","targetRef":"e8"})", act::Drag{3, 8}},
      {R"({"kind":"click_at","page":1,"x":10,"y":-2.5})", act::ClickAt{10.0, -2.5, MouseButton::Left, 1}},
      {R"({"kind":"click_at","page":1,"x":1e300,"y":18446744073709551615,"button":"middle","clickCount":3})",
       act::ClickAt{1e300, 18446744073709551615.0, MouseButton::Middle, 3}},
      {R"({"kind":"type_at","page":1,"x":1,"y":2,"text":"t"})", act::TypeAt{1, 2, "t", false}},
      {R"({"kind":"hover_at","page":1,"x":0,"y":0})", act::HoverAt{0, 0}},
      {R"({"kind":"drag_at","page":1,"startX":1,"startY":2,"endX":3.5,"endY":-4})",
       act::DragAt{1, 2, 3.5, -4}},
      {R"({"kind":"dialog_accept","page":1})", act::DialogAccept{std::nullopt}},
      {R"({"kind":"dialog_accept","page":1,"text":""})", act::DialogAccept{""}},
      {R"({"kind":"dialog_dismiss","page":1})", act::DialogDismiss{}},
  };
  // ASSERT stops at the first refused row, so *act is never read from an empty optional.
  for (const auto& [text, expected] : cases) {
    const auto act = act_of(text);
    ASSERT_TRUE(act.has_value()) << text;
    EXPECT_EQ(*act, expected) << text;
  }
}

TEST(ParseCanonicalAct, PageBounds) {
  // 4294967295 is the largest page accepted; 4294967296 is refused in the next test, so a page
  // fits in 32 unsigned bits.
  auto parsed = parse_canonical_act(json::parse(R"({"kind":"hover","page":4294967295,"ref":"e1"})"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->page, 4294967295u);
  // A page built in code as a signed integer reads like a parsed one.
  parsed = parse_canonical_act(json{{"kind", "hover"}, {"page", std::int64_t{3}}, {"ref", "e1"}});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->page, 3u);
}

// Every refusal carries code "unsupported_act_shape". The kind is carried whenever "kind" is a
// JSON string, even an unknown or empty one; otherwise it is nullopt.
TEST(ParseCanonicalAct, RefusedShapesCarryTheKindText) {
  // The list is built by hand to 65 entries, one more than the largest list accepted.
  std::string fill65 = R"({"kind":"fill","page":1,"fields":[)";
  for (int i = 0; i < 65; ++i) fill65 += std::string(i ? "," : "") + R"({"ref":"e1","value":"v"})";
  fill65 += "]}";

  // The page must be a JSON integer from 1 to 4294967295; 1.0, "1" and null are refused. Any key
  // outside a kind's set is refused, even with a null value or an empty name. A reference is "e"
  // followed by decimal digits without a leading zero, and drag needs both refs. An empty fill
  // list, a fill that mixes ref/value with fields, and a scroll amount of zero or -0.0 are all
  // refused.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      // No kind to carry.
      {R"([{"kind":"click"}])", std::nullopt},
      {R"("click")", std::nullopt},
      {R"({"page":1,"ref":"e1"})", std::nullopt},
      {R"({"kind":5,"page":1})", std::nullopt},
      {R"({"kind":null,"page":1})", std::nullopt},
      // Unknown kinds keep their text.
      {R"({"kind":"tap","page":1})", "tap"},
      {R"({"kind":"Click","page":1,"ref":"e1"})", "Click"},
      {R"({"kind":"","page":1})", ""},
      // Page.
      {R"({"kind":"click","ref":"e1"})", "click"},
      {R"({"kind":"click","page":0,"ref":"e1"})", "click"},
      {R"({"kind":"click","page":1.0,"ref":"e1"})", "click"},
      {R"({"kind":"click","page":4294967296,"ref":"e1"})", "click"},
      {R"({"kind":"click","page":-1,"ref":"e1"})", "click"},
      {R"({"kind":"click","page":"1","ref":"e1"})", "click"},
      {R"({"kind":"click","page":null,"ref":"e1"})", "click"},
      // Keys outside the kind's set, whatever their value.
      {R"({"kind":"click","page":1,"ref":"e1","value":"x"})", "click"},
      {R"({"kind":"click","page":1,"ref":"e1","extra":null})", "click"},
      {R"({"kind":"click","page":1,"ref":"e1","":1})", "click"},
      {R"({"kind":"dialog_dismiss","page":1,"text":"x"})", "dialog_dismiss"},
      {R"({"kind":"hover_at","page":1,"x":1,"y":2,"ref":"e1"})", "hover_at"},
      // References.
      {R"({"kind":"click","page":1})", "click"},
      {R"({"kind":"click","page":1,"ref":1})", "click"},
      {R"({"kind":"click","page":1,"ref":"e"})", "click"},
      {R"({"kind":"click","page":1,"ref":"e0"})", "click"},
      {R"({"kind":"click","page":1,"ref":"e01"})", "click"},
      {R"({"kind":"click","page":1,"ref":"E1"})", "click"},
      {R"({"kind":"click","page":1,"ref":"e+1"})", "click"},
      {R"({"kind":"click","page":1,"ref":"e1 "})", "click"},
      {R"({"kind":"click","page":1,"ref":"e4294967296"})", "click"},
      {R"({"kind":"drag","page":1,"ref":"e1"})", "drag"},
      // Button and click count.
      {R"({"kind":"click","page":1,"ref":"e1","button":"Left"})", "click"},
      {R"({"kind":"click_at","page":1,"x":1,"y":1,"button":""})", "click_at"},
      {R"({"kind":"click","page":1,"ref":"e1","clickCount":0})", "click"},
      {R"({"kind":"click","page":1,"ref":"e1","clickCount":2147483648})", "click"},
      // Strings and booleans.
      {R"({"kind":"type","page":1,"ref":"e1"})", "type"},
      {R"({"kind":"type","page":1,"ref":"e1","text":5})", "type"},
      {R"({"kind":"type","page":1,"ref":"e1","text":"t","clear":null})", "type"},
      {R"({"kind":"type_at","page":1,"x":1,"y":1,"text":"t","clear":"true"})", "type_at"},
      {R"({"kind":"select","page":1,"ref":"e1"})", "select"},
      // Coordinates.
      {R"({"kind":"click_at","page":1,"x":"1","y":1})", "click_at"},
      {R"({"kind":"hover_at","page":1,"x":1})", "hover_at"},
      {R"({"kind":"drag_at","page":1,"startX":1,"startY":2,"endX":3})", "drag_at"},
      // Key chords.
      {R"({"kind":"press","page":1,"ref":"e1","key":"ctrl+a"})", "press"},
      {R"({"kind":"press","page":1,"ref":"e1","key":"a+"})", "press"},
      {R"({"kind":"press","page":1,"ref":"e1","key":""})", "press"},
      {R"({"kind":"press","page":1,"ref":"e1"})", "press"},
      // Scroll.
      {R"({"kind":"scroll","page":1,"direction":"down","amount":0})", "scroll"},
      {R"({"kind":"scroll","page":1,"direction":"down","amount":-0.0})", "scroll"},
      {R"({"kind":"scroll","page":1,"direction":"down","amount":"3"})", "scroll"},
      {R"({"kind":"scroll","page":1,"direction":"down","ref":null})", "scroll"},
      {R"({"kind":"scroll","page":1,"direction":"down","ref":"e01"})", "scroll"},
      {R"({"kind":"scroll","page":1,"direction":"Down"})", "scroll"},
      {R"({"kind":"scroll","page":1})", "scroll"},
      // Fill.
      {R"({"kind":"fill","page":1,"fields":[]})", "fill"},
      {fill65, "fill"},
      {R"({"kind":"fill","page":1,"fields":[{"ref":"e1","value":"v","x":1}]})", "fill"},
      {R"({"kind":"fill","page":1,"fields":[{"ref":"e1"}]})", "fill"},
      {R"({"kind":"fill","page":1,"fields":[{"ref":"e1","value":1}]})", "fill"},
      {R"({"kind":"fill","page":1,"fields":["e1"]})", "fill"},
      {R"({"kind":"fill","page":1,"fields":{"ref":"e1","value":"v"}})", "fill"},
      {R"({"kind":"fill","page":1,"ref":"e1","fields":[{"ref":"e1","value":"v"}]})", "fill"},
      {R"({"kind":"fill","page":1,"value":"v","fields":[{"ref":"e1","value":"v"}]})", "fill"},
      {R"({"kind":"fill","page":1,"value":"v"})", "fill"},
      {R"({"kind":"fill","page":1,"ref":"e1"})", "fill"},
      {R"({"kind":"fill","page":1})", "fill"},
      // Dialog answer.
      {R"({"kind":"dialog_accept","page":1,"text":null})", "dialog_accept"},
  };
  // Each row checks both the carried kind and the single shared error code.
  for (const auto& [text, kind] : cases) {
    const auto error = act_error_of(json::parse(text));
    ASSERT_TRUE(error.has_value()) << text;
    EXPECT_EQ(error->kind, kind) << text;
    EXPECT_EQ(error->code, "unsupported_act_shape");
  }
}

// The reference grammar is lowercase "e" then a decimal from 1 to 4294967295 with no sign, leading
// zero or trailing text. A 20-digit number overflows and is refused, and an absent string gives
// nullopt.
TEST(ParseReference, Table) {
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<std::uint32_t>>> cases = {
      {"e1", 1},
      {"e4294967295", 4294967295u},
      {"e4294967296", std::nullopt},
      {"e99999999999999999999", std::nullopt},
      {"e", std::nullopt},
      {"e0", std::nullopt},
      {"e01", std::nullopt},
      {"E1", std::nullopt},
      {"e-1", std::nullopt},
      {"e1x", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // value_or gives the nullopt row a readable label in the failure message.
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parse_reference(text), expected) << text.value_or("(none)");
}

// A chord is zero or more exact, case-sensitive modifier names joined by "+", then the key. A
// repeated modifier sets its bit once. A lone modifier name is itself the key with no bits. An
// empty segment refuses the whole chord. "a+b" is refused because "a" is not a modifier name. The
// key may contain spaces, as in "a b".
TEST(ParseKey, Table) {
  using Chord = std::optional<std::pair<std::string, KeyModifiers>>;
  // This wraps the expected key and modifier bits in the optional pair that parse_key returns.
  const auto chord = [](std::string key, std::uint16_t bits) {
    return Chord(std::pair{std::move(key), KeyModifiers{bits}});
  };
  const std::vector<std::pair<std::string_view, Chord>> cases = {
      {"Control+Shift+a", chord("a", 3)},
      {"Meta+Shift+K", chord("K", 9)},
      {"Enter", chord("Enter", 0)},
      {"Shift", chord("Shift", 0)},
      {"Shift+Shift+a", chord("a", 1)},
      {"Alt+Control+Meta+Shift+x", chord("x", 15)},
      {"Shift+a b", chord("a b", 1)},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+a", std::nullopt},
      {"a+", std::nullopt},
      {"Shift++a", std::nullopt},
      {"ctrl+a", std::nullopt},
      {"shift+a", std::nullopt},
      {"a+b", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_key(text), expected) << text;
}

TEST(CanonicalActError, StructuredForm) {
  // The 17 names follow this order, which ActKindName below ties to the Act variant indexes.
  const auto supported = json::array({"click", "click_at", "type", "type_at", "fill", "press", "hover",
                                      "hover_at", "focus", "check", "uncheck", "select", "scroll", "drag",
                                      "drag_at", "dialog_accept", "dialog_dismiss"});
  // A default error has no kind, which structured() writes as JSON null rather than leaving the
  // key out.
  EXPECT_EQ(CanonicalActError{}.structured(),
            (json{{"code", "unsupported_act_shape"}, {"kind", nullptr}, {"supportedKinds", supported}}));
  EXPECT_EQ(with_kind("tap").structured()["kind"], "tap");
  // Keys are written code, kind, supportedKinds.
  EXPECT_TRUE(CanonicalActError{}.structured().dump().starts_with(
      R"({"code":"unsupported_act_shape","kind":null,"supportedKinds":["click","click_at",)"));
}

// act_kind_name maps a variant to its wire name.
TEST(ActKindName, FollowsTheCaseOrder) {
  EXPECT_EQ(act_kind_name(act::Click{}), "click");
  EXPECT_EQ(act_kind_name(act::Scroll{}), "scroll");
  EXPECT_EQ(act_kind_name(act::ClickAt{}), "click_at");
  EXPECT_EQ(act_kind_name(act::DialogDismiss{}), "dialog_dismiss");
  // This counts the kinds that parse from bare {"kind","page"} arguments, such as dialog_dismiss.
  // For each of them, the parsed variant index must equal the kind's position in kActKinds.
  std::size_t read = 0;
  for (std::size_t i = 0; i < browser::kActKinds.size(); ++i) {
    const json arguments = {{"kind", browser::kActKinds[i].name}, {"page", 1}};
    const auto error = act_error_of(arguments);
    // Only the kinds without required fields read from bare arguments.
    if (!error) {
      ++read;
      EXPECT_EQ(parse_canonical_act(arguments)->act.index(), i) << browser::kActKinds[i].name;
    }
  }
  // This guards against a loop that checks nothing when every kind requires fields.
  EXPECT_GT(read, 0u) << "no kind was read from bare arguments";
}

// Ids come in field order with duplicates kept, and drag gives the source before the target. A
// scroll without a ref, and the coordinate and dialog kinds, give an empty list.
TEST(CanonicalActReferences, ByKind) {
  EXPECT_EQ(canonical_act_references(act::Click{12}), (std::vector<std::uint32_t>{12}));
  EXPECT_EQ(canonical_act_references(act::Fill{{{4, "a"}, {9, "b"}, {4, "c"}}}),
            (std::vector<std::uint32_t>{4, 9, 4}));
  EXPECT_EQ(canonical_act_references(act::Drag{3, 8}), (std::vector<std::uint32_t>{3, 8}));
  EXPECT_EQ(canonical_act_references(act::Scroll{6, ScrollDirection::Up, 1}),
            (std::vector<std::uint32_t>{6}));
  EXPECT_TRUE(canonical_act_references(act::Scroll{}).empty());
  for (const Act& none : std::vector<Act>{act::ClickAt{}, act::TypeAt{}, act::HoverAt{}, act::DragAt{},
                                          act::DialogAccept{}, act::DialogDismiss{}}) {
    EXPECT_TRUE(canonical_act_references(none).empty()) << none.index();
  }
}

TEST(CanonicalActOutput, Shapes) {
  // The outcome flags are copied into the structured reply under camel-case names. dialog_opened
  // and scrolled_into_view keep their false defaults here.
  const ActOutcome calm{.generation = 7, .settled_ms = 120, .navigated = false, .focus_changed = true};
  // The kind name is passed separately from the act. The last argument, 99, does not appear in a
  // click reply.
  auto out = canonical_act_output(2, act::Click{12}, "click", calm, 99);
  EXPECT_EQ(out.text, "action completed");
  EXPECT_EQ(out.structured, (json{{"page", 2},
                                  {"kind", "click"},
                                  {"generation", 7},
                                  {"navigated", false},
                                  {"dialogOpened", false},
                                  {"focusChanged", true},
                                  {"scrolledIntoView", false},
                                  {"settledMs", 120},
                                  {"dialog", nullptr},
                                  {"ref", "e12"}}));

  // ref is the first field's id, and fieldsCompleted is the last argument, 3, not a count of
  // distinct refs.
  out = canonical_act_output(2, act::Fill{{{4, "a"}, {9, "b"}, {4, "c"}}}, "fill", calm, 3);
  EXPECT_EQ(out.structured["ref"], "e4");
  EXPECT_EQ(out.structured["fieldsCompleted"], 3);
  EXPECT_FALSE(out.structured.contains("targetRef"));

  // A scroll without a ref leaves the "ref" key out entirely rather than writing null.
  out = canonical_act_output(2, act::Scroll{}, "scroll", calm, 0);
  EXPECT_FALSE(out.structured.contains("ref"));

  out = canonical_act_output(2, act::Drag{3, 8}, "drag", calm, 0);
  EXPECT_EQ(out.structured["ref"], "e3");
  EXPECT_EQ(out.structured["targetRef"], "e8");
  EXPECT_FALSE(out.structured.contains("fieldsCompleted"));

  // An opened dialog appends a suffix to the text and fills "dialog" with a code and a recovery
  // hint; otherwise "dialog" is null.
  const ActOutcome dialog{.generation = 8, .navigated = true, .dialog_opened = true};
  out = canonical_act_output(5, act::ClickAt{1, 2}, "click_at", dialog, 0);
  EXPECT_EQ(out.text, "action completed; browser dialog opened");
  EXPECT_EQ(out.structured["dialogOpened"], true);
  EXPECT_EQ(out.structured["dialog"],
            (json{{"code", "dialog_opened"},
                  {"recovery", "A browser dialog is open; resolve it before continuing."}}));
  // Coordinate and dialog kinds never write a ref key, which matches their empty reference lists.
  for (const Act& none : std::vector<Act>{act::ClickAt{}, act::TypeAt{}, act::HoverAt{}, act::DragAt{},
                                          act::DialogAccept{}, act::DialogDismiss{}}) {
    EXPECT_FALSE(canonical_act_output(1, none, act_kind_name(none), calm, 0).structured.contains("ref"));
  }
}

}  // namespace
}  // namespace tovrin_mcp::boundary
