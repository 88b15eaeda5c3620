/*
 * Makes version-4 UUID bytes from the kernel's getrandom and converts tab tokens and tab
 * references to and from text keys. A key is the token's 32 lower-case hex digits, a dot, then the
 * instance in decimal. append_tab_key builds it in a fixed stack array, and parse_tab_key accepts
 * only that shape, refusing a zero token or instance 0.
 */
#include "domain/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "domain/encoding.hpp"

namespace tovrin_mcp::domain {

Bytes16 random_uuid_v4() {
  Bytes16 out{};
  std::size_t filled = 0;
  // Straight from the kernel's entropy source: a library that falls back to a
  // weaker generator when that source fails would hide the failure, and there
  // is no sound way to go on without random identifiers.
  while (filled < out.size()) {
    // getrandom may fill only part of the request or be interrupted by a signal, so the loop
    // retries until all 16 bytes are set; any other error aborts.
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::fputs("fatal: the system refused random bytes\n", stderr);
      std::abort();
    }
  }
  // This sets the version nibble to 4, and the next line sets the top two bits of byte 8 to 10.
  // For example, 0xAB becomes 0x4B and 0xFF becomes 0xBF.
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0F) | 0x40);
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);
  return out;
}

std::optional<TabToken> TabToken::from_hex(std::string_view text) {
  // from_hex_array alone would also take upper case, so this check leaves exactly one accepted
  // text per token.
  if (!is_lower_hex(text)) return std::nullopt;
  const auto bytes = from_hex_array<16>(text);
  if (!bytes) return std::nullopt;
  return TabToken(*bytes);
}

std::string TabToken::to_hex() const {
  return domain::to_hex(bytes_);
}

std::string tab_key(const TabRef& tab) {
  std::string key;
  append_tab_key(tab, key);
  return key;
}

void append_tab_key(const TabRef& tab, std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // 32 hex digits, the dot and at most 20 decimal digits.
  std::array<char, 53> key{};
  char* out = key.data();
  for (const std::uint8_t byte : tab.token.bytes()) {
    *out++ = kHex[byte >> 4];
    *out++ = kHex[byte & 0x0F];
  }
  *out++ = '.';
  out = std::to_chars(out, key.data() + key.size(), tab.instance).ptr;
  text.append(key.data(), static_cast<std::size_t>(out - key.data()));
}

std::optional<TabRef> parse_tab_key(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto token = TabToken::from_hex(text.substr(0, dot));
  if (!token) return std::nullopt;
  const std::string_view digits = text.substr(dot + 1);
  if (digits.empty()) return std::nullopt;
  // Only ASCII digits pass, so signs and spaces are refused; from_chars then refuses a value above
  // 2^64 - 1.
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t instance = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), instance);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if (token->is_zero() || instance == 0) return std::nullopt;
  return TabRef{*token, instance};
}

}  // namespace tovrin_mcp::domain
