/*
 * Turns the JSON arguments of an act call into a browser::Act and its page number.
 * parse_canonical_act checks the object, looks up "kind" in browser::kActKinds, checks the page,
 * and refuses any key the kind does not allow. Only after that does read_fields build the act from
 * the kind's members, using the small readers in this file. Every failure is a CanonicalActError.
 * Past the kind lookup the error carries the kind name, and its structured() form lists the
 * supported kinds.
 */
#include "boundary/act_parse.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovrin_mcp::boundary {
namespace {

using browser::Act;
using browser::FillField;
using browser::KeyModifiers;
using browser::MouseButton;
using browser::ScrollDirection;
using nlohmann::json;

// Page numbers and references must fit in uint32.
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// Click counts are capped at the largest signed 32-bit value.
constexpr std::uint64_t kMaxClickCount = 2147483647;
// A fill's "fields" array holds 1..64 items.
constexpr std::size_t kMaxFillFields = 64;

// Every refusal past the kind lookup has this one shape, naming only the kind; it never says which
// member failed.
CanonicalActError refusal(std::string_view kind) {
  return CanonicalActError{.kind = std::string(kind)};
}

// Returns a pointer to the member, or null when the member is absent, so callers can test for
// absence without copying.
const json* member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A JSON integer written without sign, fraction or exponent. A value built
// in code as a signed integer counts too when it is not negative, so the
// class does not depend on how the value was made.
std::optional<std::uint64_t> non_negative_integer(const json& value) {
  // A value stored as unsigned is taken as is, and a signed one only when it is 0 or more. A float
  // such as 1.0 is never treated as an integer here.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

// A required string reference such as "e7", read through parse_reference. An absent, non-string or
// malformed value is refused.
std::expected<std::uint32_t, CanonicalActError> reference(const json& object, std::string_view key,
                                                          std::string_view kind) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::unexpected(refusal(kind));
  const auto number = parse_reference(value->get_ref<const std::string&>());
  if (!number) return std::unexpected(refusal(kind));
  return *number;
}

// Absent or not a string: left. A string must name a button.
std::expected<MouseButton, CanonicalActError> button(const json& object, std::string_view kind) {
  const json* value = member(object, "button");
  // A number or null under "button" falls back to left instead of being refused.
  if (value == nullptr || !value->is_string()) return MouseButton::Left;
  const auto& name = value->get_ref<const std::string&>();
  if (name == "left") return MouseButton::Left;
  if (name == "middle") return MouseButton::Middle;
  if (name == "right") return MouseButton::Right;
  return std::unexpected(refusal(kind));
}

// Absent or not a non-negative integer: 1. Otherwise 1..2147483647.
std::expected<std::uint32_t, CanonicalActError> click_count(const json& object, std::string_view kind) {
  const json* value = member(object, "clickCount");
  if (value == nullptr) return 1;
  const auto count = non_negative_integer(*value);
  // A float such as 2.0, a negative number or any other non-integer also gives 1, because
  // non_negative_integer returns nothing for them. Only 0 and counts above kMaxClickCount are
  // refused.
  if (!count) return 1;
  if (*count == 0 || *count > kMaxClickCount) return std::unexpected(refusal(kind));
  return static_cast<std::uint32_t>(*count);
}

std::expected<ScrollDirection, CanonicalActError> direction(const json& object, std::string_view kind) {
  // "direction" is required: an absent value, a non-string, or any name other than up, down, left
  // and right is refused.
  const json* value = member(object, "direction");
  if (value != nullptr && value->is_string()) {
    const auto& name = value->get_ref<const std::string&>();
    if (name == "up") return ScrollDirection::Up;
    if (name == "down") return ScrollDirection::Down;
    if (name == "left") return ScrollDirection::Left;
    if (name == "right") return ScrollDirection::Right;
  }
  return std::unexpected(refusal(kind));
}

std::expected<double, CanonicalActError> scroll_amount(const json& object, std::string_view kind) {
  const json* value = member(object, "amount");
  // An absent amount defaults to 3. Zero and non-finite values are refused, and negative amounts
  // pass.
  if (value == nullptr) return 3.0;
  if (!value->is_number()) return std::unexpected(refusal(kind));
  const auto amount = value->get<double>();
  if (!std::isfinite(amount) || amount == 0) return std::unexpected(refusal(kind));
  return amount;
}

std::expected<std::optional<std::uint32_t>, CanonicalActError> optional_reference(const json& object,
                                                                                  std::string_view kind) {
  // Absence gives an empty optional. Any present value, even null, must be a valid reference.
  if (member(object, "ref") == nullptr) return std::optional<std::uint32_t>{};
  auto ref = reference(object, "ref", kind);
  if (!ref) return std::unexpected(ref.error());
  return std::optional(*ref);
}

std::expected<std::optional<std::string>, CanonicalActError> prompt_text(const json& object,
                                                                         std::string_view kind) {
  const json* value = member(object, "text");
  // Absence gives no text; a present non-string value, even null, is refused.
  if (value == nullptr) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(refusal(kind));
  return std::optional(value->get<std::string>());
}

std::expected<FillField, CanonicalActError> fill_item(const json& item, std::string_view kind) {
  // An item needs exactly two members, and both ref and value must be present. So an item with a
  // third key, or with one of the two missing, is refused.
  if (!item.is_object() || item.size() != 2) return std::unexpected(refusal(kind));
  auto ref = reference(item, "ref", kind);
  if (!ref) return std::unexpected(ref.error());
  auto value = required_string(item, "value", kind);
  if (!value) return std::unexpected(value.error());
  return FillField{.ref = *ref, .value = std::move(*value)};
}

// Reads the fields of the kind at `index`. The object has passed the key check.
std::expected<Act, CanonicalActError> read_fields(std::size_t index, const json& o, std::string_view kind) {
  namespace act = browser::act;
  // Every failure looks alike, so the reading order within a kind is free.
  const auto all = [](const auto&... results) { return (results.has_value() && ...); };
  // The index is the one act_kind_named returned for the kind. Each case reads that kind's members
  // and builds the act named in its return, and any failed read breaks out to the common refusal
  // at the end.
  switch (index) {
    case 0: {
      auto ref = reference(o, "ref", kind);
      auto b = button(o, kind);
      auto count = click_count(o, kind);
      // All readers run before the check. They only read, so the act is built only when every
      // result has a value.
      if (!all(ref, b, count)) break;
      return act::Click{.ref = *ref, .button = *b, .click_count = *count};
    }
    case 1: {
      auto ref = reference(o, "ref", kind);
      auto text = required_string(o, "text", kind);
      auto clear = optional_bool(o, kind);
      if (!all(ref, text, clear)) break;
      return act::Type{.ref = *ref, .text = std::move(*text), .clear = *clear};
    }
    case 2: {
      auto fields = parse_fill(o, kind);
      if (!fields) break;
      return act::Fill{.fields = std::move(*fields)};
    }
    case 3: {
      auto ref = reference(o, "ref", kind);
      auto key = required_string(o, "key", kind);
      if (!all(ref, key)) break;
      // The key is parsed as a chord only once it is known to be a string: "Shift+Enter" gives key
      // "Enter" with Shift set.
      auto chord = parse_key(*key);
      if (!chord) break;
      return act::Press{.ref = *ref, .key = std::move(chord->first), .modifiers = chord->second};
    }
    case 4:
    case 5:
    case 6:
    // Four kinds that take only a reference share one read, and the index picks which act is
    // built.
    case 7: {
      auto ref = reference(o, "ref", kind);
      if (!ref) break;
      if (index == 4) return act::Hover{.ref = *ref};
      if (index == 5) return act::Focus{.ref = *ref};
      if (index == 6) return act::Check{.ref = *ref};
      return act::Uncheck{.ref = *ref};
    }
    case 8: {
      auto ref = reference(o, "ref", kind);
      auto value = required_string(o, "value", kind);
      if (!all(ref, value)) break;
      return act::Select{.ref = *ref, .value = std::move(*value)};
    }
    case 9: {
      auto ref = optional_reference(o, kind);
      auto dir = direction(o, kind);
      auto amount = scroll_amount(o, kind);
      if (!all(ref, dir, amount)) break;
      return act::Scroll{.ref = *ref, .direction = *dir, .amount = *amount};
    }
    case 10: {
      auto ref = reference(o, "ref", kind);
      auto target = reference(o, "targetRef", kind);
      if (!all(ref, target)) break;
      return act::Drag{.ref = *ref, .target_ref = *target};
    }
    case 11: {
      // Coordinates accept any JSON number; no range is checked here.
      auto x = coordinate(o, "x", kind);
      auto y = coordinate(o, "y", kind);
      auto b = button(o, kind);
      auto count = click_count(o, kind);
      if (!all(x, y, b, count)) break;
      return act::ClickAt{.x = *x, .y = *y, .button = *b, .click_count = *count};
    }
    case 12: {
      auto x = coordinate(o, "x", kind);
      auto y = coordinate(o, "y", kind);
      auto text = required_string(o, "text", kind);
      auto clear = optional_bool(o, kind);
      if (!all(x, y, text, clear)) break;
      return act::TypeAt{.x = *x, .y = *y, .text = std::move(*text), .clear = *clear};
    }
    case 13: {
      auto x = coordinate(o, "x", kind);
      auto y = coordinate(o, "y", kind);
      if (!all(x, y)) break;
      return act::HoverAt{.x = *x, .y = *y};
    }
    case 14: {
      auto sx = coordinate(o, "startX", kind);
      auto sy = coordinate(o, "startY", kind);
      auto ex = coordinate(o, "endX", kind);
      auto ey = coordinate(o, "endY", kind);
      if (!all(sx, sy, ex, ey)) break;
      return act::DragAt{.start_x = *sx, .start_y = *sy, .end_x = *ex, .end_y = *ey};
    }
    case 15: {
      // The prompt text is optional; its absence leaves the act without text.
      auto text = prompt_text(o, kind);
      if (!text) break;
      return act::DialogAccept{.text = std::move(*text)};
    }
    case 16:
      // Dismiss reads nothing, and the key check has already refused any extra member.
      return act::DialogDismiss{};
    default:
      break;
  }
  return std::unexpected(refusal(kind));
}

}  // namespace

