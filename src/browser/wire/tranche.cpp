#include "browser/wire/tranche.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace tovrin_mcp::browser::tranche {

bool all_zero(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

Decoded<std::string> utf8(ByteView bytes) {
  if (bytes.size() > kTextLimit || !valid_utf8(bytes)) return refuse();
  return std::string(as_text(bytes));
}

Decoded<TextPair> split_strings(ByteView buffer, std::size_t start, std::uint64_t first_len,
                                std::uint64_t second_len) {
  if (first_len > kUrlLimit || second_len > kTitleLimit || start > buffer.size()) return refuse();
  // Both lengths are bounded above, so the sum cannot overflow.
  if (buffer.size() - start != first_len + second_len) return refuse();
  const ByteView texts = buffer.subspan(start);
  const ByteView first = texts.first(static_cast<std::size_t>(first_len));
  const ByteView second = texts.subspan(first.size());
  // One pass over both: each is well-formed exactly when the two together
  // are and the second does not begin inside a sequence, on a continuation
  // byte.
  if (!valid_utf8(texts) || (!second.empty() && (second.front() & 0xC0) == 0x80)) return refuse();
  return TextPair{std::string(as_text(first)), std::string(as_text(second))};
}

Writer& Writer::u8(std::uint8_t value) {
  bytes_.push_back(value);
  return *this;
}

Writer& Writer::u16(std::uint16_t value) {
  bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes_.push_back(static_cast<std::uint8_t>(value));
  return *this;
}

Writer& Writer::u32(std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
  return *this;
}

Writer& Writer::u64(std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
  return *this;
}

Writer& Writer::u32_le(std::uint32_t value) {
  for (int shift = 0; shift <= 24; shift += 8) bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
  return *this;
}

Writer& Writer::f64(double value) {
  return u64(std::bit_cast<std::uint64_t>(value));
}

Writer& Writer::zeros(std::size_t count) {
  bytes_.insert(bytes_.end(), count, 0);
  return *this;
}

Writer& Writer::bytes(ByteView data) {
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  return *this;
}

void Fields::check(std::size_t at, std::size_t count) const {
  if (at > bytes_.size() || count > bytes_.size() - at) {
    throw std::out_of_range("payload field read outside its checked length");
  }
}

std::uint8_t Fields::u8(std::size_t at) const {
  check(at, 1);
  return bytes_[at];
}

std::uint16_t Fields::u16(std::size_t at) const {
  check(at, 2);
  return static_cast<std::uint16_t>((bytes_[at] << 8) | bytes_[at + 1]);
}

std::uint32_t Fields::u32(std::size_t at) const {
  check(at, 4);
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | bytes_[at + i];
  return value;
}

std::uint64_t Fields::u64(std::size_t at) const {
  check(at, 8);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes_[at + i];
  return value;
}

std::uint32_t Fields::u32_le(std::size_t at) const {
  check(at, 4);
  std::uint32_t value = 0;
  for (std::size_t i = 4; i-- > 0;) value = (value << 8) | bytes_[at + i];
  return value;
}

double Fields::f64(std::size_t at) const {
  return std::bit_cast<double>(u64(at));
}

ByteView Fields::slice(std::size_t at, std::size_t count) const {
  check(at, count);
  return bytes_.subspan(at, count);
}

domain::Bytes16 Fields::bytes16(std::size_t at) const {
  const ByteView view = slice(at, 16);
  domain::Bytes16 out;
  std::copy(view.begin(), view.end(), out.begin());
  return out;
}

domain::TabRef Fields::tab(std::size_t at) const {
  return domain::TabRef{domain::TabToken(bytes16(at)), u64(at + 16)};
}

std::optional<ByteView> Reader::take(std::uint64_t count) {
  if (count > remaining()) return std::nullopt;
  const ByteView out = bytes_.subspan(position_, static_cast<std::size_t>(count));
  position_ += out.size();
  return out;
}

}  // namespace tovrin_mcp::browser::tranche
