/*
 * Takes screenshots of a page region through the browser's debugging protocol. `capture_unchecked`
 * reads the layout metrics and, when the page has no viewport, sets a 1280 × 800 override for the
 * duration of the capture. `capture_region` chooses the region: an element's box, a clip, the full
 * content size or the visual viewport. `plan_shots` then lowers the scale to fit the pixel limits
 * and, for large PNG regions, splits the work into strips. Each shot goes through `take_shot`,
 * which decodes the base64 image data. Strips are decoded, cut to their rows, stacked and encoded
 * again, and the final size is read from the PNG header or computed from region and scale.
 */
#include "visual/capture.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include <sodium.h>

#include "image/png.hpp"
#include "visual/emulation.hpp"
#include "visual/persistent_scope.hpp"
#include "visual/selector.hpp"

namespace tovrin_mcp::visual {
namespace {

// Returned when the chosen region is less than one CSS pixel wide or high, or its size is not a
// number.
constexpr std::string_view kUnavailable =
    "screenshot capture is unavailable for this page; retry after the page finishes loading";

// A layout value as a float; anything but a number reads as none.
std::optional<double> layout_number(const nlohmann::json& metrics, const char* group, const char* key) {
  // A missing group, a missing key or a value that is not a number each give none, so callers can
  // fall back with `value_or`.
  if (!metrics.is_object()) return std::nullopt;
  const auto outer = metrics.find(group);
  if (outer == metrics.end() || !outer->is_object()) return std::nullopt;
  const auto value = outer->find(key);
  if (value == outer->end() || !value->is_number()) return std::nullopt;
  return value->get<double>();
}


// Rounds halves away from zero and clamps the result into the uint32 range. NaN and negative
// values give 0 and huge values give the maximum; for example 2.5 gives 3 and -0.4 gives 0.
std::uint32_t rounded_u32(double value) {
  const double r = std::round(value);
  if (!(r >= 0)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// The caller must ensure four bytes exist from `at` onward.
std::uint32_t big_endian_u32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// A buffer of size/4*3+3 bytes always holds the decoded data; 8 characters decode to at most 6
// bytes in a 9-byte buffer. Input with any character left unread after decoding fails, as does a
// failed `sodium_init`, which may be called repeatedly.
std::optional<std::vector<std::uint8_t>> decode_base64(const std::string& text) {
  if (sodium_init() < 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

asio::awaitable<VisualResult<std::vector<std::uint8_t>>> take_shot(const VisualContext& ctx,
                                                                   domain::Bytes16 scope,
                                                                   const browser::CdpTarget& target,
                                                                   nlohmann::json params) {
  auto reply = co_await raw(ctx, scope, target, "Page.captureScreenshot", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A missing result object, a missing "data" field, non-string data and invalid base64 all give
  // the same error message.
  const auto data = reply->result.is_object() ? reply->result.find("data") : reply->result.end();
  if (!reply->result.is_object() || data == reply->result.end() || !data->is_string()) {
    co_return std::unexpected(std::string("browser returned no screenshot data"));
  }
  auto bytes = decode_base64(data->get_ref<const std::string&>());
  if (!bytes) co_return std::unexpected(std::string("browser returned no screenshot data"));
  co_return std::move(*bytes);
}

}  // namespace

// Missing values read as 0, which gives a width below 1; `capture_unchecked` treats that as a page
// with no viewport.
Rect viewport_of(const nlohmann::json& metrics) {
  return Rect{layout_number(metrics, "cssVisualViewport", "pageX").value_or(0),
              layout_number(metrics, "cssVisualViewport", "pageY").value_or(0),
              layout_number(metrics, "cssVisualViewport", "clientWidth").value_or(0),
              layout_number(metrics, "cssVisualViewport", "clientHeight").value_or(0)};
}

std::expected<ShotPlan, std::string> plan_shots(const Rect& region, const Rect& viewport,
                                                const CaptureOptions& options) {
  ShotPlan plan;
  const double area = region.width * region.height;
  // The scale is the smallest of the requested scale (1 by default), the edge limit for each side
  // and the area limit. For a 1000 × 10000 region this gives min(1, 0.4096, 0.1, 0.2896) = 0.1.
  plan.scale = std::min({options.scale.value_or(1.0), kMaxEdge / region.width, kMaxEdge / region.height,
                         std::sqrt(kMaxArea / area)});
  plan.png = options.format == "png";
  // Lossy formats have a tighter area limit. With it, the 1000 × 10000 region would be held to
  // sqrt(600000 / 1e7) ≈ 0.245.
  if (!plan.png) plan.scale = std::min(plan.scale, std::sqrt(kMaxLossyArea / area));
  // Written as a negated comparison so that a NaN scale, from a zero area or a zero width, also
  // fails.
  if (!(plan.scale >= kMinScale)) return std::unexpected(std::string("capture region is too large"));
  // The left and top edges must lie strictly inside the viewport; only the right and bottom edges
  // get the 0.5 tolerance.
  plan.beyond_viewport = !(region.x >= viewport.x && region.y >= viewport.y &&
                           region.x + region.width <= viewport.x + viewport.width + kViewportTolerance &&
                           region.y + region.height <= viewport.y + viewport.height + kViewportTolerance);
  // Lossy formats are always taken in one shot. PNG is taken in one shot when the scaled area
  // fits; 800 × 400 at scale 1 gives 320000 ≤ 350000, so one strip.
  if (!plan.png || plan.scale * plan.scale * area <= kShotArea) {
    plan.strips.push_back(region);
    return plan;
  }
  plan.tiled = true;
  const double scale = plan.scale;
  // The strip height in CSS pixels whose shot stays within the shot area, as
  // image rows. The limits keep the image within 4096 rows.
  const double tile = std::max(1.0, std::floor(kShotArea / (scale * scale * region.width)));
  const auto per_strip = static_cast<std::uint32_t>(std::max(1.0, std::floor(tile * scale)));
  // The output height is held to 1..4096 rows, and the strips add up to exactly this height.
  plan.output_height = static_cast<std::uint32_t>(std::clamp(std::round(region.height * scale), 1.0, kMaxEdge));
  for (std::uint32_t row = 0; row < plan.output_height;) {
    const std::uint32_t rows = std::min(per_strip, plan.output_height - row);
    // Rows that are whole CSS pixels come back as they are at any rounding.
    // Otherwise whole CSS pixels at least half a row past them do, and the
    // image is cut.
    const double css = rows / scale;
    // In the example above, 1166 / 0.3 ≈ 3886.67 is not whole, so the strip asks for ceil(1166.5 /
    // 0.3) = 3889 CSS pixels and `cut_to_rows` trims the result to 1166 rows.
    const bool whole = css == std::floor(css) && css * scale == rows;
    const double asked = whole ? css : std::ceil((rows + 0.5) / scale);
    // Each strip starts at the region's y plus the rows above it divided by the scale; in the
    // example, the second strip starts at y + 3886.67.
    plan.strips.push_back(Rect{region.x, region.y + row / scale, region.width, asked});
    plan.rows.push_back(rows);
    row += rows;
  }
  return plan;
}

// The pixels are row-major RGBA, so shrinking the buffer to width × rows × 4 drops the bottom
// rows.
std::expected<void, std::string> cut_to_rows(image::Rgba& tile, std::uint32_t rows) {
  if (tile.height < rows) return std::unexpected(std::string("capture tiles have inconsistent heights"));
  tile.height = rows;
  tile.pixels.resize(std::size_t{tile.width} * rows * 4);
  return {};
}

nlohmann::json shot_params(const Rect& strip, const ShotPlan& plan, const CaptureOptions& options) {
  nlohmann::json params{{"format", options.format},
                        {"fromSurface", true},
                        {"captureBeyondViewport", plan.beyond_viewport},
                        {"clip",
                         {{"x", strip.x},
                          {"y", strip.y},
                          {"width", strip.width},
                          {"height", strip.height},
                          {"scale", plan.scale}}}};
  if (!plan.png) {
    // Quality applies only to lossy formats: a requested value is capped at 85, so 95 becomes 85,
    // and the default is 80.
    params["quality"] = options.quality ? std::min<int>(*options.quality, 85) : 80;
  }
  return params;
}

std::expected<image::Rgba, std::string> stack_vertically(std::vector<image::Rgba> tiles) {
  image::Rgba out;
  // An empty list gives an image of zero size.
  if (tiles.empty()) return out;
  out.width = tiles.front().width;
  std::uint64_t height = 0;
  for (const auto& tile : tiles) {
    if (tile.width != out.width)
      return std::unexpected(std::string("capture tiles have inconsistent widths"));
    // Heights are summed in 64 bits so that the uint32 overflow check below can see the true
    // total.
    height += tile.height;
  }
  const std::uint64_t pixels = height * out.width;
  if (height > std::numeric_limits<std::uint32_t>::max() || pixels > image::kMaxPixels) {
    return std::unexpected(std::string("PNG is too large"));
  }
  out.height = static_cast<std::uint32_t>(height);
  // A failed reserve is reported as the same "too large" error as the limit check.
  try {
    out.pixels.reserve(static_cast<std::size_t>(pixels) * 4);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("PNG is too large"));
  }
  for (auto& tile : tiles) {
    out.pixels.insert(out.pixels.end(), tile.pixels.begin(), tile.pixels.end());
    // Each tile's pixels are freed as soon as they are copied, so the tiles and the stacked image
    // are not held in memory together.
    std::vector<std::uint8_t>().swap(tile.pixels);
  }
  return out;
}

asio::awaitable<VisualResult<Capture>> capture_region(const VisualContext& ctx,
                                                      std::optional<std::uint32_t> page,
                                                      domain::Bytes16 scope, browser::CdpTarget target,
                                                      const CaptureOptions& options,
                                                      const nlohmann::json& metrics, const Rect& viewport,
                                                      std::uint32_t generation) {
  Rect region;
  if (options.selector) {
    if (!page) co_return std::unexpected(std::string("selector captures need a page id"));
    auto box = co_await visual_box(ctx, *page, *options.selector);
    if (!box) co_return std::unexpected(std::move(box.error()));
    // Reads one number from the element box; a box that is not an object, a missing key or a
    // non-number gives none.
    const auto read = [&](const char* key) -> std::optional<double> {
      const auto it = box->is_object() ? box->find(key) : box->end();
      if (!box->is_object() || it == box->end() || !it->is_number()) return std::nullopt;
      return it->get<double>();
    };
    const double width = read("width").value_or(0);
    const auto height = read("height");
    if (!height || width <= 0 || *height <= 0) {
      co_return std::unexpected("element `" + *options.selector + "` has an empty box");
    }
    // Negative document offsets are clamped to 0, so the region never begins above or left of the
    // document.
    region = Rect{std::max(read("documentX").value_or(0), 0.0), std::max(read("documentY").value_or(0), 0.0),
                  width, *height};
  } else if (options.clip) {
    region = *options.clip;
  } else if (options.full_page) {
    // A full-page region starts at 0,0 and uses the content size, falling back to the viewport's
    // width and height for values that are missing.
    region = Rect{0, 0, layout_number(metrics, "cssContentSize", "width").value_or(viewport.width),
                  layout_number(metrics, "cssContentSize", "height").value_or(viewport.height)};
  } else {
    region = viewport;
  }
  // The negated comparisons also reject NaN sizes.
  if (!(region.width >= 1) || !(region.height >= 1)) co_return std::unexpected(std::string(kUnavailable));

  auto plan = plan_shots(region, viewport, options);
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  Capture capture;
  if (!plan->tiled) {
    auto shot = co_await take_shot(ctx, scope, target, shot_params(plan->strips.front(), *plan, options));
    if (!shot) co_return std::unexpected(std::move(shot.error()));
    // A single shot keeps the browser's encoding (PNG, JPEG or WebP) as it is, with no decoding.
    capture.bytes = std::move(*shot);
  } else {
    std::vector<image::Rgba> tiles;
    tiles.reserve(plan->strips.size());
    for (std::size_t i = 0; i < plan->strips.size(); ++i) {
      auto shot = co_await take_shot(ctx, scope, target, shot_params(plan->strips[i], *plan, options));
      if (!shot) co_return std::unexpected(std::move(shot.error()));
      auto tile = image::decode_png(*shot);
      if (!tile) co_return std::unexpected(std::move(tile.error()));
      if (auto cut = cut_to_rows(*tile, plan->rows[i]); !cut) co_return std::unexpected(std::move(cut.error()));
      tiles.push_back(std::move(*tile));
    }
    auto stacked = stack_vertically(std::move(tiles));
    if (!stacked) co_return std::unexpected(std::move(stacked.error()));
    auto encoded = image::encode_png(*stacked);
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
    capture.bytes = std::move(*encoded);
  }

  static constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  const auto& bytes = capture.bytes;
  // Checks for the PNG signature followed by an IHDR chunk, whose width and height sit big-endian
  // at offsets 16 and 20.
  if (bytes.size() >= 24 && std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin()) &&
      bytes[12] == 'I' && bytes[13] == 'H' && bytes[14] == 'D' && bytes[15] == 'R') {
    capture.output_width = big_endian_u32(bytes, 16);
    capture.output_height = big_endian_u32(bytes, 20);
  } else {
    // For JPEG and WebP the size is computed from the region and scale; for example 1280 × 800 at
    // 0.5 gives 640 × 400.
    capture.output_width = rounded_u32(region.width * plan->scale);
    capture.output_height = rounded_u32(region.height * plan->scale);
  }
  // Any format other than "png" or "webp" is reported as "jpeg".
  capture.format = options.format == "png" ? "png" : options.format == "webp" ? "webp" : "jpeg";
  capture.region = region;
  capture.scale = plan->scale;
  capture.generation = generation;
  co_return capture;
}

asio::awaitable<VisualResult<Capture>> capture_unchecked(const VisualContext& ctx, std::uint32_t page,
                                                         const CaptureOptions& options) {
  auto prepared = co_await persistent_page(ctx, page);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  const browser::CdpTarget target = browser::cdp_target::Page{prepared->tab};
  auto layout = co_await raw(ctx, prepared->scope, target, "Page.getLayoutMetrics", nlohmann::json::object());
  if (!layout) co_return std::unexpected(std::move(layout.error()));
  Rect viewport = viewport_of(layout->result);

  bool emulated_viewport = false;
  {
    // The inner state lock is held only within this block, before the next `co_await` on the
    // browser.
    auto inner = co_await ctx.state.lock_inner();
    const auto found = inner->emulations.find(page);
    emulated_viewport = found != inner->emulations.end() && found->second.viewport.has_value();
  }

  bool overridden = false;
  // The override is set only when the measured viewport is under one pixel wide and the page has
  // no emulated viewport, so an emulation is never replaced.
  if (viewport.width < 1 && !emulated_viewport) {
    nlohmann::json metrics_override{
        {"width", 1280}, {"height", 800}, {"deviceScaleFactor", 0}, {"mobile", false}};
    auto set = co_await raw(ctx, prepared->scope, target, "Emulation.setDeviceMetricsOverride",
                            std::move(metrics_override));
    if (!set) co_return std::unexpected(std::move(set.error()));
    overridden = true;
    auto again =
        co_await raw(ctx, prepared->scope, target, "Page.getLayoutMetrics", nlohmann::json::object());
    // If the second reading fails, the override just set is cleared before the error is returned.
    if (!again) {
      (void)co_await raw(ctx, prepared->scope, target, "Emulation.clearDeviceMetricsOverride",
                         nlohmann::json::object());
      co_return std::unexpected(std::move(again.error()));
    }
    viewport = viewport_of(again->result);
  }

  // The content size and the generation come from the first layout reading; only the viewport is
  // taken from the second.
  auto outcome = co_await capture_region(ctx, page, prepared->scope, target, options, layout->result,
                                         viewport, layout->generation);
  // The override is cleared whether the capture succeeded or failed, and the result of clearing is
  // ignored.
  if (overridden) {
    (void)co_await raw(ctx, prepared->scope, target, "Emulation.clearDeviceMetricsOverride",
                       nlohmann::json::object());
  }
  co_return outcome;
}

}  // namespace tovrin_mcp::visual
