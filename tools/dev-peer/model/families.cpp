// Settings families (the codes from domain::op::kFamilyFirst): an operation
// of one of sixteen families with a JSON argument object. The families and
// their operations are the server's own (families/family.hpp): each
// operation has a row in the table below saying what it does to its
// family's document, one JSON object per family that the family's reads
// show. A row's templates are JSON with placeholders in their strings:
//
//   "$name"        the argument `name` ("$name|default" when it is absent;
//                  the default is JSON, or else a text); a member whose
//                  argument is absent is left out
//   "@" "@a/b"     the document, or a value in it
//   "&" "&field"   the record the row's match found (or made), or its field
//   "*"            the records of the row's list its match picks (all when
//                  the match names nothing)
//   "#now"         the time in milliseconds since 1970
//   "#next"        a number above every "id" of the list; "#next:Text " the
//                  first free id "Text N"
//
// A row names its list (a path in the document; "" is the document itself)
// and a match (the fields that pick a record: "id" or "id,command" for
// those arguments, or a template), then a step: Read, Assign (the change's
// members are set on the record, or on the document; "a/b" reaches into
// an object), Add (the change is the new record), Upsert, Remove, or Reset
// (back to how the fixture had it). A few operations are functions of
// their own. Every answer is fitted to the operation's reply shape, so it
// is one the server accepts whatever the document holds.
//
// The fixture's "families" table, by "family.operation": an error entry is
// that operation's answer; a read's reply fills the document as that read
// would show it; a mutation's reply is its answer, changing nothing.

#include "model/ops.hpp"

#include "domain/operation_codes.hpp"

#include "families/engine.hpp"
#include "families/family.hpp"

#include <algorithm>
#include <array>

namespace tovrin_mcp::dev_peer::model::ops {

namespace {

namespace engine = tovrin_mcp::families::engine;
using tovrin_mcp::families::REGISTRY;

enum class Step : std::uint8_t { Read, Assign, Add, Upsert, Remove, Reset };

struct Context;
// A family error is {"code", "message"}.
using Outcome = std::expected<Json, Json>;
using Custom = Outcome (*)(Context&);

struct Row {
  std::string_view name;
  Step step = Step::Read;
  std::string_view list{};
  std::string_view match{};
  std::string_view change{};
  std::string_view reply{};  // empty: "@"
  std::string_view guard{};    // a field of the record that must not be false
  std::string_view missing{};  // the family error (JSON) when the match finds nothing
  Custom custom = nullptr;
};

struct Context {
  State& state;
  const Json& args;
  Json& doc;
  const Json& initial;
  const Row& row;
  Json* list = nullptr;
  Json* record = nullptr;
  Json removed = Json::array();
};

Json error(std::string_view code, std::string message) {
  return Json{{"code", code}, {"message", std::move(message)}};
}

Json not_found() {
  return error("notFound", "no such entry");
}

// ---- Paths and templates ----------------------------------------------------------

std::vector<std::string> path_parts(std::string_view path, const Json& args) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size() && !path.empty()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    std::string part(path.substr(start, end - start));
    if (part.starts_with('$')) {
      const auto it = args.find(part.substr(1));
      part = it != args.end() && it->is_string() ? it->get<std::string>() : std::string{};
    }
    parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// The value at `path` in `root`; with `create`, missing objects are made
// on the way and a missing last member becomes `empty`.
Json* at_path(Json& root, std::string_view path, const Json& args, bool create, const Json& empty = Json()) {
  Json* at = &root;
  const auto parts = path_parts(path, args);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!at->is_object()) {
      if (!create) return nullptr;
      *at = Json::object();
    }
    const auto found = at->find(parts[i]);
    if (found == at->end()) {
      if (!create) return nullptr;
      at = &((*at)[parts[i]] = i + 1 == parts.size() ? empty : Json::object());
    } else {
      at = &*found;
    }
  }
  return at;
}

