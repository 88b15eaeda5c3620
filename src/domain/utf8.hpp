#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovrin_mcp::domain {

// Length of the well-formed UTF-8 sequence at the front of `text`, or 0 when
// the front is not one (overlong forms, surrogates and code points above
// U+10FFFF are refused). `text` must not be empty.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text);

// Well-formed UTF-8 throughout.
[[nodiscard]] bool valid_utf8(std::span<const std::uint8_t> bytes);
[[nodiscard]] inline bool valid_utf8(std::string_view text) {
  return valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// `text` with every byte that starts no well-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view text);

// `text` decoded as the Encoding standard's UTF-8 decoder does: each maximal
// ill-formed subsequence (a lead byte with the continuation bytes that still
// fitted it, or a lone byte) becomes one U+FFFD.
[[nodiscard]] std::string utf8_decode_replacing(std::string_view text);

// `text` without the white space (Unicode's White_Space characters) at both
// ends.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// The largest UTF-8 character boundary in `text` that is not above `limit`.
[[nodiscard]] inline std::size_t utf8_floor(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace tovrin_mcp::domain
