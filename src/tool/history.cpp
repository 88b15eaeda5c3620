/*
 * Runs the history tool. It asks the broker for up to maxResults entries, turns each into a JSON
 * object, and turns each object into one text line. The lines, joined by newlines, become the
 * text, and the objects go under "entries" as structured content. The single field rule bounds
 * maxResults and gives it its default.
 */
#include "tool/history.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <utility>

#include "boundary/canonical_output.hpp"
#include "browser/wire/history.hpp"
#include "domain/compact_json.hpp"
#include "tool/tool_results.hpp"
#include "tool/tool_table.hpp"

namespace tovrin_mcp::tool::canonical_history {

namespace {

using nlohmann::json;

// A missing key or a non-object item yields a shared static null, so history_item_lines prints
// null for a malformed item instead of throwing.
const json& member_or_null(const json& object, const char* key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

}  // namespace

json history_item_values(std::span<const browser::HistoryEntry> entries) {
  json items = json::array();
  for (const auto& entry : entries) {
    // nlohmann::json keeps object keys sorted by name, so the keys come out in the order the
    // header lists, whatever the order written here.
    items.push_back(json{{"url", entry.url},
                         {"title", entry.title},
                         {"lastVisitTime", entry.last_visit_time},
                         {"visitCount", entry.visit_count},
                         {"typedCount", entry.typed_count}});
  }
  return items;
}

std::vector<std::string> history_item_lines(const json& items) {
  std::vector<std::string> lines;
  // A non-array gives no lines, which run turns into the placeholder text.
  if (!items.is_array()) return lines;
  lines.reserve(items.size());
  for (const auto& item : items) {
    // Example: an item with lastVisitTime 5 and url "a b" gives the line: 5 "a b".
    std::string line = domain::compact_json(member_or_null(item, "lastVisitTime"));
    line += ' ';
    line += domain::compact_json(member_or_null(item, "url"));
    lines.push_back(std::move(line));
  }
  return lines;
}

asio::awaitable<ToolOutcome> run(const TovrinMcpService& service, Args args,
                                 const browser::CallContext& ctx) {
  auto& tools = service.tool_context();
  auto entries = co_await service.broker()->development_history(ctx, tools.client_id(), tools.session(),
                                                                args.max_results);
  if (!entries) co_return tool_failure(entries.error());

  json items = history_item_values(*entries);
  std::string text;
  for (const auto& line : history_item_lines(items)) {
    // A newline goes only between lines, so the text has no trailing newline.
    if (!text.empty()) text += '\n';
    text += line;
  }
  // An empty history still gives a non-empty text, while the structured content keeps the empty
  // array.
  if (text.empty()) text = "(no history entries)";
  co_return canonical_success(
      boundary::CanonicalOutput{std::move(text), json{{"entries", std::move(items)}}});
}

}  // namespace tovrin_mcp::tool::canonical_history

namespace tovrin_mcp::tool {

namespace {

using HistoryArgs = canonical_history::Args;

constexpr std::string_view kHistoryDescription =
    "Get recent browser history entries, including URLs, titles, visit times, and visit counts. Use "
    "maxResults to "
    "limit how many entries are returned.";

// maxResults is read as a 16-bit value and bounded in the schema from 1 to the browser's entry
// limit, with 100 as its default.
constexpr std::array<FieldRule<HistoryArgs>, 1> kHistoryFields{{
    {"maxResults",
     Presence::Defaulted,
     &assign_field<&HistoryArgs::max_results, &read_u16>,
     {.type = SchemaType::U32,
      .minimum = 1,
      .maximum = browser::history::kMaxEntries,
      .default_value = "100"}},
}};

}  // namespace

std::expected<HistoryArgs, ArgsRefusal> HistoryArgs::read(nlohmann::json args) {
  return read_record(std::move(args), kHistoryFields);
}

extern constinit const ToolSpec kHistoryTool{
    .name = "history",
    .description = kHistoryDescription,
    .input_schema_fn = [] { return record_schema(kHistoryFields, {.closed = true}); },
    .hints = kReadOnly,
    .body = &read_then_run<canonical_history::Args, &canonical_history::run>,
};

}  // namespace tovrin_mcp::tool
