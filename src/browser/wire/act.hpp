#pragma once

// The typed act request: one user-like input action on a page, as the act
// tool's argument parser builds it, and its wire form (operation 0x500 at
// version 2) with the strict check of the browser's answer.

#include "browser/wire/tranche.hpp"
#include "domain/ids.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovrin_mcp::browser {

enum class MouseButton : std::uint8_t { Left = 0, Middle = 1, Right = 2 };
enum class ScrollDirection : std::uint8_t { Up = 0, Down = 1, Left = 2, Right = 3 };

// A set of held keys.
struct KeyModifiers {
  static constexpr std::uint16_t kShift = 1;
  static constexpr std::uint16_t kControl = 2;
  static constexpr std::uint16_t kAlt = 4;
  static constexpr std::uint16_t kMeta = 8;

  std::uint16_t bits = 0;
  friend bool operator==(const KeyModifiers&, const KeyModifiers&) = default;
};

// A reference is the number N of an element handle eN of the page's last
// snapshot; it is never 0.
struct FillField {
  std::uint32_t ref = 0;
  std::string value;
  friend bool operator==(const FillField&, const FillField&) = default;
};

// The 17 kinds of act, in their fixed order (the wire's kind code is the
// position plus 1). Coordinates and the scroll amount pass through unchanged.
namespace act {

struct Click {
  std::uint32_t ref = 0;
  MouseButton button = MouseButton::Left;
  std::uint32_t click_count = 1;
  friend bool operator==(const Click&, const Click&) = default;
};
struct Type {
  std::uint32_t ref = 0;
  std::string text;
  bool clear = false;
  friend bool operator==(const Type&, const Type&) = default;
};
struct Fill {
  std::vector<FillField> fields;
  friend bool operator==(const Fill&, const Fill&) = default;
};
struct Press {
  std::uint32_t ref = 0;
  std::string key;  // the key name without modifiers
  KeyModifiers modifiers;
  friend bool operator==(const Press&, const Press&) = default;
};
struct Hover {
  std::uint32_t ref = 0;
  friend bool operator==(const Hover&, const Hover&) = default;
};
struct Focus {
  std::uint32_t ref = 0;
  friend bool operator==(const Focus&, const Focus&) = default;
};
struct Check {
  std::uint32_t ref = 0;
  friend bool operator==(const Check&, const Check&) = default;
};
struct Uncheck {
  std::uint32_t ref = 0;
  friend bool operator==(const Uncheck&, const Uncheck&) = default;
};
struct Select {
  std::uint32_t ref = 0;
  std::string value;  // the option to select
  friend bool operator==(const Select&, const Select&) = default;
};
struct Scroll {
  std::optional<std::uint32_t> ref;
  ScrollDirection direction = ScrollDirection::Down;
  double amount = 0;
  friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct Drag {
  std::uint32_t ref = 0;         // the dragged element
  std::uint32_t target_ref = 0;  // the drop target
  friend bool operator==(const Drag&, const Drag&) = default;
};
struct ClickAt {
  double x = 0;
  double y = 0;
  MouseButton button = MouseButton::Left;
  std::uint32_t click_count = 1;
  friend bool operator==(const ClickAt&, const ClickAt&) = default;
};
struct TypeAt {
  double x = 0;
  double y = 0;
  std::string text;
  bool clear = false;
  friend bool operator==(const TypeAt&, const TypeAt&) = default;
};
struct HoverAt {
  double x = 0;
  double y = 0;
  friend bool operator==(const HoverAt&, const HoverAt&) = default;
};
struct DragAt {
  double start_x = 0;
  double start_y = 0;
  double end_x = 0;
  double end_y = 0;
  friend bool operator==(const DragAt&, const DragAt&) = default;
};
struct DialogAccept {
  std::optional<std::string> text;  // the prompt answer
  friend bool operator==(const DialogAccept&, const DialogAccept&) = default;
};
struct DialogDismiss {
  friend bool operator==(const DialogDismiss&, const DialogDismiss&) = default;
};

}  // namespace act

using Act = std::variant<act::Click, act::Type, act::Fill, act::Press, act::Hover, act::Focus, act::Check,
                         act::Uncheck, act::Select, act::Scroll, act::Drag, act::ClickAt, act::TypeAt,
                         act::HoverAt, act::DragAt, act::DialogAccept, act::DialogDismiss>;

inline constexpr std::size_t kActKindCount = std::variant_size_v<Act>;

// What an argument of the act tool holds.
enum class ActValue : std::uint8_t {
  Reference,   // "e" and a number: an element handle
  Button,      // "left", "middle" or "right"; default left
  ClickCount,  // 1..2147483647; default 1
  Coordinate,  // any number
  Text,
  Flag,        // a boolean, false when absent
  FlagOff,     // the same, advertised with its default
  Key,         // a key chord
  Direction,   // "up", "down", "left" or "right"
  Amount,      // a non-zero number; default 3
  FillFields,  // 1..64 {ref, value} pairs
};

// One key an act kind takes beside "page" and "kind". A kind with two shapes
// (fill: one ref and value, or a list of fields) numbers them; a key of
// shape 1 is advertised only in the second shape.
struct ActArgument {
  std::string_view key;
  bool required = false;
  ActValue value = ActValue::Text;
  std::uint8_t shape = 0;
};

// One act kind. Its position in kActKinds is its case in Act, and the wire's
// kind code is the position plus 1.
struct ActKindFacts {
  std::string_view name;
  // Where the kind stands when the act tool lists the kinds it supports.
  std::uint8_t listed;
  // Malformed arguments of the kind are an invalid-arguments error rather
  // than the structured "unsupported act shape" failure.
  bool strict;
  std::array<ActArgument, 4> arguments;
  std::uint8_t argument_count;