const Json* find_path(const Json& root, std::string_view path, const Json& args) {
  const Json* at = &root;
  for (const auto& part : path_parts(path, args)) {
    if (!at->is_object()) return nullptr;
    const auto found = at->find(part);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

Json template_of(std::string_view text) {
  if (text.empty()) return "@";
  if (text.starts_with('{') || text.starts_with('[') || text.starts_with('"')) return Json::parse(text);
  return Json(std::string(text));
}

// A match given as "a,b" names the arguments of the same names.
Json match_of(std::string_view text) {
  if (text.empty() || text.starts_with('{') || text.starts_with('$')) return template_of(text);
  Json out = Json::object();
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string field(text.substr(start, end - start));
    out[field] = "$" + field;
    start = end + 1;
  }
  return out;
}

Json next_id(const Json* list, std::string_view prefix) {
  const auto taken = [&](const Json& id) {
    return list != nullptr && std::any_of(list->begin(), list->end(), [&](const Json& r) {
             return r.is_object() && r.value("id", Json()) == id;
           });
  };
  if (prefix.empty()) {
    std::int64_t top = 0;
    if (list != nullptr) {
      for (const Json& r : *list) {
        if (r.is_object() && r.value("id", Json()).is_number()) top = std::max(top, r["id"].get<std::int64_t>());
      }
    }
    return top + 1;
  }
  for (std::uint32_t n = 1;; ++n) {
    Json id = std::string(prefix) + std::to_string(n);
    if (!taken(id)) return id;
  }
}

std::optional<Json> resolve(const Json& tmpl, Context& ctx);

bool matches(const Json& record, const Json& match) {
  if (!match.is_object()) return record == match;
  if (!record.is_object()) return false;
  return std::all_of(match.items().begin(), match.items().end(), [&](const auto& field) {
    const auto it = record.find(field.key());
    return it != record.end() && *it == field.value();
  });
}

// The records of the row's list its match (evaluated; absent arguments
// left out) picks, in order.
Json picked(Context& ctx) {
  Json out = Json::array();
  if (ctx.list == nullptr || !ctx.list->is_array()) return out;
  const auto match = resolve(match_of(ctx.row.match), ctx);
  for (const Json& record : *ctx.list) {
    if (!match || matches(record, *match)) out.push_back(record);
  }
  return out;
}

std::optional<Json> resolve_text(const std::string& text, Context& ctx) {
  if (text.starts_with('$')) {
    const std::size_t bar = text.find('|');
    const auto it = ctx.args.find(text.substr(1, bar == std::string::npos ? std::string::npos : bar - 1));
    if (it != ctx.args.end()) return *it;
    if (bar == std::string::npos) return std::nullopt;
    const std::string fallback = text.substr(bar + 1);
    Json parsed = Json::parse(fallback, nullptr, false);
    return parsed.is_discarded() ? Json(fallback) : parsed;
  }
  if (text.starts_with('@')) {
    const Json* value = find_path(ctx.doc, std::string_view(text).substr(1), ctx.args);
    return value != nullptr ? std::optional<Json>(*value) : std::nullopt;
  }
  if (text.starts_with('&')) {
    if (ctx.record == nullptr) return std::nullopt;
    if (text.size() == 1) return *ctx.record;
    const auto it = ctx.record->find(text.substr(1));
    return it != ctx.record->end() ? std::optional<Json>(*it) : std::nullopt;
  }
  if (text == "*") return picked(ctx);
  if (text == "#now") return Json(wall_ms());
  if (text.starts_with("#next")) return next_id(ctx.list, text.size() > 6 ? std::string_view(text).substr(6) : "");
  return Json(text);
}

std::optional<Json> resolve(const Json& tmpl, Context& ctx) {
  if (tmpl.is_string()) return resolve_text(tmpl.get_ref<const std::string&>(), ctx);
  if (tmpl.is_object()) {
    Json out = Json::object();
    for (const auto& [key, value] : tmpl.items()) {
      if (auto resolved = resolve(value, ctx)) out[key] = std::move(*resolved);
    }
    return out;
  }
  if (tmpl.is_array()) {
    Json out = Json::array();
    for (const Json& value : tmpl) {
      if (auto resolved = resolve(value, ctx)) out.push_back(std::move(*resolved));
    }
    return out;
  }
  return tmpl;
}

// Sets each member of the evaluated `change` on `target`; "a/b" reaches into objects.
void assign(Json& target, std::string_view change, Context& ctx) {
  const auto values = resolve(template_of(change), ctx);
  if (!values || !values->is_object()) return;
  for (const auto& [key, value] : values->items()) *at_path(target, key, Json::object(), true) = value;
}

// ---- Replies fitted to their shapes ---------------------------------------------

Json fit(const engine::Shape& shape, const Json& value) {
  using engine::Kind;
  if (shape.nullable && value.is_null()) return nullptr;
  switch (shape.kind) {
    case Kind::Object: {
      Json out = Json::object();
      for (const auto& field : shape.fields) {
        const auto it = value.is_object() ? value.find(field.key) : value.end();
        out[std::string(field.key)] = fit(*field.shape, value.is_object() && it != value.end() ? *it : Json());
      }
      return out;
    }
    case Kind::Array: {
      Json out = Json::array();
      if (value.is_array()) {
        for (const Json& element : value) out.push_back(fit(*shape.element, element));
      }
      return out;
    }
    case Kind::String:
      return value.is_string() ? value : Json("");
    case Kind::OneOf:
      if (value.is_string() &&
          std::find(shape.words.begin(), shape.words.end(), value.get_ref<const std::string&>()) != shape.words.end()) {
        return value;
      }
      return std::string(shape.words.front());
    case Kind::Boolean:
      return value.is_boolean() ? value : Json(false);
    case Kind::True:
      return true;
    case Kind::Integer:
      return value.is_number() ? value : Json(std::max<std::int64_t>(shape.min, 0));
    case Kind::Number:
      return value.is_number() ? value : Json(0);
    case Kind::AnyOf: {
      for (const engine::Shape* alternative : shape.alternatives) {
        Json copy = value;
        if (engine::conform(*alternative, copy)) return value;
      }
      return shape.nullable ? Json() : fit(*shape.alternatives.front(), value);
    }
  }
  return nullptr;
}

// ---- Operations of their own ----------------------------------------------------

// The first record of `list` whose `field` is `value`.
Json::iterator find_by(Json& list, const char* field, const Json& value) {
  if (!list.is_array()) return list.end();
  return std::find_if(list.begin(), list.end(),
                      [&](const Json& r) { return r.is_object() && r.value(field, Json()) == value; });
}

Json& family_doc(State& state, std::string_view family);

// The host of an http(s) URL, or "".
std::string host_of(const std::string& url) {
  const auto parsed = normalize_url(url);
  if (!parsed) return {};
  const std::size_t start = parsed->find("://");
  if (start == std::string::npos) return {};
  std::string host = parsed->substr(start + 3);
  host = host.substr(0, host.find_first_of("/:?#"));
  return host;
}

// Whether a cookie goes to `host`: its own host, or below its domain.
bool cookie_for(const Json& cookie, const std::string& host) {
  std::string domain = cookie.value("domain", "");
  if (!cookie.value("hostOnly", false) && domain.starts_with('.')) {
    domain.erase(0, 1);
    return host == domain || host.ends_with("." + domain);
  }
  return host == domain;
}

Json& cookie_list(Context& ctx) {
  Json& list = ctx.doc["cookies"];
  if (!list.is_array()) list = Json::array();
  return list;
}

Outcome cookies_list(Context& ctx) {
  Json out = Json::array();
  const std::string host = ctx.args.contains("url") ? host_of(ctx.args["url"].get<std::string>()) : "";
  for (const Json& cookie : cookie_list(ctx)) {
    if (ctx.args.contains("url") && !cookie_for(cookie, host)) continue;
    if (ctx.args.contains("domain") && !cookie_for(Json{{"domain", ctx.args["domain"]}}, cookie.value("domain", "")) &&
        Json(cookie.value("domain", "")) != ctx.args["domain"]) {
      continue;
    }
    out.push_back(cookie);
  }
  return Json{{"cookies", std::move(out)}};
}

Outcome cookies_get(Context& ctx) {
  const std::string host = host_of(ctx.args.value("url", ""));
  for (const Json& cookie : cookie_list(ctx)) {
    if (cookie.value("name", "") == ctx.args.value("name", "") && cookie_for(cookie, host)) {
      return Json{{"cookie", cookie}};
    }
  }
  return Json{{"cookie", nullptr}};
}

Outcome cookies_set(Context& ctx) {
  const Json& a = ctx.args;
  const std::string host = host_of(a.value("url", ""));
  if (host.empty()) return std::unexpected(error("invalidArgument", "the URL has no host"));
  Json cookie{{"domain", a.value("domain", host)},
              {"expiresMs", a.contains("expiresMs") ? a["expiresMs"] : Json()},
              {"hostOnly", !a.contains("domain")},
              {"httpOnly", a.value("httpOnly", false)},
              {"name", a.value("name", "")},
              {"partitioned", false},
              {"path", a.value("path", "/")},
              {"sameSite", a.value("sameSite", "unspecified")},
              {"secure", a.value("secure", false)},
              {"session", !a.contains("expiresMs")},
              {"value", a.value("value", "")}};
  Json& list = cookie_list(ctx);
  const Json key{{"domain", cookie["domain"]}, {"name", cookie["name"]}, {"path", cookie["path"]}};
  const auto it = std::find_if(list.begin(), list.end(), [&](const Json& c) { return matches(c, key); });
  if (it != list.end()) {
    *it = cookie;
  } else {
    list.push_back(cookie);
  }
  return Json{{"cookie", std::move(cookie)}};
}

Outcome cookies_delete(Context& ctx) {
  Json& list = cookie_list(ctx);
  const std::size_t before = list.size();
  const std::string host = ctx.args.contains("url") ? host_of(ctx.args["url"].get<std::string>()) : "";
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const Json& cookie) {
                              if (ctx.args.contains("domain")) {
                                return Json(cookie.value("domain", "")) == ctx.args["domain"];
                              }
                              return cookie.value("name", "") == ctx.args.value("name", "") && cookie_for(cookie, host);
                            }),
             list.end());
  return Json{{"deleted", before - list.size()}};
}

