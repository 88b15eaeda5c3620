/*
 * Builds the result of a browser act. canonical_act_references visits the act variant to list the
 * element references that case uses. canonical_act_output writes the outcome flags, the first
 * reference and case-specific members into a JSON object, next to a short text line. References
 * are written as "e" followed by the number, the form parse_reference reads back.
 */
#include "boundary/act_output.hpp"

#include <string>
#include <type_traits>
#include <variant>

namespace tovrin_mcp::boundary {
namespace {

using nlohmann::json;

// Reference 12 becomes "e12".
std::string handle(std::uint32_t reference) {
  return "e" + std::to_string(reference);
}

}  // namespace

std::vector<std::uint32_t> canonical_act_references(const browser::Act& act) {
  namespace a = browser::act;
  return std::visit(
      [](const auto& kind) -> std::vector<std::uint32_t> {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, a::Fill>) {
          std::vector<std::uint32_t> refs;
          refs.reserve(kind.fields.size());
          // Repeats are kept, so a fill that names 3 twice lists 3 twice.
          for (const auto& field : kind.fields) refs.push_back(field.ref);
          return refs;
        } else if constexpr (std::is_same_v<Kind, a::Drag>) {
          return {kind.ref, kind.target_ref};
        } else if constexpr (std::is_same_v<Kind, a::Scroll>) {
          // A scroll without a ref lists nothing.
          if (kind.ref) return {*kind.ref};
          return {};
        } else if constexpr (std::is_same_v<Kind, a::Click> || std::is_same_v<Kind, a::Type> ||
                             std::is_same_v<Kind, a::Press> || std::is_same_v<Kind, a::Hover> ||
                             std::is_same_v<Kind, a::Focus> || std::is_same_v<Kind, a::Check> ||
                             std::is_same_v<Kind, a::Uncheck> || std::is_same_v<Kind, a::Select>) {
          return {kind.ref};
        } else {
          // Every other case, such as ClickAt, DragAt or the dialog acts, carries no reference.
          return {};
        }
      },
      act);
}

CanonicalOutput canonical_act_output(std::uint32_t page, const browser::Act& act, std::string_view kind,
                                     const browser::ActOutcome& outcome, std::uint64_t fields_completed) {
  json structured = json::object();
  structured["page"] = page;
  structured["kind"] = std::string(kind);
  structured["generation"] = outcome.generation;
  structured["navigated"] = outcome.navigated;
  structured["dialogOpened"] = outcome.dialog_opened;
  structured["focusChanged"] = outcome.focus_changed;
  structured["scrolledIntoView"] = outcome.scrolled_into_view;
  structured["settledMs"] = outcome.settled_ms;
  // "dialog" is always present: null when no dialog opened, otherwise a code and a recovery hint.
  structured["dialog"] = outcome.dialog_opened
                             ? json{{"code", "dialog_opened"},
                                    {"recovery", "A browser dialog is open; resolve it before continuing."}}
                             : json(nullptr);
  const auto references = canonical_act_references(act);
  // Only the first reference is reported as "ref": the first field's for a fill, the source for a
  // drag.
  if (!references.empty()) structured["ref"] = handle(references.front());
  // Chosen by the act's own case, not by the `kind` text passed in.
  if (std::holds_alternative<browser::act::Fill>(act)) structured["fieldsCompleted"] = fields_completed;
  if (const auto* drag = std::get_if<browser::act::Drag>(&act))
    structured["targetRef"] = handle(drag->target_ref);
  std::string text = outcome.dialog_opened ? "action completed; browser dialog opened" : "action completed";
  return {std::move(text), std::move(structured)};
}

}  // namespace tovrin_mcp::boundary
