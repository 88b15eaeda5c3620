#include "visual/capture.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovrin_mcp::visual {
namespace {

const Rect kViewport{0, 0, 1280, 800};

CaptureOptions options_of(std::string format, std::optional<double> scale = std::nullopt) {
  CaptureOptions options;
  options.format = std::move(format);
  options.scale = scale;
  return options;
}

struct PlanCase {
  const char* name;
  Rect region;
  std::string format;
  std::optional<double> scale;
  double expected_scale;
  std::vector<double> strip_heights;  // one entry: a single shot
  bool tiled;
};

TEST(PlanShots, ScaleLimitsAndStrips) {
  const std::vector<PlanCase> cases{
      {"exactly one shot", {0, 0, 1000, 350}, "png", std::nullopt, 1, {350}, false},
      {"one row over", {0, 0, 1000, 351}, "png", std::nullopt, 1, {350, 1}, true},
      {"square page",
       {0, 0, 3000, 3000},
       "png",
       1.0,
       std::sqrt(8388608.0 / 9000000.0),
       std::vector<double>(24, 125),
       true},
      {"tall page", {0, 0, 800, 20000}, "png", std::nullopt, 0.2048, {10430, 9570}, true},
      {"jpeg in one shot", {0, 0, 1000, 1000}, "jpeg", 2.0, std::sqrt(0.6), {1000}, false},
      {"webp in one shot",
       {0, 0, 3000, 3000},
       "webp",
       std::nullopt,
       std::sqrt(600000.0 / 9000000.0),
       {3000},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_shots(c.region, kViewport, options_of(c.format, c.scale));
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_NEAR(plan->scale, c.expected_scale, 1e-9);
    EXPECT_EQ(plan->tiled, c.tiled);
    ASSERT_EQ(plan->strips.size(), c.strip_heights.size());
    double y = c.region.y;
    for (std::size_t i = 0; i < plan->strips.size(); ++i) {
      EXPECT_EQ(plan->strips[i].y, y) << "strips must begin where the previous one ended";
      EXPECT_EQ(plan->strips[i].height, c.strip_heights[i]);
      EXPECT_EQ(plan->strips[i].x, c.region.x);
      EXPECT_EQ(plan->strips[i].width, c.region.width);
      y += plan->strips[i].height;
    }
    EXPECT_EQ(y, c.region.y + c.region.height);
  }
}

TEST(PlanShots, RefusesARegionThatNeedsATinyScale) {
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
  auto plan = plan_shots(region, kViewport, jpeg);
  ASSERT_TRUE(plan);
  auto params = shot_params(region, *plan, jpeg);
  EXPECT_EQ(params["quality"], 85);
  EXPECT_EQ(params["format"], "jpeg");
  EXPECT_EQ(params["fromSurface"], true);
  EXPECT_EQ(params["clip"]["x"], 10.0);
  EXPECT_EQ(params["clip"]["height"], 40.0);
  EXPECT_TRUE(params["clip"]["scale"].is_number_float());

  jpeg.quality.reset();
  EXPECT_EQ(shot_params(region, *plan, jpeg)["quality"], 80);

  auto png = options_of("png");
  plan = plan_shots(region, kViewport, png);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(shot_params(region, *plan, png).contains("quality"));
}

image::Rgba filled(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
  return image::Rgba{std::vector<std::uint8_t>(std::size_t{width} * height * 4, value), width, height};
}

TEST(StackVertically, JoinsTilesInOrder) {
  auto stacked = stack_vertically({filled(10, 5, 1), filled(10, 3, 2)});
  ASSERT_TRUE(stacked);
  EXPECT_EQ(stacked->width, 10u);
  EXPECT_EQ(stacked->height, 8u);
  ASSERT_EQ(stacked->pixels.size(), 10u * 8 * 4);
  EXPECT_EQ(stacked->pixels[10 * 5 * 4 - 1], 1);
  EXPECT_EQ(stacked->pixels[10 * 5 * 4], 2);
  EXPECT_EQ(stacked->pixels.back(), 2);
}

TEST(StackVertically, RefusesMixedWidthsAndOversizedTotals) {
  auto mixed = stack_vertically({filled(10, 5, 1), filled(11, 3, 2)});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error(), "capture tiles have inconsistent widths");

  // Heights that add up past the pixel cap are refused before anything is
  // reserved; the tiles themselves are tiny claims with no pixels.
  std::vector<image::Rgba> huge;
  huge.push_back(image::Rgba{{}, 4096, 4096});
  huge.push_back(image::Rgba{{}, 4096, 4097});
  auto too_large = stack_vertically(std::move(huge));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "PNG is too large");

  auto none = stack_vertically({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->width, 0u);
  EXPECT_EQ(none->height, 0u);
}

}  // namespace
}  // namespace tovrin_mcp::visual
