#pragma once

#include <png.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// PNG files of every colour type, bit depth and interlacing, written with
// libpng for the tests, so that no binary fixture is needed.
namespace tovrin_mcp::image::test {

using Bytes = std::vector<std::uint8_t>;

struct PngSpec {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 8;
  int color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  bool interlaced = false;
  std::vector<png_color> palette{};
  std::vector<std::uint8_t> palette_alpha{};  // the tRNS of a palette image
  std::optional<png_color_16> transparent{};  // the tRNS of a gray or RGB image
  // Packed rows as the file stores them (16-bit samples big-endian). When it
  // holds a single row, every row is that one.
  Bytes rows{};
};

// Throws std::runtime_error when libpng refuses the spec.
[[nodiscard]] Bytes make_png(const PngSpec& spec);

// The signature, an IHDR naming any size (8-bit RGBA), and a few bytes of
// IDAT: enough for a decoder to read the header, not to decode pixels.
[[nodiscard]] Bytes png_header(std::uint32_t width, std::uint32_t height);

// The chunk types of a PNG file in order; empty when the chunks do not tile it.
[[nodiscard]] std::vector<std::string> chunk_types(const Bytes& png);

}  // namespace tovrin_mcp::image::test
