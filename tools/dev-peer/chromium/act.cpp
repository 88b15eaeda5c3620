// The act operation on Chromium: pointer and keyboard input through the
// Input domain aimed at the DOM nodes behind a snapshot's handles, field
// changes through small functions called on those nodes, and JavaScript
// dialogs through the Page domain.

#include "chromium/impl.hpp"
#include "chromium/scripts.hpp"

#include <cctype>

namespace tovrin_mcp::dev_peer::chromium {

namespace {

namespace wire = model::page_wire;
using namespace std::chrono_literals;

// The upper bound on every wait in this file: for a drag's data, a dialog closing, the settle
// round trip and a navigation ending.
constexpr auto kInputLimit = 10s;

// The modifier bits of the protocol (1 Shift, 2 Control, 4 Alt, 8 Meta) as
// the DevTools protocol numbers them (1 Alt, 2 Control, 4 Meta, 8 Shift).
int cdp_modifiers(std::uint16_t modifiers) {
  // For example, Shift+Control (1|2 = 3) becomes 8|2 = 10.
  return ((modifiers & 1) != 0 ? 8 : 0) | ((modifiers & 2) != 0 ? 2 : 0) | ((modifiers & 4) != 0 ? 1 : 0) |
         ((modifiers & 8) != 0 ? 4 : 0);
}

// Code 2 is middle, 3 is right, and any other code, including 0 and 1, is left.
const char* button_name(std::uint8_t code) {
  return code == 2 ? "middle" : code == 3 ? "right" : "left";
}

// key and code are the DevTools key and physical code values. virtual_code is the Windows key
// code. text is what a keyDown inserts, and an empty text types nothing.
struct Key {
  std::string key;
  std::string code;
  int virtual_code = 0;
  std::string text;
};

// Named keys are looked up first. After that, one printable character is accepted: a letter gets
// code "Key" plus its upper case and the upper case's code ("a" gives "KeyA" and 65); a digit gets
// "Digit" plus the digit and its character code ("5" gives "Digit5" and 53); anything else gets no
// code and 0. Longer unknown names give nothing, which act reports as Refused.
std::optional<Key> key_for(const std::string& name) {
  static const std::map<std::string, Key> named{
      {"Enter", {"Enter", "Enter", 13, "\r"}},       {"Tab", {"Tab", "Tab", 9, ""}},
      {"Escape", {"Escape", "Escape", 27, ""}},      {"Backspace", {"Backspace", "Backspace", 8, ""}},
      {"Delete", {"Delete", "Delete", 46, ""}},      {"ArrowUp", {"ArrowUp", "ArrowUp", 38, ""}},
      {"ArrowDown", {"ArrowDown", "ArrowDown", 40, ""}}, {"ArrowLeft", {"ArrowLeft", "ArrowLeft", 37, ""}},
      {"ArrowRight", {"ArrowRight", "ArrowRight", 39, ""}}, {"Home", {"Home", "Home", 36, ""}},
      {"End", {"End", "End", 35, ""}},               {"PageUp", {"PageUp", "PageUp", 33, ""}},
      {"PageDown", {"PageDown", "PageDown", 34, ""}}, {"Space", {" ", "Space", 32, " "}},
      {" ", {" ", "Space", 32, " "}},
  };
  if (const auto it = named.find(name); it != named.end()) return it->second;
  if (name.size() == 1 && std::isprint(static_cast<unsigned char>(name[0])) != 0) {
    const char c = name[0];
    const auto upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (std::isalpha(static_cast<unsigned char>(c)) != 0) return Key{name, std::string("Key") + upper, upper, name};
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) return Key{name, std::string("Digit") + c, c, name};
    return Key{name, "", 0, name};
  }
  return std::nullopt;
}

// Only an error reply whose message contains "No node" counts as the node having gone; other
// errors do not match.
bool gone(const CdpReply& reply) {
  return reply.error && reply.message().find("No node") != std::string::npos;
}

// The `buttons` bit of a mouse button.
int button_bit(const std::string& button) {
  // Bitmask order differs from button_name's codes: left 1, right 2, middle 4.
  return button == "right" ? 2 : button == "middle" ? 4 : 1;
}

Json mouse_event(const char* type, ChromiumBrowser::Impl::Point at, const std::string& button, int buttons,
                 int count = 0, int modifiers = 0) {
  Json params{{"type", type}, {"x", at.x}, {"y", at.y}, {"button", button}, {"buttons", buttons},
              {"modifiers", modifiers}};
  // clickCount is only sent for presses and releases. A move has a count of 0 and omits it.
  if (count > 0) params["clickCount"] = count;
  return params;
}

// How a fill sets a checkable field from the field's text; nothing for a
// text that names no state.
std::optional<bool> checked_value(std::string_view text) {
  // Comparison is case-insensitive, so "Yes" gives true and "OFF" gives false. "maybe" gives
  // nothing.
  const std::string word = model::ops::lower(text);
  if (word == "true" || word == "on" || word == "checked" || word == "yes") return true;
  if (word == "false" || word == "off" || word == "unchecked" || word == "no") return false;
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<ChromiumBrowser::Impl::Point, Reply>> ChromiumBrowser::Impl::node_center(
    const TabId& id, std::int64_t node, bool scroll) {
  // Scrolling first can move the element, so the quads are read afterwards. Any error on the
  // scroll other than a gone node is not checked here; the quads request decides.
  if (scroll) {
    Json params{{"backendNodeId", node}};
    const auto scrolled = co_await page_call(id, "DOM.scrollIntoViewIfNeeded", std::move(params));
    if (!scrolled) co_return std::unexpected(scrolled.error());
    if (gone(*scrolled)) co_return std::unexpected(fail(failure::StaleReference));
  }
  Json params{{"backendNodeId", node}};
  const auto quads = co_await page_call(id, "DOM.getContentQuads", std::move(params));
  if (!quads) co_return std::unexpected(quads.error());
  if (gone(*quads)) co_return std::unexpected(fail(failure::StaleReference));
  const Json& list = quads->body.value("quads", Json::array());
  // Only the first quad is used, and it must hold exactly four x,y corner pairs.
  if (quads->error || list.empty() || !list[0].is_array() || list[0].size() != 8) {
    co_return std::unexpected(fail(failure::Refused));
  }
  Point center;
  // The center is the mean of the four corners: the quad (0,0, 10,0, 10,20, 0,20) gives (5, 10).
  for (std::size_t i = 0; i < 8; i += 2) {
    center.x += list[0][i].get<double>() / 4;
    center.y += list[0][i + 1].get<double>() / 4;
  }
  co_return center;
}

asio::awaitable<std::expected<ChromiumBrowser::Impl::Sent, Reply>> ChromiumBrowser::Impl::input(
    const TabId& id, std::vector<Step> steps) {
  // Forwards to input_steps, which takes the tab id by value. A coroutine keeps reference
  // parameters as references, so the copy is what stays valid across suspensions.
  return input_steps(id, std::move(steps));
}

asio::awaitable<std::expected<ChromiumBrowser::Impl::Sent, Reply>> ChromiumBrowser::Impl::input_steps(
    TabId id, std::vector<Step> steps) {
  // Steps are sent in order, each awaited. The first error reply fails the whole input as Refused,
  // and an empty list is Done.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto answered = co_await page_call(id, steps[i].method, std::move(steps[i].params));
    if (answered) {
      if (answered->error) co_return std::unexpected(fail(failure::Refused));
      continue;
    }
    if (answered.error().error_code != failure::DialogPending) co_return std::unexpected(answered.error());
    // The dialog holds this step's answer: the rest follow it into the page.
    const ChromeTab* tab = find(id);
    for (std::size_t rest = i + 1; tab != nullptr && rest < steps.size(); ++rest) {
      // The remaining steps are sent without waiting for replies, because the dialog blocks the
      // page from answering them.
      send(steps[rest].method, steps[rest].params, tab->session, [](CdpReply) {});
    }
    co_return Sent::DialogOpened;
  }
  co_return Sent::Done;
}

asio::awaitable<std::expected<ChromiumBrowser::Impl::Sent, Reply>> ChromiumBrowser::Impl::click_at(
    const TabId& id, Point point, std::string button, int count, int modifiers) {
  // An unpressed move, then `count` press and release pairs numbered 1..count. For count 2 that is
  // five events: move, press 1, release 1, press 2, release 2. The release carries buttons 0
  // because the button is up.
  std::vector<Step> steps;
  steps.push_back({"Input.dispatchMouseEvent", mouse_event("mouseMoved", point, "none", 0, 0, modifiers)});
  for (int i = 1; i <= count; ++i) {
    steps.push_back(
        {"Input.dispatchMouseEvent", mouse_event("mousePressed", point, button, button_bit(button), i, modifiers)});
    steps.push_back({"Input.dispatchMouseEvent", mouse_event("mouseReleased", point, button, 0, i, modifiers)});
  }
  return input_steps(id, std::move(steps));
}

asio::awaitable<std::expected<ChromiumBrowser::Impl::Sent, Reply>> ChromiumBrowser::Impl::drag(const TabId& id,
                                                                                               Point from, Point to) {
  // Same by-value forwarding as input, for drag_steps.
  return drag_steps(id, from, to);
}

asio::awaitable<std::expected<ChromiumBrowser::Impl::Sent, Reply>> ChromiumBrowser::Impl::drag_steps(TabId id,
                                                                                                     Point from,
                                                                                                     Point to) {
  using Outcome = std::expected<Sent, Reply>;
  // Whether the page starts an HTML drag is seen in the page: a watch for
  // its dragstart, set before the press and read after the first move.
  Json watch_params{{"expression", scripts::kDragWatch}};
  const auto watching = co_await page_call(id, "Runtime.evaluate", std::move(watch_params));
  if (!watching) co_return std::unexpected(watching.error());
  // The watch's objectId is kept so the dragstart result can be read from it and the watch
  // released at the end.
  const std::string watch = watching->body.value("result", Json::object()).value("objectId", std::string{});
  if (watching->error || watch.empty()) co_return std::unexpected(fail(failure::Refused));

  // The halfway point: from (0,0) to (100,40) gives (50,20). The move there with the button held
  // is the motion before the drop.
  const Point middle{(from.x + to.x) / 2, (from.y + to.y) / 2};
  std::vector<Step> start;
  start.push_back({"Input.dispatchMouseEvent", mouse_event("mouseMoved", from, "none", 0)});
  start.push_back({"Input.dispatchMouseEvent", mouse_event("mousePressed", from, "left", 1, 1)});
  // A drag Chromium starts comes back as Input.dragIntercepted, to be dropped
  // with Input.dispatchDragEvent (a headless browser has no drag of its own).
  start.push_back({"Input.setInterceptDrags", Json{{"enabled", true}}});
  // Cleared before the move, so any drag data seen afterwards belongs to this drag.
  if (ChromeTab* tab = find(id)) tab->drag_data.reset();
  start.push_back({"Input.dispatchMouseEvent", mouse_event("mouseMoved", middle, "left", 1)});
  Outcome begun = co_await input(id, std::move(start));

  Json read_params{{"objectId", watch}, {"functionDeclaration", scripts::kDragStarted}, {"returnByValue", true}};
  bool html = false;
  // The watch is read only if every start step went through. A dialog or failure leaves `begun` as
  // it is.
  if (begun && *begun == Sent::Done) {
    const auto started = co_await page_call(id, "Runtime.callFunctionOn", std::move(read_params));
    if (!started) {
      begun = std::unexpected(started.error());
    } else if (started->error) {
      begun = std::unexpected(fail(failure::Refused));
    } else {
      html = started->body.value("result", Json::object()).value("value", false);
    }
  }
  if (html) {
    // Waits for the intercepted drag data, a dialog, or the tab closing, up to kInputLimit. A
    // timeout leaves no data and turns into Refused.
    co_await until(
        [&] {
          const ChromeTab* t = find(id);
          return t == nullptr || t->drag_data.has_value() || t->dialog.has_value();
        },
        Clock::now() + kInputLimit);
    const ChromeTab* tab = find(id);
    if (tab == nullptr) co_return std::unexpected(fail(failure::TargetClosed));
    if (!tab->drag_data)
      begun = std::unexpected(fail(tab->dialog ? failure::DialogPending : failure::Refused));
  }

  const ChromeTab* tab = find(id);
  // Taken once here, so the drop and the cancel below use the same data.
  const std::optional<Json> data = tab != nullptr ? tab->drag_data : std::nullopt;
  Outcome dropped = begun;
  // In the HTML branch, `begun` being Done means drag_data was present at the check above, so
  // dereferencing `data` is covered.
  if (begun && *begun == Sent::Done) {
    std::vector<Step> rest;
    if (html) {
      for (const char* type : {"dragEnter", "dragOver", "drop"}) {
        rest.push_back({"Input.dispatchDragEvent", Json{{"type", type}, {"x", to.x}, {"y", to.y}, {"data", *data}}});
      }
    } else {
      rest.push_back({"Input.dispatchMouseEvent", mouse_event("mouseMoved", to, "left", 1)});
    }
    dropped = co_await input(id, std::move(rest));
  }

  // Whatever happened, the drag ends and the button goes up, so that the
  // next input finds the page as a user leaves it.
  std::vector<Step> end;
  // A cancel is owed only when drag data exists and the drop did not finish Done.
  if (data && !(dropped && *dropped == Sent::Done)) {
    end.push_back({"Input.dispatchDragEvent", Json{{"type", "dragCancel"}, {"x", to.x}, {"y", to.y}, {"data", *data}}});
  }
  end.push_back({"Input.setInterceptDrags", Json{{"enabled", false}}});
  // The release is at `to` when the drop yielded a value, and at `from` when it failed.
  end.push_back({"Input.dispatchMouseEvent", mouse_event("mouseReleased", dropped ? to : from, "left", 0, 1)});
  // Looked up again because the awaits above may have closed the tab.
  if (tab = find(id); tab == nullptr) co_return std::unexpected(fail(failure::TargetClosed));
  // The watch goes with its document anyway, so its release may fail.
  send("Runtime.releaseObject", Json{{"objectId", watch}}, tab->session, [](CdpReply) {});
  if ((dropped && *dropped == Sent::DialogOpened) || tab->dialog) {
    // The page holds the input: the rest follows it.
    for (const auto& step : end) send(step.method, step.params, tab->session, [](CdpReply) {});
    // A drop that had a value reports DialogOpened. A failed drop keeps its own error.
    co_return dropped ? Sent::DialogOpened : dropped;
  }
  Outcome ended = Sent::Done;
  // Each end step is awaited, and the first failure is remembered.
  for (auto& step : end) {
    // Every step goes, whichever fails.
    const auto answered = co_await page_call(id, step.method, std::move(step.params));
    if (ended && !answered) ended = std::unexpected(answered.error());
    if (ended && answered && answered->error) ended = std::unexpected(fail(failure::Refused));
  }
  // A failure of the drop itself outranks one from ending the drag.
  if (!dropped) co_return dropped;
  co_return ended;
}

asio::awaitable<std::uint32_t> ChromiumBrowser::Impl::settle_after_input(const TabId& id,
                                                                        Clock::time_point started) {
  // A round trip through the page: whatever the input started has been reported by the time it is back.
  if (const ChromeTab* tab = find(id); tab != nullptr && !tab->dialog) {
    // The flag is shared with the callback, so a reply arriving after this coroutine has stopped
    // waiting still writes valid memory.
    auto back = std::make_shared<bool>(false);
    send("Runtime.evaluate", Json{{"expression", "0"}}, tab->session, [back](CdpReply) { *back = true; });
    co_await until(
        [&] {
          const ChromeTab* t = find(id);
          return *back || t == nullptr || t->dialog.has_value();
        },
        Clock::now() + kInputLimit);
  }
  // The second wait lets a navigation started by the input finish, unless a dialog holds it up or
  // the tab closes.
  co_await until(
      [&] {
        const ChromeTab* t = find(id);
        return t == nullptr || !t->navigating || t->dialog.has_value();
      },
      Clock::now() + kInputLimit);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  // Time is counted from `started`, which is before the input. Both waits together can exceed the
  // cap, so 15000 is the most reported.
  co_return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, 15000));
}

