#include "domain/debug_text.hpp"

#include <algorithm>
#include <array>

#include "domain/utf8.hpp"

namespace tovrin_mcp::domain {

namespace {

// The code point of the well-formed sequence of `length` bytes at the front.
char32_t code_point_of(std::string_view text, std::size_t length) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (length == 1) return lead;
  // The lead byte keeps 7 minus length payload bits. For é, bytes C3 A9 with length 2, 0xC3 & 0x1F
  // gives 3, and the loop adds the low six bits of A9: (3 << 6) | 0x29 = 0xE9.
  char32_t cp = lead & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[k]) & 0x3Fu);
  return cp;
}

// Characters a listing shows escaped: controls, separators other than the
// space, format characters, private use and noncharacters, and the planes
// that have no assigned characters.
bool is_printable(char32_t cp) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  static constexpr auto kHidden = std::to_array<Range>({
      {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0x40000, 0xDFFFF}, {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
  });
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  return std::ranges::none_of(kHidden, [cp](const Range& r) { return cp >= r.first && cp <= r.last; });
}

}  // namespace

std::string debug_quoted(std::string_view raw) {
  // Code points are read from this replaced text, not from raw, so the bytes copied to the output
  // are the replaced ones.
  const std::string text = utf8_decode_replacing(raw);
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    const std::string_view rest = std::string_view(text).substr(i);
    // The floor of 1 keeps the loop moving forward should the length come back as 0.
    const std::size_t length = std::max<std::size_t>(utf8_sequence_length(rest), 1);
    const char32_t cp = code_point_of(rest, length);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (is_printable(cp)) {
          out.append(rest.substr(0, length));
        } else {
          static constexpr std::string_view kDigits = "0123456789abcdef";
          std::string hex;
          for (char32_t v = cp; v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), kDigits[v & 0xF]);
          out += "\\u{" + hex + "}";
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace tovrin_mcp::domain
