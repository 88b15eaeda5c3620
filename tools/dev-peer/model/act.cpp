// The act operation (0x500, version 2): one input action on an element of
// the page's last snapshot, or at page coordinates, or on an open dialog.
// Typing changes a field's value, checking a box its state, choosing an
// option a select's value; clicking a link (or pressing Enter on it)
// navigates and clicking an element with a dialog opens it.

#include "model/ops.hpp"

#include <algorithm>

namespace tovrin_mcp::dev_peer::model::ops {

namespace {

constexpr std::size_t kHeadSize = 112;

enum Kind : std::uint8_t {
  kClick = 1,
  kType,
  kFill,
  kPress,
  kHover,
  kFocus,
  kCheck,
  kUncheck,
  kSelect,
  kScroll,
  kDrag,
  kClickAt,
  kTypeAt,
  kHoverAt,
  kDragAt,
  kDialogAccept,
  kDialogDismiss,
};

enum Effect : std::uint8_t {
  kNavigated = 1,
  kDialogOpened = 2,
  kFocusChanged = 4,
  kScrolledIntoView = 8,
};

bool editable(const Element& e) {
  return !e.disabled && (e.role == "textbox" || e.role == "searchbox" || e.role == "spinbutton" ||
                         (e.role == "combobox" && e.options.empty()));
}

bool checkable(const Element& e) {
  return !e.disabled && (e.role == "checkbox" || e.role == "radio" || e.role == "switch");
}

struct FillField {
  std::uint32_t reference = 0;
  std::string value;
};

}  // namespace

Reply act(State& state, const Request& request) {
  Reader in(request.metadata);
  const TabId tab_id = read_tab(in);
  const std::uint32_t generation = in.u32();
  const Id16 snapshot_id = in.id16();
  const std::uint8_t kind = in.u8();
  const std::uint8_t text_flags = in.u8();
  [[maybe_unused]] const std::uint8_t button = in.u8();
  [[maybe_unused]] const std::uint8_t direction = in.u8();
  [[maybe_unused]] const std::uint32_t click_count = in.u32();
  [[maybe_unused]] const std::uint16_t modifiers = in.u16();
  const std::uint16_t field_count = in.u16();
  const std::uint32_t reference = in.u32();
  const std::uint32_t target_reference = in.u32();
  in.bytes(40);  // coordinates and scroll amount: nothing in the model depends on them
  const std::uint32_t text_length = in.u32();
  const bool reserved_zero = in.zeros(4);
  const std::string text = in.text(text_length);
  if (!reserved_zero || !in.done() || !request.body.empty() || kind < kClick || kind > kDialogDismiss ||
      request.metadata.size() != kHeadSize + text_length || generation == 0) {
    return bad_request();
  }
  std::vector<FillField> fields;
  if (kind == kFill) {
    Reader section(view(text));
    for (std::uint16_t i = 0; i < field_count; ++i) {
      FillField field;
      field.reference = section.u32();
      field.value = section.text(section.u32());
      fields.push_back(std::move(field));
    }
    if (!section.done() || fields.empty()) return bad_request();
  }

  auto found = tab_at(state, tab_id, generation);
  if (!found) return std::move(found.error());
  Tab* tab = *found;
  const bool on_dialog = kind == kDialogAccept || kind == kDialogDismiss;
  if (tab->dialog && !on_dialog) return fail(kDialogPending);

  // The elements the act names, resolved through its snapshot.
  const bool names_elements = (kind >= kClick && kind <= kDrag) && !(kind == kScroll && reference == 0);
  const Snapshot* snapshot = names_elements ? find_snapshot(state, snapshot_id) : nullptr;
  if (names_elements &&
      (snapshot == nullptr || snapshot->tab != tab_id || snapshot->generation != generation)) {
    return fail(kStaleReference);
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
    if (element == nullptr) return fail(kStaleReference);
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
      if (!editable(*element)) return fail(kRefused);
      element->value = (text_flags & 1) != 0 ? text : element->value + text;
      effects |= kFocusChanged;
      break;
    case kFill: {
      // Every field is checked before any changes.
      std::vector<Element*> targets;
      for (const auto& field : fields) {
        Element* target = resolve(field.reference);
        if (target == nullptr) return fail(kStaleReference);
        const bool choosable = target->role == "combobox" && !target->options.empty();
        if (!editable(*target) && !(choosable && std::find(target->options.begin(), target->options.end(),
                                                           field.value) != target->options.end())) {
          return fail(kRefused);
        }
        targets.push_back(target);
      }
      for (std::size_t i = 0; i < fields.size(); ++i) targets[i]->value = fields[i].value;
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
      if (!checkable(*element)) return fail(kRefused);
      element->checked = kind == kCheck;
      break;
    case kSelect:
      if (element->disabled ||
          std::find(element->options.begin(), element->options.end(), text) == element->options.end()) {
        return fail(kRefused);
      }
      element->value = text;
      break;
    case kScroll:
      if (element != nullptr) effects |= kScrolledIntoView;
      break;
    case kDrag:
      if (resolve(target_reference) == nullptr) return fail(kStaleReference);
      break;
    case kDialogAccept:
    case kDialogDismiss:
      if (!tab->dialog) return fail(kRefused);
      tab->dialog.reset();
      break;
    default:  // hover and the acts at coordinates change nothing the model keeps
      break;
  }
  if (navigate_to) {
    navigate(state, *tab, *navigate_to);
    effects |= kNavigated;
  }

  const std::size_t targets = kind == kFill ? fields.size() : 1;
  Writer out;
  out.u8(kind).u8(effects).zeros(2).u32(tab->generation).u32(tab->page.settled_ms);
  out.u8(0).u8(0).u16(targets).u16(0xFFFF).u32(0).u16(0);
  return answer(out.take());
}

}  // namespace tovrin_mcp::dev_peer::model::ops
