/*
 * Parses a JSON fixture into the complete `State` of a simulated browser: pages, windows, tabs,
 * tab groups, history, bookmarks, settings, extensions, profiles and canned replies.
 * `load_fixture` parses the text and hands the root to `build`, which reads each top-level section
 * in a fixed order through small validating readers. Each reader throws `FixtureError` with a
 * dotted path to the offending value, and `load_fixture` turns any thrown exception into the error
 * string of its `std::expected`. Order inside `build` matters: pages come before tabs so a tab can
 * find its page, and windows and groups come before the tabs that join them. The permanent
 * bookmark folders come before user bookmarks, and default settings before the overrides, locks
 * and unavailable flags.
 */
#include "model/fixture.hpp"

#include "domain/encoding.hpp"
#include "model/ops.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>

namespace tovrin_mcp::dev_peer::model {

namespace {

// Position in this array is the setting id used by `setting_value` and `Settings`. Ids 0 to 11 are
// booleans, 12 is the layout, 13 the bookmark bar and 14 the font size.
constexpr std::array<std::string_view, kSettingCount> kSettingNames = {
    "appearance.showHomeButton",      "downloads.askWhereToSave",     "language.spellcheckEnabled",
    "language.offerTranslation",      "privacy.doNotTrack",           "privacy.globalPrivacyControl",
    "accessibility.caretBrowsing",    "accessibility.imageLabels",    "autofill.addressesEnabled",
    "autofill.paymentMethodsEnabled", "appearance.confirmBeforeQuit", "tabs.ctrlTabMostRecent",
    "appearance.browserLayout",       "appearance.bookmarkBar",       "appearance.fontSize"};
// In these name tables the index of a name is the number stored in the state, so reordering them
// changes stored values.
constexpr std::array<std::string_view, 4> kLayouts = {"classic", "compact", "vertical", "dynamic"};
constexpr std::array<std::string_view, 3> kBookmarkBars = {"alwaysShow", "onlyOnNewTab", "alwaysHide"};
constexpr std::array<std::string_view, 9> kColors = {"grey", "blue",   "red",  "yellow", "green",
                                                     "pink", "purple", "cyan", "orange"};
constexpr std::array<std::string_view, 5> kExtensionStates = {"enabled", "disabled", "terminated",
                                                              "blocklisted", "blocked"};
// Ownership is stored as index plus one, so "mine" is 1 and "unrestricted" is 3.
constexpr std::array<std::string_view, 3> kOwnership = {"mine", "user", "unrestricted"};

// A fixture mistake: caught at the loader's boundary and returned as its message.
struct FixtureError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Every validation failure funnels through here, producing messages such as "tabs[2].number: must
// not be 0".
[[noreturn]] void refuse(const std::string& where, const std::string& what) {
  throw FixtureError(where + ": " + what);
}

// Refuses non-objects and any key outside the allowed list, so a misspelt fixture key fails loudly
// instead of being ignored.
void only_keys(const Json& j, std::initializer_list<std::string_view> keys, const std::string& where) {
  if (!j.is_object()) refuse(where, "must be an object");
  for (const auto& [key, value] : j.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) refuse(where, "unknown key \"" + key + "\"");
  }
}

// Accepts either an unsigned index below N or one of the names. With `kLayouts`, both "compact"
// and 1 give 1, while 4 or "wide" is refused with the full list of allowed names.
template <std::size_t N>
std::size_t index_of(const std::array<std::string_view, N>& names, const Json& j, const std::string& where) {
  if (j.is_number_unsigned() && j.get<std::uint64_t>() < N) return j.get<std::size_t>();
  if (j.is_string()) {
    const auto it = std::find(names.begin(), names.end(), j.get<std::string>());
    if (it != names.end()) return static_cast<std::size_t>(it - names.begin());
  }
  // Builds the comma-separated list of allowed names that appears in the error message.
  std::string allowed;
  for (const auto name : names) allowed += (allowed.empty() ? "" : ", ") + std::string(name);
  refuse(where, "must be one of " + allowed);
}

// Returns the fallback only when the key is absent. A present key with a non-string value is
// refused rather than defaulted.
std::string text(const Json& j, const char* key, const std::string& where, std::string fallback = {}) {
  if (!j.contains(key)) return fallback;
  if (!j.at(key).is_string()) refuse(where + "." + key, "must be a string");
  return j.at(key).get<std::string>();
}

// Like `text`, absence yields the fallback. Floats and non-numbers are refused, so 1.5 is an error
// even where an integer is expected.
template <typename T>
T number(const Json& j, const char* key, const std::string& where, T fallback) {
  if (!j.contains(key)) return fallback;
  const Json& v = j.at(key);
  if (!v.is_number_integer()) refuse(where + "." + key, "must be a whole number");
  return v.get<T>();
}

bool flag(const Json& j, const char* key, const std::string& where, bool fallback = false) {
  if (!j.contains(key)) return fallback;
  if (!j.at(key).is_boolean()) refuse(where + "." + key, "must be true or false");
  return j.at(key).get<bool>();
}

// Requires a hex string decoding to exactly 16 bytes that are not all zero. Anything else,
// including a non-string, gets the same message.
Id16 id16(const Json& j, const std::string& where) {
  Id16 out{};
  const auto bytes = j.is_string() ? domain::from_hex(j.get<std::string>()) : std::nullopt;
  if (!bytes || bytes->size() != 16 || all_zero(*bytes))
    refuse(where, "must be 32 hexadecimal digits, not all zero");
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Stores the normalized form returned by `ops::normalize_url`, not the fixture's spelling. Strings
// that do not normalize, or whose normalized form exceeds 16384 characters, are refused.
std::string url(const Json& j, const std::string& where) {
  if (!j.is_string()) refuse(where, "must be a URL string");
  const auto normalized = ops::normalize_url(j.get<std::string>());
  if (!normalized || normalized->size() > 16384) refuse(where, "is not a URL");
  return *normalized;
}

Bytes decode_base64(const std::string& text, const std::string& where) {
  // A buffer as long as the input is always large enough, because decoding base64 shrinks data. It
  // is trimmed to the decoded length afterwards.
  Bytes out(text.size());
  std::size_t len = 0;
  // Uses the standard base64 alphabet. Any failure reported by libsodium for this input is turned
  // into a fixture error.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    refuse(where, "is not base64");
  }
  out.resize(len);
  return out;
}

// Precedence is "value", then "exception", then a true "unserializable". An entry with none of
// these keeps the kind `EvalResult` is default-constructed with.
EvalResult eval_result(const Json& j, const std::string& where) {
  EvalResult r;
  if (j.contains("value")) {
    r.kind = EvalResult::Kind::Value;
    r.value = j.at("value");
  } else if (j.contains("exception")) {
    r.kind = EvalResult::Kind::Exception;
    r.message = text(j, "exception", where);
  } else if (flag(j, "unserializable", where)) {
    r.kind = EvalResult::Kind::Unserializable;
  }
  return r;
}

// Each rule pairs a "match" string, empty when absent, with a result. Rules keep fixture order,
// and error paths carry the index, such as "evaluate[3]".
std::vector<EvalRule> eval_rules(const Json& list, const std::string& where) {
  if (!list.is_array()) refuse(where, "must be an array");
  std::vector<EvalRule> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string at = where + "[" + std::to_string(i) + "]";
    only_keys(list[i], {"match", "value", "exception", "undefined", "unserializable"}, at);
    out.push_back(EvalRule{text(list[i], "match", at), eval_result(list[i], at)});
  }
  return out;
}

