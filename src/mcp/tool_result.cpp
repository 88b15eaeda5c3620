#include "mcp/tool_result.hpp"

#include <type_traits>
#include <utility>

namespace tovrin_mcp::mcp {

using nlohmann::json;

ToolResult success_result(std::string text, json structured) {
  ToolResult result;
  result.content.emplace_back(TextContent{std::move(text)});
  result.structured = std::move(structured);
  result.is_error = false;
  return result;
}

ToolResult failure_result(std::string text) {
  ToolResult result;
  result.content.emplace_back(TextContent{std::move(text)});
  result.is_error = true;
  return result;
}

json to_json(ToolResult result) {
  json content = json::array();
  for (auto& item : result.content) {
    json entry = json::object();
    std::visit(
        [&entry](auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, TextContent>) {
            entry["type"] = "text";
            entry["text"] = std::move(value.text);
          } else {
            entry["type"] = "image";
            entry["data"] = std::move(value.data);
            entry["mimeType"] = std::move(value.mime_type);
          }
        },
        item);
    content.push_back(std::move(entry));
  }
  json out = json::object();
  out["content"] = std::move(content);
  if (result.structured) out["structuredContent"] = std::move(*result.structured);
  if (result.is_error) out["isError"] = *result.is_error;
  if (result.meta) out["_meta"] = std::move(*result.meta);
  return out;
}

}  // namespace tovrin_mcp::mcp
