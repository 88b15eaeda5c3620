#pragma once

// The evaluate operation (0x700): one page script as the request body, and
// an answer that is nothing, a JSON value in a tagged binary encoding, a
// thrown exception's message, or the report that the result cannot be
// serialized. The tagged decoder bounds its work by the body size, a
// nesting depth of 32 and a budget of 65536 nodes.

#include "browser/records/evaluate.hpp"
#include "browser/wire/tranche.hpp"
#include "domain/ids.hpp"

#include "domain/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tovrin_mcp::browser::evaluate {

inline constexpr std::size_t kMaxScriptBytes = 1048576;
inline constexpr std::uint32_t kMaxDeadlineMs = 30000;
inline constexpr std::size_t kMaxBodyBytes = 2097152;
inline constexpr std::size_t kMaxExceptionBytes = 4096;
inline constexpr std::size_t kMaxStringBytes = 2097152;
inline constexpr std::uint32_t kMaxDepth = 32;
inline constexpr std::uint32_t kMaxNodes = 65536;

// Tags of the value encoding.
inline constexpr std::uint8_t kTagNull = 0;
inline constexpr std::uint8_t kTagFalse = 1;
inline constexpr std::uint8_t kTagTrue = 2;
inline constexpr std::uint8_t kTagNumber = 3;
inline constexpr std::uint8_t kTagString = 4;
inline constexpr std::uint8_t kTagArray = 5;
inline constexpr std::uint8_t kTagObject = 6;

// The metadata (32 bytes) and the body (the script), or a refusal for a
// script over 1 MiB, generation 0, an all-zero tab token or tab number 0.
// A refusal fails the operation with BrowserError::InvalidEvaluate.
[[nodiscard]] tranche::Decoded<tranche::EncodedRequest> encode_request(const domain::TabRef& tab,
                                                                       std::uint32_t generation,
                                                                       std::string_view script);

// The deadline the operation requests: min(timeout_ms, 30000). The transport
// gives a request of 0 its default of 30000 ms.
[[nodiscard]] constexpr std::uint32_t requested_deadline_ms(std::uint32_t timeout_ms) {
  return timeout_ms < kMaxDeadlineMs ? timeout_ms : kMaxDeadlineMs;
}

// Decoding state over one body: the read position and the nodes so far.
class TaggedDecoder {
 public:
  explicit TaggedDecoder(tranche::ByteView body) : reader_(body) {}

  // One value at the read position; the top value has depth 1.
  [[nodiscard]] tranche::Decoded<nlohmann::json> value(std::uint32_t depth);
  // A u32 length (at most 2 MiB) and that many bytes of UTF-8.
  [[nodiscard]] tranche::Decoded<std::string> string();

  [[nodiscard]] bool at_end() const { return reader_.at_end(); }
  [[nodiscard]] std::uint32_t nodes() const { return nodes_; }

 private:
  // Counts one node (a value or an object key); false past the budget.
  [[nodiscard]] bool count_node();
  [[nodiscard]] std::optional<std::uint32_t> u32();

  tranche::Reader reader_;
  std::uint32_t nodes_ = 0;
};

// The value when the whole body is exactly one tagged value. Every number
// comes back as a floating-point number.
[[nodiscard]] tranche::Decoded<nlohmann::json> decode_tagged_value(tranche::ByteView body);

// Strict check of the answer to a request sent with `generation`.
[[nodiscard]] tranche::Decoded<EvaluateSuccess> decode_success(tranche::ByteView metadata,
                                                               tranche::ByteView body,
                                                               std::uint32_t generation);

}  // namespace tovrin_mcp::browser::evaluate
