// The PNG decoder on arbitrary bytes, as a capture file or a page's image
// reaches it. A refusal must be one of the decoder's own texts. Whatever it
// decodes must have the size its header gave, within the pixel cap, and
// come back unchanged through the encoder and the decoder again. All the
// while the heap it holds must stay within its limits: the frame, one row
// and the decoder's own memory. The bytes are decoded as they are, then
// with their chunks' CRCs made right, which a mutation seldom keeps.

#include "check.hpp"

#include "image/png.hpp"
#include "image/rgba.hpp"

#include <sanitizer/allocator_interface.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

namespace {

using tovrin_mcp::image::decode_png;
using tovrin_mcp::image::encode_png;
using tovrin_mcp::image::kDecoderMemoryLimit;
using tovrin_mcp::image::kMaxPixels;

using tovrin_mcp::fuzz::check;

// The heap the decoding thread holds while a decode runs, by the sanitizer's
// allocation hooks; other threads (libFuzzer's own) are not counted.
thread_local bool counting = false;
std::int64_t held = 0;
std::int64_t most_held = 0;

void on_malloc(const volatile void* /*pointer*/, std::size_t size) {
  if (!counting) return;
  held += static_cast<std::int64_t>(size);
  most_held = std::max(most_held, held);
}

void on_free(const volatile void* pointer) {
  if (!counting || pointer == nullptr) return;
  held -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(pointer)));
}

const bool hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;

bool known_failure(std::string_view text) {
  return (text.starts_with("invalid PNG: ") && text.size() > 13) || text == "PNG is too large" ||
         text == "indexed PNG was not expanded";
}

// Decodes `bytes` and holds the outcome to the decoder's rules.
void check_decode(std::span<const std::uint8_t> bytes) {
  held = 0;
  most_held = 0;
  counting = true;
  auto decoded = decode_png(bytes);
  counting = false;

  // The frame (4 bytes a pixel), one row of at most 4 bytes a pixel, the
  // decoder's own budget and a little bookkeeping.
  constexpr std::int64_t kFrame = 4 * static_cast<std::int64_t>(kMaxPixels);
  constexpr std::int64_t kBookkeeping = std::int64_t{1} << 20;
  check(most_held <= 2 * kFrame + static_cast<std::int64_t>(kDecoderMemoryLimit) + kBookkeeping);

  if (!decoded) {
    check(known_failure(decoded.error()));
    return;
  }
  const std::uint64_t pixels = std::uint64_t{decoded->width} * decoded->height;
  check(decoded->width > 0 && decoded->height > 0 && pixels <= kMaxPixels);
  check(decoded->pixels.size() == 4 * pixels);
  // The frame was sized by the header, not grown: no more than it, a row and the budget.
  check(most_held <=
        static_cast<std::int64_t>(4 * pixels + 4 * std::uint64_t{decoded->width} + kDecoderMemoryLimit) +
            kBookkeeping);

  const auto encoded = encode_png(*decoded);
  check(encoded.has_value());
  const auto again = decode_png(*encoded);
  check(again.has_value() && *again == *decoded);
}

std::uint32_t big_endian(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The bytes with the CRC of every whole chunk after the signature made
// right, so that a mutation inside a chunk reaches the code that reads it.
std::vector<std::uint8_t> with_right_crcs(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  for (std::size_t at = 8; at + 12 <= out.size();) {
    const std::uint32_t length = big_endian(&out[at]);
    if (length > out.size() - at - 12) break;
    const auto crc = static_cast<std::uint32_t>(crc32(0, &out[at + 4], static_cast<uInt>(length) + 4));
    for (std::size_t i = 0; i < 4; ++i)
      out[at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    at += std::size_t{length} + 12;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(hooks_installed);
  const std::span<const std::uint8_t> bytes(data, size);
  check_decode(bytes);
  const std::vector<std::uint8_t> mended = with_right_crcs(bytes);
  if (!std::equal(mended.begin(), mended.end(), data)) check_decode(mended);
  return 0;
}
