#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "browser/cancellation.hpp"
#include "tool/arg_reader.hpp"
#include "tool/tool_call.hpp"

// The fixed table of the MCP tools: what the server advertises about each tool
// and the body the tool router runs for it. Each tool is one ToolSpec in the
// file of its body, with its argument record and that record's rows (which
// also give its input schema); the table lists them in order. Adding a tool is
// that file and one entry in kCanonicalTools.
namespace tovrin_mcp::tool {

class TovrinMcpService;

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

inline constexpr AnnotationHints kReadOnly{.read_only = Hint::True};
inline constexpr AnnotationHints kOpenWorld{.open_world = Hint::True};

// A tool body: reads its arguments (unreadable ones are the JSON-RPC error
// -32602 "invalid tool arguments", before anything is locked or sent) and
// answers a tool result for everything else. `service` and `ctx` are the
// caller's and outlive the call.
using ToolBody = asio::awaitable<ToolOutcome> (*)(const TovrinMcpService& service, ToolArguments arguments,
                                                  const browser::CallContext& ctx);

struct ToolSpec {
  std::string_view name;
  std::string_view description;
  nlohmann::json (*input_schema_fn)() = nullptr;
  // Present for screenshot and run only.
  nlohmann::json (*output_schema_fn)() = nullptr;
  // None for the tools that advertise no annotations.
  std::optional<AnnotationHints> hints{};
  ToolBody body = nullptr;

  // Built afresh on every call.
  [[nodiscard]] nlohmann::json input_schema() const { return input_schema_fn(); }
  [[nodiscard]] std::optional<nlohmann::json> output_schema() const;
  [[nodiscard]] std::optional<ToolAnnotations> annotations() const;
};

// The body of most tools: reads the tool's argument record, then runs Body on
// it.
template <class Record,
          asio::awaitable<ToolOutcome> (*Body)(const TovrinMcpService&, Record, const browser::CallContext&)>
asio::awaitable<ToolOutcome> read_then_run(const TovrinMcpService& service, ToolArguments arguments,
                                           const browser::CallContext& ctx) {
  auto record = parse_args<Record>(std::move(arguments.value), arguments.repeated_keys);
  if (!record) co_return std::unexpected(record.error());
  auto running = Body(service, std::move(*record), ctx);
  co_return co_await std::move(running);
}

// The canonical tools are the MCP tools this server advertises; `canonical_*`
// names one tool's own record, body or output.
//
// The tool listing publishes the tools in this order; a tool's number is its
// position.
extern const std::span<const ToolSpec* const> kCanonicalTools;

// Exact, case-sensitive match on the whole name; nullptr when no tool has it.
[[nodiscard]] const ToolSpec* lookup_canonical_tool(std::string_view name);

// The MCP tool record of one entry: "name", "description", "inputSchema", and
// "outputSchema" and "annotations" only when the entry has them.
[[nodiscard]] nlohmann::json tool_entry(const ToolSpec& spec);

// The tools/list result: {"tools": [...]} with every entry in table order and
// no cursor.
[[nodiscard]] nlohmann::json tools_list_result();

}  // namespace tovrin_mcp::tool