// Reads one accessibility-style node and recurses into "children". The path grows with each level,
// such as "pages[...].elements[0].children[2]".
Element element(const Json& j, const std::string& where) {
  only_keys(j,
            {"role", "name", "value", "options", "checked", "file_input", "disabled", "level", "href",
             "selector", "appear_after_ms", "dialog", "download", "children"},
            where);
  Element e;
  // An element without a role becomes "generic". Text fields default to empty, and flags and
  // numbers default to false and 0.
  e.role = text(j, "role", where, "generic");
  e.name = text(j, "name", where);
  e.value = text(j, "value", where);
  if (j.contains("options")) {
    for (const auto& option : j.at("options")) {
      if (!option.is_string()) refuse(where + ".options", "must hold strings");
      e.options.push_back(option.get<std::string>());
    }
  }
  e.checked = flag(j, "checked", where);
  e.file_input = flag(j, "file_input", where);
  e.disabled = flag(j, "disabled", where);
  e.level = number<int>(j, "level", where, 0);
  // `href` goes through `url`, so it is stored normalized.
  if (j.contains("href")) e.href = url(j.at("href"), where + ".href");
  e.selector = text(j, "selector", where);
  e.appear_after_ms = number<std::uint32_t>(j, "appear_after_ms", where, 0);
  // `dialog` is set only when the key is present, so an absent key and an empty string stay
  // distinguishable.
  if (j.contains("dialog")) e.dialog = text(j, "dialog", where);
  if (j.contains("download")) {
    const Json& d = j.at("download");
    const std::string at = where + ".download";
    only_keys(d, {"file_name", "mime_type", "text", "base64", "unsafe"}, at);
    Download download;
    download.file_name = text(d, "file_name", at, "download.bin");
    download.mime_type = text(d, "mime_type", at, "application/octet-stream");
    const std::string content = text(d, "text", at);
    // When both "base64" and "text" are given, base64 wins. With neither, the download holds zero
    // bytes under the default file name and MIME type.
    download.data = d.contains("base64") ? decode_base64(text(d, "base64", at), at + ".base64")
                                         : Bytes(content.begin(), content.end());
    download.unsafe = flag(d, "unsafe", at);
    e.download = std::move(download);
  }
  if (j.contains("children")) {
    const Json& children = j.at("children");
    if (!children.is_array()) refuse(where + ".children", "must be an array");
    for (std::size_t i = 0; i < children.size(); ++i) {
      e.children.push_back(element(children[i], where + ".children[" + std::to_string(i) + "]"));
    }
  }
  return e;
}

