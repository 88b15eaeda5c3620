#include "browser/connect/identifier.hpp"

#include "domain/encoding.hpp"

#include <algorithm>

namespace tovrin_mcp::browser {

std::optional<Identifier16> decode_identifier(std::string_view text) {
  if (text.size() != kIdentifierTextLength) return std::nullopt;
  const bool alphabet =
      std::ranges::all_of(text, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
  if (!alphabet) return std::nullopt;
  const auto decoded = domain::from_base32_lower(text);
  if (!decoded || decoded->size() != 16) return std::nullopt;
  Identifier16 bytes{};
  std::ranges::copy(*decoded, bytes.begin());
  // The decoder already refuses texts with stray trailing bits; comparing the
  // re-encoding keeps the rule explicit.
  if (encode_identifier(bytes) != text) return std::nullopt;
  if (bytes == Identifier16{}) return std::nullopt;
  return bytes;
}

std::string encode_identifier(const Identifier16& bytes) {
  return domain::to_base32_lower(bytes);
}

}  // namespace tovrin_mcp::browser
