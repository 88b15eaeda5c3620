#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "browser/records/cdp.hpp"
#include "domain/ids.hpp"
#include "image/rgba.hpp"
#include "visual/capture_args.hpp"
#include "visual/raw.hpp"

// Screenshots of one region of a page (the visual viewport, the whole
// document, a clip or an element's box) kept within fixed pixel limits; large
// PNG regions are taken as horizontal strips, stacked and encoded again.
namespace tovrin_mcp::visual {

inline constexpr double kMaxEdge = 4096;
inline constexpr double kMaxArea = 8388608;
inline constexpr double kMaxLossyArea = 600000;
inline constexpr double kShotArea = 350000;
inline constexpr double kMinScale = 0.05;
inline constexpr double kViewportTolerance = 0.5;

struct CaptureOptions {
  std::optional<double> scale;
  std::optional<Rect> clip;
  std::string format = "png";  // "png", "jpeg" or "webp"
  std::optional<std::string> selector;
  std::optional<std::uint8_t> quality;
  bool full_page = false;
};

struct Capture {
  std::vector<std::uint8_t> bytes;
  std::string_view format;  // "png", "jpeg" or "webp"
  Rect region;
  double scale = 1;
  std::uint32_t generation = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
};

// How one region is taken: the scale after the limits, whether the shots
// reach beyond the viewport, and the strips (one for a single shot).
//
// Strips are laid out in image rows, so that they add up to the image's
// height whatever the browser's rounding: strip i gives rows[i] rows, and
// begins at the region's y plus the rows above it divided by the scale. A
// strip whose rows are not a whole number of CSS pixels asks for whole CSS
// pixels a little past them, and its image is cut to its rows.
struct ShotPlan {
  double scale = 1;
  bool beyond_viewport = false;
  bool png = true;
  std::vector<Rect> strips;
  bool tiled = false;
  // Tiled captures only: the rows of each strip, and their sum.
  std::vector<std::uint32_t> rows;
  std::uint32_t output_height = 0;
};

// The page's visual viewport as a "Page.getLayoutMetrics" result gives it
// ("cssVisualViewport"; 0 for what is missing).
[[nodiscard]] Rect viewport_of(const nlohmann::json& metrics);

// The scale, viewport flag and strips for `region`; fails with
// "capture region is too large" when the limits push the scale below 0.05.
[[nodiscard]] std::expected<ShotPlan, std::string> plan_shots(const Rect& region, const Rect& viewport,
                                                              const CaptureOptions& options);

// The parameters of "Page.captureScreenshot" for one strip of the plan.
[[nodiscard]] nlohmann::json shot_params(const Rect& strip, const ShotPlan& plan,
                                         const CaptureOptions& options);

// Cuts a decoded strip to its rows; fails with "capture tiles have
// inconsistent heights" when it has fewer.
[[nodiscard]] std::expected<void, std::string> cut_to_rows(image::Rgba& tile, std::uint32_t rows);

// Joins decoded tiles top to bottom; all must share the first tile's width.
[[nodiscard]] std::expected<image::Rgba, std::string> stack_vertically(std::vector<image::Rgba> tiles);

// The region, scale and strip algorithm against `target` in `scope`. `page`
// is needed only for selector captures.
[[nodiscard]] asio::awaitable<VisualResult<Capture>> capture_region(
    const VisualContext& ctx, std::optional<std::uint32_t> page, domain::Bytes16 scope,
    browser::CdpTarget target, const CaptureOptions& options, const nlohmann::json& metrics,
    const Rect& viewport, std::uint32_t generation);

// Reads the page's layout, sets a 1280 × 800 viewport for the capture when
// the page has none of its own and no emulated one, captures and removes
// that override again on every way out. Checks neither the options nor the
// window.
[[nodiscard]] asio::awaitable<VisualResult<Capture>> capture_unchecked(const VisualContext& ctx,
                                                                       std::uint32_t page,
                                                                       const CaptureOptions& options);

}  // namespace tovrin_mcp::visual