// Only the exact "#rrggbb" shape is accepted. "#ff8000" decodes to {255, 128, 0}, while "ff8000"
// or "#f80" is refused.
std::array<std::uint8_t, 3> colour(const std::string& text, const std::string& where) {
  const auto bytes = text.size() == 7 && text[0] == '#' ? domain::from_hex(text.substr(1)) : std::nullopt;
  if (!bytes) refuse(where, "must be #rrggbb");
  return {(*bytes)[0], (*bytes)[1], (*bytes)[2]};
}

// Reads one page served for a URL. Fields not given keep `Page`'s own defaults or the fallbacks
// below.
Page page(const Json& j, const std::string& where) {
  only_keys(j,
            {"title", "elements", "markdown", "text", "console", "evaluate", "viewport", "full_height",
             "background", "snapshot_limit", "settled_ms"},
            where);
  Page p;
  p.title = text(j, "title", where);
  if (j.contains("elements")) {
    const Json& elements = j.at("elements");
    if (!elements.is_array()) refuse(where + ".elements", "must be an array");
    for (std::size_t i = 0; i < elements.size(); ++i) {
      p.elements.push_back(element(elements[i], where + ".elements[" + std::to_string(i) + "]"));
    }
  }
  if (j.contains("markdown")) p.markdown = text(j, "markdown", where);
  if (j.contains("text")) p.text = text(j, "text", where);
  if (j.contains("console")) {
    for (const auto& entry : j.at("console")) {
      only_keys(entry, {"level", "text"}, where + ".console");
      p.console.push_back(
          {text(entry, "level", where + ".console", "log"), text(entry, "text", where + ".console")});
    }
  }
  if (j.contains("evaluate")) p.evaluate = eval_rules(j.at("evaluate"), where + ".evaluate");
  // Each missing side keeps the page's current default. The check runs after both reads, so an
  // explicit 0 on either side is refused.
  if (j.contains("viewport")) {
    const Json& v = j.at("viewport");
    only_keys(v, {"width", "height"}, where + ".viewport");
    p.width = number<std::uint32_t>(v, "width", where + ".viewport", p.width);
    p.height = number<std::uint32_t>(v, "height", where + ".viewport", p.height);
    if (p.width == 0 || p.height == 0) refuse(where + ".viewport", "sides must not be 0");
  }
  p.full_height = number<std::uint32_t>(j, "full_height", where, 0);
  if (j.contains("background")) p.background = colour(text(j, "background", where), where + ".background");
  p.snapshot_limit = number<std::uint32_t>(j, "snapshot_limit", where, p.snapshot_limit);
  // Caps the snapshot limit at 2097152 whatever the fixture asks for.
  p.snapshot_limit = std::min<std::uint32_t>(p.snapshot_limit, 2097152);
  // The settle delay is clamped rather than refused, so 20000 becomes 15000.
  p.settled_ms = std::min<std::uint32_t>(number<std::uint32_t>(j, "settled_ms", where, 0), 15000);
  return p;
}

