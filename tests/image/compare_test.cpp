/*
 * Tests compare_images on small RGBA images built in place: filled repeats one pixel over
 * width*height, and with overwrites a single pixel. The table test checks the JSON summary both by
 * value and by its dumped text. It also checks that a diff image of the same dimensions exists
 * exactly when the sizes match. The second test checks the colours the diff image gives to
 * matching and mismatched pixels.
 */
#include "image/compare.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace tovrin_mcp::image {
namespace {

using nlohmann::json;
using Pixel = std::array<std::uint8_t, 4>;

// Pixels are 4 bytes each, row by row, so the buffer ends with width*height*4 bytes.
Rgba filled(std::uint32_t width, std::uint32_t height, Pixel pixel) {
  Rgba image{{}, width, height};
  for (std::uint32_t i = 0; i < width * height; ++i)
    image.pixels.insert(image.pixels.end(), pixel.begin(), pixel.end());
  return image;
}

Rgba with(Rgba image, std::uint32_t x, std::uint32_t y, Pixel pixel) {
  // The offset 4*(y*width + x) is computed in std::ptrdiff_t; for example, (3,7) in a 10-wide
  // image starts at byte 4*73 = 292.
  std::copy(pixel.begin(), pixel.end(), image.pixels.begin() + 4 * (std::ptrdiff_t{y} * image.width + x));
  return image;
}

// Expected summary when sizes are equal; bbox is null when nothing mismatched.
json same_size(std::uint32_t width, std::uint32_t height, std::uint64_t mismatched, double ratio, json bbox) {
  return {{"bbox", std::move(bbox)},        {"height", height},      {"mismatchRatio", ratio},
          {"mismatchedPixels", mismatched}, {"sizeMismatch", false}, {"width", width}};
}

json box(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  return {{"height", height}, {"width", width}, {"x", x}, {"y", y}};
}

TEST(CompareImages, Summaries) {
  const Pixel gray{90, 90, 90, 100};
  const Rgba plain = filled(10, 10, gray);
  struct Case {
    std::string_view name;
    Rgba first, second;
    std::uint8_t tolerance;
    json summary;
  };
  // The alpha and full-swing pairs pin the tolerance edge: a channel difference equal to the
  // tolerance still matches, and a larger one mismatches. So 10 apart fails at 9 and passes at 10,
  // and 255 apart fails at 254 and passes at 255. Boxes span the extreme mismatched coordinates:
  // (6,1) and (2,8) give x 2..6 and y 1..8, so width 5 and height 8. Likewise (2100,1) and
  // (1500,2) give width 601 and height 2, and one pixel of 100 gives ratio 0.01.
  const Case cases[] = {
      {"identical", plain, plain, 0, same_size(10, 10, 0, 0.0, nullptr)},
      {"alpha 10 apart at tolerance 9", filled(1, 1, {0, 0, 0, 100}), filled(1, 1, {0, 0, 0, 110}), 9,
       same_size(1, 1, 1, 1.0, box(0, 0, 1, 1))},
      {"alpha 10 apart at tolerance 10", filled(1, 1, {0, 0, 0, 100}), filled(1, 1, {0, 0, 0, 110}), 10,
       same_size(1, 1, 0, 0.0, nullptr)},
      {"full swing at tolerance 254", filled(2, 1, {0, 0, 0, 255}), filled(2, 1, {0, 255, 0, 255}), 254,
       same_size(2, 1, 2, 1.0, box(0, 0, 2, 1))},
      {"full swing at tolerance 255", filled(2, 1, {0, 0, 0, 255}), filled(2, 1, {255, 255, 255, 0}), 255,
       same_size(2, 1, 0, 0.0, nullptr)},
      {"one pixel", plain, with(plain, 3, 7, {91, 90, 90, 100}), 0,
       same_size(10, 10, 1, 0.01, box(3, 7, 1, 1))},
      {"box around pixels on different rows", plain,
       with(with(plain, 6, 1, {0, 90, 90, 100}), 2, 8, {90, 90, 255, 100}), 0,
       same_size(10, 10, 2, 0.02, box(2, 1, 5, 8))},
      {"box along wide rows", filled(2500, 3, gray),
       with(with(filled(2500, 3, gray), 2100, 1, {0, 0, 0, 0}), 1500, 2, {0, 0, 0, 0}), 0,
       same_size(2500, 3, 2, 2.0 / 7500, box(1500, 1, 601, 2))},
      {"no pixels", Rgba{}, Rgba{}, 0, same_size(0, 0, 0, 0.0, nullptr)},
      {"taller",
       plain,
       filled(10, 11, gray),
       0,
       {{"a", {{"height", 10}, {"width", 10}}},
        {"b", {{"height", 11}, {"width", 10}}},
        {"mismatchRatio", 1.0},
        {"sizeMismatch", true}}},
      {"wider, even with no pixels",
       Rgba{{}, 1, 0},
       Rgba{},
       0,
       {{"a", {{"height", 0}, {"width", 1}}},
        {"b", {{"height", 0}, {"width", 0}}},
        {"mismatchRatio", 1.0},
        {"sizeMismatch", true}}},
  };
  // Differing sizes, even 1x0 against 0x0, give a summary with both sizes, ratio 1.0 and no diff.
  // Equal sizes, including 0x0, give a diff with the first image's dimensions and buffer length.
  for (const auto& c : cases) {
    const Comparison result = compare_images(c.first, c.second, c.tolerance);
    EXPECT_EQ(result.summary, c.summary) << c.name << ": " << result.summary.dump();
    // Keys in byte order, as every summary is written.
    EXPECT_EQ(result.summary.dump(), c.summary.dump()) << c.name;
    const bool sizes_match = c.first.width == c.second.width && c.first.height == c.second.height;
    ASSERT_EQ(result.diff.has_value(), sizes_match) << c.name;
    if (sizes_match) {
      EXPECT_EQ(result.diff->width, c.first.width) << c.name;
      EXPECT_EQ(result.diff->height, c.first.height) << c.name;
      EXPECT_EQ(result.diff->pixels.size(), c.first.pixels.size()) << c.name;
    }
  }
}

// Matching pixels become an opaque gray from the first image's luma, 178 for
// black up to 255 for white; mismatched ones red whatever they were.
TEST(CompareImages, DiffImageColours) {
  // Six pixels in one row: opaque black, transparent white, opaque red, opaque (10,20,30), opaque
  // white and transparent black.
  Rgba first{
      {0, 0, 0, 255, 255, 255, 255, 0, 255, 0, 0, 255, 10, 20, 30, 255, 255, 255, 255, 255, 0, 0, 0, 0},
      6,
      1};
  Rgba second = first;
  second.pixels[16] = 0;  // the fifth pixel: white against black
  second.pixels[23] = 1;  // the sixth: alpha only
  // At tolerance 0 any channel difference counts, alpha alone included. Black gives 178, red 200
  // and (10,20,30) 183, while transparent white still gives 255, so alpha does not dim the gray.
  // The fifth and sixth pixels come out opaque red.
  const Comparison result = compare_images(first, second, 0);
  ASSERT_TRUE(result.diff);
  EXPECT_EQ(result.diff->pixels,
            (std::vector<std::uint8_t>{178, 178, 178, 255, 255, 255, 255, 255, 200, 200, 200, 255,
                                       183, 183, 183, 255, 255, 0,   0,   255, 255, 0,   0,   255}));
  // The box covers x 4 to 5 on the single row.
  EXPECT_EQ(result.summary["bbox"], box(4, 0, 2, 1));
}

}  // namespace
}  // namespace tovrin_mcp::image