// Finished downloads leave the list.
std::size_t clear_finished(Json& downloads) {
  if (!downloads.is_array()) return 0;
  const std::size_t before = downloads.size();
  downloads.erase(std::remove_if(downloads.begin(), downloads.end(),
                                 [](const Json& d) { return d.value("state", "") != "inProgress"; }),
                  downloads.end());
  return before - downloads.size();
}

Outcome downloads_clear_completed(Context& ctx) {
  return Json{{"removed", clear_finished(ctx.doc["downloads"])}};
}

// Clearing reaches what the other families and the history show.
Outcome browsing_data_clear(Context& ctx) {
  constexpr std::int64_t kHour = 3'600'000;
  std::int64_t start = 0;
  std::int64_t end = std::numeric_limits<std::int64_t>::max();
  const Json& range = ctx.args.value("range", Json("allTime"));
  if (range.is_object()) {
    start = range.value("startMs", std::int64_t{0});
    end = range.value("endMs", end);
  } else {
    const std::string preset = range.get<std::string>();
    const std::int64_t hours = preset == "lastHour" ? 1 : preset == "lastDay" ? 24 : preset == "lastWeek" ? 168
                               : preset == "last4Weeks"                       ? 672
                                                                               : 0;
    if (hours > 0) start = wall_ms() - hours * kHour;
  }
  for (const Json& type : ctx.args.value("types", Json::array())) {
    if (type == "cookies") family_doc(ctx.state, "cookies")["cookies"] = Json::array();
    if (type == "downloads") clear_finished(family_doc(ctx.state, "downloads")["downloads"]);
    if (type == "history") {
      std::erase_if(ctx.state.history,
                    [&](const Visit& v) { return v.last_visit_ms >= start && v.last_visit_ms <= end; });
    }
  }
  return Json{{"cleared", ctx.args.value("types", Json::array())}, {"failed", Json::array()}};
}

