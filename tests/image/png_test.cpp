/*
 * Checks decode_png and encode_png against files built by the PNG fixture. One table covers colour
 * types, bit depths, transparency and interlacing, each paired with the RGBA bytes it must decode
 * to. Other tests feed foreign, truncated or damaged bytes, headers declaring oversized images,
 * and images whose decoding rows would be too large, and they check the prefix of each error. The
 * oversized-header test also reads the allocation counter around the call. Encoder tests
 * round-trip an image and refuse malformed Rgba values.
 */
#include "image/png.hpp"

#include "png_fixture.hpp"
#include "support/allocation_count.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace tovrin_mcp::image {
namespace {

using test::Bytes;
using test::make_png;
using test::PngSpec;

// Distinct values for every channel of a w × h image.
Bytes pattern(std::uint32_t width, std::uint32_t height, int channels) {
  Bytes out;
  for (std::uint32_t i = 0; i < width * height * static_cast<std::uint32_t>(channels); ++i) {
    // Each value is i * 37 + i / 7 cut to a byte: i = 1 gives 37, and i = 7 gives 260, stored as
    // 4.
    out.push_back(static_cast<std::uint8_t>(i * 37 + i / 7));
  }
  return out;
}

// The same pixels as RGBA: three channels get alpha 255.
Bytes with_alpha(const Bytes& rgb) {
  Bytes out;
  // A trailing partial pixel is dropped, since i + 2 < size fails for it.
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
    out.insert(out.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
  return out;
}

Bytes opaque_grays(std::initializer_list<std::uint8_t> values) {
  Bytes out;
  for (const std::uint8_t v : values) out.insert(out.end(), {v, v, v, 255});
  return out;
}

Bytes gray_alpha_to_rgba(const Bytes& gray_alpha) {
  Bytes out;
  // Each gray-alpha pair becomes one RGBA pixel: {10, 20} gives {10, 10, 10, 20}.
  for (std::size_t i = 0; i + 1 < gray_alpha.size(); i += 2) {
    out.insert(out.end(), {gray_alpha[i], gray_alpha[i], gray_alpha[i], gray_alpha[i + 1]});
  }
  return out;
}

struct DecodeCase {
  std::string_view name;
  PngSpec spec;
  Bytes pixels;
};

TEST(DecodePng, EveryColourTypeBecomesRgba) {
  const std::vector<png_color> palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
  // The 2-bit palette byte holds indices 2, 0, 1 from the high bits plus two bits of padding. The
  // 1-bit gray bytes give pixels 1,0,1,1,0,0,0,0,0,1, each becoming 255 or 0. png_color_16 is
  // ordered index, red, green, blue, gray, so the transparent gray is 5 and the transparent RGB
  // colour is 4, 5, 6.
  const DecodeCase cases[] = {
      {"16-bit RGB keeps the high byte",
       {.width = 2,
        .height = 1,
        .bit_depth = 16,
        .color_type = PNG_COLOR_TYPE_RGB,
        .rows = {0x12, 0x34, 0xAB, 0xCD, 0xFF, 0x00, 0x00, 0xFF, 0x80, 0x00, 0x7F, 0xFF}},
       {0x12, 0xAB, 0xFF, 255, 0x00, 0x80, 0x7F, 255}},
      {"16-bit RGBA",
       {.width = 1, .height = 1, .bit_depth = 16, .rows = {1, 2, 3, 4, 5, 6, 0xFE, 0xFF}},
       {1, 3, 5, 0xFE}},
      {"palette with transparency",
       {.width = 3,
        .height = 1,
        .color_type = PNG_COLOR_TYPE_PALETTE,
        .palette = palette,
        .palette_alpha = {0, 128},
        .rows = {0, 1, 2}},
       {10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255}},
      {"2-bit palette",
       {.width = 3,
        .height = 1,
        .bit_depth = 2,
        .color_type = PNG_COLOR_TYPE_PALETTE,
        .palette = palette,
        .rows = {0b10'00'01'00}},
       {70, 80, 90, 255, 10, 20, 30, 255, 40, 50, 60, 255}},
      {"1-bit gray",
       {.width = 10,
        .height = 1,
        .bit_depth = 1,
        .color_type = PNG_COLOR_TYPE_GRAY,
        .rows = {0b1011'0000, 0b0100'0000}},
       opaque_grays({255, 0, 255, 255, 0, 0, 0, 0, 0, 255})},
      {"gray with alpha",
       {.width = 2, .height = 1, .color_type = PNG_COLOR_TYPE_GRAY_ALPHA, .rows = {10, 20, 200, 0}},
       {10, 10, 10, 20, 200, 200, 200, 0}},
      {"gray with a transparent value",
       {.width = 3,
        .height = 1,
        .color_type = PNG_COLOR_TYPE_GRAY,
        .transparent = png_color_16{0, 0, 0, 0, 5},
        .rows = {5, 7, 5}},
       {5, 5, 5, 0, 7, 7, 7, 255, 5, 5, 5, 0}},
      {"RGB with a transparent colour",
       {.width = 2,
        .height = 1,
        .color_type = PNG_COLOR_TYPE_RGB,
        .transparent = png_color_16{0, 4, 5, 6, 0},
        .rows = {1, 2, 3, 4, 5, 6}},
       {1, 2, 3, 255, 4, 5, 6, 0}},
      {"RGBA as it is", {.width = 3, .height = 2, .rows = pattern(3, 2, 4)}, pattern(3, 2, 4)},
      {"wide gray with alpha",
       {.width = 2100, .height = 2, .color_type = PNG_COLOR_TYPE_GRAY_ALPHA, .rows = pattern(2100, 2, 2)},
       gray_alpha_to_rgba(pattern(2100, 2, 2))},
      {"interlaced RGB",
       {.width = 33,
        .height = 17,
        .color_type = PNG_COLOR_TYPE_RGB,
        .interlaced = true,
        .rows = pattern(33, 17, 3)},
       with_alpha(pattern(33, 17, 3))},
      {"interlaced RGBA",
       {.width = 9, .height = 10, .interlaced = true, .rows = pattern(9, 10, 4)},
       pattern(9, 10, 4)},
  };
  // ASSERT stops at the first case that fails to decode, printing its name and the decoder's
  // message.
  for (const auto& c : cases) {
    const auto decoded = decode_png(make_png(c.spec));
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    EXPECT_EQ(*decoded, (Rgba{c.pixels, c.spec.width, c.spec.height})) << c.name;
  }
}

TEST(DecodePng, UnreadableInputIsInvalid) {
  const Bytes good =
      make_png({.width = 33, .height = 17, .color_type = PNG_COLOR_TYPE_RGB, .rows = pattern(33, 17, 3)});
  Bytes bad_crc = good;
  // The file ends with the 12-byte IEND and the IDAT's 4-byte CRC, so size - 20 is the fourth-last
  // byte of IDAT data.
  bad_crc[bad_crc.size() - 20] ^= 0x01;  // inside the last IDAT
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00,
                      0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xD9};
  // Cutting at 20 bytes stops 4 bytes into the IHDR data, after the 8-byte signature and the
  // IHDR's length and type.
  const std::pair<std::string_view, Bytes> cases[] = {
      {"JPEG bytes", jpeg},
      {"nothing", {}},
      {"signature only", Bytes(good.begin(), good.begin() + 8)},
      {"cut in the header", Bytes(good.begin(), good.begin() + 20)},
      {"cut in the image data",
       Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
      {"damaged image data", bad_crc},
  };
  for (const auto& [name, bytes] : cases) {
    const auto decoded = decode_png(bytes);
    ASSERT_FALSE(decoded) << name;
    EXPECT_TRUE(decoded.error().starts_with("invalid PNG: ")) << name << ": " << decoded.error();
    // Each message must also carry detail beyond the bare prefix.
    EXPECT_GT(decoded.error().size(), std::string_view("invalid PNG: ").size()) << name;
  }
}

// The header alone must not size an allocation: a refused image costs no
// more than the decoder's bookkeeping.
TEST(DecodePng, OversizedHeadersAreRefusedBeforeAllocating) {
  struct Case {
    std::uint32_t width, height;
    std::string_view error_start;
  };
  // The first size exceeds the 31-bit limit a header may declare. The rest are legal sizes just
  // beyond a cap of 4096 × 4096 = 2^24 pixels, so they fail the size check instead: 4096 × 4097 is
  // one row over, and 1 × (2^24 + 1) is one pixel over.
  const Case cases[] = {
      {0x80000000u, 0x80000000u, "invalid PNG: "},  // beyond what a PNG may declare
      {0x7FFFFFFFu, 0x7FFFFFFFu, "PNG is too large"}, {4096, 4097, "PNG is too large"},
      {1, (1u << 24) + 1, "PNG is too large"},        {(1u << 24) + 1, 1, "PNG is too large"},
  };
  for (const auto& c : cases) {
    const Bytes header = test::png_header(c.width, c.height);
    // Reset after png_header so that only the decoder's own allocations are counted; the largest
    // must stay under 4096 bytes.
    tovrin_mcp::test::reset_allocation_count();
    const auto decoded = decode_png(header);
    const auto count = tovrin_mcp::test::allocation_count();
    ASSERT_FALSE(decoded) << c.width << "x" << c.height;
    EXPECT_TRUE(decoded.error().starts_with(c.error_start))
        << c.width << "x" << c.height << ": " << decoded.error();
    EXPECT_LT(count.largest, 4096u) << c.width << "x" << c.height;
  }
  // The cap itself passes the size check; these few bytes of data then fail.
  const auto at_cap = decode_png(test::png_header(4096, 4096));
  ASSERT_FALSE(at_cap);
  EXPECT_TRUE(at_cap.error().starts_with("invalid PNG: ")) << at_cap.error();
}

// Rows of 64 MiB of 16-bit samples would need more than the decoder's own
// 64 MiB for its row buffers, though the pixel count is within the cap.
TEST(DecodePng, DecoderMemoryIsBounded) {
  // 2^23 pixels × 2 rows is 2^24 pixels, exactly at the cap; at 8 bytes per 16-bit RGBA pixel, one
  // row is 2^26 bytes, or 64 MiB.
  const std::uint32_t width = 1u << 23;
  const Bytes png =
      make_png({.width = width, .height = 2, .bit_depth = 16, .rows = Bytes(std::size_t{width} * 8)});
  const auto decoded = decode_png(png);
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().starts_with("invalid PNG: ")) << decoded.error();

  // A quarter as wide, four times as tall: the same pixels decode.
  const Bytes narrower =
      make_png({.width = width / 4, .height = 8, .bit_depth = 16, .rows = Bytes(std::size_t{width} * 2)});
  const auto fits = decode_png(narrower);
  ASSERT_TRUE(fits) << fits.error();
  // Output is 8-bit RGBA at 4 bytes a pixel, so 2^24 pixels take width × 8 = 2^26 bytes.
  EXPECT_EQ(fits->pixels.size(), std::size_t{width} * 8);  // 2^24 pixels
}

TEST(EncodePng, RoundTripsThroughAPlainRgbaFile) {
  const Rgba image{pattern(37, 23, 4), 37, 23};
  const auto png = encode_png(image);
  ASSERT_TRUE(png) << png.error();
  // Exactly three chunks in this order, so the encoder adds no ancillary chunks.
  EXPECT_EQ(test::chunk_types(*png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  // Width 37, height 23, bit depth 8, RGBA, deflate, adaptive filters, not interlaced.
  const Bytes ihdr(png->begin() + 16, png->begin() + 29);
  // Bytes 16 to 28 are the IHDR's 13 data bytes, after the 8-byte signature and the chunk's 4-byte
  // length and 4-byte type; colour type 6 is RGBA.
  EXPECT_EQ(ihdr, (Bytes{0, 0, 0, 37, 0, 0, 0, 23, 8, 6, 0, 0, 0}));
  const auto decoded = decode_png(*png);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, image);
}

TEST(EncodePng, RefusesImagesItCannotWrite) {
  // A 3 × 2 image needs 4 × 6 = 24 bytes, and both 23 and 28 are refused, so the buffer must match
  // exactly; zero sides and sides of 2^32 - 1 are refused as well.
  const Rgba cases[] = {
      {{}, 0, 5},
      {{}, 5, 0},
      {Bytes(4 * 6 - 1), 3, 2},  // libpng would read past the end
      {Bytes(4 * 6 + 4), 3, 2},
      {{}, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const auto& image : cases) {
    const auto png = encode_png(image);
    ASSERT_FALSE(png) << image.width << "x" << image.height << " with " << image.pixels.size() << " bytes";
    EXPECT_TRUE(png.error().starts_with("PNG encoding failed: ")) << png.error();
    EXPECT_GT(png.error().size(), std::string_view("PNG encoding failed: ").size());
  }
}

}  // namespace
}  // namespace tovrin_mcp::image