// Appends bookmarks under `parent` in depth-first pre-order, taking ids from `next_bookmark_id`. A
// parent's id is therefore always lower than its children's. The parent must already exist;
// `permanent_bookmarks` guarantees this for the roots.
void bookmark_children(State& state, std::int64_t parent, const Json& list, const std::string& where,
                       std::int64_t now) {
  if (!list.is_array()) refuse(where, "must be an array");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string at = where + "[" + std::to_string(i) + "]";
    const Json& j = list[i];
    only_keys(j, {"title", "url", "children", "date_added"}, at);
    BookmarkNode node;
    node.id = state.next_bookmark_id++;
    node.parent = parent;
    // A node is a folder exactly when it has no "url", so a titled entry without a URL becomes an
    // empty folder.
    node.folder = !j.contains("url");
    node.title = text(j, "title", at);
    if (!node.folder) node.url = url(j.at("url"), at + ".url");
    // Missing timestamps default to the load time passed in as `now`.
    node.date_added = number<std::int64_t>(j, "date_added", at, now);
    state.bookmarks[parent].children.push_back(node.id);
    // The id is copied before the move because `node` is empty afterwards and the recursion needs
    // the id.
    const std::int64_t id = node.id;
    state.bookmarks.emplace(id, std::move(node));
    if (j.contains("children")) {
      // Children are allowed only under folders. The check uses the stored node, since `node`
      // itself was moved out.
      if (!state.bookmarks.at(id).folder) refuse(at, "a bookmark with a URL has no children");
      bookmark_children(state, id, j.at("children"), at + ".children", now);
    }
  }
}

// Creates the fixed folder tree: node 0 as the root, and nodes 1 to 3 as its children, which match
// the parents used for "bookmark_bar", "other" and "mobile" in `build`. User bookmarks then start
// at id 4.
void permanent_bookmarks(State& state) {
  const auto folder = [&](std::int64_t id, std::int64_t parent, std::uint8_t role, std::string title) {
    BookmarkNode node;
    node.id = id;
    node.parent = parent;
    node.role = role;
    node.title = std::move(title);
    state.bookmarks.emplace(id, std::move(node));
    // The root is its own parent, so it is skipped here to avoid listing itself among its
    // children.
    if (id != 0) state.bookmarks.at(parent).children.push_back(id);
  };
  folder(0, 0, 8, "");
  folder(1, 0, 1, "Bookmarks bar");
  folder(2, 0, 2, "Other bookmarks");
  folder(3, 0, 3, "Mobile bookmarks");
  state.next_bookmark_id = 4;
}

void default_settings(Settings& s) {
  // Spell checking, translation offers and autofill start on; the layout
  // classic, the bookmark bar on new tabs only, the font size 16.
  s.defaults = {0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 16};
  // Values start equal to defaults, so a setting the fixture never names reads as its default.
  s.values = s.defaults;
}

// Chooses the accepted JSON form by setting id. 0 to 11 take booleans, stored as 1 or 0. 12 and 13
// take a layout or bookmark-bar name or index. 14 takes a font size from 9 to 72 inclusive.
void setting_value(Settings& s, std::size_t id, const Json& v, const std::string& where) {
  if (id < 12) {
    if (!v.is_boolean()) refuse(where, "must be true or false");
    s.values[id] = v.get<bool>() ? 1 : 0;
  } else if (id == 12) {
    s.values[id] = static_cast<std::uint8_t>(index_of(kLayouts, v, where));
  } else if (id == 13) {
    s.values[id] = static_cast<std::uint8_t>(index_of(kBookmarkBars, v, where));
  } else {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() < 9 || v.get<std::uint64_t>() > 72) {
      refuse(where, "must be 9..72");
    }
    s.values[id] = v.get<std::uint8_t>();
  }
}