Outcome search_engines_set_default(Context& ctx) {
  Json& engines = ctx.doc["engines"];
  const Json id = ctx.args.value("id", Json());
  const auto it = find_by(engines, "id", id);
  if (it == engines.end()) return std::unexpected(not_found());
  if (!it->value("canMakeDefault", true)) return std::unexpected(error("notAllowed", "this engine cannot be the default"));
  for (Json& engine : engines) engine["isDefault"] = engine.value("id", Json()) == id;
  ctx.doc["defaultId"] = id;
  return ctx.doc;
}

// A restored entry leaves the list; the answer counts its tabs.
Outcome restore_entry(Context& ctx, Json::iterator entry) {
  Json& entries = ctx.doc["entries"];
  const std::size_t tabs = entry->value("type", "") == "tab" ? 1 : entry->value("tabs", Json::array()).size();
  entries.erase(entry);
  return Json{{"restored", tabs}};
}

Outcome sessions_restore(Context& ctx) {
  Json& entries = ctx.doc["entries"];
  const auto it = find_by(entries, "id", ctx.args.value("id", Json()));
  if (it == entries.end()) return std::unexpected(not_found());
  return restore_entry(ctx, it);
}

Outcome sessions_restore_most_recent(Context& ctx) {
  Json& entries = ctx.doc["entries"];
  if (!entries.is_array() || entries.empty()) return Json{{"restored", 0}};
  const auto it = std::max_element(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return a.value("closedTime", 0.0) < b.value("closedTime", 0.0);
  });
  return restore_entry(ctx, it);
}

Json* pref(Context& ctx, const Json& name) {
  Json& prefs = ctx.doc["prefs"];
  const auto it = find_by(prefs, "name", name);
  return it == prefs.end() ? nullptr : &*it;
}

Outcome prefs_get_many(Context& ctx) {
  Json out = Json::array();
  for (const Json& name : ctx.args.value("names", Json::array())) {
    const Json* found = pref(ctx, name);
    if (found == nullptr) return std::unexpected(not_found());
    out.push_back(*found);
  }
  return Json{{"prefs", std::move(out)}};
}

Outcome prefs_set_many(Context& ctx) {
  // Every preference is looked at before any changes.
  const Json values = ctx.args.value("values", Json::object());
  std::vector<Json*> found;
  for (const auto& [name, value] : values.items()) {
    Json* entry = pref(ctx, Json(name));
    if (entry == nullptr) return std::unexpected(not_found());
    if (!entry->value("userModifiable", true)) return std::unexpected(error("notAllowed", name + " is managed"));
    found.push_back(entry);
  }
  Json out = Json::array();
  std::size_t i = 0;
  for (const auto& [name, value] : values.items()) {
    (*found[i])["value"] = value;
    out.push_back(*found[i++]);
  }
  return Json{{"prefs", std::move(out)}};
}

Outcome new_tab_page_move_shortcut(Context& ctx) {
  Json& shortcuts = ctx.doc["shortcuts"];
  const auto it = find_by(shortcuts, "url", ctx.args.value("url", Json()));
  if (it == shortcuts.end()) return std::unexpected(not_found());
  Json moved = *it;
  shortcuts.erase(it);
  const auto position = std::min<std::size_t>(ctx.args.value("position", std::size_t{0}), shortcuts.size());
  shortcuts.insert(shortcuts.begin() + static_cast<std::ptrdiff_t>(position), std::move(moved));
  return ctx.doc;
}

// ---- The table --------------------------------------------------------------------

constexpr std::string_view kExceptions = R"({"exceptions":"@exceptions/$type","type":"$type"})";
constexpr std::string_view kException = R"({"pattern":"$pattern","secondary":"$secondary|*"})";
constexpr std::string_view kProfiles = R"({"id":"$id","profiles":"@profiles"})";