  [[nodiscard]] constexpr std::span<const ActArgument> keys() const {
    return {arguments.data(), argument_count};
  }
};

inline constexpr std::array<ActKindFacts, kActKindCount> kActKinds{{
    {"click",
     0,
     true,
     {{{"ref", true, ActValue::Reference},
       {"button", false, ActValue::Button},
       {"clickCount", false, ActValue::ClickCount}}},
     3},
    {"type",
     2,
     true,
     {{{"ref", true, ActValue::Reference}, {"text", true, ActValue::Text}, {"clear", false, ActValue::Flag}}},
     3},
    {"fill",
     4,
     true,
     {{{"ref", true, ActValue::Reference},
       {"value", true, ActValue::Text},
       {"fields", true, ActValue::FillFields, 1}}},
     3},
    {"press", 5, true, {{{"ref", true, ActValue::Reference}, {"key", true, ActValue::Key}}}, 2},
    {"hover", 6, true, {{{"ref", true, ActValue::Reference}}}, 1},
    {"focus", 8, true, {{{"ref", true, ActValue::Reference}}}, 1},
    {"check", 9, true, {{{"ref", true, ActValue::Reference}}}, 1},
    {"uncheck", 10, true, {{{"ref", true, ActValue::Reference}}}, 1},
    {"select", 11, false, {{{"ref", true, ActValue::Reference}, {"value", true, ActValue::Text}}}, 2},
    {"scroll",
     12,
     true,
     {{{"ref", false, ActValue::Reference},
       {"direction", true, ActValue::Direction},
       {"amount", false, ActValue::Amount}}},
     3},
    {"drag", 13, false, {{{"ref", true, ActValue::Reference}, {"targetRef", true, ActValue::Reference}}}, 2},
    {"click_at",
     1,
     false,
     {{{"x", true, ActValue::Coordinate},
       {"y", true, ActValue::Coordinate},
       {"button", false, ActValue::Button},
       {"clickCount", false, ActValue::ClickCount}}},
     4},
    {"type_at",
     3,
     false,
     {{{"x", true, ActValue::Coordinate},
       {"y", true, ActValue::Coordinate},
       {"text", true, ActValue::Text},
       {"clear", false, ActValue::FlagOff}}},
     4},
    {"hover_at", 7, false, {{{"x", true, ActValue::Coordinate}, {"y", true, ActValue::Coordinate}}}, 2},
    {"drag_at",
     14,
     false,
     {{{"startX", true, ActValue::Coordinate},
       {"startY", true, ActValue::Coordinate},
       {"endX", true, ActValue::Coordinate},
       {"endY", true, ActValue::Coordinate}}},
     4},
    {"dialog_accept", 15, false, {{{"text", false, ActValue::Text}}}, 1},
    {"dialog_dismiss", 16, false, {}, 0},
}};

// The kinds in the order the act tool lists them.
inline constexpr std::array<std::size_t, kActKindCount> kActKindsListed = [] {
  std::array<std::size_t, kActKindCount> order{};
  for (std::size_t i = 0; i < kActKindCount; ++i) order[kActKinds[i].listed] = i;
  return order;
}();

// The position of the kind named `name`; nothing for a name no kind has.
[[nodiscard]] constexpr std::optional<std::size_t> act_kind_named(std::string_view name) {
  for (std::size_t i = 0; i < kActKindCount; ++i) {
    if (kActKinds[i].name == name) return i;
  }
  return std::nullopt;
}

// What the page did after a successful act.
struct ActOutcome {
  std::uint32_t generation = 0;  // the page generation after the act
  std::uint32_t settled_ms = 0;
  bool navigated = false;
  bool dialog_opened = false;
  bool focus_changed = false;
  bool scrolled_into_view = false;
  friend bool operator==(const ActOutcome&, const ActOutcome&) = default;
};

namespace act {

// The name of each kind (kActKinds), by position; empty past the end.
[[nodiscard]] std::string_view kind_name(const Act& act);
[[nodiscard]] std::string_view kind_name(std::size_t index);
// The wire's kind code, 1 to 17.
[[nodiscard]] inline std::uint8_t kind_code(const Act& act) {
  return static_cast<std::uint8_t>(act.index() + 1);
}
// The number of targets: the fields of a Fill, 1 for every other kind.
[[nodiscard]] std::size_t target_count(const Act& act);

// The version-2 form of an act: the same act, and for Click and ClickAt a
// modifier set of their own, which the upgrade leaves empty.
struct ActV2 {
  Act act;
  KeyModifiers click_modifiers;
};

[[nodiscard]] ActV2 upgrade_to_v2(Act act);

// The reference of the act's target at `index`: a Fill's field `index`; the
// (first) reference of Click, Type, Press, Hover, Focus, Check, Uncheck,
// Select and Drag at index 0; a Scroll's optional reference at any index;
// nothing otherwise.
[[nodiscard]] std::optional<std::uint32_t> v2_reference_at(const ActV2& act, std::uint16_t index);

// The request metadata of operation 0x500 at version 2 (the body is empty),
// or a refusal when the act breaks a rule: generation 0; a reference of 0 or
// above 4096; a Fill of 0 or more than 64 fields, or whose values exceed 4096
// bytes each or 16384 together; a text, option value or prompt answer over
// 4096 bytes; a key name empty or over 64 bytes; a click count of 0 or above
// 2147483647; a coordinate that is not finite; a scroll amount that is zero
// or not finite; a text section over 32656 bytes; texts that are not UTF-8;
// a snapshot id that is all zero for a kind naming elements, or not all zero
// for one that names none.
[[nodiscard]] tranche::Decoded<tranche::Bytes> encode_request_v2(const domain::TabRef& tab,
                                                                 std::uint32_t generation,
                                                                 const domain::Bytes16& snapshot_id,
                                                                 const ActV2& act);

// Everything the browser reports for a successful act.
struct ActSuccessV2 {
  std::uint8_t kind_code = 0;
  std::uint32_t generation = 0;
  std::uint32_t settled_ms = 0;
  bool navigated = false;
  bool dialog_opened = false;
  bool focus_changed = false;
  bool scrolled_into_view = false;
  bool target_reported = false;
  std::uint16_t completed_count = 0;
  std::uint16_t target_index = 0;
  std::uint32_t target_reference = 0;
  std::uint16_t target_code = 0;

  [[nodiscard]] ActOutcome outcome() const {
    return {generation, settled_ms, navigated, dialog_opened, focus_changed, scrolled_into_view};
  }
};

// Strict check of the answer to the act `act` sent with `request_generation`.
[[nodiscard]] tranche::Decoded<ActSuccessV2> decode_success_v2(tranche::ByteView metadata,
                                                               tranche::ByteView body, const ActV2& act,
                                                               std::uint32_t request_generation);

}  // namespace act
}  // namespace tovrin_mcp::browser
