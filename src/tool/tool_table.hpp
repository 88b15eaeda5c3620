#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "browser/cancellation.hpp"
#include "tool/tool_call.hpp"

// The fixed table of the MCP tools: what the server advertises about each tool
// and the body the tool router runs for it. Adding a tool is one row here and
// one body module beside this file.
namespace tovrin_mcp::tool {

class TovrinMcpService;

// The tool's number; equals its position in kCanonicalTools.
enum class ToolKind : std::uint8_t {
  Tabs = 0,
  TabGroups = 1,
  History = 2,
  Navigate = 3,
  Snapshot = 4,
  Diff = 5,
  Act = 6,
  Download = 7,
  Upload = 8,
  Read = 9,
  Grep = 10,
  Screenshot = 11,
  Pdf = 12,
  Wait = 13,
  Windows = 14,
  Evaluate = 15,
  Run = 16,
  NameSession = 17,
};

// MCP tool annotations. A hint left unset is absent from the JSON, never false.
struct ToolAnnotations {
  std::optional<std::string> title;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;

  [[nodiscard]] nlohmann::json to_json() const;
  friend bool operator==(const ToolAnnotations&, const ToolAnnotations&) = default;
};

// The annotations of a row, written as constants: Unset hints are absent.
enum class Hint : std::uint8_t { Unset, False, True };
struct AnnotationHints {
  std::string_view title{};  // empty: none
  Hint read_only = Hint::Unset;
  Hint destructive = Hint::Unset;
  Hint idempotent = Hint::Unset;
  Hint open_world = Hint::Unset;
};

// A tool body: reads its arguments (unreadable ones are the JSON-RPC error
// -32602 "invalid tool arguments", before anything is locked or sent) and
// answers a tool result for everything else. `service` and `ctx` are the
// caller's and outlive the call.
using ToolBody = asio::awaitable<ToolOutcome> (*)(const TovrinMcpService& service, ToolArguments arguments,
                                                  const browser::CallContext& ctx);

struct ToolSpec {
  std::string_view name;
  std::string_view description;
  nlohmann::json (*input_schema_fn)();
  // Present for screenshot and run only.
  nlohmann::json (*output_schema_fn)();
  // None for the tools that advertise no annotations.
  std::optional<AnnotationHints> hints;
  ToolKind kind;
  ToolBody body;

  // Built afresh on every call.
  [[nodiscard]] nlohmann::json input_schema() const { return input_schema_fn(); }
  [[nodiscard]] std::optional<nlohmann::json> output_schema() const;
  [[nodiscard]] std::optional<ToolAnnotations> annotations() const;
};

inline constexpr std::size_t kToolCount = 18;

// The canonical tools are the MCP tools this server advertises; `canonical_*`
// names one tool's own record, body or output.
//
// In kind order; the tool listing publishes the tools in this order.
extern const std::array<ToolSpec, kToolCount> kCanonicalTools;

// Exact, case-sensitive match on the whole name; nullptr when no tool has it.
[[nodiscard]] const ToolSpec* lookup_canonical_tool(std::string_view name);

// Annotations by tool number; none for a number outside the table.
[[nodiscard]] std::optional<ToolAnnotations> annotations_for_kind(std::uint8_t kind);

// The MCP tool record of one entry: "name", "description", "inputSchema", and
// "outputSchema" and "annotations" only when the entry has them.
[[nodiscard]] nlohmann::json tool_entry(const ToolSpec& spec);

// The tools/list result: {"tools": [...]} with every entry in table order and
// no cursor.
[[nodiscard]] nlohmann::json tools_list_result();

}  // namespace tovrin_mcp::tool