const std::vector<Row>& rows() {
  static const std::vector<Row> table{
      {.name = "sitePermissions.listTypes"},
      {.name = "sitePermissions.getDefault", .list = "types", .match = "type", .reply = "&"},
      {.name = "sitePermissions.setDefault", .step = Step::Assign, .list = "types", .match = "type",
       .change = R"({"setting":"$setting","source":"user"})", .reply = "&"},
      {.name = "sitePermissions.resetDefault", .step = Step::Reset, .list = "types", .match = "type", .reply = "&"},
      {.name = "sitePermissions.listExceptions", .reply = kExceptions},
      {.name = "sitePermissions.setException", .step = Step::Upsert, .list = "exceptions/$type", .match = kException,
       .change = R"({"pattern":"$pattern","secondary":"$secondary|*","setting":"$setting","source":"user"})",
       .reply = kExceptions},
      {.name = "sitePermissions.removeException", .step = Step::Remove, .list = "exceptions/$type",
       .match = kException, .reply = kExceptions},

      {.name = "downloads.list"},
      {.name = "downloads.pause", .step = Step::Assign, .list = "downloads", .match = "id",
       .change = R"({"paused":true})", .reply = R"({"download":"&"})"},
      {.name = "downloads.resume", .step = Step::Assign, .list = "downloads", .match = "id",
       .change = R"({"paused":false})", .reply = R"({"download":"&"})"},
      {.name = "downloads.cancel", .step = Step::Assign, .list = "downloads", .match = "id",
       .change = R"({"canResume":false,"paused":false,"state":"cancelled"})", .reply = R"({"download":"&"})"},
      {.name = "downloads.remove", .step = Step::Remove, .list = "downloads", .match = "id", .reply = R"({"id":"$id"})"},
      {.name = "downloads.clearCompleted", .custom = downloads_clear_completed},
      {.name = "downloads.open", .list = "downloads", .match = "id", .reply = R"({"download":"&"})"},
      {.name = "downloads.showInFolder", .list = "downloads", .match = "id", .reply = R"({"download":"&"})"},
      {.name = "downloads.getSettings"},
      {.name = "downloads.setFolder", .step = Step::Assign, .change = R"({"folder":"$folder"})"},
      {.name = "downloads.setAskWhereToSave", .step = Step::Assign, .change = R"({"askWhereToSave":"$ask"})"},

      {.name = "browsingData.listTypes"},
      {.name = "browsingData.clear", .custom = browsing_data_clear},

      {.name = "searchEngines.list"},
      {.name = "searchEngines.add", .step = Step::Add, .list = "engines",
       .change = R"({"active":true,"canEdit":true,"canMakeDefault":true,"canRemove":true,"id":"#next",
                     "isDefault":false,"keyword":"$keyword","kind":"custom","managed":false,"name":"$name",
                     "url":"$url"})"},
      {.name = "searchEngines.edit", .step = Step::Assign, .list = "engines", .match = "id",
       .change = R"({"keyword":"$keyword","name":"$name","url":"$url"})", .guard = "canEdit"},
      {.name = "searchEngines.remove", .step = Step::Remove, .list = "engines", .match = "id", .guard = "canRemove"},
      {.name = "searchEngines.setDefault", .custom = search_engines_set_default},
      {.name = "searchEngines.setActive", .step = Step::Assign, .list = "engines", .match = "id",
       .change = R"({"active":"$active"})"},
      {.name = "searchEngines.bangs"},

      {.name = "startup.get"},
      {.name = "startup.setMode", .step = Step::Assign, .change = R"({"mode":"$mode"})"},
      {.name = "startup.setUrls", .step = Step::Assign, .change = R"({"urls":"$urls"})"},
      {.name = "startup.addUrl", .step = Step::Upsert, .list = "urls", .match = "$url", .change = R"("$url")"},
      {.name = "startup.removeUrl", .step = Step::Remove, .list = "urls", .match = "$url"},
      {.name = "startup.setHomePage", .step = Step::Assign, .change = R"({"homePage":"$url"})"},
      {.name = "startup.setHomeIsNewTab", .step = Step::Assign, .change = R"({"homeIsNewTab":"$value"})"},
      {.name = "startup.setShowHomeButton", .step = Step::Assign, .change = R"({"showHomeButton":"$value"})"},

      {.name = "zoom.get"},
      {.name = "zoom.setDefault", .step = Step::Assign, .change = R"({"default":"$zoom"})"},
      {.name = "zoom.setSite", .step = Step::Upsert, .list = "sites", .match = "host",
       .change = R"({"host":"$host","zoom":"$zoom"})"},
      {.name = "zoom.resetSite", .step = Step::Remove, .list = "sites", .match = "host",
       .missing = R"({"code":"invalidArgument","message":"no zoom level is set for this host"})"},

      {.name = "cookies.list", .custom = cookies_list},
      {.name = "cookies.get", .custom = cookies_get},
      {.name = "cookies.set", .custom = cookies_set},
      {.name = "cookies.delete", .custom = cookies_delete},
      {.name = "cookies.getSettings"},
      {.name = "cookies.setThirdPartyMode", .step = Step::Assign, .change = R"({"thirdPartyMode":"$mode"})"},
      {.name = "cookies.setBlockAll", .step = Step::Assign, .change = R"({"blockAll":"$block"})"},

      {.name = "readingList.list"},
      {.name = "readingList.add", .step = Step::Add, .list = "entries", .match = "url",
       .change = R"({"creationTime":"#now","read":false,"title":"$title|","updateTime":"#now","url":"$url"})",
       .reply = R"({"entry":"&"})"},
      {.name = "readingList.markRead", .step = Step::Assign, .list = "entries", .match = "url",
       .change = R"({"read":"$read","updateTime":"#now"})", .reply = R"({"entry":"&"})"},
      {.name = "readingList.updateTitle", .step = Step::Assign, .list = "entries", .match = "url",
       .change = R"({"title":"$title","updateTime":"#now"})", .reply = R"({"entry":"&"})"},
      {.name = "readingList.remove", .step = Step::Remove, .list = "entries", .match = "url", .reply = R"({"url":"$url"})"},

      {.name = "savedTabGroups.list"},
      {.name = "savedTabGroups.open", .step = Step::Assign, .list = "groups", .match = "id", .change = R"({"open":true})"},
      {.name = "savedTabGroups.setPinned", .step = Step::Assign, .list = "groups", .match = "id",
       .change = R"({"pinned":"$pinned"})"},
      {.name = "savedTabGroups.update", .step = Step::Assign, .list = "groups", .match = "id",
       .change = R"({"color":"$color","title":"$title"})"},
      {.name = "savedTabGroups.delete", .step = Step::Remove, .list = "groups", .match = "id"},

      {.name = "sessions.list"},
      {.name = "sessions.restore", .custom = sessions_restore},
      {.name = "sessions.restoreMostRecent", .custom = sessions_restore_most_recent},

      {.name = "extensionsManage.get", .list = "extensions", .match = "id", .reply = "&"},
      {.name = "extensionsManage.uninstall", .step = Step::Remove, .list = "extensions", .match = "id", .reply = "&",
       .guard = "canUninstall"},
      {.name = "extensionsManage.reload", .list = "extensions", .match = "id", .reply = "&"},
      {.name = "extensionsManage.checkUpdates", .list = "extensions", .match = "id", .reply = R"({"requested":true})"},
      {.name = "extensionsManage.setSiteAccess", .step = Step::Assign, .list = "extensions", .match = "id",
       .change = R"({"siteAccess":"$access","sites":"$sites|[]"})", .reply = "&"},
      {.name = "extensionsManage.setIncognito", .step = Step::Assign, .list = "extensions", .match = "id",
       .change = R"({"incognitoAllowed":"$allowed"})", .reply = "&", .guard = "canChangeIncognito"},
      {.name = "extensionsManage.setPinned", .step = Step::Assign, .list = "extensions", .match = "id",
       .change = R"({"pinned":"$pinned"})", .reply = "&", .guard = "canPin"},
      {.name = "extensionsManage.shortcuts", .list = "shortcuts", .match = "id", .reply = R"({"shortcuts":"*"})"},
      {.name = "extensionsManage.setShortcut", .step = Step::Assign, .list = "shortcuts", .match = "id,command",
       .change = R"({"shortcut":"$shortcut"})", .reply = R"({"shortcuts":"*"})"},
      {.name = "extensionsManage.clearShortcut", .step = Step::Assign, .list = "shortcuts", .match = "id,command",
       .change = R"({"shortcut":""})", .reply = R"({"shortcuts":"*"})"},

      {.name = "profilesManage.list"},
      {.name = "profilesManage.create", .step = Step::Add, .list = "profiles",
       .change = R"({"avatar":"$avatar|0","id":"#next:Profile ","isCurrent":false,"name":"$name"})",
       .reply = R"({"id":"&id","profiles":"@profiles"})"},
      {.name = "profilesManage.rename", .step = Step::Assign, .list = "profiles", .match = "id",
       .change = R"({"name":"$name"})", .reply = kProfiles},
      {.name = "profilesManage.setAvatar", .step = Step::Assign, .list = "profiles", .match = "id",
       .change = R"({"avatar":"$avatar"})", .reply = kProfiles},
      {.name = "profilesManage.delete", .step = Step::Remove, .list = "profiles", .match = "id", .reply = kProfiles},
      {.name = "profilesManage.open", .list = "profiles", .match = "id", .reply = kProfiles},

      {.name = "prefs.list"},
      {.name = "prefs.get", .list = "prefs", .match = "name", .reply = "&"},
      {.name = "prefs.set", .step = Step::Assign, .list = "prefs", .match = "name", .change = R"({"value":"$value"})",
       .reply = "&", .guard = "userModifiable"},
      {.name = "prefs.reset", .step = Step::Assign, .list = "prefs", .match = "name", .change = R"({"value":"&default"})",
       .reply = "&", .guard = "userModifiable"},
      {.name = "prefs.getMany", .custom = prefs_get_many},
      {.name = "prefs.setMany", .custom = prefs_set_many},

      {.name = "themes.get"},
      {.name = "themes.setUserColor", .step = Step::Assign,
       .change = R"({"colorVariant":"$variant","extensionId":null,"kind":"userColor","userColor":"$color"})"},
      {.name = "themes.setColorVariant", .step = Step::Assign, .change = R"({"colorVariant":"$variant"})"},
      {.name = "themes.setColorMode", .step = Step::Assign, .change = R"({"colorMode":"$mode"})"},
      {.name = "themes.useDefault", .step = Step::Assign, .change = R"({"extensionId":null,"kind":"default","userColor":null})"},
      {.name = "themes.followDevice", .step = Step::Assign, .change = R"({"followsDevice":"$follow"})"},
      {.name = "themes.useSystem", .step = Step::Assign, .change = R"({"extensionId":null,"kind":"system","userColor":null})"},

      {.name = "system.get"},
      {.name = "system.setDefaultBrowser", .step = Step::Assign, .change = R"({"defaultBrowser":"isDefault"})",
       .reply = R"({"result":"isDefault","state":"@"})"},
      {.name = "system.setBackgroundMode", .step = Step::Assign, .change = R"({"backgroundMode/value":"$enabled"})"},
      {.name = "system.setHardwareAcceleration", .step = Step::Assign,
       .change = R"({"hardwareAcceleration/value":"$enabled"})"},

      {.name = "newTabPage.get"},
      {.name = "newTabPage.addShortcut", .step = Step::Add, .list = "shortcuts", .match = "url",
       .change = R"({"isMostVisited":false,"title":"$title","url":"$url"})"},
      {.name = "newTabPage.editShortcut", .step = Step::Assign, .list = "shortcuts", .match = "url",
       .change = R"({"title":"$title","url":"$newUrl"})"},
      {.name = "newTabPage.removeShortcut", .step = Step::Remove, .list = "shortcuts", .match = "url"},
      {.name = "newTabPage.moveShortcut", .custom = new_tab_page_move_shortcut},
      {.name = "newTabPage.resetShortcuts", .step = Step::Reset, .list = "shortcuts"},
      {.name = "newTabPage.setShortcutsVisible", .step = Step::Assign, .change = R"({"shortcutsVisible":"$value"})"},
      {.name = "newTabPage.setShortcutsType", .step = Step::Assign, .change = R"({"shortcutsType":"$type"})"},
  };
  return table;
}

const Row* row_of(std::string_view name) {
  const auto& table = rows();
  const auto it = std::find_if(table.begin(), table.end(), [&](const Row& r) { return r.name == name; });
  return it == table.end() ? nullptr : &*it;
}

// What a family's document holds before the fixture fills it, where the
// shapes' own empty values would not do.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kStarts{{
    {"zoom", R"({"default":1.0,"sites":[]})"},
    {"browsingData",
     R"({"historyDeletionAllowed":true,"ranges":["lastHour","lastDay","lastWeek","last4Weeks","allTime"],
         "types":["cache","cookies","history","downloads","siteSettings","hostedAppData"]})"},
}};

