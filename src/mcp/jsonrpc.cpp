#include "mcp/jsonrpc.hpp"

#include <utility>

namespace tovrin_mcp::mcp {

using nlohmann::json;

namespace {

bool valid_id(const json& id) {
  return id.is_string() || id.is_number_integer();
}

}  // namespace

std::optional<Message> classify(json value) {
  if (!value.is_object()) return std::nullopt;
  const auto version = value.find("jsonrpc");
  if (version == value.end() || *version != "2.0") return std::nullopt;

  json params;
  if (auto it = value.find("params"); it != value.end()) params = std::move(*it);

  const auto method = value.find("method");
  const auto id = value.find("id");
  if (method != value.end()) {
    if (!method->is_string()) return std::nullopt;
    if (id == value.end()) {
      return Notification{method->get<std::string>(), std::move(params)};
    }
    if (!valid_id(*id)) return std::nullopt;
    return Request{std::move(*id), method->get<std::string>(), std::move(params)};
  }
  if (id != value.end() && (value.contains("result") || value.contains("error"))) {
    return Response{std::move(*id)};
  }
  return std::nullopt;
}

std::optional<Message> parse_message(std::string_view line) {
  json value = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return classify(std::move(value));
}

std::string to_line(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string encode_result(const json& id, json result) {
  json message = json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["result"] = std::move(result);
  return to_line(message);
}

std::string encode_error(const json& id, const RpcError& error) {
  json message = json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["error"] = json{{"code", error.code}, {"message", error.message}};
  return to_line(message);
}

std::string encode_notification(std::string_view method, json params) {
  json message = json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  if (!params.is_null()) message["params"] = std::move(params);
  return to_line(message);
}

}  // namespace tovrin_mcp::mcp
