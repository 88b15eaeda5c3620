#include "families/characters.hpp"

#include "domain/utf8.hpp"

namespace tovrin_mcp::families::characters {
namespace {

// Calls `visit` with every code point of `text` until it returns false.
// Returns false when `text` is not well-formed UTF-8 or `visit` stopped.
template <class Visit>
bool each_code_point(std::string_view text, Visit visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      if (!visit(static_cast<char32_t>(lead))) return false;
      ++at;
      continue;
    }
    const std::size_t length = domain::utf8_sequence_length(text.substr(at));
    if (length == 0) return false;
    // The lead byte keeps 5, 4 or 3 bits for sequences of 2, 3 or 4 bytes.
    char32_t c = lead & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
    if (!visit(c)) return false;
    at += length;
  }
  return true;
}

}  // namespace

bool white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool no_space_or_control(std::string_view text) {
  return each_code_point(text, [](char32_t c) { return !white_space(c) && !control(c); });
}

bool no_control(std::string_view text) {
  return each_code_point(text, [](char32_t c) { return !control(c); });
}

bool has_non_space(std::string_view text) {
  bool found = false;
  const bool well_formed = each_code_point(text, [&](char32_t c) {
    found = found || !white_space(c);
    return true;
  });
  return well_formed && found;
}

std::size_t http_prefix(std::string_view text) {
  if (text.starts_with("http://")) return 7;
  if (text.starts_with("https://")) return 8;
  return 0;
}

}  // namespace tovrin_mcp::families::characters