std::string_view act_kind_name(const Act& act) {
  return browser::act::kind_name(act);
}

json CanonicalActError::structured() const {
  json kinds = json::array();
  // Lists the names at the indices in kActKindsListed, in that order.
  for (const std::size_t index : browser::kActKindsListed) kinds.push_back(browser::kActKinds[index].name);
  return json{
      {"code", code},
      {"kind", kind ? json(*kind) : json(nullptr)},
      {"supportedKinds", std::move(kinds)},
  };
}

std::optional<std::uint32_t> parse_reference(std::optional<std::string_view> text) {
  // Needs "e" and at least one digit, so "e" alone, "E5" and an absent text are refused.
  if (!text || text->size() < 2 || text->front() != 'e') return std::nullopt;
  const auto digits = text->substr(1);
  // A leading zero is refused, so "e0" and "e07" fail and each number has a single spelling.
  if (digits.front() == '0') return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so number is at most 4294967295 before the next multiply and
    // number*10+9 cannot overflow uint64. "e4294967296" is refused.
    if (number > kMaxU32) return std::nullopt;
  }
  return static_cast<std::uint32_t>(number);
}

// Splits at each '+'. Every part before the last must be Shift, Control, Alt or Meta, and the last
// part is the key. "Control+Shift+k" gives key "k" with both bits set, and a repeat such as
// "Shift+Shift+a" sets the same bit again.
std::optional<std::pair<std::string, KeyModifiers>> parse_key(std::string_view text) {
  KeyModifiers modifiers;
  while (true) {
    const auto plus = text.find('+');
    const auto part = text.substr(0, plus);
    // An empty part refuses the chord, so "+", "Shift+" and "Shift++" fail; a '+' key cannot be
    // named.
    if (part.empty()) return std::nullopt;
    if (plus == std::string_view::npos) return std::pair{std::string(part), modifiers};
    if (part == "Shift") {
      modifiers.bits |= KeyModifiers::kShift;
    } else if (part == "Control") {
      modifiers.bits |= KeyModifiers::kControl;
    } else if (part == "Alt") {
      modifiers.bits |= KeyModifiers::kAlt;
    } else if (part == "Meta") {
      modifiers.bits |= KeyModifiers::kMeta;
    } else {
      // A non-modifier before a '+' is refused, so "a+Shift" fails.
      return std::nullopt;
    }
    text.remove_prefix(plus + 1);
  }
}

