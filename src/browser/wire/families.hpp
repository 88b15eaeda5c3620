#pragma once

// Payloads of the settings-family operations (the codes from
// domain::op::kFamilyFirst): sixteen families of browser settings and data
// share one shape. A family id, an operation number within the family, a
// mutating flag and a JSON object of arguments go out; a JSON object or a
// family error comes back. The family id and the mutating flag travel in the
// operation code, the operation number in an 8-byte header, the arguments as
// compact JSON text in the body.

#include "browser/records/families.hpp"
#include "browser/wire/operations.hpp"
#include "browser/wire/tranche.hpp"

#include "domain/json.hpp"
#include "domain/operation_codes.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tovrin_mcp::browser::families {

inline constexpr std::size_t kHeaderSize = 8;
// Argument objects: at most 16 levels of containers, 2 to 262144 bytes of text.
inline constexpr std::size_t kMaxArgumentDepth = 16;
inline constexpr std::size_t kMinArgumentText = 2;
inline constexpr std::size_t kMaxArgumentText = 262144;
// Replies: one JSON value of at most 16 MiB, nested at most 128 levels.
inline constexpr std::size_t kMaxReplyBody = 16777216;
inline constexpr std::size_t kMaxReplyDepth = 128;

// kFamilyFirst + 2 × family id, plus 1 for a mutation: even codes read, odd codes change.
[[nodiscard]] std::uint16_t operation_code(std::uint8_t family_id, bool mutating);
// The catalog class of a family read or change.
[[nodiscard]] std::uint32_t operation_class(bool mutating);

// The number of container levels of a value, counted without recursion: a
// scalar has 0, an object of scalars 1, and an empty array or object still
// counts as a level.
[[nodiscard]] std::size_t nesting_depth(const nlohmann::json& value);

// Exactly one JSON value, optionally surrounded by space, tab, line feed and
// carriage return. Input nested deeper than `max_depth` levels is refused
// while it is read, before any deeper level is built. Duplicate keys keep
// the last value.
[[nodiscard]] tranche::Decoded<nlohmann::json> parse_json(tranche::ByteView text,
                                                          std::size_t max_depth = kMaxReplyDepth);

// Compact JSON text: no whitespace, object members in ascending byte order of
// their keys. A string that is not valid UTF-8 is refused.
[[nodiscard]] tranche::Decoded<std::string> compact_text(const nlohmann::json& value);

// Floating-point numbers whose value is a whole number of magnitude at most
// 2^53 - 1 become integers (unsigned when not negative; -0.0 becomes 0), so
// 3.0 and 1e3 arrive as 3 and 1000 while 2.5 and 1e300 stay as they are.
void normalize_integral_numbers(nlohmann::json& value);

// The 8-byte header (byte 1 the operation number) and the argument text.
// Refused: a family id above 15, operation number 0, arguments that are not
// an object, nested deeper than 16 levels, or whose text is shorter than 2 or
// longer than 262144 bytes. The mutating flag does not change the bytes.
[[nodiscard]] tranche::Decoded<tranche::EncodedRequest> encode_request(std::uint8_t family_id, bool mutating,
                                                                       std::uint8_t operation,
                                                                       const nlohmann::json& arguments);

// The reply to operation number `operation`: a success object or a well-formed
// family error (members "code" and "message" only, the code a lower-case ASCII
// letter followed by ASCII letters and digits).
[[nodiscard]] tranche::Decoded<FamilyResponse> decode_response(tranche::ByteView metadata,
                                                               tranche::ByteView body,
                                                               std::uint8_t operation);

// The request with its code, class and loss rule; a mutation runs the caller's
// dispatch callback and leaves its outcome in doubt when the answer is lost.
[[nodiscard]] tranche::Decoded<PreparedRequest> prepare_request(std::uint8_t family_id, bool mutating,
                                                                std::uint8_t operation,
                                                                const nlohmann::json& arguments);

}  // namespace tovrin_mcp::browser::families