// ---- Running an operation ---------------------------------------------------------

struct Found {
  std::uint8_t family;
  const engine::Operation* operation;
};

std::optional<Found> operation_of(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto family = tovrin_mcp::families::find(name.substr(0, dot));
  if (!family) return std::nullopt;
  for (const auto& operation : family->family->table().operations) {
    if (operation.name == name.substr(dot + 1)) return Found{family->id, &operation};
  }
  return std::nullopt;
}

// Runs a row's step; the reply before fitting, or a family error.
Outcome run(Context& ctx) {
  const Row& row = ctx.row;
  if (row.custom != nullptr) return row.custom(ctx);
  const bool writes = row.step != Step::Read;
  if (!row.list.empty()) {
    ctx.list = at_path(ctx.doc, row.list, ctx.args, writes, Json::array());
    if (ctx.list != nullptr && !ctx.list->is_array()) *ctx.list = Json::array();
  }
  const auto match = row.match.empty() ? std::nullopt : resolve(match_of(row.match), ctx);
  const bool named = match && !(match->is_object() && match->empty());
  Json::iterator found;
  if (named && ctx.list != nullptr) {
    found = std::find_if(ctx.list->begin(), ctx.list->end(), [&](const Json& r) { return matches(r, *match); });
    if (found != ctx.list->end()) ctx.record = &*found;
  }
  if (named && ctx.record == nullptr && row.step != Step::Add && row.step != Step::Upsert) {
    return std::unexpected(row.missing.empty() ? not_found() : Json::parse(row.missing));
  }
  if (row.step == Step::Add && ctx.record != nullptr) {
    return std::unexpected(error("alreadyExists", "an entry with these values exists"));
  }
  if (!row.guard.empty() && ctx.record != nullptr && !ctx.record->value(row.guard, true)) {
    return std::unexpected(error("notAllowed", "the browser does not allow this change"));
  }
  switch (row.step) {
    case Step::Read:
      break;
    case Step::Assign:
      assign(ctx.record != nullptr ? *ctx.record : ctx.doc, row.change, ctx);
      break;
    case Step::Add:
    case Step::Upsert:
      if (ctx.record != nullptr) {
        assign(*ctx.record, row.change, ctx);
      } else if (auto made = resolve(template_of(row.change), ctx)) {
        ctx.list->push_back(std::move(*made));
        ctx.record = &ctx.list->back();
      }
      break;
    case Step::Remove:
      ctx.removed.push_back(std::move(*found));
      ctx.list->erase(found);
      ctx.record = &ctx.removed.back();
      break;
    case Step::Reset: {
      // The record (or the whole list) as the fixture had it.
      const Json* kept = find_path(ctx.initial, row.list, ctx.args);
      if (ctx.record == nullptr) {
        *ctx.list = kept != nullptr && kept->is_array() ? *kept : Json::array();
      } else if (kept != nullptr && kept->is_array()) {
        const auto again = std::find_if(kept->begin(), kept->end(), [&](const Json& r) { return matches(r, *match); });
        if (again != kept->end()) *ctx.record = *again;
      }
      break;
    }
  }
  const auto reply = resolve(template_of(row.reply), ctx);
  return reply ? *reply : Json::object();
}