// Turns the parsed root into a `State`. Sections are read in dependency order, and the first fault
// aborts the whole load.
State build(const Json& root) {
  only_keys(
      root,
      {"windows", "tabs", "groups", "pages", "history", "bookmarks", "settings", "settings_locked",
       "settings_unavailable", "extensions", "developer_mode", "profiles", "families", "evaluate", "cdp",
       "cdp_scope_limit", "operation_versions"},
      "fixture");
  State state;
  // One timestamp serves as the default for every history visit and bookmark lacking its own, so
  // all such entries share the same time.
  const std::int64_t now = ops::wall_ms();

  // Pages are read first so that `ops::page_for_url` can find them when tabs are built. Keys are
  // normalized like any URL, so two spellings of one URL collapse into one entry.
  if (root.contains("pages")) {
    for (const auto& [key, value] : root.at("pages").items()) {
      const std::string at = "pages[\"" + key + "\"]";
      state.pages[url(Json(key), at)] = page(value, at);
    }
  }

  if (root.contains("windows")) {
    for (const auto& w : root.at("windows")) {
      only_keys(w, {"id", "visible", "active"}, "windows");
      Window window;
      // An id is required in effect: a missing one defaults to 0 and is then refused by the `>= 1`
      // check.
      window.id = number<std::int64_t>(w, "id", "windows", 0);
      window.visible = flag(w, "visible", "windows", true);
      if (window.id < 1 || ops::find_window(state, window.id) != nullptr)
        refuse("windows", "ids must be distinct and >= 1");
      // The first window is active until another is flagged "active". If several are flagged, the
      // last one wins.
      if (flag(w, "active", "windows") || state.windows.empty()) state.active_window = window.id;
      state.windows.push_back(std::move(window));
    }
  }

  // Groups are staged here, keyed by the upper-cased id text, so tabs can refer to a group in
  // either letter case.
  std::map<std::string, Group> groups;
  if (root.contains("groups")) {
    for (const auto& g : root.at("groups")) {
      only_keys(g, {"id", "title", "color", "collapsed"}, "groups");
      const std::string id_text = text(g, "id", "groups");
      const Id16 stored = id16(Json(id_text), "groups.id");
      Group group;
      // Packs the 16 id bytes into two 64-bit halves, little-endian. Bytes 0 to 7 form `high` and
      // bytes 8 to 15 form `low`, so a first byte of 0x01 becomes the lowest bit of `high`.
      for (std::size_t i = 0; i < 8; ++i) {
        group.high |= static_cast<std::uint64_t>(stored[i]) << (8 * i);
        group.low |= static_cast<std::uint64_t>(stored[8 + i]) << (8 * i);
      }
      group.title = text(g, "title", "groups");
      // Without a colour a group gets index 0, which is "grey".
      group.color = g.contains("color")
                        ? static_cast<std::uint8_t>(index_of(kColors, g.at("color"), "groups.color"))
                        : 0;
      group.collapsed = flag(g, "collapsed", "groups");
      std::string key = id_text;
      std::transform(key.begin(), key.end(), key.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      groups.emplace(key, std::move(group));
    }
  }

  if (root.contains("tabs")) {
    const Json& tabs = root.at("tabs");
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      const std::string at = "tabs[" + std::to_string(i) + "]";
      const Json& t = tabs[i];
      only_keys(t,
                {"token", "number", "generation", "ownership", "state", "url", "window", "active", "group",
                 "back", "forward"},
                at);
      Tab tab;
      // A tab without a token gets a random one.
      tab.id.token = t.contains("token") ? id16(t.at("token"), at + ".token") : random_id();
      // Numbers continue from the highest seen so far. Tabs numbered 5 and then unnumbered get 5
      // and 6, and an explicit lower number later does not lower the counter.
      tab.id.number = number<std::uint64_t>(t, "number", at, state.next_tab_number);
      if (tab.id.number == 0) refuse(at + ".number", "must not be 0");
      state.next_tab_number = std::max(state.next_tab_number, tab.id.number + 1);
      tab.generation = number<std::uint32_t>(t, "generation", at, 1);
      if (tab.generation == 0) refuse(at + ".generation", "must not be 0");
      tab.ownership =
          t.contains("ownership")
              ? static_cast<std::uint8_t>(index_of(kOwnership, t.at("ownership"), at + ".ownership") + 1)
              : 1;
      // The fixture's "state" is stored as given, but only 0 to 7 is accepted.
      tab.state = number<std::uint8_t>(t, "state", at, 0);
      if (tab.state > 7) refuse(at + ".state", "must be 0..7");
      // A tab without a URL shows "about:blank". Its page is looked up once here, after all pages
      // are loaded.
      tab.url = t.contains("url") ? url(t.at("url"), at + ".url") : "about:blank";
      tab.page = ops::page_for_url(state, tab.url);
      tab.loaded = Clock::now();
      // The list name decides the target: "back" fills `tab.back` and "forward" fills
      // `tab.forward`. Entries are normalized and kept in fixture order.
      for (const char* list : {"back", "forward"}) {
        if (!t.contains(list)) continue;
        for (const auto& u : t.at(list))
          (list[0] == 'b' ? tab.back : tab.forward).push_back(url(u, at + "." + list));
      }
      // Identity is the token and number together, so two tabs may share a token if their numbers
      // differ.
      if (state.tabs.contains(tab.id)) refuse(at, "the same token and number twice");
      // Without an explicit window, a tab joins the first declared window, or window 1 when none
      // exist.
      std::int64_t window_id =
          number<std::int64_t>(t, "window", at, state.windows.empty() ? 1 : state.windows.front().id);
      Window* window = ops::find_window(state, window_id);
      if (window == nullptr) {
        // Windows are created on demand only when the fixture declares no "windows" list, or when
        // the tab names none. A tab naming a missing window in a fixture that lists windows is
        // refused.
        if (t.contains("window") && root.contains("windows")) refuse(at + ".window", "names no window");
        state.windows.push_back(Window{window_id, true, {}, std::nullopt});
        if (state.active_window == 0) state.active_window = window_id;
        window = &state.windows.back();
      }
      window->tabs.push_back(tab.id);
      // The first tab in a window becomes its active tab unless a later tab is flagged "active".
      if (flag(t, "active", at) || !window->active_tab) window->active_tab = tab.id;
      if (t.contains("group")) {
        std::string key = text(t, "group", at);
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        const auto g = groups.find(key);
        // A tab may join only a group declared under "groups".
        if (g == groups.end()) refuse(at + ".group", "names no group");
        g->second.tabs.push_back(tab.id);
      }
      state.tabs.emplace(tab.id, std::move(tab));
    }
  }
  // Groups without tabs are dropped, and the rest enter the state ordered by their upper-cased id.
  for (auto& [key, group] : groups) {
    if (!group.tabs.empty()) state.groups.push_back(std::move(group));
  }
  // Windows left without tabs are removed. If the active window was among them, or was never set,
  // the first remaining window becomes active, or 0 when none remain.
  std::erase_if(state.windows, [](const Window& w) { return w.tabs.empty(); });
  if (ops::find_window(state, state.active_window) == nullptr) {
    state.active_window = state.windows.empty() ? 0 : state.windows.front().id;
  }

  if (root.contains("history")) {
    for (const auto& h : root.at("history")) {
      only_keys(h, {"url", "title", "last_visit_ms", "visit_count", "typed_count"}, "history");
      Visit visit;
      visit.url = url(h.at("url"), "history.url");
      visit.title = text(h, "title", "history");
      visit.last_visit_ms = number<std::int64_t>(h, "last_visit_ms", "history", now);
      // A visit count of 0 is raised to 1. The typed count may stay 0.
      visit.visit_count = std::max<std::uint32_t>(1, number<std::uint32_t>(h, "visit_count", "history", 1));
      visit.typed_count = number<std::uint32_t>(h, "typed_count", "history", 0);
      state.history.push_back(std::move(visit));
    }
  }

  // Must run before user bookmarks, which attach to folders 1 to 3 and take ids from 4 upward.
  permanent_bookmarks(state);
  if (root.contains("bookmarks")) {
    const Json& b = root.at("bookmarks");
    only_keys(b, {"bookmark_bar", "other", "mobile"}, "bookmarks");
    if (b.contains("bookmark_bar"))
      bookmark_children(state, 1, b.at("bookmark_bar"), "bookmarks.bookmark_bar", now);
    if (b.contains("other")) bookmark_children(state, 2, b.at("other"), "bookmarks.other", now);
    if (b.contains("mobile")) bookmark_children(state, 3, b.at("mobile"), "bookmarks.mobile", now);
  }

  // Defaults are applied first, then each named override. An unknown setting name stops the load.
  default_settings(state.settings);
  if (root.contains("settings")) {
    for (const auto& [name, value] : root.at("settings").items()) {
      const auto id = setting_id(name);
      if (!id) refuse("settings", "unknown setting \"" + name + "\"");
      setting_value(state.settings, *id, value, "settings[\"" + name + "\"]");
    }
  }
  // Names in either list must be strings naming a known setting.
  for (const auto* key : {"settings_locked", "settings_unavailable"}) {
    if (!root.contains(key)) continue;
    for (const auto& name : root.at(key)) {
      const auto id = name.is_string() ? setting_id(name.get<std::string>()) : std::nullopt;
      if (!id) refuse(key, "names an unknown setting");
      if (std::string_view(key) == "settings_locked") {
        state.settings.locked[*id] = true;
      } else {
        // Only settings 12 to 14 may be unavailable, and marking one unavailable also locks it.
        if (*id < 12)
          refuse(key,
                 "only appearance.browserLayout, appearance.bookmarkBar and appearance.fontSize can be "
                 "unavailable");
        state.settings.unavailable[*id] = true;
        state.settings.locked[*id] = true;
      }
    }
  }

  if (root.contains("extensions")) {
    for (const auto& e : root.at("extensions")) {
      only_keys(e, {"id", "state", "user_modifiable"}, "extensions");
      const std::string id = text(e, "id", "extensions");
      // Requires exactly 32 lower-case letters from a to p. Upper case, digits or other lengths
      // are refused.
      if (id.size() != 32 ||
          !std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; })) {
        refuse("extensions.id", "must be 32 letters a..p");
      }
      Extension extension;
      // A missing state means index 0, "enabled", and a missing "user_modifiable" means true. A
      // repeated id replaces the earlier entry.
      extension.state =
          e.contains("state")
              ? static_cast<std::uint8_t>(index_of(kExtensionStates, e.at("state"), "extensions.state"))
              : 0;
      extension.user_modifiable = flag(e, "user_modifiable", "extensions", true);
      state.extensions[id] = extension;
    }
  }
  state.developer_mode = flag(root, "developer_mode", "fixture");

  if (root.contains("profiles")) {
    for (const auto& p : root.at("profiles")) {
      only_keys(p, {"id", "loaded", "bound"}, "profiles");
      Profile profile;
      profile.id = id16(p.at("id"), "profiles.id");
      profile.bound = flag(p, "bound", "profiles");
      // A bound profile is always loaded, whatever its "loaded" flag says.
      profile.loaded = flag(p, "loaded", "profiles", true) || profile.bound;
      state.profiles.push_back(profile);
    }
    // Profiles are kept sorted by id. The count check then needs exactly one bound profile; zero
    // or two are refused.
    std::sort(state.profiles.begin(), state.profiles.end(),
              [](const Profile& a, const Profile& b) { return a.id < b.id; });
    if (std::count_if(state.profiles.begin(), state.profiles.end(),
                      [](const Profile& p) { return p.bound; }) != 1) {
      refuse("profiles", "exactly one profile must be bound");
    }
  } else {
    // Without a "profiles" section, one bound profile with a random id is created.
    Profile profile;
    profile.id = random_id();
    profile.bound = true;
    state.profiles.push_back(profile);
  }

  if (root.contains("families")) {
    for (const auto& [key, value] : root.at("families").items()) {
      if (!value.is_object()) refuse("families[\"" + key + "\"]", "must be an object");
      // Reply bodies are stored raw, and only the key is checked against the known family
      // operations.
      if (!ops::family_operation_known(key)) refuse("families[\"" + key + "\"]", "names no family operation");
      state.family_replies[key] = value;
    }
  }
  if (root.contains("evaluate")) state.evaluate = eval_rules(root.at("evaluate"), "evaluate");
  // Each handler is stored raw once its shape passes: the delay must be 0 to 3600000, and an error
  // must carry a numeric code and a string message.
  if (root.contains("cdp")) {
    for (const auto& [method, value] : root.at("cdp").items()) {
      const std::string at = "cdp[\"" + method + "\"]";
      only_keys(value, {"result", "error", "delay_ms"}, at);
      if (value.contains("delay_ms")) {
        const Json& delay = value.at("delay_ms");
        if (!delay.is_number_unsigned() || delay.get<std::uint64_t>() > 3'600'000) {
          refuse(at + ".delay_ms", "must be 0..3600000");
        }
      }
      if (value.contains("error")) {
        const Json& error = value.at("error");
        only_keys(error, {"code", "message", "data"}, at + ".error");
        if (!error.contains("code") || !error.at("code").is_number() || !error.contains("message") ||
            !error.at("message").is_string()) {
          refuse(at + ".error", "needs a numeric code and a message string");
        }
      }
      state.cdp_handlers[method] = value;
    }
  }
  if (root.contains("cdp_scope_limit")) {
    const Json& limit = root.at("cdp_scope_limit");
    if (!limit.is_number_unsigned() || limit.get<std::uint64_t>() > 1024) {
      refuse("cdp_scope_limit", "must be 0..1024");
    }
    // The limit is read only after the range check, so it always fits.
    state.cdp_scope_limit = limit.get<std::size_t>();
  }
  if (root.contains("operation_versions")) {
    const Json& versions = root.at("operation_versions");
    if (!versions.is_object()) refuse("operation_versions", "must be an object");
    for (const auto& [key, value] : versions.items()) {
      const std::string at = "operation_versions[\"" + key + "\"]";
      // "0x" and one to four lower-case hex digits.
      const bool hex = key.size() > 2 && key.size() <= 6 && key.starts_with("0x") &&
                       std::all_of(key.begin() + 2, key.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                       });
      if (!hex) refuse(at, "must name an operation as 0x and lower-case hex digits");
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xFFFF) refuse(at, "must be 0..65535");
      // At most four hex digits are parsed, so the key fits in 16 bits. "0x00ff" maps to operation
      // 255.
      state.operation_versions[static_cast<std::uint16_t>(std::stoul(key.substr(2), nullptr, 16))] =
          value.get<std::uint16_t>();
    }
  }
  return state;
}

}  // namespace

// Maps a setting name to its position in `kSettingNames`. That position is the id whose ranges
// `setting_value` relies on, and an unknown name gives `std::nullopt`.
std::optional<std::size_t> setting_id(std::string_view name) {
  const auto it = std::find(kSettingNames.begin(), kSettingNames.end(), name);
  if (it == kSettingNames.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kSettingNames.begin());
}

std::expected<State, std::string> load_fixture(std::string_view json_text) {
  // The JSON library reports a type mismatch by throwing; so does the
  // builder for a fixture mistake. Both end here as the message.
  try {
    // A parse error, a type mismatch in a JSON accessor, and a `FixtureError` are all caught below
    // as `std::exception`. A successful result is always a fully built state.
    const Json root = Json::parse(json_text);
    return build(root);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::expected<State, std::string> load_fixture_file(const std::string& path) {
  // Reads the whole file as raw bytes, so the JSON parser sees the text unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  auto state = load_fixture(text.str());
  // Failures are prefixed with the path, as in "fx.json: tabs[0].url: is not a URL". A missing or
  // unreadable file gives "cannot read" followed by the path.
  if (!state) return std::unexpected(path + ": " + state.error());
  return state;
}

}  // namespace tovrin_mcp::dev_peer::model