std::expected<std::string, CanonicalActError> required_string(const json& object, std::string_view key,
                                                              std::string_view kind) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::unexpected(refusal(kind));
  return value->get<std::string>();
}

std::expected<bool, CanonicalActError> optional_bool(const json& object, std::string_view kind) {
  // Only the "clear" member is read. Absence means false, and a non-boolean is refused.
  const json* value = member(object, "clear");
  if (value == nullptr) return false;
  if (!value->is_boolean()) return std::unexpected(refusal(kind));
  return value->get<bool>();
}

std::expected<double, CanonicalActError> coordinate(const json& object, std::string_view key,
                                                    std::string_view kind) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_number()) return std::unexpected(refusal(kind));
  return value->get<double>();
}

std::expected<std::vector<FillField>, CanonicalActError> parse_fill(const json& object,
                                                                    std::string_view kind) {
  // ref and value are looked up before fields, so a call that mixes the two forms can be refused.
  const bool has_ref = member(object, "ref") != nullptr;
  const bool has_value = member(object, "value") != nullptr;
  const json* fields = member(object, "fields");
  if (fields != nullptr) {
    if (has_ref || has_value) return std::unexpected(refusal(kind));
    // "fields" must be a non-empty array of at most kMaxFillFields items.
    if (!fields->is_array() || fields->empty() || fields->size() > kMaxFillFields) {
      return std::unexpected(refusal(kind));
    }
    std::vector<FillField> parsed;
    parsed.reserve(fields->size());
    for (const auto& item : *fields) {
      auto field = fill_item(item, kind);
      // The first bad item refuses the whole fill.
      if (!field) return std::unexpected(field.error());
      parsed.push_back(std::move(*field));
    }
    return parsed;
  }
  // Without "fields", one ref and value are read and returned as a one-item list, so both forms
  // give the same shape.
  auto ref = reference(object, "ref", kind);
  if (!ref) return std::unexpected(ref.error());
  auto value = required_string(object, "value", kind);
  if (!value) return std::unexpected(value.error());
  std::vector<FillField> single;
  single.push_back(FillField{.ref = *ref, .value = std::move(*value)});
  return single;
}

