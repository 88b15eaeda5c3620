/*
 * Reads and writes form-urlencoded query text. form_pairs splits a query into name and value pairs
 * and decodes each piece through decode_into; form_serialize and append_form escape each name and
 * value through encode_into and the kFormPlain table. Decoding checks UTF-8 only after every
 * escape has been applied, so a multibyte character written as several "%XY" triples is checked
 * whole. The ASCII lowering helpers stand apart and change only A..Z.
 */
#include "background/form.hpp"

#include <algorithm>
#include <array>

#include "domain/utf8.hpp"

namespace tovrin_mcp::background {
namespace {

// The value 0..15 of one hex digit in either case, or -1, so the caller keeps a malformed escape
// as plain text.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One name or value: "+" to a space, "%XY" to its byte ("%" without two hex
// digits stays), the bytes read as UTF-8.
void decode_into(std::string_view piece, std::string& out) {
  // A first scan only records whether any byte is 0x80 or above and whether any '+' or '%' needs
  // decoding. A piece with neither is copied as is, and the UTF-8 check is skipped when every byte
  // is ASCII.
  bool high_bytes = false;
  bool escapes = false;
  for (char c : piece) {
    high_bytes = high_bytes || static_cast<unsigned char>(c) >= 0x80;
    escapes = escapes || c == '+' || c == '%';
  }
  if (!escapes) {
    out.assign(piece);
  } else {
    out.clear();
    out.reserve(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i) {
      char c = piece[i];
      if (c == '+') {
        c = ' ';
      } else if (c == '%' && i + 2 < piece.size()) {
        const int high = hex_digit_value(piece[i + 1]);
        const int low = hex_digit_value(piece[i + 2]);
        if (high >= 0 && low >= 0) {
          c = static_cast<char>(high * 16 + low);
          i += 2;
        }
      }
      // Decoded bytes are checked as well, since "%C3%A9" turns all-ASCII text into high bytes.
      high_bytes = high_bytes || static_cast<unsigned char>(c) >= 0x80;
      out.push_back(c);
    }
  }
  // Only text with high bytes can be ill-formed. Such text is rewritten through
  // utf8_decode_replacing instead of being refused.
  if (high_bytes && !domain::valid_utf8(out)) out = domain::utf8_decode_replacing(out);
}

// Bytes written as they are; every other byte is escaped (a space as "+").
constexpr std::array<bool, 256> kFormPlain = [] {
  // Indexed by the unsigned byte value, so bytes 0x80..0xFF are always escaped.
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c) {
    plain[static_cast<std::size_t>(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                         c == '*' || c == '-' || c == '.' || c == '_';
  }
  return plain;
}();

void encode_into(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (kFormPlain[byte]) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Upper-case hex from the high and low nibble, so byte 0xC3 becomes "%C3". A '=' or '&'
      // inside a name or value is escaped, so it cannot split pairs when the text is read back.
      const char escape[3] = {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
      out.append(escape, 3);
    }
  }
}

}  // namespace

std::vector<FormPair> form_pairs(std::string_view query) {
  std::vector<FormPair> pairs;
  if (query.starts_with('?')) query.remove_prefix(1);
  if (query.empty()) return pairs;
  // One more than the count of '&' is an upper bound, because empty pieces are dropped: "a=1&&b"
  // reserves 3 and yields 2 pairs.
  pairs.reserve(1 + static_cast<std::size_t>(std::ranges::count(query, '&')));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Consumes the piece and its '&'. When no '&' is left, the rest of the query is consumed and
    // the loop ends.
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    FormPair& pair = pairs.emplace_back();
    decode_into(piece.substr(0, eq), pair.first);
    // A piece without '=' keeps an empty value, so "flag" gives ("flag", ""). Only the first '='
    // splits, so "a=b=c" gives ("a", "b=c").
    if (eq != std::string_view::npos) decode_into(piece.substr(eq + 1), pair.second);
  }
  return pairs;
}

void append_form(const std::vector<FormPair>& pairs, std::string& out) {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i != 0) out.push_back('&');
    encode_into(pairs[i].first, out);
    // The '=' is written even for an empty value, so a pair read from "flag" serializes as
    // "flag=".
    out.push_back('=');
    encode_into(pairs[i].second, out);
  }
}

std::string form_serialize(const std::vector<FormPair>& pairs) {
  std::string out;
  append_form(pairs, out);
  return out;
}

// Only A..Z change. Every byte of a multibyte UTF-8 character is 0x80 or above and passes through
// untouched.
void ascii_lower_in_place(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  ascii_lower_in_place(out);
  return out;
}

}  // namespace tovrin_mcp::background
