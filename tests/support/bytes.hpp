#pragma once

// Byte vectors for test vectors and hand-built payloads.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace tovrin_mcp::test {

using Bytes = std::vector<std::uint8_t>;

// Bytes from hexadecimal digit pairs of either case. White space and '|' only
// separate fields for the reader, so golden payloads can be laid out field by
// field. Throws std::invalid_argument for any other character or an odd
// number of digits.
[[nodiscard]] Bytes hex(std::string_view text);

// The bytes of a text, unchanged.
[[nodiscard]] Bytes text_bytes(std::string_view text);

// The parts one after another.
[[nodiscard]] Bytes concat(std::initializer_list<Bytes> parts);
[[nodiscard]] Bytes operator+(Bytes a, const Bytes& b);

}  // namespace tovrin_mcp::test