std::expected<ParsedAct, CanonicalActError> parse_canonical_act(json arguments) {
  // Errors raised before the kind is known carry no kind.
  if (!arguments.is_object()) return std::unexpected(CanonicalActError{});
  const json* kind_value = member(arguments, "kind");
  if (kind_value == nullptr || !kind_value->is_string()) return std::unexpected(CanonicalActError{});
  const std::string kind = kind_value->get<std::string>();
  const auto named = browser::act_kind_named(kind);
  // An unknown kind string is refused, with that string as the error's kind.
  if (!named) return std::unexpected(refusal(kind));
  const std::size_t index = *named;

  const json* page_value = member(arguments, "page");
  // "page" is required and must be an integer 1..4294967295. A float such as 1.0 is refused here,
  // unlike clickCount, which falls back to 1.
  const auto page = page_value == nullptr ? std::nullopt : non_negative_integer(*page_value);
  if (!page || *page == 0 || *page > kMaxU32) return std::unexpected(refusal(kind));

  const auto allowed = browser::kActKinds[index].keys();
  // Every key other than page and kind must be an argument the kind lists. An unknown key refuses
  // the act before any member is read, which read_fields relies on.
  for (const auto& [key, unused] : arguments.get_ref<const json::object_t&>()) {
    const bool taken =
        std::any_of(allowed.begin(), allowed.end(),
                    [&key](const browser::ActArgument& argument) { return argument.key == key; });
    if (key != "page" && key != "kind" && !taken) return std::unexpected(refusal(kind));
  }

  auto act = read_fields(index, arguments, kind);
  if (!act) return std::unexpected(act.error());
  // The narrowing keeps the value, because the page was checked against kMaxU32 above.
  return ParsedAct{.page = static_cast<std::uint32_t>(*page), .act = std::move(*act)};
}

}  // namespace tovrin_mcp::boundary
