#pragma once

#include "browser/wire/operations.hpp"
#include "browser/wire/tranche.hpp"
#include "domain/ids.hpp"
#include "support/bytes.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tovrin_mcp::browser::test {

using tranche::Bytes;

using tovrin_mcp::test::hex;
using tovrin_mcp::test::text_bytes;
using tovrin_mcp::test::operator+;

// Token 00 01 .. 0f, or every byte `fill`.
inline domain::TabRef tab_ref(std::uint64_t instance, int fill = -1) {
  domain::Bytes16 token{};
  for (std::size_t i = 0; i < token.size(); ++i) {
    token[i] = static_cast<std::uint8_t>(fill < 0 ? static_cast<int>(i) : fill);
  }
  return domain::TabRef{domain::TabToken(token), instance};
}

inline constexpr std::string_view kTokenHex = "000102030405060708090a0b0c0d0e0f";
// Eight zero bytes in hexadecimal.
inline const std::string kZero8 = "0000000000000000";

inline void set_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}
inline void set_u16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes.at(at) = static_cast<std::uint8_t>(value >> 8);
  bytes.at(at + 1) = static_cast<std::uint8_t>(value);
}

struct CatalogEntry {
  std::uint16_t operation;
  std::uint16_t version;
  std::uint32_t operation_class;
};

// The catalog lookup over a fixed list of entries, as the connection makes it.
inline CatalogCheck catalog(std::vector<CatalogEntry> entries) {
  return [entries = std::move(entries)](std::uint16_t operation, std::uint16_t min_version,
                                        std::uint32_t operation_class) {
    for (const CatalogEntry& e : entries) {
      if (e.operation == operation && e.version >= min_version && e.operation_class == operation_class)
        return true;
    }
    return false;
  };
}

}  // namespace tovrin_mcp::browser::test
