/*
 * Declares the run tool's table row: its description, its two argument fields, the reader that
 * fills RunArgs, and the ToolSpec the router dispatches. One kRunFields array drives both argument
 * reading and the input schema, so a field changed there changes both. The body first reads
 * RunArgs, then hands them to canonical_run.
 */
#include "tool/run.hpp"

#include <array>
#include <expected>
#include <utility>

#include "tool/tool_schemas.hpp"
#include "tool/tool_table.hpp"

// The run tool as the tool table lists it; its body is canonical_run.
namespace tovrin_mcp::tool {

namespace {

// Tool text shown to clients. Its 120 s and 4-run figures must stay in step with kRunMaxTimeoutMs
// and the kTooManyRuns text.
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

// code is required and must be a string. timeout may be omitted and then keeps RunArgs' default.
// Its schema default, written here as the text "30000", is separate from kRunDefaultTimeoutMs and
// must be kept equal to it by hand.
constexpr std::array<FieldRule<RunArgs>, 2> kRunFields{{
    {"code",
     Presence::Required,
     &assign_field<&RunArgs::code, &read_string>,
     {.type = SchemaType::Text,
      .description = "Async-capable JS body. Use top-level await; return a value."}},
    {"timeout",
     Presence::Defaulted,
     &assign_field<&RunArgs::timeout, &read_number>,
     {.type = SchemaType::Number,
      .description = "Maximum run time in milliseconds (up to 120000).",
      .minimum = 1,
      .maximum = kRunMaxTimeoutMs,
      .default_value = "30000"}},
}};

}  // namespace

// read_record applies kRunFields in order; a refusal becomes the -32602 invalid-arguments error.
std::expected<RunArgs, ArgsRefusal> RunArgs::read(nlohmann::json args) {
  return read_record(std::move(args), kRunFields);
}

// constinit makes the row constant-initialized, so it can be read during static initialization of
// the tool table.
extern constinit const ToolSpec kRunTool{
    .name = "run",
    .description = kRunDescription,
    .input_schema_fn = [] { return record_schema(kRunFields, {.style = SchemaStyle::Written}); },
    .output_schema_fn = &run_output_schema,
    .hints = kOpenWorld,
    .body = &read_then_run<RunArgs, &canonical_run>,
};

}  // namespace tovrin_mcp::tool
