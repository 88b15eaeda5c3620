/*
 * Serves the script's visual calls: page emulation, a persistent CDP scope with page attachment
 * and raw commands, event polling and push subscription, capture comparison, frame series, and
 * style and box inspection. host_visual finds the operation in either of two tables, builds a
 * VisualContext from the service's visual access, checks the arguments the operation needs, and
 * hands the call to a helper from the visual or har code. State shared between calls sits behind
 * the visual state's inner lock: the persistent scope, with its per-page cache of session and
 * target ids, and the set of emulated pages, which attach and both resets read and change. Push
 * subscriptions drain through a callback that holds the service itself.
 */
#include "script/host/visual.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <utility>

#include "browser/wire/cdp.hpp"
#include "har/cdp_push.hpp"
#include "script/host/args.hpp"
#include "visual/compare.hpp"
#include "visual/events.hpp"
#include "visual/persistent_scope.hpp"
#include "visual/raw.hpp"
#include "visual/selector.hpp"
#include "visual/series.hpp"

namespace tovrin_mcp::script::host {

namespace {

using nlohmann::json;
using visual::VisualContext;

// The operations, as the rows of the tables number them.
enum class Operation : std::uint8_t {
  // Each table row stores one of these values as its code, and host_visual casts it back for its
  // switch, so a new value needs both a row and a case.
  Emulate,
  Attach,
  Cdp,
  Reset,
  Events,
  Subscribe,
  Unsubscribe,
  Compare,
  CaptureSeries,
  Styles,
  Box,
};

// The row of `name` in either table.
const HostOperation* visual_operation(std::string_view name) {
  // The scope table is searched first, so a name present in both tables would always reach the
  // scope row.
  if (const HostOperation* row = find_operation(kVisualScopeOperations, name)) return row;
  return find_operation(kVisualImageOperations, name);
}

std::unexpected<std::string> refused(std::string_view text) {
  return std::unexpected(std::string(text));
}

HostOutcome answered(json value) {
  return HostOutcome(HostValue(std::move(value)));
}

// The value under `key` as an operation hands it on: null when absent.
json copy_at(const json& args, std::string_view key) {
  return value_at(args, key);
}

// Options that the called part reads as an object: null becomes {}.
json options_at(const json& args, std::string_view key) {
  // Events, compare and captureSeries read their options as an object, so a missing or null value
  // becomes {} here; emulate and subscribe use copy_at and receive the null unchanged.
  const json& value = value_at(args, key);
  return value.is_null() ? json::object() : value;
}

// The context carries this call's CallContext, so the visual work follows the call's cancellation,
// unlike the pump's drains below.
VisualContext visual_context(const HostCallContext& ctx, const VisualAccess& access) {
  return VisualContext{access.broker, access.tools, access.state, ctx.call, access.failure_text};
}

// Passes a visual failure through with its text unchanged and wraps a success as the host value.
asio::awaitable<HostOutcome> from_visual(asio::awaitable<visual::VisualResult<json>> running) {
  auto result = co_await std::move(running);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return answered(std::move(*result));
}

// ---- emulate, attach, cdp, reset ---------------------------------------------

asio::awaitable<HostOutcome> attach_page(VisualContext vctx, std::uint32_t page) {
  // Resolves the page's target and ensures the persistent scope exists before anything else. It
  // reuses a cached session when it can, and otherwise attaches with flatten and caches the new
  // session.
  auto reading = visual::visual_target_id(vctx, page);
  auto target_id = co_await std::move(reading);
  if (!target_id) co_return std::unexpected(std::move(target_id.error()));
  auto scoping = visual::persistent_scope(vctx);
  auto scope = co_await std::move(scoping);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  {
    auto inner = co_await vctx.state.lock_inner();
    // A cached session counts only if the scope is still the one just obtained and the cached
    // target id is the page's current one. For example, if page 3 now resolves to a different
    // target id, it is attached again.
    if (inner->scope && inner->scope->id == *scope) {
      const auto found = inner->scope->page_sessions.find(page);
      if (found != inner->scope->page_sessions.end() && found->second.second == *target_id) {
        co_return answered(json{{"sessionId", found->second.first}, {"targetId", *target_id}});
      }
    }
  }
  json params{{"flatten", true}, {"targetId", *target_id}};
  auto attaching =
      visual::raw(vctx, *scope, browser::cdp_target::Browser{}, "Target.attachToTarget", std::move(params));
  auto attached = co_await std::move(attaching);
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  const json& reply = attached->result;
  const auto session = reply.is_object() ? reply.find("sessionId") : reply.end();
  // The attach reply must be an object holding a string sessionId; anything else is refused with
  // kNoSession, and nothing is cached.
  if (!reply.is_object() || session == reply.end() || !session->is_string()) co_return refused(kNoSession);
  std::string session_id = session->get<std::string>();
  {
    auto inner = co_await vctx.state.lock_inner();
    // The session is cached only if the scope has not been replaced while the attach was awaited;
    // either way the session is returned to the script.
    if (inner->scope && inner->scope->id == *scope) {
      inner->scope->page_sessions.insert_or_assign(page, std::pair{session_id, *target_id});
    }
  }
  co_return answered(json{{"sessionId", std::move(session_id)}, {"targetId", std::move(*target_id)}});
}

// The persistent scope a CDP command runs in, together with the target it is sent to.
struct ScopedTarget {
  domain::Bytes16 scope{};
  browser::CdpTarget target;
};

// Chooses the target from the script's value. Null means the browser itself, in the persistent
// scope. A number means a page prepared by persistent_page, which also supplies the scope. A
// string must parse as a session id and runs in the persistent scope. Any other type is refused,
// and a number such as 0 is refused as an invalid page id.
asio::awaitable<visual::VisualResult<ScopedTarget>> cdp_target(VisualContext vctx, json target) {
  if (target.is_null()) {
    auto scoping = visual::persistent_scope(vctx);
    auto scope = co_await std::move(scoping);
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    co_return ScopedTarget{*scope, browser::cdp_target::Browser{}};
  }
  if (target.is_number()) {
    const auto page = page_id(target);
    if (!page) co_return refused(kInvalidPageId);
    auto preparing = visual::persistent_page(vctx, *page);
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    co_return ScopedTarget{prepared->scope, browser::cdp_target::Page{prepared->tab}};
  }
  if (target.is_string()) {
    const auto session = browser::cdp::parse_session_id(target.get_ref<const std::string&>());
    if (!session) co_return refused("sessionId must be exactly 32 ASCII hexadecimal characters");
    auto scoping = visual::persistent_scope(vctx);
    auto scope = co_await std::move(scoping);
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    co_return ScopedTarget{*scope, browser::cdp_target::Session{*session}};
  }
  co_return refused(kTargetInvalid);
}

asio::awaitable<HostOutcome> send_cdp(VisualContext vctx, json args) {
  const json& method = value_at(args, "method");
  // The method must be a non-empty string, and params must be an object; the row defaults params
  // to {}, so only an explicit non-object params is refused.
  if (!method.is_string() || method.get_ref<const std::string&>().empty()) co_return refused(kMethodRequired);
  if (!value_at(args, "params").is_object()) co_return refused(kParamsNotObject);
  json target = copy_at(args, "target");
  auto choosing = cdp_target(vctx, std::move(target));
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  json params = std::move(args["params"]);
  auto sending = visual::raw(vctx, chosen->scope, std::move(chosen->target),
                             method.get_ref<const std::string&>(), std::move(params));
  auto sent = co_await std::move(sending);
  if (!sent) {
    // A failure whose text contains kStaleSession gets a hint appended, because sessions from an
    // earlier attach no longer apply to the rebuilt scope.
    if (sent.error().find(kStaleSession) != std::string::npos) {
      co_return std::unexpected(
          sent.error() + "; the persistent scope was rebuilt, call browser.persistent.attach(page) again");
    }
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return answered(std::move(sent->result));
}

// Clears emulation only for a page recorded as emulated, by calling visual_emulate with null, and
// then forgets the page's cached session. The scope and every other page are left as they are.
asio::awaitable<HostOutcome> reset_page(VisualContext vctx, std::uint32_t page) {
  bool emulated = false;
  {
    auto inner = co_await vctx.state.lock_inner();
    emulated = inner->emulations.contains(page);
  }
  if (emulated) {
    auto clearing = visual::visual_emulate(vctx, page, json(nullptr));
    auto cleared = co_await std::move(clearing);
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  }
  {
    auto inner = co_await vctx.state.lock_inner();
    if (inner->scope) inner->scope->page_sessions.erase(page);
  }
  co_return answered(json{{"reset", page}});
}

// Stops any push subscription first, ignoring its result. It then drops all emulation records and
// takes the scope out while holding the lock, and closes that scope after the lock is released.
// The next persistent call therefore builds a fresh scope.
asio::awaitable<HostOutcome> reset_all(VisualContext vctx, har::CdpPush& push) {
  (void)co_await push.unsubscribe();
  std::optional<visual::Scope> scope;
  {
    auto inner = co_await vctx.state.lock_inner();
    inner->emulations.clear();
    scope = std::exchange(inner->scope, std::nullopt);
  }
  if (scope) co_await visual::close_scope(vctx, scope->id);
  co_return answered(json{{"reset", "all"}});
}

// ---- CDP events ----------------------------------------------------------------

asio::awaitable<HostOutcome> poll_events(VisualContext vctx, har::CdpPush& push, json options) {
  // Named first: g++ 12 miscompiles a co_await inside this condition.
  const bool pushing = co_await push.pumping();
  // Polling is refused while a push pump is running, so events have only one consumer at a time.
  if (pushing) co_return refused(kEventsPushed);
  auto draining = visual::drain_events(vctx, options, visual::kEventsPoll, *async::WaitClock::steady());
  co_return co_await from_visual(std::move(draining));
}

// One drain for a pump, which outlives the run that started it: it holds the
// service, and with it everything the drain works with, and no call's
// cancellation.
asio::awaitable<std::expected<json, std::string>> pump_drain_steps(std::shared_ptr<HostServices> service,
                                                                   json options,
                                                                   std::chrono::milliseconds poll) {
  // Visual access is looked up again on every drain, so a service that no longer has it gives
  // not_built instead of a drain.
  const auto access = service->visual_access();
  if (!access) co_return std::unexpected(not_built("visual"));
  const VisualContext vctx{access->broker, access->tools, access->state, browser::CallContext{},
                           access->failure_text};
  auto draining = visual::drain_events(vctx, options, poll, *async::WaitClock::steady());
  co_return co_await std::move(draining);
}

// Each call of the returned Drain starts one pump_drain_steps, all sharing the same service
// pointer.
har::Drain pump_drain(std::shared_ptr<HostServices> service) {
  return [service = std::move(service)](json options, std::chrono::milliseconds poll) {
    return pump_drain_steps(service, std::move(options), poll);
  };
}

// The options reach the push unchanged, and may be null, unlike events, which defaults them to {}.
asio::awaitable<HostOutcome> subscribe(const HostCallContext& ctx, har::CdpPush& push, json options) {
  auto subscribing = push.subscribe(std::move(options), pump_drain(ctx.service));
  auto subscribed = co_await std::move(subscribing);
  if (!subscribed) co_return std::unexpected(std::move(subscribed.error()));
  co_return answered(std::move(*subscribed));
}

asio::awaitable<HostOutcome> unsubscribe(har::CdpPush& push) {
  co_return answered(co_await push.unsubscribe());
}

// ---- styles -----------------------------------------------------------------

// The call argument of the styles function: {} (undefined in the page) or
// {"value": the names}; none when `properties` is neither null nor texts.
std::optional<json> styles_argument(const json& properties) {
  // For example, null gives {}, ["color"] gives {"value": ["color"]}, and [] gives {"value": []},
  // while ["color", 1] or a bare string gives none.
  if (properties.is_null()) return json::object();
  if (!properties.is_array()) return std::nullopt;
  for (const json& name : properties) {
    if (!name.is_string()) return std::nullopt;
  }
  return json{{"value", properties}};
}

asio::awaitable<HostOutcome> inspect_styles(VisualContext vctx, std::uint32_t page, std::string selector,
                                            json arguments) {
  // Runs kStylesFunction on the element the selector finds, with `arguments` as its argument list.
  auto calling = visual::call_on_selector(vctx, page, selector, kStylesFunction, arguments);
  co_return co_await from_visual(std::move(calling));
}

asio::awaitable<HostOutcome> inspect_box(VisualContext vctx, std::uint32_t page, std::string selector) {
  auto measuring = visual::visual_box(vctx, page, selector);
  co_return co_await from_visual(std::move(measuring));
}

// The series stops taking frames once the run has stopped (its deadline,
// a cancellation or a limit), rather than running out its schedule.
asio::awaitable<HostOutcome> capture_series(VisualContext vctx, std::uint32_t page, json options,
                                            std::shared_ptr<async::Cancellation> run_end) {
  auto taking = visual::visual_series(vctx, page, std::move(options), std::move(run_end));
  co_return co_await from_visual(std::move(taking));
}

asio::awaitable<HostOutcome> emulate_page(VisualContext vctx, std::uint32_t page, json options) {
  // The options may be null, which is also the value reset_page passes when it clears a page's
  // emulation.
  auto emulating = visual::visual_emulate(vctx, page, std::move(options));
  co_return co_await from_visual(std::move(emulating));
}

}  // namespace

// Accepts only whole JSON numbers from 1 to 4294967295, whether stored signed or unsigned. 0,
// negative numbers, 4294967296, floats such as 7.0, and non-numbers all give none.
std::optional<std::uint32_t> page_id(const json& value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (value.is_number_unsigned()) {
    const auto id = value.get<std::uint64_t>();
    if (id >= 1 && id <= kMax) return static_cast<std::uint32_t>(id);
  } else if (value.is_number_integer()) {
    const auto id = value.get<std::int64_t>();
    if (id >= 1 && static_cast<std::uint64_t>(id) <= kMax) return static_cast<std::uint32_t>(id);
  }
  return std::nullopt;
}

bool valid_selector(const json& value) {
  // The selector must be a string that still has text after trimming, so "  " is refused.
  return value.is_string() && !visual::trim_white_space(value.get_ref<const std::string&>()).empty();
}

std::optional<std::string> capture_reference(const json& value) {
  // A capture is named either by a bare string or by an object with a string `path`; any other key
  // of that object is ignored.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    const auto path = value.find("path");
    if (path != value.end() && path->is_string()) return path->get<std::string>();
  }
  return std::nullopt;
}

asio::awaitable<HostOutcome> host_visual(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                         HostCallRequest request) {
  const std::string& operation = request.operation;
  json& args = request.args;
  const HostOperation* row = visual_operation(operation);
  // An unknown operation is refused before visual access is looked up.
  if (row == nullptr) co_return std::unexpected("unsupported browser SDK call: visual." + operation);
  const auto chosen = static_cast<Operation>(row->code);
  const auto access = ctx.service->visual_access();
  // Every operation, compare included, needs visual access.
  if (!access) co_return std::unexpected(not_built("visual"));
  const VisualContext vctx = visual_context(ctx, *access);

  switch (chosen) {
    case Operation::Emulate: {
      const auto page = page_id(value_at(args, "page"));
      if (!page) co_return refused(kInvalidPageId);
      json options = copy_at(args, "options");
      co_return co_await emulate_page(vctx, *page, std::move(options));
    }
    case Operation::Attach: {
      const auto page = page_id(value_at(args, "page"));
      if (!page) co_return refused(kInvalidPageId);
      co_return co_await attach_page(vctx, *page);
    }
    case Operation::Cdp:
      co_return co_await send_cdp(vctx, std::move(args));
    case Operation::Reset: {
      const json& page = value_at(args, "page");
      // Reset with no page resets everything: push subscription, emulations and scope.
      if (page.is_null()) co_return co_await reset_all(vctx, access->push);
      const auto id = page_id(page);
      if (!id) co_return refused(kInvalidPageId);
      co_return co_await reset_page(vctx, *id);
    }
    case Operation::Events: {
      json options = options_at(args, "options");
      co_return co_await poll_events(vctx, access->push, std::move(options));
    }
    case Operation::Subscribe: {
      json options = copy_at(args, "options");
      co_return co_await subscribe(ctx, access->push, std::move(options));
    }
    case Operation::Unsubscribe:
      co_return co_await unsubscribe(access->push);
    case Operation::Compare: {
      // Compare works only on stored captures through the visual state, with no broker call and
      // nothing awaited.
      const json options = options_at(args, "options");
      const auto a = capture_reference(value_at(args, "a"));
      if (!a) co_return refused("compare: a must be a capture path or name");
      const auto b = capture_reference(value_at(args, "b"));
      if (!b) co_return refused("compare: b must be a capture path or name");
      auto compared = visual::visual_compare(access->state, *a, *b, options);
      if (!compared) co_return std::unexpected(std::move(compared.error()));
      co_return answered(std::move(*compared));
    }
    case Operation::CaptureSeries: {
      const auto page = page_id(value_at(args, "page"));
      if (!page) co_return refused(kInvalidPageId);
      json options = options_at(args, "options");
      // Named first: g++ 12 destroys a temporary made in a co_await's
      // arguments twice.
      std::shared_ptr<async::Cancellation> run_end = ctx.state ? ctx.state->stopped() : nullptr;
      co_return co_await capture_series(vctx, *page, std::move(options), std::move(run_end));
    }
    case Operation::Styles: {
      const auto page = page_id(value_at(args, "page"));
      if (!page) co_return refused(kInvalidPageId);
      const json& selector = value_at(args, "selector");
      if (!valid_selector(selector)) co_return refused(kSelectorRequired);
      // A null `properties` becomes {}, so the styles function receives an undefined argument.
      auto argument = styles_argument(value_at(args, "properties"));
      if (!argument) co_return refused(kPropertiesInvalid);
      std::string text = selector.get<std::string>();
      // The function receives exactly one argument, the object built above.
      json arguments = json::array({std::move(*argument)});
      co_return co_await inspect_styles(vctx, *page, std::move(text), std::move(arguments));
    }
    case Operation::Box: {
      const auto page = page_id(value_at(args, "page"));
      if (!page) co_return refused(kInvalidPageId);
      const json& selector = value_at(args, "selector");
      if (!valid_selector(selector)) co_return refused(kSelectorRequired);
      std::string text = selector.get<std::string>();
      co_return co_await inspect_box(vctx, *page, std::move(text));
    }
  }
  // Reached only when a row carries a code that no case handles.
  co_return refused("unsupported browser SDK call: visual." + operation);
}

// ---- The tables --------------------------------------------------------------

namespace {

constexpr std::uint8_t visual_code(Operation operation) {
  return static_cast<std::uint8_t>(operation);
}

// The persistent operations and emulate. Each row gives its SDK member, parameter list and the
// expression that builds `args`. The reset row sends its page through orNull, and host_visual
// treats a null page as a reset of everything.
constexpr HostOperation kVisualScopeRows[] = {
    {"emulate",
     {"emulate", "pageId, options", "{ page: pageId, options: orNull(options) }"},
     host_visual,
     visual_code(Operation::Emulate)},
    {"attach",
     {"persistent.attach", "pageId", "{ page: pageId }"},
     host_visual,
     visual_code(Operation::Attach)},
    {"cdp",
     {"persistent.cdp", "method, params = {}, target", "{ method, params, target: orNull(target) }"},
     host_visual,
     visual_code(Operation::Cdp)},
    {"reset",
     {"persistent.reset", "pageId", "{ page: orNull(pageId) }"},
     host_visual,
     visual_code(Operation::Reset)},
    {"events",
     {"persistent.events", "options = {}", "{ options }"},
     host_visual,
     visual_code(Operation::Events)},
    {"subscribe",
     {"persistent.subscribe", "options = {}", "{ options }"},
     host_visual,
     visual_code(Operation::Subscribe)},
    {"unsubscribe", {"persistent.unsubscribe", "", "{}"}, host_visual, visual_code(Operation::Unsubscribe)},
};

// Image and inspection operations; the styles and box members hang off inspect(pageId), which
// supplies the page to both.
constexpr HostOperation kVisualImageRows[] = {
    {"compare",
     {"compare", "a, b, options = {}", "{ a, b, options }"},
     host_visual,
     visual_code(Operation::Compare)},
    {"captureSeries",
     {"captureSeries", "pageId, options = {}", "{ page: pageId, options }"},
     host_visual,
     visual_code(Operation::CaptureSeries)},
    {"styles",
     {"inspect(pageId).styles", "selector, properties",
      "{ page: pageId, selector, properties: orNull(properties) }"},
     host_visual,
     visual_code(Operation::Styles)},
    {"box",
     {"inspect(pageId).box", "selector", "{ page: pageId, selector }"},
     host_visual,
     visual_code(Operation::Box)},
};

}  // namespace

// Both tables dispatch to host_visual, which looks an operation up in this table and then in the
// image table.
constinit const HostOperations kVisualScopeOperations{kVisualScopeRows};
constinit const HostOperations kVisualImageOperations{kVisualImageRows};

}  // namespace tovrin_mcp::script::host
