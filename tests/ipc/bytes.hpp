#pragma once

#include "domain/encoding.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_mcp::ipc::test {

// Bytes from hexadecimal text; spaces and '|' only separate fields for the reader.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != '|' && c != '\n') digits.push_back(c);
  }
  auto bytes = domain::from_hex(digits);
  if (!bytes) throw std::invalid_argument("bad hex in test vector");
  return *bytes;
}

// N consecutive byte values starting at `first`.
template <std::size_t N>
std::array<std::uint8_t, N> seq(std::uint8_t first) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace tovrin_mcp::ipc::test
