/*
 * Tests planning and assembling page screenshots. plan_shots turns a CSS-pixel region, the
 * viewport and CaptureOptions into a plan: a scale, whether the region lies beyond the viewport,
 * and either one shot or vertical strips, each with the image rows it must yield. shot_params
 * builds one shot's request from a strip and the plan. cut_to_rows trims a captured strip to its
 * planned rows, and stack_vertically joins the trimmed strips into one RGBA image. The expected
 * numbers are traced from region sizes, the 4096-row output limit and the per-shot area limit
 * kShotArea.
 */
#include "visual/capture.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovrin_mcp::visual {
namespace {

const Rect kViewport{0, 0, 1280, 800};

// Other fields keep their defaults; an absent scale lets plan_shots choose one.
CaptureOptions options_of(std::string format, std::optional<double> scale = std::nullopt) {
  CaptureOptions options;
  options.format = std::move(format);
  options.scale = scale;
  return options;
}

// Builds strips - 1 copies of rows and then last, so strips must be at least 1. rows_of(6, 174,
// 130) gives five 174s and a 130, 1000 rows in all.
std::vector<std::uint32_t> rows_of(std::size_t strips, std::uint32_t rows, std::uint32_t last) {
  std::vector<std::uint32_t> out(strips - 1, rows);
  out.push_back(last);
  return out;
}

TEST(PlanShots, ScaleLimitsAndSingleShots) {
  // At scale 1 a 1000x350 region fits one shot. The jpeg case lowers the requested 2.0 to
  // sqrt(0.6), and 1000x1000 at that scale is 600000 image pixels. The 3000x3000 webp case gets
  // sqrt(600000/9000000), which is again 600000 pixels.
  const struct {
    const char* name;
    Rect region;
    std::string format;
    std::optional<double> scale;
    double expected_scale;
  } cases[] = {
      {"exactly one shot", {0, 0, 1000, 350}, "png", std::nullopt, 1},
      {"jpeg in one shot", {0, 0, 1000, 1000}, "jpeg", 2.0, std::sqrt(0.6)},
      {"webp in one shot", {0, 0, 3000, 3000}, "webp", std::nullopt, std::sqrt(600000.0 / 9000000.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_shots(c.region, kViewport, options_of(c.format, c.scale));
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_NEAR(plan->scale, c.expected_scale, 1e-9);
    EXPECT_FALSE(plan->tiled);
    ASSERT_EQ(plan->strips.size(), 1u);
    EXPECT_EQ(plan->strips[0].y, c.region.y);
    EXPECT_EQ(plan->strips[0].height, c.region.height);
    // A single shot carries no per-strip row counts.
    EXPECT_TRUE(plan->rows.empty());
  }
}

// Strips are laid out in image rows: they add up to the region's height at
// the scale, never above 4096, and each begins at the region row that its
// first image row shows. At a scale that makes its rows whole CSS pixels a
// strip asks for exactly them; otherwise for whole CSS pixels a little past
// them, which the capture cuts away.
TEST(PlanShots, StripsAddUpToTheImageHeightAtAnyScale) {
  struct Case {
    const char* name;
    Rect region;
    std::optional<double> scale;
    double expected_scale;
    std::vector<std::uint32_t> rows;
  };
  // At scale 1 a 1280x800 viewport splits as 273 + 273 + 254 = 800 rows. For the tall page, 20000
  // * 0.2048 = 4096 = 2136 + 1960. For the square page, 3000 * sqrt(8388608/9000000) is about
  // 2896.3, which rounds to 2896 = 24 * 120 + 16.
  const std::vector<Case> cases{
      {"one row over", {0, 0, 1000, 351}, std::nullopt, 1, {350, 1}},
      {"a viewport", {0, 0, 1280, 800}, std::nullopt, 1, {273, 273, 254}},
      {"twice as large", {0, 0, 1000, 500}, 2.0, 2, rows_of(6, 174, 130)},
      {"square page", {0, 0, 3000, 3000}, 1.0, std::sqrt(8388608.0 / 9000000.0), rows_of(25, 120, 16)},
      {"tall page", {0, 0, 800, 20000}, std::nullopt, 0.2048, {2136, 1960}},
      // 4096 / 5000: strips of 521 CSS pixels would each give 426.8 rows.
      {"tall clip", {0, 0, 1000, 5000}, std::nullopt, 0.8192, rows_of(10, 426, 262)},
      // Scale 2 lowered to 4096 / 3000: 187 CSS pixels would give 255.3 rows.
      {"scaled clip", {0, 0, 1000, 3000}, 2.0, 4096.0 / 3000.0, rows_of(17, 255, 16)},
      {"off the origin", {12.5, 40.25, 1000, 3000}, 2.0, 4096.0 / 3000.0, rows_of(17, 255, 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_shots(c.region, kViewport, options_of("png", c.scale));
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_NEAR(plan->scale, c.expected_scale, 1e-9);
    EXPECT_TRUE(plan->tiled);
    EXPECT_EQ(plan->rows, c.rows);
    ASSERT_EQ(plan->strips.size(), plan->rows.size());
    std::uint32_t above = 0;
    for (std::size_t i = 0; i < plan->strips.size(); ++i) {
      SCOPED_TRACE(i);
      const Rect& strip = plan->strips[i];
      const double rows = plan->rows[i];
      EXPECT_EQ(strip.x, c.region.x);
      EXPECT_EQ(strip.width, c.region.width);
      // A strip starts where its first image row falls in CSS pixels: the region's y plus the rows
      // above divided by the scale. After 255 rows at 4096/3000 the next strip starts about 186.8
      // CSS pixels lower.
      EXPECT_DOUBLE_EQ(strip.y, c.region.y + above / plan->scale);
      const double exact = rows / plan->scale;
      // At scale 2, 174 rows are exactly 87 CSS pixels, so the strip asks for 87. At 4096/3000,
      // 255 rows are about 186.8 pixels, so the strip asks for a whole number reaching at least
      // half a row past them, and the extra rows are cut after capture.
      if (exact == std::floor(exact)) {
        EXPECT_EQ(strip.height, exact);
      } else {
        EXPECT_EQ(strip.height, std::floor(strip.height)) << "whole CSS pixels";
        EXPECT_GE(strip.height * plan->scale, rows + 0.5);
        EXPECT_LT(strip.height, exact + 1 + 1 / plan->scale);
      }
      // Within the shot area, but for the rounding of a row.
      EXPECT_LE(strip.width * plan->scale * rows, kShotArea);
      above += plan->rows[i];
    }
    EXPECT_EQ(above, plan->output_height);
    // The rows add up to the region height times the scale, rounded; for the tall clip that is
    // 5000 * 0.8192 = 4096.
    EXPECT_EQ(plan->output_height, std::round(c.region.height * plan->scale));
    EXPECT_LE(plan->output_height, 4096u);
  }
}

TEST(PlanShots, RefusesARegionThatNeedsATinyScale) {
  // This region would need too small a scale to fit the limits, so plan_shots returns an error
  // instead of a plan.
  const auto plan = plan_shots(Rect{0, 0, 100000, 100000}, kViewport, options_of("png"));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "capture region is too large");
}

TEST(PlanShots, ViewportToleranceDecidesCaptureBeyondViewport) {
  const struct {
    Rect region;
    bool beyond;
  } cases[] = {
      {{1180, 0, 100.5, 100}, false},  // 0.5 past the right edge
      {{1180, 0, 100.6, 100}, true},   // 0.6 past it
      {{0, 700, 100, 100.5}, false},  {{0, 700, 100, 100.6}, true}, {{0, 0, 1280, 800}, false},
  };
  for (const auto& c : cases) {
    const auto plan = plan_shots(c.region, kViewport, options_of("png"));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->beyond_viewport, c.beyond)
        << c.region.x << "," << c.region.y << " " << c.region.width << "x" << c.region.height;
  }
  // A viewport scrolled down: a region above it lies outside.
  const auto plan = plan_shots(Rect{0, 0, 100, 100}, Rect{0, 500, 1280, 800}, options_of("png"));
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->beyond_viewport);
}

TEST(ShotParams, QualityOnlyForLossyFormatsAndCapped) {
  const Rect region{10, 20, 30, 40};
  auto jpeg = options_of("jpeg");
  jpeg.quality = 95;
  // A requested quality of 95 is capped to 85 for jpeg.
  auto plan = plan_shots(region, kViewport, jpeg);
  ASSERT_TRUE(plan);
  auto params = shot_params(region, *plan, jpeg);
  EXPECT_EQ(params["quality"], 85);
  EXPECT_EQ(params["format"], "jpeg");
  EXPECT_EQ(params["fromSurface"], true);
  EXPECT_EQ(params["clip"]["x"], 10.0);
  EXPECT_EQ(params["clip"]["height"], 40.0);
  // The clip scale must be sent as a floating-point number, not an integer.
  EXPECT_TRUE(params["clip"]["scale"].is_number_float());

  jpeg.quality.reset();
  // With no quality given, jpeg gets 80.
  EXPECT_EQ(shot_params(region, *plan, jpeg)["quality"], 80);

  auto png = options_of("png");
  plan = plan_shots(region, kViewport, png);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(shot_params(region, *plan, png).contains("quality"));
}

image::Rgba filled(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
  // Every byte holds the same value, so all four channels of each pixel are equal.
  return image::Rgba{std::vector<std::uint8_t>(std::size_t{width} * height * 4, value), width, height};
}

TEST(StackVertically, JoinsTilesInOrder) {
  auto stacked = stack_vertically({filled(10, 5, 1), filled(10, 3, 2)});
  ASSERT_TRUE(stacked);
  EXPECT_EQ(stacked->width, 10u);
  EXPECT_EQ(stacked->height, 8u);
  ASSERT_EQ(stacked->pixels.size(), 10u * 8 * 4);
  // Byte 199 is the last byte of the 10x5 first tile and byte 200 is the first byte of the second,
  // so the tiles are joined top to bottom in the given order.
  EXPECT_EQ(stacked->pixels[10 * 5 * 4 - 1], 1);
  EXPECT_EQ(stacked->pixels[10 * 5 * 4], 2);
  EXPECT_EQ(stacked->pixels.back(), 2);
}

TEST(CutToRows, KeepsTheTopRowsAndRefusesAShortStrip) {
  image::Rgba tile = filled(4, 3, 9);
  tile.pixels[4 * 4 * 2] = 7;  // the first pixel of the last row
  ASSERT_TRUE(cut_to_rows(tile, 2));
  EXPECT_EQ(tile.height, 2u);
  // The pixel marked 7 in the dropped third row is gone, so the top rows are the ones kept.
  EXPECT_EQ(tile.pixels, std::vector<std::uint8_t>(4 * 2 * 4, 9));
  // Cutting to the current height is accepted and changes nothing.
  ASSERT_TRUE(cut_to_rows(tile, 2));
  const auto short_strip = cut_to_rows(tile, 3);
  ASSERT_FALSE(short_strip);
  EXPECT_EQ(short_strip.error(), "capture tiles have inconsistent heights");
}

TEST(StackVertically, RefusesMixedWidthsAndOversizedTotals) {
  auto mixed = stack_vertically({filled(10, 5, 1), filled(11, 3, 2)});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error(), "capture tiles have inconsistent widths");

  // Heights that add up past the pixel cap are refused before anything is
  // reserved; the tiles themselves are tiny claims with no pixels.
  std::vector<image::Rgba> huge;
  // The heights add to 4096 + 4097 = 8193 rows of 4096 pixels, and that is refused from the sizes
  // alone.
  huge.push_back(image::Rgba{{}, 4096, 4096});
  huge.push_back(image::Rgba{{}, 4096, 4097});
  auto too_large = stack_vertically(std::move(huge));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "PNG is too large");

  // An empty list gives a 0x0 image, not an error.
  auto none = stack_vertically({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->width, 0u);
  EXPECT_EQ(none->height, 0u);
}

}  // namespace
}  // namespace tovrin_mcp::visual
