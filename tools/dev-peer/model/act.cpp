// The act operation (0x500, version 2): one input action on an element of
// the page's last snapshot, or at page coordinates, or on an open dialog.
// Typing changes a field's value, checking a box its state, choosing an
// option a select's value; clicking a link (or pressing Enter on it)
// navigates and clicking an element with a dialog opens it.

#include "model/ops.hpp"
#include "model/page_wire.hpp"

#include <algorithm>

namespace tovrin_mcp::dev_peer::model::ops {

namespace {

using namespace page_wire;  // NOLINT: the act kinds and effects

bool editable(const Element& e) {
  return !e.disabled && (e.role == "textbox" || e.role == "searchbox" || e.role == "spinbutton" ||
                         (e.role == "combobox" && e.options.empty()));
}

bool checkable(const Element& e) {
  return !e.disabled && (e.role == "checkbox" || e.role == "radio" || e.role == "switch");
}

bool choosable(const Element& e) {
  return !e.disabled && e.role == "combobox" && !e.options.empty();
}

// The checked state a fill's text names; nothing for another text.
std::optional<bool> checked_value(std::string_view text) {
  const std::string word = lower(text);
  if (word == "true" || word == "on" || word == "checked" || word == "yes") return true;
  if (word == "false" || word == "off" || word == "unchecked" || word == "no") return false;
  return std::nullopt;
}

}  // namespace

Reply act(State& state, const Request& request) {
  const auto parsed = parse_act(request);
  if (!parsed) return bad_request();
  const ActRequest& act = *parsed;
  const std::uint8_t kind = act.kind;
  const TabId& tab_id = act.tab;
  const std::uint32_t generation = act.generation;
  const std::uint32_t reference = act.reference;
  const std::string& text = act.text;
  const std::vector<FillField>& fields = act.fields;

  auto found = tab_at(state, tab_id, generation);
  if (!found) return std::move(found.error());
  Tab* tab = *found;
  const bool on_dialog = kind == kDialogAccept || kind == kDialogDismiss;
  if (tab->dialog && !on_dialog) return fail(failure::DialogPending);

  // The elements the act names, resolved through its snapshot.
  const bool names_elements = act.names_elements();
  const Snapshot* snapshot = names_elements ? find_snapshot(state, act.snapshot_id) : nullptr;
  if (names_elements &&
      (snapshot == nullptr || snapshot->tab != tab_id || snapshot->generation != generation)) {
    return fail(failure::StaleReference);
  }
  const auto resolve = [&](std::uint32_t ref) -> Element* {
    if (ref == 0 || ref > snapshot->refs.size()) return nullptr;
    return element_at(tab->page, snapshot->refs[ref - 1]);
  };

  std::uint8_t effects = 0;
  std::optional<std::string> navigate_to;
  Element* element = nullptr;
  if (names_elements && kind != kFill) {
    element = resolve(reference);
    if (element == nullptr) return fail(failure::StaleReference);
  }
  switch (kind) {
    case kClick:
      if (element->disabled) break;
      if (!element->href.empty()) {
        navigate_to = element->href;
      } else if (element->dialog) {
        tab->dialog = *element->dialog;
        effects |= kDialogOpened;
      } else if (element->role == "radio") {
        element->checked = true;
      } else if (checkable(*element)) {
        element->checked = !element->checked;
      }
      if (editable(*element)) effects |= kFocusChanged;
      break;
    case kType:
      if (!editable(*element)) return fail(failure::Refused);
      element->value = (act.text_flags & 1) != 0 ? text : element->value + text;
      effects |= kFocusChanged;
      break;
    case kFill: {
      // Every field is checked before any changes: text goes into a text
      // field, a state into a checkable one (a radio only turns on), one of
      // its options into a select.
      std::vector<Element*> targets;
      for (const auto& field : fields) {
        Element* target = resolve(field.reference);
        if (target == nullptr) return fail(failure::StaleReference);
        const auto wanted = checked_value(field.value);
        const bool fits =
            editable(*target) ||
            (checkable(*target) && wanted && !(target->role == "radio" && !*wanted && target->checked)) ||
            (choosable(*target) &&
             std::find(target->options.begin(), target->options.end(), field.value) != target->options.end());
        if (!fits) return fail(failure::Refused);
        targets.push_back(target);
      }
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (checkable(*targets[i]) && !editable(*targets[i])) {
          targets[i]->checked = *checked_value(fields[i].value);
        } else {
          targets[i]->value = fields[i].value;
        }
      }
      effects |= kFocusChanged;
      break;
    }
    case kPress:
      if (text == "Enter" && !element->href.empty()) navigate_to = element->href;
      effects |= kFocusChanged;
      break;
    case kFocus:
      effects |= kFocusChanged;
      break;
    case kCheck:
    case kUncheck:
      if (!checkable(*element)) return fail(failure::Refused);
      element->checked = kind == kCheck;
      break;
    case kSelect:
      if (element->disabled ||
          std::find(element->options.begin(), element->options.end(), text) == element->options.end()) {
        return fail(failure::Refused);
      }
      element->value = text;
      break;
    case kScroll:
      if (element != nullptr) effects |= kScrolledIntoView;
      break;
    case kDrag:
      if (resolve(act.target_reference) == nullptr) return fail(failure::StaleReference);
      break;
    case kDialogAccept:
    case kDialogDismiss:
      if (!tab->dialog) return fail(failure::Refused);
      tab->dialog.reset();
      break;
    default:  // hover and the acts at coordinates change nothing the model keeps
      break;
  }
  if (navigate_to) {
    navigate(state, *tab, *navigate_to);
    effects |= kNavigated;
  }

  return act_answer(act, effects, tab->generation, tab->page.settled_ms);
}

}  // namespace tovrin_mcp::dev_peer::model::ops
