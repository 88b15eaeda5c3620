#pragma once

#include "image/rgba.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

// The PNG codec: PNG files to RGBA pixels and back. Both functions run on the
// caller's thread and share nothing.
namespace tovrin_mcp::image {

// How much the decoder may hold of its own (row buffers, chunk data, the
// inflate state), beside the decoded frame.
inline constexpr std::size_t kDecoderMemoryLimit = std::size_t{64} << 20;

// Decodes the image of the IDAT chunks: palettes, low-bit gray and
// transparency chunks are expanded, 16-bit samples keep their high byte, and
// every colour type becomes RGBA. Failures: "invalid PNG: {}" with the
// library's description, "PNG is too large" for more than `kMaxPixels`
// pixels (checked before the frame is allocated) or a frame that cannot be
// allocated, "indexed PNG was not expanded".
[[nodiscard]] std::expected<Rgba, std::string> decode_png(std::span<const std::uint8_t> png);

// Writes an RGBA PNG of bit depth 8, not interlaced, with no ancillary chunks,
// compressed with the fast deflate level and adaptive row filters. Failures:
// "PNG encoding failed: {}" (among them a zero width or height, and pixels
// that are not exactly 4 × width × height bytes).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Rgba& image);

}  // namespace tovrin_mcp::image
