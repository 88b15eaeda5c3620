#pragma once

// The in-memory browser of the stand-in peer: tabs in windows and groups,
// the page each tab shows (an element tree that snapshots, reads, waits and
// acts work on), history, bookmarks, settings, extensions, profiles, grants,
// settings-family replies, evaluate results and raw-CDP handlers. A fixture
// file fills it (fixture.hpp); the operation handlers read and change it.

#include "model/wire.hpp"

#include "domain/json.hpp"

#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovrin_mcp::dev_peer::model {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

struct TabId {
  Id16 token{};
  std::uint64_t number = 0;
  friend auto operator<=>(const TabId&, const TabId&) = default;
};

struct Download {
  std::string file_name;
  std::string mime_type;
  Bytes data;
  bool unsafe = false;  // refused as an unsafe download
};

// One node of a page's accessibility tree.
struct Element {
  std::string role;
  std::string name;
  std::string value;                 // text fields, selects, file inputs (the file names)
  std::vector<std::string> options;  // selects
  bool checked = false;              // checkboxes, radios, switches
  bool file_input = false;           // takes uploads
  bool disabled = false;
  int level = 0;                      // headings
  std::string href;                   // clicking navigates here
  std::string selector;               // what waits and content reads match exactly
  std::uint32_t appear_after_ms = 0;  // absent until this long after the page loaded
  std::optional<std::string> dialog;  // clicking opens a dialog with this message
  std::optional<Download> download;   // what a download capture of it yields
  std::int64_t node = 0;              // the engine's DOM node, for a page read from a real browser
  std::vector<Element> children;
};

struct ConsoleEntry {
  std::string level;
  std::string text;
};

struct EvalResult {
  enum class Kind : std::uint8_t { Undefined = 0, Value = 1, Exception = 2, Unserializable = 3 };
  Kind kind = Kind::Undefined;
  Json value;           // Value
  std::string message;  // Exception
};

// A script containing `match` yields `result`.
struct EvalRule {
  std::string match;
  EvalResult result;
};

// What a URL shows; each tab keeps a live copy that acts change.
struct Page {
  std::string title;
  std::vector<Element> elements;
  std::optional<std::string> markdown;  // else made from the elements
  std::optional<std::string> text;      // else made from the elements
  std::vector<ConsoleEntry> console;
  std::vector<EvalRule> evaluate;
  std::uint32_t width = 1280;  // viewport
  std::uint32_t height = 800;
  std::uint32_t full_height = 0;  // the whole page; 0 means the viewport's height
  std::array<std::uint8_t, 3> background{255, 255, 255};
  std::uint32_t snapshot_limit = 2097152;  // snapshot text beyond this is cut at a line end
  std::uint32_t settled_ms = 0;            // what acts report
};

struct Tab {
  TabId id;
  std::uint32_t generation = 1;
  std::uint8_t ownership = 1;  // 1 mine, 2 user, 3 unrestricted
  std::uint8_t state = 0;      // carried state bits
  std::string url;
  Page page;
  Clock::time_point loaded{};
  std::vector<std::string> back;
  std::vector<std::string> forward;
  std::optional<std::string> dialog;  // an open dialog blocks element acts
};

struct Window {
  std::int64_t id = 0;
  bool visible = true;
  std::vector<TabId> tabs;  // in strip order
  std::optional<TabId> active_tab;
};

struct Group {
  std::uint64_t high = 0;  // the id's wire halves
  std::uint64_t low = 0;
  std::string title;
  std::uint8_t color = 0;
  bool collapsed = false;
  std::vector<TabId> tabs;
};

struct Snapshot {
  Id16 id{};
  TabId tab;
  std::uint32_t generation = 0;
  std::vector<std::vector<std::size_t>> refs;  // ref N is refs[N-1]: a path of child indices
};

struct Visit {
  std::string url;
  std::string title;
  std::int64_t last_visit_ms = 0;
  std::uint32_t visit_count = 1;
  std::uint32_t typed_count = 0;
};

struct RangePreview {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  Clock::time_point expires{};
};

struct BookmarkNode {
  std::int64_t id = 0;
  std::int64_t parent = 0;
  bool folder = true;
  std::uint8_t role = 0;
  std::string url;
  std::string title;
  std::int64_t date_added = 0;
  std::int64_t date_last_used = 0;
  std::vector<std::int64_t> children;
};

struct Extension {
  std::uint8_t state = 0;  // 0 enabled .. 4 blocked
  bool user_modifiable = true;
};

struct Profile {
  Id16 id{};
  bool loaded = true;
  bool bound = false;
};

struct Grant {
  std::uint8_t state = 1;
  std::uint8_t resource_kind = 1;
  std::vector<std::uint32_t> capabilities;
  std::uint64_t stamp = 0;
  std::optional<TabId> tab;
};

inline constexpr std::size_t kSettingCount = 15;

struct Settings {
  std::array<std::uint8_t, kSettingCount> values{};
  std::array<std::uint8_t, kSettingCount> defaults{};
  std::array<bool, kSettingCount> locked{};       // not user-modifiable
  std::array<bool, kSettingCount> unavailable{};  // only ids 12..14 can be
};

struct CdpScope {
  std::map<Id16, TabId> sessions;
  std::vector<std::string> event_prefixes;
};

struct State {
  // Defined in model.cpp: built, copied and moved in many files, and each of
  // them would generate again the code for all the containers below.
  State();
  State(const State&);
  State(State&&);
  State& operator=(const State&);
  State& operator=(State&&);
  ~State();

  std::map<TabId, Tab> tabs;
  std::vector<Window> windows;
  std::int64_t active_window = 0;
  std::vector<Group> groups;
  std::map<std::string, Page> pages;  // by URL
  std::deque<Snapshot> snapshots;     // the latest ones
  std::vector<Visit> history;
  std::map<Id16, RangePreview> previews;
  std::map<std::int64_t, BookmarkNode> bookmarks;
  std::int64_t next_bookmark_id = 100;
  Settings settings;
  std::map<std::string, Extension> extensions;
  bool developer_mode = false;
  std::vector<Profile> profiles;
  std::map<Id16, Grant> grants;
  // Settings-family replies by "family.operation"; an object, or
  // {"error": {"code", "message"}} for a family error.
  std::map<std::string, Json> family_replies;
  // Each family's document (what its reads show), by family name, and the
  // documents as they started; made on the first family operation.
  std::map<std::string, Json> family_docs;
  std::map<std::string, Json> family_start;
  std::vector<EvalRule> evaluate;            // for every page, after the page's own rules
  std::map<std::string, Json> cdp_handlers;  // by method: {"result": ...} or {"error": ...}
  std::map<Id16, CdpScope> cdp_scopes;
  // How many raw-CDP scopes may be held at once; a command in a further one
  // is refused with the resource-limit status. None: no limit.
  std::optional<std::size_t> cdp_scope_limit;
  // The highest version offered of the operations named here (0 leaves the
  // operation out of the catalog); the others are offered in full.
  std::map<std::uint16_t, std::uint16_t> operation_versions;
  std::uint64_t next_tab_number = 1;
};

}  // namespace tovrin_mcp::dev_peer::model