// A read's fixture reply put into the document where that read shows it.
void seed(State& state, Json& doc, const Row& row, const Json& reply) {
  const Json tmpl = template_of(row.reply);
  Json args = Json::object();
  Context ctx{state, args, doc, doc, row};
  const auto place_record = [&](const Json& record) {
    const Json match = match_of(row.match);
    if (match.is_object()) {
      for (const auto& [field, placeholder] : match.items()) {
        if (placeholder.is_string() && record.is_object() && record.contains(field)) {
          args[placeholder.get<std::string>().substr(1)] = record[field];
        }
      }
    }
    Json* list = at_path(doc, row.list, args, true, Json::array());
    if (!list->is_array()) *list = Json::array();
    const auto resolved = resolve(match, ctx);
    const auto it = std::find_if(list->begin(), list->end(), [&](const Json& r) { return resolved && matches(r, *resolved); });
    if (it != list->end()) {
      *it = record;
    } else {
      list->push_back(record);
    }
  };
  if (tmpl == "@") {
    if (reply.is_object()) {
      for (const auto& [key, value] : reply.items()) doc[key] = value;
    }
  } else if (tmpl == "&") {
    place_record(reply);
  } else if (tmpl.is_object() && reply.is_object()) {
    for (const auto& [key, placeholder] : tmpl.items()) {
      if (placeholder.is_string() && placeholder.get<std::string>().starts_with('$') && reply.contains(key)) {
        args[placeholder.get<std::string>().substr(1)] = reply[key];
      }
    }
    for (const auto& [key, placeholder] : tmpl.items()) {
      if (!placeholder.is_string() || !reply.contains(key)) continue;
      const std::string& text = placeholder.get_ref<const std::string&>();
      if (text.starts_with('@')) *at_path(doc, std::string_view(text).substr(1), args, true) = reply[key];
      if (text == "*" && !row.list.empty()) *at_path(doc, row.list, args, true) = reply[key];
      if (text == "&" && reply[key].is_object()) place_record(reply[key]);
    }
  }
}

