#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/json.hpp"
#include "mcp/tool_result.hpp"

namespace tovrin_mcp::mcp {

// JSON-RPC 2.0 error codes this server answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInternalError = -32603;

// How deeply an incoming message may nest (the message object is level 1).
// A deeper one is refused while it is read, before anything that recurses
// through a value (copying, comparing, writing, destroying) can meet it.
inline constexpr std::size_t kMaxMessageDepth = 128;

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

// A line that is no message this server takes, with the answer it gets: the
// line's own id when that could be read (a string or an integer), else null.
struct Refusal {
  nlohmann::json id;
  RpcError error;
};

// Parses one input line (without its line feed) in a single pass that also
// bounds the nesting and notes repeated keys. A line that is not JSON is a
// parse error (-32700, null id); JSON that is not a JSON-RPC 2.0 request,
// notification or response (wrong "jsonrpc", an id that is neither a string
// nor an integer, a batch array, nesting deeper than kMaxMessageDepth, ...) is
// an invalid request (-32600). A "tools/call" request also gets its repeated
// keys.
[[nodiscard]] std::expected<Message, Refusal> parse_message(std::string_view line);

// The answer to a line longer than the server reads.
[[nodiscard]] Refusal overlong_line(std::size_t max_line_bytes);

// The objects of a JSON text that name a key more than once, as JSON
// pointers, each once, in the order of their first repetition. Empty for a
// text that does not parse or nests deeper than kMaxMessageDepth.
[[nodiscard]] std::vector<nlohmann::json::json_pointer> find_repeated_keys(std::string_view text);

// Serializes a JSON value on one line. Strings that are not valid UTF-8 get
// U+FFFD in place of the bad bytes rather than failing the whole message.
[[nodiscard]] std::string to_line(const nlohmann::json& value);

// The lines this server writes, without their line feed.
[[nodiscard]] std::string encode_result(const nlohmann::json& id, nlohmann::json result);
// The same bytes as encode_result(id, to_json(result)), written piece by
// piece without building the JSON value.
[[nodiscard]] std::string encode_result(const nlohmann::json& id, const ToolResult& result);
[[nodiscard]] std::string encode_error(const nlohmann::json& id, const RpcError& error);
// `params` is left out of the message when it is null.
[[nodiscard]] std::string encode_notification(std::string_view method, nlohmann::json params);

}  // namespace tovrin_mcp::mcp
