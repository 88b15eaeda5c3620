#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_mcp::domain {

// Lower-case hexadecimal, two digits per byte.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);
// Accepts digits of either case; nullopt on odd length or a non-hex digit.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);
// Exactly N bytes from 2N digits of either case; nullopt otherwise.
template <std::size_t N>
[[nodiscard]] std::optional<std::array<std::uint8_t, N>> from_hex_array(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  const auto bytes = from_hex(text);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}
// Only the digits 0-9 and a-f (an empty text qualifies).
[[nodiscard]] bool is_lower_hex(std::string_view text);

// RFC 4648 base32 in lower case without padding.
[[nodiscard]] std::string to_base32_lower(std::span<const std::uint8_t> bytes);
// Accepts only the lower-case alphabet without padding, in canonical form
// (unused trailing bits zero, no impossible length); nullopt otherwise.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> from_base32_lower(std::string_view text);

// Standard base64 (RFC 4648) with its padding, decoded; nothing for any
// other text.
[[nodiscard]] std::optional<std::string> from_base64(std::string_view text);

}  // namespace tovrin_mcp::domain
