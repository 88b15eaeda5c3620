#include "image/compare.hpp"

#include "image/buffer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace tovrin_mcp::image {
namespace {

using nlohmann::json;

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

json size_of(const Rgba& image) {
  return {{"height", image.height}, {"width", image.width}};
}

// Pixels are handled in blocks of this many: each block is worked out in a
// small buffer that stays in cache and then appended to the diff.
constexpr std::size_t kBlockPixels = 1024;

// What one block found: how many pixels mismatched, and the least and the
// greatest x among them (kNone and 0 when none did).
struct BlockScan {
  std::uint32_t mismatched = 0;
  std::uint32_t min_x = kNone;
  std::uint32_t max_x = 0;
};

// Each pixel is read and written as one 32-bit word, so that the compiler
// can work on several at once; the shifts name the channels in the
// machine's byte order.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;
constexpr int kRedShift = kLittleEndian ? 0 : 24;
constexpr int kGreenShift = kLittleEndian ? 8 : 16;
constexpr int kBlueShift = kLittleEndian ? 16 : 8;
constexpr int kAlphaShift = kLittleEndian ? 24 : 0;
constexpr std::uint32_t kMismatchColour = 0xFF0000FFu;  // (255, 0, 0, 255) in either order

std::int32_t channel(std::uint32_t pixel, int shift) {
  return static_cast<std::int32_t>((pixel >> shift) & 0xFF);
}

std::int32_t distance(std::uint32_t a, std::uint32_t b, int shift) {
  const std::int32_t d = channel(a, shift) - channel(b, shift);
  return d < 0 ? -d : d;
}

// Compares `count` pixels of a row that start at column `x`. No branch
// depends on the pixels: red or gray is chosen by a mask. On x86-64 the
// loop is also built for AVX2, taken where the processor has it. Not under
// ThreadSanitizer: the clone is chosen by a resolver that the loader runs
// before the sanitizer's runtime is ready, and an instrumented resolver
// crashes the program as it loads.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
BlockScan
scan_block(const std::uint8_t* a, const std::uint8_t* b, std::size_t count, std::uint32_t x,
           std::int32_t tolerance, std::uint8_t* out) {
  std::uint32_t mismatched = 0, min_x = kNone, max_x = 0;
  for (std::size_t i = 0; i < count; ++i, ++x) {
    std::uint32_t pa = 0, pb = 0;
    std::memcpy(&pa, a + 4 * i, 4);
    std::memcpy(&pb, b + 4 * i, 4);
    const std::int32_t d = std::max(std::max(distance(pa, pb, kRedShift), distance(pa, pb, kGreenShift)),
                                    std::max(distance(pa, pb, kBlueShift), distance(pa, pb, kAlphaShift)));
    const std::uint32_t mismatch = d > tolerance ? 1 : 0;
    const std::uint32_t mask = 0u - mismatch;
    const auto luma = static_cast<std::uint32_t>(
        (299 * channel(pa, kRedShift) + 587 * channel(pa, kGreenShift) + 114 * channel(pa, kBlueShift)) /
        1000);
    const std::uint32_t gray = 178 + luma * 77 / 255;
    const std::uint32_t shade = (gray * 0x010101u << (kLittleEndian ? 0 : 8)) | (0xFFu << kAlphaShift);
    const std::uint32_t pixel = (kMismatchColour & mask) | (shade & ~mask);
    std::memcpy(out + 4 * i, &pixel, 4);
    mismatched += mismatch;
    min_x = std::min(min_x, x | ~mask);
    max_x = std::max(max_x, x & mask);
  }
  return {mismatched, min_x, max_x};
}

}  // namespace

Comparison compare_images(const Rgba& first, const Rgba& second, std::uint8_t tolerance) {
  if (first.width != second.width || first.height != second.height) {
    return {
        json{{"a", size_of(first)}, {"b", size_of(second)}, {"mismatchRatio", 1.0}, {"sizeMismatch", true}},
        std::nullopt};
  }
  // Never more pixels than the size names: a buffer that holds more (or an
  // image of width 0 that holds any) has nothing past them to compare.
  const std::uint64_t total = std::uint64_t{first.width} * first.height;
  const auto count = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::min(first.pixels.size(), second.pixels.size()) / 4, total));
  std::vector<std::uint8_t> diff = pixel_buffer_with_capacity(4 * count);
  std::uint64_t mismatched = 0;
  std::uint32_t min_x = kNone, min_y = kNone, max_x = 0, max_y = 0;
  std::array<std::uint8_t, 4 * kBlockPixels> block;
  std::size_t i = 0;
  for (std::uint32_t y = 0; i < count; ++y) {
    const std::size_t row_end = std::min<std::size_t>(count, i + first.width);
    for (std::uint32_t x = 0; i < row_end;) {
      const std::size_t n = std::min(kBlockPixels, row_end - i);
      const BlockScan scan = scan_block(first.pixels.data() + 4 * i, second.pixels.data() + 4 * i, n, x,
                                        tolerance, block.data());
      diff.insert(diff.end(), block.data(), block.data() + 4 * n);
      if (scan.mismatched != 0) {
        mismatched += scan.mismatched;
        min_x = std::min(min_x, scan.min_x);
        max_x = std::max(max_x, scan.max_x);
        min_y = std::min(min_y, y);
        max_y = y;
      }
      i += n;
      x += static_cast<std::uint32_t>(n);
    }
  }

  const double ratio = total != 0 ? static_cast<double>(mismatched) / static_cast<double>(total) : 0.0;
  json bbox =
      mismatched == 0
          ? json(nullptr)
          : json{{"height", max_y - min_y + 1}, {"width", max_x - min_x + 1}, {"x", min_x}, {"y", min_y}};
  json summary{{"bbox", std::move(bbox)},        {"height", first.height}, {"mismatchRatio", ratio},
               {"mismatchedPixels", mismatched}, {"sizeMismatch", false},  {"width", first.width}};
  return {std::move(summary), Rgba{std::move(diff), first.width, first.height}};
}

}  // namespace tovrin_mcp::image
