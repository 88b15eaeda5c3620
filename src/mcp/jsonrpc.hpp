#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrin_mcp::mcp {

// JSON-RPC 2.0 error codes this server answers with.
inline constexpr int kInvalidParams = -32602;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInternalError = -32603;

// A JSON-RPC error answer: code and message, never data.
struct RpcError {
  int code = kInternalError;
  std::string message;

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// A message from the client that expects an answer. `id` is a string or an
// integer; `params` is null when the message had none.
struct Request {
  nlohmann::json id;
  std::string method;
  nlohmann::json params;
  // For "tools/call" read by parse_message: the objects of the message that
  // named a key more than once, as pointers into the whole message. The
  // parsed value keeps only the last of such keys, so whoever must refuse a
  // repeated key learns of it here.
  std::vector<nlohmann::json::json_pointer> repeated_keys;
};

// A message from the client that expects no answer.
struct Notification {
  std::string method;
  nlohmann::json params;
};

// A client's answer to a request of ours. This server sends no requests, so it
// only ever ignores these.
struct Response {
  nlohmann::json id;
};

using Message = std::variant<Request, Notification, Response>;

// Classifies one parsed JSON value. Anything that is not a JSON-RPC 2.0
// request, notification or response (wrong "jsonrpc", an id that is neither a
// string nor an integer, a batch array, ...) yields nothing.
[[nodiscard]] std::optional<Message> classify(nlohmann::json value);

// Parses one input line (without its line feed). A line that is not JSON, or
// not a JSON-RPC message, yields nothing. A "tools/call" request also gets
// its repeated keys.
[[nodiscard]] std::optional<Message> parse_message(std::string_view line);

// The objects of a JSON text that name a key more than once, as JSON
// pointers, each once, in the order of their first repetition. Empty for a
// text that does not parse.
[[nodiscard]] std::vector<nlohmann::json::json_pointer> find_repeated_keys(std::string_view text);

// Serializes a JSON value on one line. Strings that are not valid UTF-8 get
// U+FFFD in place of the bad bytes rather than failing the whole message.
[[nodiscard]] std::string to_line(const nlohmann::json& value);

// The lines this server writes, without their line feed.
[[nodiscard]] std::string encode_result(const nlohmann::json& id, nlohmann::json result);
[[nodiscard]] std::string encode_error(const nlohmann::json& id, const RpcError& error);
// `params` is left out of the message when it is null.
[[nodiscard]] std::string encode_notification(std::string_view method, nlohmann::json params);

}  // namespace tovrin_mcp::mcp
