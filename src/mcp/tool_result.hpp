#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/json.hpp"

namespace tovrin_mcp::mcp {

// A content item of type "text": one string, no annotations, no metadata.
struct TextContent {
  std::string text;

  friend bool operator==(const TextContent&, const TextContent&) = default;
};

// A content item of type "image": base64 data and its MIME type.
struct ImageContent {
  std::string data;
  std::string mime_type;

  friend bool operator==(const ImageContent&, const ImageContent&) = default;
};

using ContentItem = std::variant<TextContent, ImageContent>;

// A JSON value already written as compact JSON text, sent as it is. For
// answers large enough that building a JSON value only to write it out again
// costs more than the rest of the call.
struct JsonText {
  std::string text;

  friend bool operator==(const JsonText&, const JsonText&) = default;
};

// The result of a tool call as the client receives it. A failed tool is a
// result with the error flag set, not a JSON-RPC error. Absent optional
// members are left out on the wire.
struct ToolResult {
  std::vector<ContentItem> content;          // "content"
  std::optional<nlohmann::json> structured;  // "structuredContent"
  // "structuredContent" already written, in place of `structured`, which
  // stays empty when this is set.
  std::optional<JsonText> structured_text;
  std::optional<bool> is_error;              // "isError"
  std::optional<nlohmann::json> meta;        // "_meta"
};

// The success shape every tool body uses: exactly one text item, the JSON value
// as structured content (whatever its JSON type), the error flag false.
[[nodiscard]] ToolResult success_result(std::string text, nlohmann::json structured);

// The failure shape: exactly one text item, no structured content, the error
// flag true. Which text a failure kind gets is decided by the caller.
[[nodiscard]] ToolResult failure_result(std::string text);

// The structured content as a JSON value whichever form it came in (text
// already written is read back), moved out of the result; empty when the
// result has none.
[[nodiscard]] std::optional<nlohmann::json> take_structured(ToolResult& result);

// The wire form of a result, consuming it so large texts and values move.
[[nodiscard]] nlohmann::json to_json(ToolResult result);

// The compact JSON text of to_json(result), added to the end of `text`
// without building the JSON value: the same bytes.
void append_result_json(const ToolResult& result, std::string& text);

}  // namespace tovrin_mcp::mcp
