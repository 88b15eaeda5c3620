/*
 * Holds the ordered table of tool specs and turns it into the MCP tools/list answer.
 * kCanonicalTools exposes the pointer array as a span. lookup_canonical_tool scans that span by
 * name, and tools_list_result walks it in order, calling tool_entry for each spec. tool_entry
 * builds the schemas fresh, converts the spec's hints into annotations, and throws
 * std::logic_error when a schema function yields anything other than an object.
 */
#include "tool/tool_table.hpp"

#include <array>
#include <stdexcept>
#include <utility>

namespace tovrin_mcp::tool {

// Each declared in the file of its body.
extern const ToolSpec kTabsTool, kTabGroupsTool, kHistoryTool, kNavigateTool, kSnapshotTool, kDiffTool, kActTool,
    kDownloadTool, kUploadTool, kReadTool, kGrepTool, kScreenshotTool, kPdfTool, kWaitTool, kWindowsTool,
    kEvaluateTool, kRunTool, kNameSessionTool;

namespace {

// Only the specs' addresses are needed here, so the array is a constant expression; its order is
// the listing order and each tool's number.
constexpr std::array kTools{
    &kTabsTool,       &kTabGroupsTool, &kHistoryTool, &kNavigateTool, &kSnapshotTool, &kDiffTool,
    &kActTool,        &kDownloadTool,  &kUploadTool,  &kReadTool,     &kGrepTool,     &kScreenshotTool,
    &kPdfTool,        &kWaitTool,      &kWindowsTool, &kEvaluateTool, &kRunTool,      &kNameSessionTool,
};

}  // namespace

// constinit forces constant initialization, so code in another translation unit can read the span
// during its own static initialization.
constinit const std::span<const ToolSpec* const> kCanonicalTools{kTools};

// Only the fields that are set are written; a struct with nothing set gives {}.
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

// With no hints there is no "annotations" key at all. Hints that are all Unset and have no title
// still produce an empty {} in tool_entry.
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

// A linear scan in table order; the first spec with the name wins.
const ToolSpec* lookup_canonical_tool(std::string_view name) {
  for (const ToolSpec* spec : kCanonicalTools) {
    if (spec->name == name) return spec;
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

// Every call rebuilds every tool's schemas.
nlohmann::json tools_list_result() {
  nlohmann::json tools = nlohmann::json::array();
  for (const ToolSpec* spec : kCanonicalTools) tools.push_back(tool_entry(*spec));
  return nlohmann::json{{"tools", std::move(tools)}};
}

}  // namespace tovrin_mcp::tool
