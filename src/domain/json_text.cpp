#include "domain/json_text.hpp"

#include <cstring>

namespace tovrin_mcp::domain {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" escape at `at`, or -1 when there is none.
long escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool high_surrogate(long unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool low_surrogate(long unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::optional<std::string> replace_unpaired_surrogate_escapes(std::string_view text) {
  std::optional<std::string> replaced;
  std::size_t at = 0;
  while (at < text.size()) {
    const void* found = std::memchr(text.data() + at, '\\', text.size() - at);
    if (found == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    const long unit = escaped_unit(text, at);
    if (unit < 0) {
      at += 2;  // a two-character escape, or one the reader refuses
      continue;
    }
    // escaped_unit yields -1 when no escape follows, and -1 passes neither surrogate test.
    if (high_surrogate(unit) && low_surrogate(escaped_unit(text, at + 6))) {
      at += 12;  // a pair
      continue;
    }
    if (high_surrogate(unit) || low_surrogate(unit)) {
      if (!replaced) replaced.emplace(text);
      replaced->replace(at + 2, 4, "fffd");
    }
    at += 6;
  }
  return replaced;
}

std::expected<nlohmann::json, std::string> parse_page_json(std::string_view text) {
  const std::optional<std::string> repaired = replace_unpaired_surrogate_escapes(text);
  try {
    return nlohmann::json::parse(repaired ? std::string_view(*repaired) : text);
  } catch (const nlohmann::json::parse_error& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace tovrin_mcp::domain
