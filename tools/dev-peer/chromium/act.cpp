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

constexpr auto kInputLimit = 10s;

// The modifier bits of the protocol (1 Shift, 2 Control, 4 Alt, 8 Meta) as
// the DevTools protocol numbers them (1 Alt, 2 Control, 4 Meta, 8 Shift).
int cdp_modifiers(std::uint16_t modifiers) {
  return ((modifiers & 1) != 0 ? 8 : 0) | ((modifiers & 2) != 0 ? 2 : 0) | ((modifiers & 4) != 0 ? 1 : 0) |
         ((modifiers & 8) != 0 ? 4 : 0);
}

const char* button_name(std::uint8_t code) {
  return code == 2 ? "middle" : code == 3 ? "right" : "left";
}

struct Key {
  std::string key;
  std::string code;
  int virtual_code = 0;
  std::string text;
};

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

bool gone(const CdpReply& reply) {
  return reply.error && reply.message().find("No node") != std::string::npos;
}

}  // namespace

asio::awaitable<std::optional<ChromiumBrowser::Impl::Point>> ChromiumBrowser::Impl::node_center(
    const ChromeTab& tab, std::int64_t node) {
  const std::string session = tab.session;
  Json scroll{{"backendNodeId", node}};
  co_await call("DOM.scrollIntoViewIfNeeded", std::move(scroll), session);
  Json params{{"backendNodeId", node}};
  const CdpReply quads = co_await call("DOM.getContentQuads", std::move(params), session);
  const Json& list = quads.body.value("quads", Json::array());
  if (quads.error || list.empty() || !list[0].is_array() || list[0].size() != 8) co_return std::nullopt;
  Point center;
  for (std::size_t i = 0; i < 8; i += 2) {
    center.x += list[0][i].get<double>() / 4;
    center.y += list[0][i + 1].get<double>() / 4;
  }
  co_return center;
}

asio::awaitable<bool> ChromiumBrowser::Impl::click_at(const TabId& id, Point point, std::string button, int count,
                                                      int modifiers) {
  return click_at_steps(id, point, std::move(button), count, modifiers);
}

asio::awaitable<bool> ChromiumBrowser::Impl::click_at_steps(TabId id, Point point, std::string button, int count,
                                                            int modifiers) {
  const ChromeTab* tab = find(id);
  if (tab == nullptr) co_return false;
  const std::string session = tab->session;
  Json params{{"type", "mouseMoved"}, {"x", point.x}, {"y", point.y}, {"modifiers", modifiers}};
  co_await call("Input.dispatchMouseEvent", std::move(params), session);
  // A handler may open a dialog, which holds the input's answer back until
  // the dialog closes: the click is over when either happened.
  auto done = std::make_shared<bool>(false);
  for (int i = 1; i <= count; ++i) {
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      const bool last = i == count && std::string_view(type) == "mouseReleased";
      pipe->send("Input.dispatchMouseEvent",
                 Json{{"type", type},
                      {"x", point.x},
                      {"y", point.y},
                      {"button", button},
                      {"clickCount", i},
                      {"modifiers", modifiers}},
                 session, [this, done, last](CdpReply) {
                   if (last) *done = true;
                   changed.notify();
                 });
    }
  }
  co_await until(
      [&] {
        const ChromeTab* t = find(id);
        return *done || t == nullptr || t->dialog.has_value();
      },
      Clock::now() + kInputLimit);
  co_return *done;
}

asio::awaitable<std::uint32_t> ChromiumBrowser::Impl::settle_after_input(const TabId& id,
                                                                        Clock::time_point started) {
  // A round trip through the page: whatever the input started has been reported by the time it is back.
  if (const ChromeTab* tab = find(id); tab != nullptr && !tab->dialog) {
    auto back = std::make_shared<bool>(false);
    pipe->send("Runtime.evaluate", Json{{"expression", "0"}}, tab->session, [this, back](CdpReply) {
      *back = true;
      changed.notify();
    });
    co_await until(
        [&] {
          const ChromeTab* t = find(id);
          return *back || t == nullptr || t->dialog.has_value();
        },
        Clock::now() + kInputLimit);
  }
  co_await until(
      [&] {
        const ChromeTab* t = find(id);
        return t == nullptr || !t->navigating || t->dialog.has_value();
      },
      Clock::now() + kInputLimit);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  co_return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, 15000));
}

