/*
 * Helpers that build byte vectors from hex text, from plain text or by joining other byte vectors.
 */
#include "support/bytes.hpp"

#include "domain/encoding.hpp"

#include <cctype>
#include <stdexcept>
#include <string>

namespace tovrin_mcp::test {

Bytes hex(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (const char c : text) {
    // Separators are dropped before decoding, so "0a | 0b" gives two bytes, 0x0a then 0x0b.
    if (std::isspace(static_cast<unsigned char>(c)) || c == '|') continue;
    digits.push_back(c);
  }
  auto bytes = domain::from_hex(digits);
  // An empty result from from_hex becomes an exception carrying the caller's text as given,
  // separators included.
  if (!bytes) throw std::invalid_argument("not an even number of hex digits: " + std::string(text));
  return std::move(*bytes);
}

Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace tovrin_mcp::test
