#include "tool/tool_table.hpp"

#include <stdexcept>
#include <utility>

#include <asio/awaitable.hpp>

#include "tool/act.hpp"
#include "tool/diff.hpp"
#include "tool/download.hpp"
#include "tool/evaluate.hpp"
#include "tool/grep.hpp"
#include "tool/history.hpp"
#include "tool/name_session.hpp"
#include "tool/navigate.hpp"
#include "tool/pdf.hpp"
#include "tool/read.hpp"
#include "tool/run.hpp"
#include "tool/screenshot.hpp"
#include "tool/snapshot.hpp"
#include "tool/tab_groups.hpp"
#include "tool/tabs.hpp"
#include "tool/tool_args.hpp"
#include "tool/tool_results.hpp"
#include "tool/tool_schemas.hpp"
#include "tool/upload.hpp"
#include "tool/wait.hpp"
#include "tool/windows.hpp"

namespace tovrin_mcp::tool {

namespace {

constexpr std::string_view kTabsDescription =
    "Manage eligible tabs of the profile this endpoint serves. In restricted development mode, page-targeted "
    "tools "
    "require tabs owned by this client/session; in unrestricted development mode, every compatible normal "
    "tab, "
    "window, and group is actionable regardless of ownership. `list` reports ownership (and a "
    "reconnect-stable "
    "`tabKey` in unrestricted mode; `mine:true` lists only pages this connection opened), `active` shows the "
    "foreground page, `new` opens a page, and `close` closes a page. Page ids are per connection.";

constexpr std::string_view kTabGroupsDescription =
    "Manage tab groups. create requires pages and title, allows color/groupId, and must omit collapsed (even "
    "false). collapsed is update-only. Page ids come from tabs list and can become stale after reconnecting.";

constexpr std::string_view kHistoryDescription =
    "Get recent browser history entries, including URLs, titles, visit times, and visit counts. Use "
    "maxResults to "
    "limit how many entries are returned.";

constexpr std::string_view kNavigateDescription =
    "Navigate a page: load a url, or go back/forward/reload. Returns a fresh snapshot of the resulting page "
    "(navigation invalidates refs, so old [ref=eN] handles no longer apply).";

constexpr std::string_view kSnapshotDescription =
    "Capture the page as an indented accessibility tree. Each actionable element carries a stable [ref=eN] "
    "you "
    "pass to `act`. Iframe content is stitched in inline. Re-snapshot after navigation or large changes "
    "(refs are "
    "invalidated). This is the start of the loop: snapshot -> act -> (reads back a diff).";

constexpr std::string_view kDiffDescription =
    "Show what changed on the page since the last snapshot/diff - a cheap way to see an action's effect "
    "without "
    "re-dumping the whole tree.";

constexpr std::string_view kActDescription =
    "Act on a ref from the last snapshot. Supported kinds: click, type, fill, press, hover, focus. "
    "Re-snapshot "
    "after navigation or page changes before using refs again.";

constexpr std::string_view kDownloadDescription =
    "Click an element (by ref from the last snapshot) to trigger a file download, and save it to a Carvenook "
    "output "
    "file. Returns the saved path and filename.";

constexpr std::string_view kUploadDescription =
    "Set local file path(s) on a file input using a ref from the last snapshot. Use for <input "
    "type=\"file\"> upload "
    "flows; files must exist on the server filesystem.";

constexpr std::string_view kReadDescription =
    "Extract page content as markdown (default), plain text, or a list of links. For reading/scraping, not "
    "acting.";

constexpr std::string_view kGrepDescription =
    "Search the page without dumping it. over=\"ax\" greps the snapshot lines (matches keep their [ref=eN]); "
    "over=\"content\" greps visible text. Returns matching lines.";

constexpr std::string_view kScreenshotDescription =
    "Capture a screenshot of the page, returned inline. Defaults to JPEG at 1024x768; prefer snapshot for "
    "structure/actions. Unrestricted mode also accepts `selector` (CSS, `>>>` pierces shadow roots), `clip`, "
    "`scale` (crisp 2x/3x) and `saveTo` (write a file and return its path instead of inline data, for pixel "
    "comparison with browser.compare in `run`).";

constexpr std::string_view kPdfDescription =
    "Print the page to a PDF and save it to a Carvenook output file, returning the path. Use for archiving "
    "or "
    "reading a page as a document; prefer read for extracting text.";

// The dash before "for" is an em dash (U+2014).
constexpr std::string_view kWaitDescription =
    "Pause before continuing. Prefer acting directly and reading the diff; use wait only when there is no "
    "reliable "
    "UI signal yet. for=\"time\" (default) pauses for value ms; \"text\" waits for a substring to appear; "
    "\"selector\" waits for a CSS selector to match. value is optional \u2014 for \"time\" it defaults to "
    "2000ms, so "
    "calling wait with just a page pauses ~2s.";

constexpr std::string_view kWindowsDescription = "Manage browser windows: list, create, or close a window.";

constexpr std::string_view kEvaluateDescription =
    "Evaluate JavaScript in a page context through CDP Runtime.evaluate. Use this for page-state reads or "
    "small DOM "
    "scripts that are awkward with read/grep. Return a value to read it back. Results are limited to 2 MiB, "
    "65,536 "
    "values, and 32 levels of nesting; page through larger data.";

constexpr std::string_view kRunDescription =
    "Run an async JavaScript body in a fresh disposable runtime for multi-step browser flows. The frozen "
    "`browser` "
    "SDK provides pages, observe, input, navigation, read, grep, wait, capture, evaluate, download, upload, "
    "pdf, "
    "tabGroups, windows, cdp, and cdpJsonForPage. Unrestricted development additionally provides typed "
    "`settings`, "
    "`history.deleteUrl`, `bookmarks`, `extensions.list`, `profiles.list`, and browser control family "
    "objects (e.g. "
    "`zoom`; each throws `Error(\"<family>.<code>: <message>\")` on native refusal and reports outcome "
    "unknown for "
    "interrupted mutations), plus visual tooling: `emulate(page, {colorScheme, viewport, cpuThrottle, "
    "network, "
    "blockUrls})` (persists across runs), `persistent.{attach,cdp,reset}` (a CDP scope that outlives the "
    "run), "
    "`capture(page, {selector, clip, scale, saveTo})`, `compare(a, b, {tolerance, diff})` (pixel diff of "
    "saved "
    "PNGs), `captureSeries(page, {intervalMs, count})` (filmstrip), `inspect(page).styles/box(selector)`, "
    "`pages.byKey/list({mine})`, and `crawl.start/status/wait/stop/list` (a background crawler with "
    "robots.txt, "
    "politeness, a request policy enforced on every page request, retries, resume, and JSONL output). "
    "Limits: 256 "
    "host calls, up to 120 s, 4 concurrent runs per connection. `console.log` is captured in order. Return a "
    "JSON "
    "value to read it back; JavaScript exceptions are returned as `{ok:false,logs,error}`.";

constexpr std::string_view kNameSessionDescription =
    "Rename this MCP connection's session label. Call again to rename it.";

constexpr AnnotationHints kReadOnly{.read_only = Hint::True};
constexpr AnnotationHints kOpenWorld{.open_world = Hint::True};
constexpr AnnotationHints kNameSessionHints{
    .title = "Name session", .read_only = Hint::False, .destructive = Hint::False, .idempotent = Hint::True};
constexpr std::optional<AnnotationHints> kNoHints = std::nullopt;

// Reads the tool's argument record, then runs its body on it.
template <class Record,
          asio::awaitable<ToolOutcome> (*Body)(const TovrinMcpService&, Record, const browser::CallContext&)>
asio::awaitable<ToolOutcome> read_then_run(const TovrinMcpService& service, ToolArguments arguments,
                                           const browser::CallContext& ctx) {
  auto record = parse_args<Record>(std::move(arguments.value), arguments.repeated_keys);
  if (!record) co_return std::unexpected(record.error());
  auto running = Body(service, std::move(*record), ctx);
  co_return co_await std::move(running);
}

}  // namespace

// A row: name, description, input schema, output schema (nullptr: none),
// annotations, kind, and the body, which for most tools is
// read_then_run<argument record, body>.
constexpr std::array<ToolSpec, kToolCount> kCanonicalTools{{
    {"tabs", kTabsDescription, &tabs_schema, nullptr, kOpenWorld, ToolKind::Tabs,
     &read_then_run<CanonicalTabsArgs, &canonical_tabs>},
    {"tab_groups", kTabGroupsDescription, &tab_groups_schema, nullptr, kOpenWorld, ToolKind::TabGroups,
     &read_then_run<canonical_tab_groups::Args, &canonical_tab_groups::run>},
    {"history", kHistoryDescription, &history_schema, nullptr, kReadOnly, ToolKind::History,
     &read_then_run<canonical_history::Args, &canonical_history::run>},
    {"navigate", kNavigateDescription, &navigate_schema, nullptr, kNoHints, ToolKind::Navigate,
     &read_then_run<canonical_navigate::Args, &navigate_tool>},
    {"snapshot", kSnapshotDescription, &page_only_schema, nullptr, kReadOnly, ToolKind::Snapshot,
     &read_then_run<canonical_snapshot::Args, &snapshot_tool>},
    {"diff", kDiffDescription, &page_only_schema, nullptr, kReadOnly, ToolKind::Diff,
     &read_then_run<canonical_diff::Args, &diff_tool>},
    {"act", kActDescription, &act_schema, nullptr, kNoHints, ToolKind::Act, &act_tool},
    {"download", kDownloadDescription, &download_schema, nullptr, kNoHints, ToolKind::Download,
     &read_then_run<canonical_download::Args, &download_tool>},
    {"upload", kUploadDescription, &upload_schema, nullptr, kNoHints, ToolKind::Upload,
     &read_then_run<canonical_upload::Args, &upload_tool>},
    {"read", kReadDescription, &read_schema, nullptr, kReadOnly, ToolKind::Read,
     &read_then_run<canonical_read::Args, &read_tool>},
    {"grep", kGrepDescription, &grep_schema, nullptr, kReadOnly, ToolKind::Grep,
     &read_then_run<canonical_grep::Args, &grep_tool>},
    {"screenshot", kScreenshotDescription, &screenshot_schema, &screenshot_output_schema, kReadOnly,
     ToolKind::Screenshot, &read_then_run<canonical_screenshot::Args, &screenshot_tool>},
    {"pdf", kPdfDescription, &pdf_schema, nullptr, kReadOnly, ToolKind::Pdf, &read_then_run<canonical_pdf::Args, &pdf_tool>},
    {"wait", kWaitDescription, &wait_schema, nullptr, kReadOnly, ToolKind::Wait,
     &read_then_run<canonical_wait::Args, &wait_tool>},
    {"windows", kWindowsDescription, &windows_schema, nullptr, kOpenWorld, ToolKind::Windows,
     &read_then_run<canonical_windows::Args, &canonical_windows::run>},
    {"evaluate", kEvaluateDescription, &evaluate_schema, nullptr, kOpenWorld, ToolKind::Evaluate,
     &read_then_run<canonical_evaluate::Args, &evaluate_tool>},
    {"run", kRunDescription, &run_schema, &run_output_schema, kOpenWorld, ToolKind::Run,
     &read_then_run<RunArgs, &canonical_run>},
    {"name_session", kNameSessionDescription, &name_session_schema, nullptr, kNameSessionHints,
     ToolKind::NameSession, &read_then_run<name_session::Args, &name_session::run>},
}};

static_assert(
    [] {
      for (std::size_t i = 0; i < kCanonicalTools.size(); ++i) {
        if (static_cast<std::size_t>(kCanonicalTools[i].kind) != i) return false;
      }
      return true;
    }(),
    "a tool's kind is its position in the table");

nlohmann::json ToolAnnotations::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  if (title) out["title"] = *title;
  if (read_only_hint) out["readOnlyHint"] = *read_only_hint;
  if (destructive_hint) out["destructiveHint"] = *destructive_hint;
  if (idempotent_hint) out["idempotentHint"] = *idempotent_hint;
  if (open_world_hint) out["openWorldHint"] = *open_world_hint;
  return out;
}

