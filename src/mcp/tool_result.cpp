/*
 * Builds tool-call results and their wire form in two ways: to_json builds a JSON value and
 * consumes the result, while append_result_json appends the same compact text straight into a
 * string. take_structured lets to_json read pre-written structured text back, so either form of
 * structured content becomes one value.
 */
#include "mcp/tool_result.hpp"

#include <type_traits>
#include <utility>

#include "domain/compact_json.hpp"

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

std::optional<json> take_structured(ToolResult& result) {
  std::optional<json> value;
  if (result.structured_text) {
    value = json::parse(result.structured_text->text);
    result.structured_text.reset();
  } else {
    value = std::move(result.structured);
  }
  // Cleared on both paths because a moved-from json is valid but unspecified; afterwards the
  // result holds no structured content, so a second call returns empty.
  result.structured.reset();
  return value;
}

json to_json(ToolResult result) {
  json content = json::array();
  for (auto& item : result.content) {
    json entry = json::object();
    // The branch is chosen at compile time for each alternative, and the else branch serves
    // ImageContent, the only other type.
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
  if (auto structured = take_structured(result)) out["structuredContent"] = std::move(*structured);
  // Written only when the flag is set: nullopt leaves "isError" out, while false is written as
  // false.
  if (result.is_error) out["isError"] = *result.is_error;
  if (result.meta) out["_meta"] = std::move(*result.meta);
  return out;
}

// Members in the order to_json's object keeps them: by key.
void append_result_json(const ToolResult& result, std::string& text) {
  // "_meta" comes first because '_' sorts before lowercase letters; inside items, data < mimeType
  // < text < type.
  text += '{';
  if (result.meta) {
    text += "\"_meta\":";
    domain::append_compact_json(*result.meta, text);
    text += ',';
  }
  text += "\"content\":[";
  bool first = true;
  for (const auto& item : result.content) {
    if (!first) text += ',';
    first = false;
    if (const auto* item_text = std::get_if<TextContent>(&item)) {
      text += "{\"text\":";
      domain::append_json_string(item_text->text, text);
      text += ",\"type\":\"text\"}";
    } else {
      const auto& image = std::get<ImageContent>(item);
      text += "{\"data\":";
      domain::append_json_string(image.data, text);
      text += ",\"mimeType\":";
      domain::append_json_string(image.mime_type, text);
      text += ",\"type\":\"image\"}";
    }
  }
  text += ']';
  if (result.is_error) text += *result.is_error ? ",\"isError\":true" : ",\"isError\":false";
  // As in take_structured, structured_text takes precedence over structured, and its text is
  // copied verbatim without being checked.
  if (result.structured_text) {
    text += ",\"structuredContent\":";
    text += result.structured_text->text;
  } else if (result.structured) {
    text += ",\"structuredContent\":";
    domain::append_compact_json(*result.structured, text);
  }
  text += '}';
}

}  // namespace tovrin_mcp::mcp
