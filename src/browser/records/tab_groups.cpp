/*
 * Converts tab group ids between hex text, stored bytes and the wire's two 64-bit halves, and
 * names group colors. from_halves and high()/low() are inverses, with each half stored
 * little-endian in its own 8-byte span.
 */
#include "browser/records/tab_groups.hpp"

#include "browser/records/names.hpp"
#include "domain/encoding.hpp"

#include <array>

namespace tovrin_mcp::browser {
std::optional<TabGroupId> TabGroupId::from_str(std::string_view text) {
  const auto stored = domain::from_hex_array<16>(text);
  // All zeros are refused along with bad hex, so an id parsed from text is never zero.
  if (!stored || *stored == domain::Bytes16{}) return std::nullopt;
  return TabGroupId(*stored);
}

std::string TabGroupId::to_string() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(32);
  // Each byte yields two upper-case digits, high nibble first; for example, 0x3A gives "3A".
  for (const std::uint8_t b : stored_) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

TabGroupId TabGroupId::from_halves(std::uint64_t high, std::uint64_t low) {
  domain::Bytes16 stored{};
  for (std::size_t i = 0; i < 8; ++i) {
    stored[i] = static_cast<std::uint8_t>(high >> (8 * i));
    stored[8 + i] = static_cast<std::uint8_t>(low >> (8 * i));
  }
  return TabGroupId(stored);
}

std::uint64_t TabGroupId::high() const {
  std::uint64_t value = 0;
  // Walks bytes 7 down to 0, so byte 7 ends up most significant; for example, stored bytes 01 00 …
  // 00 give 1.
  for (std::size_t i = 8; i-- > 0;) value = (value << 8) | stored_[i];
  return value;
}

std::uint64_t TabGroupId::low() const {
  std::uint64_t value = 0;
  for (std::size_t i = 8; i-- > 0;) value = (value << 8) | stored_[8 + i];
  return value;
}

std::string_view debug_name(TabGroupColor color) {
  static constexpr std::array<std::string_view, 9> kNames{"Grey", "Blue",   "Red",  "Yellow", "Green",
                                                          "Pink", "Purple", "Cyan", "Orange"};
  return name_in(kNames, color);
}

}  // namespace tovrin_mcp::browser