std::optional<nlohmann::json> ToolSpec::output_schema() const {
  if (output_schema_fn == nullptr) return std::nullopt;
  return output_schema_fn();
}

namespace {

std::optional<bool> hint_value(Hint hint) {
  switch (hint) {
    case Hint::Unset:
      return std::nullopt;
    case Hint::False:
      return false;
    case Hint::True:
      return true;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ToolAnnotations> ToolSpec::annotations() const {
  if (!hints) return std::nullopt;
  ToolAnnotations a;
  if (!hints->title.empty()) a.title = std::string(hints->title);
  a.read_only_hint = hint_value(hints->read_only);
  a.destructive_hint = hint_value(hints->destructive);
  a.idempotent_hint = hint_value(hints->idempotent);
  a.open_world_hint = hint_value(hints->open_world);
  return a;
}

std::optional<ToolAnnotations> annotations_for_kind(std::uint8_t kind) {
  if (kind >= kToolCount) return std::nullopt;
  return kCanonicalTools[kind].annotations();
}

const ToolSpec* lookup_canonical_tool(std::string_view name) {
  for (const ToolSpec& spec : kCanonicalTools) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

nlohmann::json tool_entry(const ToolSpec& spec) {
  nlohmann::json input = spec.input_schema();
  // Every schema function builds an object; anything else is a defect of the
  // table, not of the caller.
  if (!input.is_object()) throw std::logic_error("tool schemas are objects");
  nlohmann::json entry = nlohmann::json::object();
  entry["name"] = spec.name;
  entry["description"] = spec.description;
  entry["inputSchema"] = std::move(input);
  if (auto output = spec.output_schema()) {
    if (!output->is_object()) throw std::logic_error("tool output schemas are objects");
    entry["outputSchema"] = std::move(*output);
  }
  if (auto annotations = spec.annotations()) entry["annotations"] = annotations->to_json();
  return entry;
}

nlohmann::json tools_list_result() {
  nlohmann::json tools = nlohmann::json::array();
  for (const ToolSpec& spec : kCanonicalTools) tools.push_back(tool_entry(spec));
  return nlohmann::json{{"tools", std::move(tools)}};
}

}  // namespace tovrin_mcp::tool
