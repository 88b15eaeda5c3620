#pragma once

// The typed act request: one user-like input action on a page, as the act
// tool's argument parser builds it, and its wire form (operation 0x500 at
// version 2) with the strict check of the browser's answer.

#include "browser/wire/tranche.hpp"
#include "domain/ids.hpp"

#include <cstdint>
#include <optional>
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

// "click", "type", ..., "dialog_dismiss": the name of each kind, by position.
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
