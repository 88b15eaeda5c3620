#pragma once

// The raw CDP operation (0x710): one DevTools command for the browser, a
// page or an attached session inside a caller's scope, with its parameters
// as a compact JSON body; the answer is the command's JSON result or its
// protocol error. Everything the browser sends back as JSON is read by a
// streaming reader that refuses, while reading, anything deeper than 64
// levels, more than 65536 values, a repeated key or a non-finite number, so a
// hostile answer is refused before it is built.

#include "browser/records/cdp.hpp"
#include "browser/wire/tranche.hpp"
#include "domain/ids.hpp"

#include "domain/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin_mcp::browser::cdp {

inline constexpr std::size_t kMaxMethodBytes = 256;
inline constexpr std::size_t kMaxParamsBytes = 2097152;
inline constexpr std::size_t kMaxAnswerBytes = 201326592;
inline constexpr std::size_t kMaxJsonDepth = 64;
inline constexpr std::size_t kMaxJsonValues = 65536;

// Target kinds on the wire.
inline constexpr std::uint8_t kTargetBrowser = 1;
inline constexpr std::uint8_t kTargetPage = 2;
inline constexpr std::uint8_t kTargetSession = 3;
inline constexpr std::uint8_t kTargetCloseScope = 4;

// Why the JSON reader refused a text. Only the reader sees these; whoever
// asked gets a refused answer.
enum class JsonRefusal : std::uint8_t {
  Syntax,        // not one JSON text
  Limit,         // over the input size, depth or value budget
  NonFinite,     // a number that overflows to infinity
  DuplicateKey,  // a key repeated within one object
};

// "invalid JSON", "CDP JSON limit", "non-finite JSON number", "duplicate JSON object key".
[[nodiscard]] std::string_view message(JsonRefusal refusal);

// One JSON text of at most 192 MiB, optionally surrounded by spaces, tabs,
// line feeds and carriage returns. The top value has depth 1 and none may
// lie deeper than 64; at most 65536 values in all (object keys do not count).
// Integers stay 64-bit integers; objects keep their keys sorted.
[[nodiscard]] std::expected<nlohmann::json, JsonRefusal> parse_json(tranche::ByteView text);

// A domain and a command joined by one ".", 1 to 256 bytes in all; each part
// an ASCII letter followed by ASCII letters, digits or underscores.
[[nodiscard]] bool validate_method(std::string_view method);

// Exactly 32 hexadecimal digits of either case, not all zero.
[[nodiscard]] std::optional<domain::Bytes16> parse_session_id(std::string_view text);

// The protocol error a result-kind-1 answer holds: an object with a numeric
// "code", a string "message", optionally "data", and no other key.
[[nodiscard]] std::optional<CdpProtocolError> protocol_error(nlohmann::json value);

// The metadata (64 bytes and the method) and the body (the params as compact
// JSON; empty to close a scope), or a refusal: an all-zero scope id; a page
// target with an all-zero token or tab number 0; a session target with an
// all-zero session id; for a command, a method that fails validate_method or
// params that are not an object; for closing a scope, a method or params that
// are not empty and null; params text over 2 MiB or not writable as JSON.
// A refusal fails the operation with BrowserError::Operation.
[[nodiscard]] tranche::Decoded<tranche::EncodedRequest> encode_request(const CdpRequest& request);

// Strict check of the answer to `request`.
[[nodiscard]] tranche::Decoded<CdpSuccess> decode_success(tranche::ByteView metadata, tranche::ByteView body,
                                                          const CdpRequest& request);

// A page command from a caller's params text: empty stands for an empty
// object; anything else must be a JSON object by parse_json. The method is
// not checked here (encode_request does).
[[nodiscard]] std::optional<CdpRequest> cdp_json_for_page(const domain::Bytes16& scope_id,
                                                          const domain::TabRef& tab, std::string method,
                                                          std::string_view params);

}  // namespace tovrin_mcp::browser::cdp
