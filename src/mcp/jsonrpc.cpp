#include "mcp/jsonrpc.hpp"

#include "domain/compact_json.hpp"
#include "domain/json_text.hpp"

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovrin_mcp::mcp {

using nlohmann::json;

namespace {

bool valid_id(const json& id) {
  return id.is_string() || id.is_number_integer();
}

// Builds a JSON value from its text in one pass, the way json::parse does,
// and on the way bounds the nesting and notes the objects that repeat a key.
// Levels deeper than kMaxMessageDepth are read but not built, so nothing of
// them is kept; the levels above still are, so the message's id stays
// readable. The repeated-key check keeps one set of keys per open object, and
// the JSON pointer of an object is spelled out only when it repeats a key
// for the first time, so the work stays linear in the text for the bounded
// depth.
//
// Reading a message, the members of a top-level object are kept in Members
// instead of in an object built for them: a message is classified by a few
// of them, and the rest is not needed.
class MessageReader : public nlohmann::json_sax<json> {
 public:
  // What a message object holds, member by member; a repeated member keeps
  // its last value.
  struct Members {
    enum class Method { Absent, String, Other };
    bool object = false;   // the text is an object; the rest holds its members
    bool version = false;  // "jsonrpc" is the string "2.0"
    Method method_kind = Method::Absent;
    std::string method;
    std::optional<json> id;
    json params;  // null when absent
    bool result = false;
    bool error = false;
    // A member this server reads ("jsonrpc", "id", "method", "params",
    // "result", "error") is named more than once; `repeated_id` when it is
    // "id".
    bool repeated = false;
    bool repeated_id = false;
    // The params object names a key more than once.
    bool repeated_in_params = false;
  };

  explicit MessageReader(bool message) : message_(message) {
    // One allocation covers the levels of an ordinary message.
    frames_.reserve(8);
  }

  bool null() override { return place(json(nullptr)); }
  bool boolean(bool value) override { return place(json(value)); }
  bool number_integer(number_integer_t value) override { return place(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return place(json(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) override { return place(json(value)); }
  bool string(string_t& value) override {
    if (at_members()) {
      // The two string members a message is classified by are kept as text.
      const std::string& name = frames_.back().key;
      if (name == "jsonrpc") {
        members_.version = value == "2.0";
        return true;
      }
      if (name == "method") {
        members_.method_kind = Members::Method::String;
        members_.method = std::move(value);
        return true;
      }
    }
    return place(json(std::move(value)));
  }
  bool binary(binary_t& value) override { return place(json::binary(std::move(value))); }

  bool start_object(std::size_t /*elements*/) override { return open(json::object(), true); }
  bool key(string_t& name) override {
    if (depth_ > frames_.size()) return true;  // inside a level that is not built
    if (at_members()) note_member(name);
    frames_.back().key = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*elements*/) override { return open(json::array(), false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*error*/) override {
    return false;
  }

  [[nodiscard]] bool too_deep() const { return too_deep_; }
  [[nodiscard]] Members& members() { return members_; }
  [[nodiscard]] std::vector<json::json_pointer> take_repeated() { return std::move(repeated_); }

 private:
  struct Frame {
    json* container = nullptr;  // null for the members of a message
    bool object = false;
    std::string key;        // objects: the key of the member being read
    bool reported = false;  // objects: a repeated key of it is noted
  };

  // True while the values read are members of a message object.
  [[nodiscard]] bool at_members() const { return members_.object && depth_ == 1; }

  // Notes a member read a second time. Members nobody reads are built and
  // dropped whatever their names.
  void note_member(const std::string& name) {
    static constexpr std::string_view kRead[] = {"jsonrpc", "id", "method", "params", "result", "error"};
    for (unsigned i = 0; i < std::size(kRead); ++i) {
      if (name != kRead[i]) continue;
      const unsigned bit = 1u << i;
      if ((seen_members_ & bit) != 0) {
        members_.repeated = true;
        if (i == 1) members_.repeated_id = true;
      }
      seen_members_ |= bit;
      return;
    }
  }

  // True for the frame of the message's params object.
  [[nodiscard]] bool params_frame(const Frame& frame) const {
    return members_.object && frames_.size() == 2 && &frame == &frames_.back() &&
           frame.container == &members_.params;
  }

  // Where a member of a message goes; what no field takes is built and
  // dropped.
  json* member_slot(const std::string& name) {
    if (name == "id") return &members_.id.emplace();
    if (name == "params") return &members_.params;
    if (name == "jsonrpc") {
      members_.version = false;  // not a string
    } else if (name == "method") {
      members_.method_kind = Members::Method::Other;
    } else if (name == "result") {
      members_.result = true;
    } else if (name == "error") {
      members_.error = true;
    }
    return &dropped_;
  }

  // Stores a complete value where the innermost open container expects it.
  json* store(json&& value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = frames_.back();
    if (frame.container == nullptr) {
      json* slot = member_slot(frame.key);
      *slot = std::move(value);
      return slot;
    }
    if (frame.object) {
      // The object itself tells whether the key came before; a repeated key
      // keeps the last value.
      auto& members = frame.container->get_ref<json::object_t&>();
      const auto [member, first] = members.try_emplace(frame.key);
      if (!first && !frame.reported) {
        frame.reported = true;
        repeated_.push_back(current_object());
        if (params_frame(frame)) members_.repeated_in_params = true;
      }
      member->second = std::move(value);
      return &member->second;
    }
    frame.container->push_back(std::move(value));
    return &frame.container->back();
  }

  bool place(json&& value) {
    if (depth_ > frames_.size()) return true;
    store(std::move(value));
    return true;
  }

  bool open(json&& empty, bool object) {
    if (depth_++ > frames_.size() || depth_ > kMaxMessageDepth) {
      too_deep_ = true;
      return true;
    }
    if (message_ && object && frames_.empty()) {
      members_.object = true;
      frames_.push_back(Frame{nullptr, true, {}, false});
      return true;
    }
    json* container = store(std::move(empty));
    frames_.push_back(Frame{container, object, {}, false});
    return true;
  }

  bool close() {
    if (depth_-- == frames_.size()) frames_.pop_back();
    return true;
  }

  // The pointer of the innermost open object.
  [[nodiscard]] json::json_pointer current_object() const {
    json::json_pointer pointer;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Frame& frame = frames_[i];
      if (frame.object) {
        pointer /= frame.key;
      } else {
        pointer /= frame.container->size() - 1;
      }
    }
    return pointer;
  }

  const bool message_;
  json root_;
  Members members_;
  json dropped_;
  std::vector<Frame> frames_;  // the open containers that are built
  std::size_t depth_ = 0;      // the open containers, built or not
  bool too_deep_ = false;
  unsigned seen_members_ = 0;  // bits by the index of note_member's names
  std::vector<json::json_pointer> repeated_;
};

Refusal invalid_request(json id, std::string message = "Invalid Request") {
  return Refusal{std::move(id), RpcError{kInvalidRequest, std::move(message)}};
}

// The id a refused message is answered with.
json readable_id(const MessageReader::Members& members) {
  if (!members.id || members.repeated_id || !valid_id(*members.id)) return nullptr;
  return *members.id;
}

std::expected<Message, Refusal> classify(MessageReader::Members& members) {
  using Method = MessageReader::Members::Method;
  if (!members.object) return std::unexpected(invalid_request(nullptr));
  if (!members.version) return std::unexpected(invalid_request(readable_id(members)));

  if (members.method_kind != Method::Absent) {
    if (members.method_kind != Method::String) return std::unexpected(invalid_request(readable_id(members)));
    if (!members.id) return Notification{std::move(members.method), std::move(members.params)};
    if (!valid_id(*members.id)) return std::unexpected(invalid_request(nullptr));
    return Request{std::move(*members.id), std::move(members.method), std::move(members.params), {}};
  }
  if (members.id && (members.result || members.error)) return Response{std::move(*members.id)};
  return std::unexpected(invalid_request(readable_id(members)));
}

}  // namespace

std::expected<Message, Refusal> parse_message(std::string_view line) {
  // An escaped lone surrogate is valid JSON text; the reader refuses it.
  const std::optional<std::string> replaced = domain::replace_unpaired_surrogate_escapes(line);
  const std::string_view text = replaced ? std::string_view(*replaced) : line;
  MessageReader reader(/*message=*/true);
  if (!json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true)) {
    return std::unexpected(Refusal{nullptr, RpcError{kParseError, "Parse error"}});
  }
  const auto& members = reader.members();
  if (reader.too_deep()) {
    return std::unexpected(invalid_request(
        readable_id(members),
        "Invalid Request: nested more than " + std::to_string(kMaxMessageDepth) + " levels deep"));
  }
  // A name given twice would leave the choice of value to the reader.
  if (members.repeated) {
    return std::unexpected(invalid_request(readable_id(members), "Invalid Request: repeated member name"));
  }
  if (members.repeated_in_params) {
    return std::unexpected(
        invalid_request(readable_id(members), "Invalid Request: repeated member name in params"));
  }
  auto message = classify(reader.members());
  // Only a tool call's arguments care about repeated keys.
  if (auto* request = message ? std::get_if<Request>(&*message) : nullptr;
      request != nullptr && request->method == "tools/call") {
    request->repeated_keys = reader.take_repeated();
  }
  return message;
}

Refusal overlong_line(std::size_t max_line_bytes) {
  return invalid_request(nullptr,
                         "Invalid Request: line longer than " + std::to_string(max_line_bytes) + " bytes");
}

std::vector<json::json_pointer> find_repeated_keys(std::string_view text) {
  const std::optional<std::string> replaced = domain::replace_unpaired_surrogate_escapes(text);
  if (replaced) text = *replaced;
  MessageReader reader(/*message=*/false);
  if (!json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true) || reader.too_deep()) {
    return {};
  }
  return reader.take_repeated();
}

// The same bytes as value.dump(-1, ' ', false, json::error_handler_t::replace),
// written several times faster.
std::string to_line(const json& value) {
  return domain::compact_json(value);
}

std::string encode_result(const json& id, json result) {
  json message = json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["result"] = std::move(result);
  return to_line(message);
}

std::string encode_result(const json& id, const ToolResult& result) {
  // Room for the texts and the written structured content. Escapes grow a
  // text: an eighth more covers a list of quoted URLs, one per line (three
  // escapes in about forty bytes). Heavier escaping or a structured JSON
  // value may still grow the line.
  std::size_t expected = 96;
  for (const auto& item : result.content) {
    if (const auto* text = std::get_if<TextContent>(&item)) {
      expected += text->text.size() + text->text.size() / 8 + 32;
    } else {
      const auto& image = std::get<ImageContent>(item);
      expected += image.data.size() + image.mime_type.size() + 48;
    }
  }
  if (result.structured_text) expected += result.structured_text->text.size();
  std::string line;
  line.reserve(expected);
  // Members by key, as the JSON object of encode_result orders them.
  line += "{\"id\":";
  domain::append_compact_json(id, line);
  line += ",\"jsonrpc\":\"2.0\",\"result\":";
  append_result_json(result, line);
  line += '}';
  return line;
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
