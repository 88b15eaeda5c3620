// Raw CDP (0x710): commands inside a caller's scope, to the browser, to a
// tab's page or to a session attached earlier in the scope. The fixture's
// handler table answers by method name first; then a few built-in methods
// behave as a browser would (targets and sessions, Runtime.evaluate,
// Page.navigate, Page.captureScreenshot, the browser's own TovrinMcp
// methods, domain enables); any other method is a "wasn't found" protocol
// error, as a browser gives for a method it lacks.

#include <chrono>
#include "domain/encoding.hpp"
#include "domain/sha256.hpp"
#include "model/ops.hpp"
#include "model/page_wire.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>

namespace tovrin_mcp::dev_peer::model::ops {

namespace {

using page_wire::kPage;
using page_wire::kSession;

// Answers raw CDP commands against the model. raw_cdp resolves the target tab: none for the
// browser, a tab by id for a page, or the tab behind a session the scope attached. It then
// consults the fixture's cdp_handlers by method name before falling back to builtin. Scopes in
// state.cdp_scopes are created when a command first reaches a handler or builtin, and hold
// attached sessions and event prefixes until a close-scope request erases them. Target ids are
// hashed from a tab's id, so one tab always has the same id and lookups recompute it for each tab.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// A CDP target id of the tab: 32 upper-case hexadecimal digits derived from the tab.
std::string target_id(const TabId& tab) {
  // Hashes the token bytes followed by the 64-bit number and keeps 16 bytes of the SHA-256 digest,
  // giving 32 hex digits.
  Writer w;
  w.bytes(tab.token).u64(tab.number);
  const auto digest = domain::sha256(w.take());
  return upper(domain::to_hex(ByteView(digest).first(16)));
}

Tab* tab_by_target(State& state, std::string_view id) {
  for (auto& [tab_id, tab] : state.tabs) {
    // A linear scan that hashes every tab, so an id from a closed tab finds nothing.
    if (target_id(tab_id) == id) return &tab;
  }
  return nullptr;
}

Json target_info(const Tab& tab) {
  return Json{{"targetId", target_id(tab.id)},
              {"type", "page"},
              {"title", tab.page.title},
              {"url", tab.url},
              {"attached", false},
              {"canAccessOpener", false},
              {"browserContextId", "default"}};
}

std::string base64(const Bytes& data) {
  // VARIANT_ORIGINAL is standard padded base64 using + and /; the length macro includes room for
  // the zero that is dropped below.
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

// error selects whether body is sent as the CDP error object or as the result.
struct Outcome {
  bool error = false;
  Json body;
};

Outcome result(Json value) {
  return {false, std::move(value)};
}

Outcome protocol_error(std::int64_t code, std::string message) {
  return {true, Json{{"code", code}, {"message", std::move(message)}}};
}

Json remote_object(const EvalResult& r) {
  switch (r.kind) {
    case EvalResult::Kind::Value: {
      // Anything that is not a string, number or boolean, including null and arrays, is typed
      // "object".
      const char* type = r.value.is_string()    ? "string"
                         : r.value.is_number()  ? "number"
                         : r.value.is_boolean() ? "boolean"
                                                : "object";
      return Json{{"result", {{"type", type}, {"value", r.value}}}};
    }
    case EvalResult::Kind::Exception:
      // A thrown script still answers as a result rather than a protocol error. The message
      // appears both as the error object's description and in exceptionDetails, as
      // Runtime.evaluate does.
      return Json{{"result", {{"type", "object"}, {"subtype", "error"}, {"description", r.message}}},
                  {"exceptionDetails",
                   {{"exceptionId", 1}, {"text", r.message}, {"lineNumber", 0}, {"columnNumber", 0}}}};
    default:
      // Any other kind is reported as undefined.
      return Json{{"result", {{"type", "undefined"}}}};
  }
}

Outcome builtin(State& state, Id16 scope_id, const std::string& method, const Json& params, Tab* tab) {
  // operator[] creates the scope when absent, so any built-in command registers its scope, even
  // one that then fails.
  CdpScope& scope = state.cdp_scopes[scope_id];
  if (method == "Target.getTargets") {
    Json infos = Json::array();
    for (const auto& [id, t] : state.tabs) infos.push_back(target_info(t));
    return result(Json{{"targetInfos", infos}});
  }
  if (method == "Target.getTargetInfo") {
    // Without a targetId the command's own tab is described. Sent to the browser, where tab is
    // null, that yields the not-found error.
    Tab* target = tab;
    if (params.contains("targetId") && params["targetId"].is_string()) {
      target = tab_by_target(state, params["targetId"].get<std::string>());
    }
    if (target == nullptr) return protocol_error(-32602, "No target with given id found");
    return result(Json{{"targetInfo", target_info(*target)}});
  }
  if (method == "Target.attachToTarget") {
    Tab* target = params.contains("targetId") && params["targetId"].is_string()
                      ? tab_by_target(state, params["targetId"].get<std::string>())
                      : nullptr;
    if (target == nullptr) return protocol_error(-32602, "No target with given id found");
    // Session ids are random, and the scope maps each to its tab. remove_tab drops the entries of
    // a closed tab.
    const Id16 session = random_id();
    scope.sessions[session] = target->id;
    return result(Json{{"sessionId", upper(domain::to_hex(session))}});
  }
  if (method == "Target.detachFromTarget") {
    Id16 session{};
    const auto bytes = params.contains("sessionId") && params["sessionId"].is_string()
                           ? domain::from_hex(params["sessionId"].get<std::string>())
                           : std::nullopt;
    // The session id must decode to exactly 16 bytes. -32602 is JSON-RPC's invalid-params code,
    // used here for malformed and unknown sessions alike.
    if (!bytes || bytes->size() != 16) return protocol_error(-32602, "Invalid parameters");
    std::copy(bytes->begin(), bytes->end(), session.begin());
    if (scope.sessions.erase(session) == 0) return protocol_error(-32602, "No session with given id");
    return result(Json::object());
  }
  if (method == "TovrinMcp.configureEvents") {
    // Each call replaces the earlier prefix list; entries that are not strings are skipped.
    scope.event_prefixes.clear();
    if (params.contains("methods") && params["methods"].is_array()) {
      for (const auto& prefix : params["methods"]) {
        if (prefix.is_string()) scope.event_prefixes.push_back(prefix.get<std::string>());
      }
    }
    return result(Json::object());
  }
  if (method == "TovrinMcp.drainEvents") {
    // Nothing is ever queued, so draining always answers empty.
    return result(Json{{"events", Json::array()}, {"dropped", 0}, {"remaining", 0}});
  }
  if (method == "TovrinMcp.limits") return result(Json{{"maxResponseBodyBytes", page_wire::kMaxResponseBodyBytes}});
  if (method == "Browser.getVersion") {
    return result(Json{{"product", "Tovrin/stand-in"},
                       {"protocolVersion", "1.3"},
                       {"revision", "0"},
                       {"userAgent", "TovrinStandIn/1.0"},
                       {"jsVersion", "0"}});
  }
  // These methods need a tab, so they work only through a page or session target. Sent to the
  // browser, they fall through to the not-found error below.
  if (tab != nullptr) {
    if (method == "Runtime.evaluate") {
      const std::string expression = params.value("expression", "");
      return result(remote_object(evaluate_script(state, *tab, expression)));
    }
    if (method == "Page.navigate") {
      const auto target = params.contains("url") && params["url"].is_string()
                              ? normalize_url(params["url"].get<std::string>())
                              : std::nullopt;
      if (!target) return protocol_error(-32602, "Cannot navigate to invalid URL");
      navigate(state, *tab, *target);
      // The frame id reuses the tab's target id, and each navigation gets a fresh random loader
      // id; navigate also bumps the tab's generation.
      return result(Json{{"frameId", target_id(tab->id)}, {"loaderId", upper(domain::to_hex(random_id()))}});
    }
    if (method == "Page.captureScreenshot") {
      // Captured at the viewport size, with no scaling or full-page option.
      return result(
          Json{{"data", base64(encode_png(tab->page.width, tab->page.height, tab->page.background))}});
    }
  }
  const auto dot = method.find('.');
  // With no dot, find gives npos and npos + 1 wraps to 0, so the whole method is compared.
  // "Network.enable" gives "enable", and a bare "enable" also matches.
  const std::string_view command = std::string_view(method).substr(dot + 1);
  if (command == "enable" || command == "disable") return result(Json::object());
  // -32601 is JSON-RPC's method-not-found code.
  return protocol_error(-32601, "'" + method + "' wasn't found");
}

}  // namespace

Reply raw_cdp(State& state, const Request& request) {
  const auto parsed = page_wire::parse_cdp(request);
  if (!parsed) return bad_request();
  // Erases the scope with its sessions and event prefixes; closing an unknown scope answers the
  // same way.
  if (parsed->target == page_wire::kCloseScope) {
    state.cdp_scopes.erase(parsed->scope_id);
    return page_wire::cdp_closed_answer();
  }
  const Id16& scope_id = parsed->scope_id;
  const std::string& method = parsed->method;
  // The limit only refuses scopes not yet created; commands in existing scopes go on after the
  // limit is reached.
  if (state.cdp_scope_limit && !state.cdp_scopes.contains(scope_id) &&
      state.cdp_scopes.size() >= *state.cdp_scope_limit) {
    return fail(failure::ResourceLimit);
  }

  Tab* tab = nullptr;
  if (parsed->target == kPage) {
    // A page target is looked up by id alone, without a generation check.
    tab = find_tab(state, parsed->tab);
    if (tab == nullptr) return fail(failure::TargetClosed);
  } else if (parsed->target == kSession) {
    // A session the scope does not hold (or no longer: its tab closed) is
    // Chromium's protocol error, reported for the foreground tab.
    if (const auto scope = state.cdp_scopes.find(scope_id); scope != state.cdp_scopes.end()) {
      const auto session = scope->second.sessions.find(parsed->session_id);
      if (session != scope->second.sessions.end()) tab = find_tab(state, session->second);
    }
    if (tab == nullptr) {
      const auto shown = foreground_tab(state);
      const Tab* reported = shown ? find_tab(state, *shown) : nullptr;
      if (reported == nullptr) return fail(failure::TargetClosed);
      return page_wire::cdp_answer(true, page_wire::stale_session_error(), reported->id, reported->generation);
    }
  }

  Outcome outcome;
  std::chrono::milliseconds delay{0};
  // A fixture entry takes precedence even over built-in methods. An "error" key makes an error
  // reply; otherwise "result" (default {}) is sent, delayed by delay_ms if given.
  if (const auto handler = state.cdp_handlers.find(method); handler != state.cdp_handlers.end()) {
    outcome.error = handler->second.contains("error");
    outcome.body =
        outcome.error ? handler->second.at("error") : handler->second.value("result", Json::object());
    delay = std::chrono::milliseconds(handler->second.value("delay_ms", std::uint64_t{0}));
    // builtin creates its own scope; this makes fixture-handled commands register theirs too.
    state.cdp_scopes.try_emplace(scope_id);
  } else {
    outcome = builtin(state, scope_id, method, parsed->params, tab);
  }
  // Browser-level commands carry no tab and generation 0.
  return page_wire::cdp_answer(outcome.error, outcome.body,
                               tab != nullptr ? std::optional<TabId>(tab->id) : std::nullopt,
                               tab != nullptr ? tab->generation : 0)
      .after(delay);
}

}  // namespace tovrin_mcp::dev_peer::model::ops