asio::awaitable<Reply> ChromiumBrowser::Impl::act(const Request& request) {
  const auto parsed = wire::parse_act(request);
  if (!parsed) co_return fail(failure::BadRequest);
  const wire::ActRequest& act = *parsed;
  // The tab must match the act's generation, so an act planned on an earlier document fails here.
  auto found = tab_at(act.tab, act.generation);
  if (!found) co_return std::move(found.error());
  const TabId id = act.tab;
  const bool on_dialog = act.kind == wire::kDialogAccept || act.kind == wire::kDialogDismiss;
  const bool dialog_before = (*found)->dialog.has_value();
  // While a dialog is open, only dialog answers run. Anything else fails before a command is sent.
  if (dialog_before && !on_dialog) co_return fail(failure::DialogPending);

  const auto node = [&](std::uint32_t reference) { return node_of(act.snapshot_id, id, act.generation, reference); };
  std::optional<std::int64_t> target;
  // Fill resolves a node for each field, so a single target is resolved only for the other element
  // acts. A backend id of 0 counts as stale.
  if (act.names_elements() && act.kind != wire::kFill) {
    target = node(act.reference);
    if (!target || *target == 0) co_return fail(failure::StaleReference);
  }
  // Calls `function` on the node; its value, or the failure to answer.
  // Arguments are named before each call (see impl.hpp on temporaries and coroutines).
  const auto on_node = [&](std::int64_t backend, const char* function,
                           const Json& arguments) -> asio::awaitable<std::expected<Json, Reply>> {
    Json node_params{{"backendNodeId", backend}};
    const auto resolved = co_await page_call(id, "DOM.resolveNode", std::move(node_params));
    if (!resolved) co_return std::unexpected(resolved.error());
    const std::string object = resolved->body.value("object", Json::object()).value("objectId", std::string{});
    if (resolved->error || object.empty()) co_return std::unexpected(fail(failure::StaleReference));
    Json params{{"functionDeclaration", function}, {"objectId", object}, {"arguments", arguments},
                {"returnByValue", true}, {"userGesture", true}};
    const auto result = co_await page_call(id, "Runtime.callFunctionOn", std::move(params));
    if (!result) co_return std::unexpected(result.error());
    if (result->error || result->body.contains("exceptionDetails"))
      co_return std::unexpected(fail(failure::Refused));
    co_return result->body.value("result", Json::object()).value("value", Json());
  };
  // The whole text goes in one Input.insertText. Empty text sends nothing and counts as Done.
  const auto type_text = [&](const std::string& text) -> asio::awaitable<std::expected<Sent, Reply>> {
    if (text.empty()) co_return Sent::Done;
    std::vector<Step> steps;
    steps.push_back({"Input.insertText", Json{{"text", text}}});
    co_return co_await input(id, std::move(steps));
  };

  const auto started = Clock::now();
  // Bits from the wire flags, built up by the branches and by the checks after settling.
  std::uint8_t effects = 0;
  // The input's outcome: a failed step fails the act.
  std::expected<Sent, Reply> sent = Sent::Done;
  switch (act.kind) {
    case wire::kClick: {
      const auto at = co_await node_center(id, *target);
      if (!at) co_return at.error();
      // The click count is capped at 3: a requested 5 becomes a triple click, and 0 sends only the
      // move.
      sent = co_await click_at(id, *at, button_name(act.button),
                               static_cast<int>(std::min<std::uint32_t>(act.click_count, 3)),
                               cdp_modifiers(act.modifiers));
      break;
    }
    case wire::kType: {
      // Bit 1 of text_flags asks for the field to be cleared. The prepare script must return
      // exactly true before any text is sent.
      const Json clear = Json::array({{{"value", (act.text_flags & 1) != 0}}});
      const auto ready = co_await on_node(*target, scripts::kPrepareTyping, clear);
      if (!ready) co_return ready.error();
      if (*ready != true) co_return fail(failure::Refused);
      sent = co_await type_text(act.text);
      effects |= wire::kFocusChanged;
      break;
    }
    case wire::kFill: {
      // Every field is looked at before any changes: its kind, and whether
      // its value fits it (a state for a checkable field, an option of a
      // select, a value a date or colour field keeps).
      std::vector<std::pair<std::int64_t, std::string>> kinds;
      // The first pass touches nothing. A stale reference, or a field the plan script gives no
      // kind, fails the fill before any field changes.
      for (const auto& field : act.fields) {
        const auto backend = node(field.reference);
        if (!backend || *backend == 0) co_return fail(failure::StaleReference);
        const auto wanted = checked_value(field.value);
        // The plan script gets the raw text and its parsed checked state, with null when the text
        // names no state.
        const Json value = Json::array({{{"value", field.value}}, {{"value", wanted ? Json(*wanted) : Json()}}});
        const auto kind = co_await on_node(*backend, scripts::kFieldPlan, value);
        if (!kind) co_return kind.error();
        if (!kind->is_string() || kind->get<std::string>().empty()) co_return fail(failure::Refused);
        kinds.emplace_back(*backend, kind->get<std::string>());
      }
      // Stops at the first typing step that does not finish Done, for example when a dialog opens.
      for (std::size_t i = 0; i < kinds.size() && sent && *sent == Sent::Done; ++i) {
        const std::string& value = act.fields[i].value;
        const auto& [backend, kind] = kinds[i];
        if (kind == "text") {
          const Json clear = Json::array({{{"value", true}}});
          const auto ready = co_await on_node(backend, scripts::kPrepareTyping, clear);
          if (!ready) co_return ready.error();
          if (*ready != true) co_return fail(failure::Refused);
          sent = co_await type_text(value);
          continue;
        }
        // A "check" field gets the parsed boolean and the others get the raw text. Any kind other
        // than check or select is set with kSetValue.
        const Json argument = kind == "check" ? Json::array({{{"value", *checked_value(value)}}})
                                              : Json::array({{{"value", value}}});
        const char* function = kind == "check" ? scripts::kSetChecked
                               : kind == "select" ? scripts::kSelect
                                                  : scripts::kSetValue;
        const auto set = co_await on_node(backend, function, argument);
        if (!set) co_return set.error();
        if (*set != true) co_return fail(failure::Refused);
      }
      effects |= wire::kFocusChanged;
      break;
    }
    case wire::kPress: {
      const auto key = key_for(act.text);
      if (!key) co_return fail(failure::Refused);
      if (target) {
        Json params{{"backendNodeId", *target}};
        const auto focused = co_await page_call(id, "DOM.focus", std::move(params));
        if (!focused) co_return focused.error();
        if (gone(*focused)) co_return fail(failure::StaleReference);
      }
      // In the DevTools numbering, Control, Alt and Meta are bits 1, 2 and 4, so mask 7 ignores
      // Shift alone.
      const int modifiers = cdp_modifiers(act.modifiers);
      // With Control, Alt or Meta held a key is a command, not a character.
      const bool typed = !key->text.empty() && (modifiers & 7) == 0;
      Json down{{"type", typed ? "keyDown" : "rawKeyDown"},
                {"key", key->key},
                {"code", key->code},
                {"windowsVirtualKeyCode", key->virtual_code},
                {"modifiers", modifiers}};
      if (typed) down["text"] = key->text;
      Json up{{"type", "keyUp"}, {"key", key->key}, {"code", key->code},
              {"windowsVirtualKeyCode", key->virtual_code}, {"modifiers", modifiers}};
      std::vector<Step> steps;
      steps.push_back({"Input.dispatchKeyEvent", std::move(down)});
      steps.push_back({"Input.dispatchKeyEvent", std::move(up)});
      sent = co_await input(id, std::move(steps));
      effects |= wire::kFocusChanged;
      break;
    }
    case wire::kHover: {
      const auto at = co_await node_center(id, *target);
      if (!at) co_return at.error();
      std::vector<Step> steps;
      steps.push_back({"Input.dispatchMouseEvent", mouse_event("mouseMoved", *at, "none", 0)});
      sent = co_await input(id, std::move(steps));
      break;
    }
    case wire::kFocus: {
      // Unlike press, a focus error other than a gone node is reported here as Refused.
      Json params{{"backendNodeId", *target}};
      const auto focused = co_await page_call(id, "DOM.focus", std::move(params));
      if (!focused) co_return focused.error();
      if (gone(*focused)) co_return fail(failure::StaleReference);
      if (focused->error) co_return fail(failure::Refused);
      effects |= wire::kFocusChanged;
      break;
    }
    case wire::kCheck:
    case wire::kUncheck: {
      const Json none = Json::array();
      // The current state is read first, and the click is made only when it differs. Checking an
      // already checked box sends no input.
      const auto state = co_await on_node(*target, scripts::kCheckedState, none);
      if (!state) co_return state.error();
      if (!state->is_boolean()) co_return fail(failure::Refused);
      if (state->get<bool>() != (act.kind == wire::kCheck)) {
        const auto at = co_await node_center(id, *target);
        if (!at) co_return at.error();
        sent = co_await click_at(id, *at, "left", 1, 0);
      }
      break;
    }
    case wire::kSelect: {
      const Json choice = Json::array({{{"value", act.text}}});
      const auto chosen = co_await on_node(*target, scripts::kSelect, choice);
      if (!chosen) co_return chosen.error();
      if (*chosen != true) co_return fail(failure::Refused);
      break;
    }
    case wire::kScroll: {
      // Start from the viewport center. Missing cssLayoutViewport fields default to 2, which gives
      // (1,1). A width of 800 and height of 600 gives (400,300).
      Point at{1, 1};
      if (target) {
        const auto point = co_await node_center(id, *target);
        if (!point) co_return point.error();
        at = *point;
        effects |= wire::kScrolledIntoView;
      } else {
        const auto metrics = co_await page_call(id, "Page.getLayoutMetrics", Json::object());
        if (!metrics) co_return metrics.error();
        const Json& viewport = metrics->body.value("cssLayoutViewport", Json::object());
        at = Point{viewport.value("clientWidth", 2.0) / 2, viewport.value("clientHeight", 2.0) / 2};
      }
      // Directions 3 and 4 scroll x by −amount and +amount, and 1 and 2 do the same for y. Any
      // other direction gives a zero delta, so direction 2 with amount 300 gives deltaY 300.
      const double dx = act.direction == 3 ? -act.amount : act.direction == 4 ? act.amount : 0;
      const double dy = act.direction == 1 ? -act.amount : act.direction == 2 ? act.amount : 0;
      std::vector<Step> steps;
      steps.push_back({"Input.dispatchMouseEvent",
                       Json{{"type", "mouseWheel"}, {"x", at.x}, {"y", at.y}, {"deltaX", dx}, {"deltaY", dy}}});
      sent = co_await input(id, std::move(steps));
      break;
    }
    case wire::kDrag: {
      const auto onto = node(act.target_reference);
      if (!onto || *onto == 0) co_return fail(failure::StaleReference);
      // Source first, then target, both scrolled into view. The source is then measured again
      // without scrolling.
      const auto from = co_await node_center(id, *target);
      if (!from) co_return from.error();
      const auto to = co_await node_center(id, *onto);
      if (!to) co_return to.error();
      // Bringing the target into view may have moved the source.
      const auto moved = co_await node_center(id, *target, false);
      if (!moved) co_return moved.error();
      sent = co_await drag(id, *moved, *to);
      break;
    }
    case wire::kClickAt:
      sent = co_await click_at(id, Point{act.x, act.y}, button_name(act.button),
                               static_cast<int>(std::min<std::uint32_t>(act.click_count, 3)),
                               cdp_modifiers(act.modifiers));
      break;
    case wire::kTypeAt: {
      sent = co_await click_at(id, Point{act.x, act.y}, "left", 1, 0);
      // Anything but a Done click skips clearing and typing. A DialogOpened result still goes on
      // to settle.
      if (!sent || *sent != Sent::Done) break;
      if ((act.text_flags & 1) != 0) {
        Json params{{"expression", scripts::kClearFocused}};
        const auto cleared = co_await page_call(id, "Runtime.evaluate", std::move(params));
        if (!cleared) co_return cleared.error();
        if (cleared->error) co_return fail(failure::Refused);
      }
      sent = co_await type_text(act.text);
      break;
    }
    case wire::kHoverAt: {
      std::vector<Step> steps;
      steps.push_back({"Input.dispatchMouseEvent", mouse_event("mouseMoved", Point{act.x, act.y}, "none", 0)});
      sent = co_await input(id, std::move(steps));
      break;
    }
    case wire::kDragAt:
      sent = co_await drag(id, Point{act.x, act.y}, Point{act.end_x, act.end_y});
      break;
    default: {  // the dialogs: answered in the browser, whatever the page does
      const ChromeTab* tab = find(id);
      if (tab == nullptr) co_return fail(failure::TargetClosed);
      Json params{{"accept", act.kind == wire::kDialogAccept}};
      // Bit 2 of text_flags marks act.text as the prompt's answer.
      if ((act.text_flags & 2) != 0) params["promptText"] = act.text;
      const CdpReply handled = co_await call("Page.handleJavaScriptDialog", params, tab->session);
      if (handled.error) co_return fail(failure::Refused);
      // Waits for the tab to drop its dialog, or for the tab to close, before settling.
      co_await until(
          [&] {
            const ChromeTab* t = find(id);
            return t == nullptr || !t->dialog;
          },
          Clock::now() + kInputLimit);
      break;
    }
  }
  // A failed input returns without settling. Done and DialogOpened both go on to settle.
  if (!sent) co_return std::move(sent.error());
  const std::uint32_t settled = co_await settle_after_input(id, started);
  const ChromeTab* tab = find(id);
  if (tab == nullptr) co_return fail(failure::TargetClosed);
  // A dialog counts as an effect only if it opened during this act. A changed generation means the
  // act navigated.
  if (tab->dialog && !dialog_before) effects |= wire::kDialogOpened;
  if (tab->generation != act.generation) effects |= wire::kNavigated;
  co_return wire::act_answer(act, effects, tab->generation, settled);
}

}  // namespace tovrin_mcp::dev_peer::chromium
