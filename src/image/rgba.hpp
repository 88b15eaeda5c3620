#pragma once

#include <cstdint>
#include <vector>

namespace tovrin_mcp::image {

// One decoded image, 8 bits a channel. `pixels` holds 4 bytes a pixel (red,
// green, blue, alpha), rows top to bottom with no padding between them; every
// image this library makes holds exactly 4 × width × height bytes.
struct Rgba {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// The most pixels a decoded image may have: twice the largest capture the
// server makes (8,388,608 pixels), 64 MiB as RGBA.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 24;

}  // namespace tovrin_mcp::image
