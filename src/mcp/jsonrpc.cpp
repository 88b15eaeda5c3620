#include "mcp/jsonrpc.hpp"

#include <cstddef>
#include <string>
#include <unordered_set>
#include <utility>

namespace tovrin_mcp::mcp {

using nlohmann::json;

namespace {

bool valid_id(const json& id) {
  return id.is_string() || id.is_number_integer();
}

// Walks a JSON text without building it, remembering the keys of every open
// object and the path to the value being read.
class RepeatedKeyScanner : public nlohmann::json_sax<json> {
 public:
  bool null() override { return scalar(); }
  bool boolean(bool /*value*/) override { return scalar(); }
  bool number_integer(number_integer_t /*value*/) override { return scalar(); }
  bool number_unsigned(number_unsigned_t /*value*/) override { return scalar(); }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return scalar(); }
  bool string(string_t& /*value*/) override { return scalar(); }
  bool binary(binary_t& /*value*/) override { return scalar(); }

  bool start_object(std::size_t /*elements*/) override {
    enter_value();
    frames_.emplace_back().object = true;
    return true;
  }
  bool key(string_t& name) override {
    Frame& frame = frames_.back();
    if (!frame.keys.insert(name).second && !frame.reported) {
      frame.reported = true;
      repeated_.push_back(current_object());
    }
    frame.token = name;
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*elements*/) override {
    enter_value();
    frames_.emplace_back();
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*error*/) override {
    return false;
  }

  [[nodiscard]] std::vector<json::json_pointer> take() { return std::move(repeated_); }

 private:
  struct Frame {
    bool object = false;
    std::size_t next_index = 0;            // arrays: the index of the next element
    std::string token;                     // the key or index of the child being read
    std::unordered_set<std::string> keys;  // objects: the keys seen so far
    bool reported = false;
  };

  bool scalar() {
    enter_value();
    return true;
  }

  // An array element gets its index as the path token; an object member got
  // its key already.
  void enter_value() {
    if (frames_.empty() || frames_.back().object) return;
    Frame& array = frames_.back();
    array.token = std::to_string(array.next_index++);
  }

  // The pointer of the innermost open object.
  [[nodiscard]] json::json_pointer current_object() const {
    json::json_pointer pointer;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) pointer /= frames_[i].token;
    return pointer;
  }

  std::vector<Frame> frames_;
  std::vector<json::json_pointer> repeated_;
};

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
    return Request{std::move(*id), method->get<std::string>(), std::move(params), {}};
  }
  if (id != value.end() && (value.contains("result") || value.contains("error"))) {
    return Response{std::move(*id)};
  }
  return std::nullopt;
}

std::optional<Message> parse_message(std::string_view line) {
  json value = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  auto message = classify(std::move(value));
  // Only a tool call's arguments care about repeated keys; other messages
  // are not read twice.
  if (auto* request = message ? std::get_if<Request>(&*message) : nullptr;
      request != nullptr && request->method == "tools/call") {
    request->repeated_keys = find_repeated_keys(line);
  }
  return message;
}

std::vector<json::json_pointer> find_repeated_keys(std::string_view text) {
  RepeatedKeyScanner scanner;
  if (!json::sax_parse(text, &scanner, json::input_format_t::json, /*strict=*/true)) return {};
  return scanner.take();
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
