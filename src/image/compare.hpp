#pragma once

#include "image/rgba.hpp"

#include "domain/json.hpp"

#include <cstdint>
#include <optional>

// Pixel-by-pixel comparison of two images.
namespace tovrin_mcp::image {

struct Comparison {
  // Same sizes: {"bbox", "height", "mismatchRatio", "mismatchedPixels",
  // "sizeMismatch": false, "width"}; "bbox" is null or {"height", "width",
  // "x", "y"} around every mismatched pixel. Different sizes: {"a", "b"
  // (each {"height", "width"}), "mismatchRatio": 1.0, "sizeMismatch": true}.
  nlohmann::json summary;
  // Only for images of the same size: each mismatched pixel (255, 0, 0, 255),
  // each other pixel an opaque light gray from 178 (black) to 255 (white)
  // after the first image's luma.
  std::optional<Rgba> diff;
};

// A pixel mismatches when some channel, alpha included, differs by more than
// `tolerance`. Pixels past the shorter of the two buffers are not looked at.
[[nodiscard]] Comparison compare_images(const Rgba& first, const Rgba& second, std::uint8_t tolerance);

}  // namespace tovrin_mcp::image
