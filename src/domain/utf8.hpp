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

}  // namespace tovrin_mcp::domain
