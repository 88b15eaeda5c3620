/*
 * Checks a version-2 act and writes it as a fixed run of fields followed by a variable text
 * section, then checks the browser's fixed 24-byte answer against the act that was sent. lay_out
 * turns each kind into one common Layout, applying that kind's own rules. encode_request_v2 then
 * applies the rules every kind shares and writes the Layout in a fixed field order.
 * decode_success_v2 reads the answer by byte offset and refuses reserved bits and out-of-range
 * values. It uses target_count and v2_reference_at to check any reported target against the act.
 */
#include "browser/wire/act.hpp"

#include <array>
#include <cmath>
#include <type_traits>

namespace tovrin_mcp::browser::act {
namespace {

using tranche::Bytes;
using tranche::ByteView;
using tranche::Decoded;
using tranche::Fields;
using tranche::refuse;
using tranche::Writer;

constexpr std::size_t kHeadSize = 112;
// Bounds the text section that follows the fixed fields. For scale, the largest Fill that passes
// lay_out is 64 * 8 + 16384 = 16896 bytes.
constexpr std::size_t kTextSectionLimit = 32656;
constexpr std::size_t kActTextLimit = 4096;
constexpr std::size_t kKeyLimit = 64;
constexpr std::size_t kFillFieldsMax = 64;
constexpr std::size_t kFillValuesLimit = 16384;
constexpr std::uint32_t kClickCountMax = 2147483647;
// An answer whose settled time is above this is refused.
constexpr std::uint32_t kSettledMsMax = 15000;

// The request fields of one act; a field a kind does not use stays 0.
struct Layout {
  // Bit 0 is set by Type and TypeAt when clearing first; the value 2 marks a present dialog
  // answer.
  std::uint8_t text_flags = 0;
  // The button plus 1, so 0 stands for a kind without a button. direction_code below is built the
  // same way.
  std::uint8_t button_code = 0;
  std::uint8_t direction_code = 0;
  std::uint32_t click_count = 0;
  std::uint16_t modifiers = 0;
  std::uint16_t field_count = 0;
  std::uint32_t reference = 0;
  std::uint32_t target_reference = 0;
  double x = 0;
  double y = 0;
  double end_x = 0;
  double end_y = 0;
  double amount = 0;
  Bytes text;
  // Whether the kind targets snapshot elements; encode_request_v2 ties this to whether the
  // snapshot id is all zero.
  bool names_elements = false;
};

// References run from 1 to tranche::kMaxReference inclusive, so 0 is never a valid reference.
bool valid_reference(std::uint32_t ref) {
  return ref >= 1 && ref <= tranche::kMaxReference;
}

bool valid_button(MouseButton button) {
  // The enum is a byte and may hold values beyond Right, so the range is checked here.
  return static_cast<std::uint8_t>(button) <= 2;
}

bool valid_click_count(std::uint32_t count) {
  return count >= 1 && count <= kClickCountMax;
}

// The limit counts bytes, not characters.
bool valid_text(std::string_view text, std::size_t limit) {
  return text.size() <= limit && tranche::valid_utf8(text);
}

Bytes text_bytes(std::string_view text) {
  const ByteView view = tranche::as_bytes(text);
  return Bytes(view.begin(), view.end());
}

// Fills the layout of `act`, or refuses it. The per-kind rules live here; the
// rules shared by every kind are applied by the caller.
std::optional<Layout> lay_out(const ActV2& v2) {
  Layout out;
  const bool ok = std::visit(
      [&out, &v2](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        // Click and ClickAt share the button and count rules and both take the v2 click modifiers.
        // They differ only in targeting a reference or a point.
        if constexpr (std::is_same_v<T, Click> || std::is_same_v<T, ClickAt>) {
          if (!valid_button(a.button) || !valid_click_count(a.click_count)) return false;
          // For example, Left (0) is sent as 1 and Right (2) as 3.
          out.button_code = static_cast<std::uint8_t>(static_cast<std::uint8_t>(a.button) + 1);
          out.click_count = a.click_count;
          out.modifiers = v2.click_modifiers.bits;
          if constexpr (std::is_same_v<T, Click>) {
            out.reference = a.ref;
            out.names_elements = true;
            return valid_reference(a.ref);
          } else {
            out.x = a.x;
            out.y = a.y;
            return true;
          }
        } else if constexpr (std::is_same_v<T, Type>) {
          if (!valid_reference(a.ref) || !valid_text(a.text, kActTextLimit)) return false;
          out.reference = a.ref;
          out.text_flags = a.clear ? 1 : 0;
          out.text = text_bytes(a.text);
          out.names_elements = true;
          return true;
        } else if constexpr (std::is_same_v<T, Fill>) {
          // A Fill must have between 1 and 64 fields.
          if (a.fields.empty() || a.fields.size() > kFillFieldsMax) return false;
          std::size_t values = 0;
          for (const FillField& field : a.fields) {
            if (!valid_reference(field.ref) || !valid_text(field.value, kActTextLimit)) return false;
            values += field.value.size();
          }
          // Each value may reach 4096 bytes, but the sum is capped. For example, five 4000-byte
          // values total 20000 and are refused even though each one passes alone.
          if (values > kFillValuesLimit) return false;
          Writer w(a.fields.size() * 8 + values);
          for (const FillField& field : a.fields) {
            // Each field is written as a 4-byte reference, a 4-byte length and then the value
            // bytes. For example, fields "ab" and "" give 10 + 8 = 18 bytes.
            w.u32(field.ref).u32(static_cast<std::uint32_t>(field.value.size())).text(field.value);
          }
          out.text = std::move(w).take();
          out.field_count = static_cast<std::uint16_t>(a.fields.size());
          out.names_elements = true;
          return true;
        } else if constexpr (std::is_same_v<T, Press>) {
          // The key name must be non-empty and at most 64 bytes.
          if (!valid_reference(a.ref) || a.key.empty() || !valid_text(a.key, kKeyLimit)) return false;
          out.reference = a.ref;
          out.modifiers = a.modifiers.bits;
          out.text = text_bytes(a.key);
          out.names_elements = true;
          return true;
        } else if constexpr (std::is_same_v<T, Hover> || std::is_same_v<T, Focus> ||
                             std::is_same_v<T, Check> || std::is_same_v<T, Uncheck>) {
          out.reference = a.ref;
          out.names_elements = true;
          return valid_reference(a.ref);
        } else if constexpr (std::is_same_v<T, Select>) {
          if (!valid_reference(a.ref) || !valid_text(a.value, kActTextLimit)) return false;
          out.reference = a.ref;
          out.text = text_bytes(a.value);
          out.names_elements = true;
          return true;
        } else if constexpr (std::is_same_v<T, Scroll>) {
          if (static_cast<std::uint8_t>(a.direction) > 3) return false;
          // A NaN, an infinite amount or an amount of zero is refused; a negative amount passes.
          if (!std::isfinite(a.amount) || a.amount == 0) return false;
          if (a.ref && !valid_reference(*a.ref)) return false;
          out.reference = a.ref.value_or(0);
          out.direction_code = static_cast<std::uint8_t>(static_cast<std::uint8_t>(a.direction) + 1);
          out.amount = a.amount;
          // A scroll with no reference names no elements, so it must come with an all-zero
          // snapshot id.
          out.names_elements = a.ref.has_value();
          return true;
        } else if constexpr (std::is_same_v<T, Drag>) {
          out.reference = a.ref;
          out.target_reference = a.target_ref;
          out.names_elements = true;
          // Both references are stored before they are checked; on a refusal the whole Layout is
          // discarded anyway.
          return valid_reference(a.ref) && valid_reference(a.target_ref);
        } else if constexpr (std::is_same_v<T, TypeAt>) {
          // Coordinates are not checked here; the caller checks every coordinate for finiteness.
          if (!valid_text(a.text, kActTextLimit)) return false;
          out.x = a.x;
          out.y = a.y;
          out.text_flags = a.clear ? 1 : 0;
          out.text = text_bytes(a.text);
          return true;
        } else if constexpr (std::is_same_v<T, HoverAt>) {
          out.x = a.x;
          out.y = a.y;
          return true;
        } else if constexpr (std::is_same_v<T, DragAt>) {
          out.x = a.start_x;
          out.y = a.start_y;
          out.end_x = a.end_x;
          out.end_y = a.end_y;
          return true;
        } else if constexpr (std::is_same_v<T, DialogAccept>) {
          // A present answer, even an empty one, is flagged.
          if (a.text) {
            if (!valid_text(*a.text, kActTextLimit)) return false;
            // Flag 2 tells an empty answer apart from no answer, which leaves the flag at 0.
            out.text_flags = 2;
            out.text = text_bytes(*a.text);
          }
          return true;
        } else {
          static_assert(std::is_same_v<T, DialogDismiss>);
          return true;
        }
      },
      v2.act);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::string_view kind_name(std::size_t index) {
  // Past the end of kActKinds the name is an empty view.
  return index < kActKinds.size() ? kActKinds[index].name : std::string_view{};
}

std::string_view kind_name(const Act& act) {
  return kind_name(act.index());
}

std::size_t target_count(const Act& act) {
  // Every kind other than Fill counts as one target, including kinds with no reference such as
  // DialogDismiss.
  if (const auto* fill = std::get_if<Fill>(&act)) return fill->fields.size();
  return 1;
}

ActV2 upgrade_to_v2(Act act) {
  return ActV2{std::move(act), KeyModifiers{}};
}

std::optional<std::uint32_t> v2_reference_at(const ActV2& v2, std::uint16_t index) {
  return std::visit(
      [index](const auto& a) -> std::optional<std::uint32_t> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Fill>) {
          if (index < a.fields.size()) return a.fields[index].ref;
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, Scroll>) {
          // A Scroll yields its optional reference at any index.
          return a.ref;
        } else if constexpr (std::is_same_v<T, Click> || std::is_same_v<T, Type> ||
                             std::is_same_v<T, Press> || std::is_same_v<T, Select> ||
                             std::is_same_v<T, Hover> || std::is_same_v<T, Focus> ||
                             std::is_same_v<T, Check> || std::is_same_v<T, Uncheck> ||
                             std::is_same_v<T, Drag>) {
          // For Drag only the dragged element is reported at index 0, never target_ref.
          if (index == 0) return a.ref;
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      v2.act);
}

Decoded<Bytes> encode_request_v2(const domain::TabRef& tab, std::uint32_t generation,
                                 const domain::Bytes16& snapshot_id, const ActV2& act) {
  if (generation == 0) return refuse();
  const std::optional<Layout> layout = lay_out(act);
  if (!layout) return refuse();
  // Unused coordinate fields stay 0 and pass; this catches NaN or infinite values in the point
  // kinds.
  if (!std::isfinite(layout->x) || !std::isfinite(layout->y) || !std::isfinite(layout->end_x) ||
      !std::isfinite(layout->end_y)) {
    return refuse();
  }
  if (layout->text.size() > kTextSectionLimit) return refuse();
  const bool zero_snapshot = tranche::all_zero(snapshot_id);
  // A kind that names elements needs a snapshot id that is not all zero, and a kind that names
  // none needs one that is all zero.
  if (layout->names_elements == zero_snapshot) return refuse();

  Writer w(kHeadSize + layout->text.size());
  // The write order is the wire layout. After the tab, the fixed fields take 88 bytes, ending with
  // the text length and 4 zero bytes before the text itself.
  w.tab(tab)
      .u32(generation)
      .bytes16(snapshot_id)
      .u8(kind_code(act.act))
      .u8(layout->text_flags)
      .u8(layout->button_code)
      .u8(layout->direction_code)
      .u32(layout->click_count)
      .u16(layout->modifiers)
      .u16(layout->field_count)
      .u32(layout->reference)
      .u32(layout->target_reference)
      .f64(layout->x)
      .f64(layout->y)
      .f64(layout->end_x)
      .f64(layout->end_y)
      .f64(layout->amount)
      .u32(static_cast<std::uint32_t>(layout->text.size()))
      .zeros(4)
      .bytes(layout->text);
  return std::move(w).take();
}

Decoded<ActSuccessV2> decode_success_v2(ByteView metadata, ByteView body, const ActV2& act,
                                        std::uint32_t request_generation) {
  // A valid answer has an empty body and exactly 24 bytes of metadata, read by fixed offsets
  // below.
  if (!body.empty() || metadata.size() != 24) return refuse();
  const Fields f(metadata);
  ActSuccessV2 out;
  out.kind_code = f.u8(0);
  const std::uint8_t effects = f.u8(1);
  out.generation = f.u32(4);
  out.settled_ms = f.u32(8);
  const std::uint8_t report = f.u8(12);
  out.completed_count = f.u16(14);
  out.target_index = f.u16(16);
  out.target_reference = f.u32(18);
  out.target_code = f.u16(22);

  if (out.kind_code != kind_code(act.act)) return refuse();
  // Only the four low effect bits are defined, and bytes 2, 3 and 13 must be zero.
  if (effects > 0x0F || !f.zero(2, 2) || f.u8(13) != 0) return refuse();
  out.navigated = (effects & 1) != 0;
  out.dialog_opened = (effects & 2) != 0;
  out.focus_changed = (effects & 4) != 0;
  out.scrolled_into_view = (effects & 8) != 0;
  // The page generation moves exactly when the act navigated.
  if (out.generation == 0 || (out.generation != request_generation) != out.navigated) return refuse();
  if (out.settled_ms > kSettledMsMax) return refuse();

  const std::size_t targets = target_count(act.act);
  // Report 0 means every target completed: there is no code or reference, the index is 0xFFFF, and
  // the count equals the targets. A three-field Fill must report 3.
  if (report == 0) {
    if (out.target_code != 0 || out.target_reference != 0 || out.target_index != 0xFFFF ||
        out.completed_count != targets) {
      return refuse();
    }
  } else if (report == 1) {
    // Report 1 names the first failed target, so the completed count must equal its index. For
    // example, a Fill failing at field 1 reports 1 completed, index 1 and a non-zero code.
    if (out.target_code == 0 || out.completed_count != out.target_index || out.target_index >= targets) {
      return refuse();
    }
    // The reported reference must match the act's own. A kind with no reference, such as ClickAt,
    // must report 0.
    if (out.target_reference != v2_reference_at(act, out.target_index).value_or(0)) return refuse();
    out.target_reported = true;
  } else {
    return refuse();
  }
  return out;
}

}  // namespace tovrin_mcp::browser::act
