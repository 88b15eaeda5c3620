#pragma once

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

// RFC 4648 base32 in lower case without padding.
[[nodiscard]] std::string to_base32_lower(std::span<const std::uint8_t> bytes);
// Accepts only the lower-case alphabet without padding, in canonical form
// (unused trailing bits zero, no impossible length); nullopt otherwise.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> from_base32_lower(std::string_view text);

}  // namespace tovrin_mcp::domain