asio::awaitable<Reply> ChromiumBrowser::Impl::act(const Request& request) {
  const auto parsed = wire::parse_act(request);
  if (!parsed) co_return fail(kBadRequest);
  const wire::ActRequest& act = *parsed;
  auto found = tab_at(act.tab, act.generation);
  if (!found) co_return std::move(found.error());
  const TabId id = act.tab;
  const std::string session = (*found)->session;
  const bool on_dialog = act.kind == wire::kDialogAccept || act.kind == wire::kDialogDismiss;
  const bool dialog_before = (*found)->dialog.has_value();
  if (dialog_before && !on_dialog) co_return fail(kDialogPending);

  const auto node = [&](std::uint32_t reference) { return node_of(act.snapshot_id, id, act.generation, reference); };
  std::optional<std::int64_t> target;
  if (act.names_elements() && act.kind != wire::kFill) {
    target = node(act.reference);
    if (!target || *target == 0) co_return fail(kStaleReference);
  }
  // Calls `function` on the node; its value, or the failure to answer.
  // Arguments are named before each call (see impl.hpp on temporaries and coroutines).
  const auto on_node = [&](std::int64_t backend, const char* function,
                           const Json& arguments) -> asio::awaitable<std::expected<Json, Reply>> {
    Json node_params{{"backendNodeId", backend}};
    const CdpReply resolved = co_await call("DOM.resolveNode", std::move(node_params), session);
    const std::string object = resolved.body.value("object", Json::object()).value("objectId", std::string{});
    if (resolved.error || object.empty()) co_return std::unexpected(fail(kStaleReference));
    Json params{{"functionDeclaration", function}, {"objectId", object}, {"arguments", arguments},
                {"returnByValue", true}, {"userGesture", true}};
    const CdpReply result = co_await call("Runtime.callFunctionOn", std::move(params), session);
    if (result.error || result.body.contains("exceptionDetails")) co_return std::unexpected(fail(kRefused));
    co_return result.body.value("result", Json::object()).value("value", Json());
  };
  const auto center = [&](std::int64_t backend) -> asio::awaitable<std::expected<Point, Reply>> {
    const ChromeTab* tab = find(id);
    if (tab == nullptr) co_return std::unexpected(fail(kTargetClosed));
    const auto point = co_await node_center(*tab, backend);
    if (!point) co_return std::unexpected(fail(kRefused));
    co_return *point;
  };
  const auto mouse = [&](const char* type, Point at) -> asio::awaitable<void> {
    Json params{{"type", type}, {"x", at.x}, {"y", at.y}, {"button", "left"}};
    co_await call("Input.dispatchMouseEvent", std::move(params),
                  session);
  };
  const auto drag = [&](Point from, Point to) -> asio::awaitable<void> {
    co_await mouse("mouseMoved", from);
    co_await mouse("mousePressed", from);
    const Point middle{(from.x + to.x) / 2, (from.y + to.y) / 2};
    co_await mouse("mouseMoved", middle);
    co_await mouse("mouseMoved", to);
    co_await mouse("mouseReleased", to);
  };
  const auto type_text = [&](const std::string& text) -> asio::awaitable<void> {
    Json params{{"text", text}};
    if (!text.empty()) co_await call("Input.insertText", std::move(params), session);
  };

  const auto started = Clock::now();
  std::uint8_t effects = 0;
  switch (act.kind) {
    case wire::kClick: {
      const auto at = co_await center(*target);
      if (!at) co_return at.error();
      co_await click_at(id, *at, button_name(act.button), static_cast<int>(std::min<std::uint32_t>(act.click_count, 3)),
                        cdp_modifiers(act.modifiers));
      break;
    }
    case wire::kType: {
      const Json clear = Json::array({{{"value", (act.text_flags & 1) != 0}}});
      const auto ready = co_await on_node(*target, scripts::kPrepareTyping, clear);
      if (!ready) co_return ready.error();
      if (*ready != true) co_return fail(kRefused);
      co_await type_text(act.text);
      effects |= wire::kFocusChanged;
      break;
    }
    case wire::kFill: {
      // Every field is checked before any changes.
      std::vector<std::pair<std::int64_t, std::string>> kinds;
      for (const auto& field : act.fields) {
        const auto backend = node(field.reference);
        if (!backend || *backend == 0) co_return fail(kStaleReference);
        const Json none = Json::array();
        const auto kind = co_await on_node(*backend, scripts::kFieldKind, none);
        if (!kind) co_return kind.error();
        if (!kind->is_string() || kind->get<std::string>().empty()) co_return fail(kRefused);
        kinds.emplace_back(*backend, kind->get<std::string>());
      }
      for (std::size_t i = 0; i < kinds.size(); ++i) {
        const std::string& value = act.fields[i].value;
        if (kinds[i].second == "select") {
          const Json choice = Json::array({{{"value", value}}});
          const auto chosen = co_await on_node(kinds[i].first, scripts::kSelect, choice);
          if (!chosen) co_return chosen.error();
          if (*chosen != true) co_return fail(kRefused);
        } else {
          const Json clear = Json::array({{{"value", true}}});
          const auto ready = co_await on_node(kinds[i].first, scripts::kPrepareTyping, clear);
          if (!ready) co_return ready.error();
          co_await type_text(value);
        }
      }
      effects |= wire::kFocusChanged;
      break;
    }
    case wire::kPress: {
      const auto key = key_for(act.text);
      if (!key) co_return fail(kRefused);
      if (target) {
        Json params{{"backendNodeId", *target}};
        const CdpReply focused = co_await call("DOM.focus", std::move(params), session);
        if (gone(focused)) co_return fail(kStaleReference);
      }
      const int modifiers = cdp_modifiers(act.modifiers);
      // With Control, Alt or Meta held a key is a command, not a character.
      const bool typed = !key->text.empty() && (modifiers & 7) == 0;
      Json down{{"type", typed ? "keyDown" : "rawKeyDown"},
                {"key", key->key},
                {"code", key->code},
                {"windowsVirtualKeyCode", key->virtual_code},
                {"modifiers", modifiers}};
      if (typed) down["text"] = key->text;
      co_await call("Input.dispatchKeyEvent", down, session);
      Json params{{"type", "keyUp"}, {"key", key->key}, {"code", key->code},
                         {"windowsVirtualKeyCode", key->virtual_code}, {"modifiers", modifiers}};
      co_await call("Input.dispatchKeyEvent", std::move(params),
                    session);
      effects |= wire::kFocusChanged;
      break;
    }
    case wire::kHover: {
      const auto at = co_await center(*target);
      if (!at) co_return at.error();
      co_await mouse("mouseMoved", *at);
      break;
    }
    case wire::kFocus: {
      Json params{{"backendNodeId", *target}};
      const CdpReply focused = co_await call("DOM.focus", std::move(params), session);
      if (gone(focused)) co_return fail(kStaleReference);
      if (focused.error) co_return fail(kRefused);
      effects |= wire::kFocusChanged;
      break;
    }
    case wire::kCheck:
    case wire::kUncheck: {
      const Json none = Json::array();
      const auto state = co_await on_node(*target, scripts::kCheckedState, none);
      if (!state) co_return state.error();
      if (!state->is_boolean()) co_return fail(kRefused);
      if (state->get<bool>() != (act.kind == wire::kCheck)) {
        const auto at = co_await center(*target);
        if (!at) co_return at.error();
        co_await click_at(id, *at, "left", 1, 0);
      }
      break;
    }
    case wire::kSelect: {
      const Json choice = Json::array({{{"value", act.text}}});
      const auto chosen = co_await on_node(*target, scripts::kSelect, choice);
      if (!chosen) co_return chosen.error();
      if (*chosen != true) co_return fail(kRefused);
      break;
    }
    case wire::kScroll: {
      Point at{1, 1};
      if (target) {
        const auto point = co_await center(*target);
        if (!point) co_return point.error();
        at = *point;
        effects |= wire::kScrolledIntoView;
      } else {
        const CdpReply metrics = co_await call("Page.getLayoutMetrics", Json::object(), session);
        const Json& viewport = metrics.body.value("cssLayoutViewport", Json::object());
        at = Point{viewport.value("clientWidth", 2.0) / 2, viewport.value("clientHeight", 2.0) / 2};
      }
      const double dx = act.direction == 3 ? -act.amount : act.direction == 4 ? act.amount : 0;
      const double dy = act.direction == 1 ? -act.amount : act.direction == 2 ? act.amount : 0;
      Json params{{"type", "mouseWheel"}, {"x", at.x}, {"y", at.y}, {"deltaX", dx}, {"deltaY", dy}};
      co_await call("Input.dispatchMouseEvent", std::move(params), session);
      break;
    }
    case wire::kDrag: {
      const auto onto = node(act.target_reference);
      if (!onto || *onto == 0) co_return fail(kStaleReference);
      const auto from = co_await center(*target);
      if (!from) co_return from.error();
      const auto to = co_await center(*onto);
      if (!to) co_return to.error();
      co_await drag(*from, *to);
      break;
    }
    case wire::kClickAt:
      co_await click_at(id, Point{act.x, act.y}, button_name(act.button),
                        static_cast<int>(std::min<std::uint32_t>(act.click_count, 3)), cdp_modifiers(act.modifiers));
      break;
    case wire::kTypeAt: {
      co_await click_at(id, Point{act.x, act.y}, "left", 1, 0);
      const ChromeTab* tab = find(id);
      if (tab == nullptr) co_return fail(kTargetClosed);
      if ((act.text_flags & 1) != 0) co_await page_value(*tab, scripts::kClearFocused);
      co_await type_text(act.text);
      break;
    }
    case wire::kHoverAt: {
      const Point at{act.x, act.y};
      co_await mouse("mouseMoved", at);
      break;
    }
    case wire::kDragAt: {
      const Point from{act.x, act.y};
      const Point to{act.end_x, act.end_y};
      co_await drag(from, to);
      break;
    }
    default: {  // the dialogs
      const ChromeTab* tab = find(id);
      if (tab == nullptr) co_return fail(kTargetClosed);
      if (!tab->dialog) co_return fail(kRefused);
      Json params{{"accept", act.kind == wire::kDialogAccept}};
      if ((act.text_flags & 2) != 0) params["promptText"] = act.text;
      const CdpReply handled = co_await call("Page.handleJavaScriptDialog", params, session);
      if (handled.error) co_return fail(kRefused);
      co_await until(
          [&] {
            const ChromeTab* t = find(id);
            return t == nullptr || !t->dialog;
          },
          Clock::now() + kInputLimit);
      break;
    }
  }
  const std::uint32_t settled = co_await settle_after_input(id, started);
  const ChromeTab* tab = find(id);
  if (tab == nullptr) co_return fail(kTargetClosed);
  if (tab->dialog && !dialog_before) effects |= wire::kDialogOpened;
  if (tab->generation != act.generation) effects |= wire::kNavigated;
  co_return wire::act_answer(act, effects, tab->generation, settled);
}

}  // namespace tovrin_mcp::dev_peer::chromium