// The documents of every family, made on first use: the shapes' empty
// values, then the starts above, then the fixture's read replies.
void prepare(State& state) {
  if (!state.family_docs.empty()) return;
  for (const auto& family : REGISTRY) {
    Json doc = Json::object();
    for (const auto& operation : family.table().operations) {
      const Row* row = row_of(std::string(family.name()) + "." + std::string(operation.name));
      if (row == nullptr || row->custom != nullptr || !row->reply.empty() || operation.mutating ||
          operation.reply == nullptr) {
        continue;
      }
      const Json empty = fit(*operation.reply, Json::object());
      for (const auto& [key, value] : empty.items()) doc[key] = value;
    }
    for (const auto& [name, start] : kStarts) {
      if (name == family.name()) {
        const Json values = Json::parse(start);
        for (const auto& [key, value] : values.items()) doc[key] = value;
      }
    }
    state.family_docs[std::string(family.name())] = std::move(doc);
  }
  for (const auto& [name, reply] : state.family_replies) {
    const auto found = operation_of(name);
    const Row* row = row_of(name);
    if (!found || found->operation->mutating || row == nullptr || (reply.contains("error") && reply.size() == 1)) {
      continue;
    }
    Json& doc = family_doc(state, name.substr(0, name.find('.')));
    seed(state, doc, *row, reply);
  }
  state.family_start = state.family_docs;
}

Json& family_doc(State& state, std::string_view family) {
  return state.family_docs[std::string(family)];
}

Reply family_reply(std::uint8_t operation, bool error, const Json& body) {
  Writer out;
  out.u8(0).u8(operation).u8(error ? 1 : 0).zeros(5);
  const std::string text = body.dump();
  return answer(out.take(), Bytes(text.begin(), text.end()));
}

}  // namespace

std::optional<std::string> family_operation_name(std::uint8_t family, std::uint8_t operation) {
  if (family >= REGISTRY.size()) return std::nullopt;
  const auto& operations = REGISTRY[family].table().operations;
  if (operation == 0 || operation > operations.size()) return std::nullopt;
  return std::string(REGISTRY[family].name()) + "." + std::string(operations[operation - 1u].name);
}

Reply family(State& state, const Request& request) {
  const auto family_id = static_cast<std::uint8_t>((request.operation - domain::op::kFamilyFirst) / 2);
  const bool mutating = (request.operation & 1) != 0;
  const Bytes& m = request.metadata;
  if (m.size() != 8 || m[0] != 0 || !all_zero(ByteView(m).subspan(2))) return bad_request();
  const std::uint8_t operation = m[1];
  const auto name = family_operation_name(family_id, operation);
  const std::string_view text(reinterpret_cast<const char*>(request.body.data()), request.body.size());
  const Json arguments = Json::parse(text, nullptr, false);
  if (!name || arguments.is_discarded() || !arguments.is_object()) return bad_request();
  const engine::Operation& op = REGISTRY[family_id].table().operations[operation - 1u];
  // A read goes on the even code, a mutation on the odd one, and the
  // arguments are what the family itself would send.
  if (op.mutating != mutating || !REGISTRY[family_id].request(op.name, arguments)) return bad_request();

  prepare(state);
  if (const auto scripted = state.family_replies.find(*name); scripted != state.family_replies.end()) {
    const Json& reply = scripted->second;
    if (reply.contains("error") && reply.size() == 1) return family_reply(operation, true, reply.at("error"));
    if (mutating) return family_reply(operation, false, reply);
  }
  const std::string family_name(REGISTRY[family_id].name());
  const Row* row = row_of(*name);
  // An operation without a row yet answers with the family's document as
  // its reply shape holds it.
  static const Row kPlain{};
  Context ctx{state, arguments, family_doc(state, family_name), state.family_start[family_name],
              row != nullptr ? *row : kPlain};
  const Outcome outcome = run(ctx);
  if (!outcome) return family_reply(operation, true, outcome.error());
  const engine::Shape* shape = op.reply != nullptr ? op.reply : REGISTRY[family_id].table().other_reply;
  return family_reply(operation, false, shape != nullptr ? fit(*shape, *outcome) : *outcome);
}

bool family_row_exists(std::string_view name) {
  return row_of(name) != nullptr;
}

bool family_operation_known(std::string_view name) {
  return operation_of(name).has_value();
}

}  // namespace tovrin_mcp::dev_peer::model::ops
