#include "image/png.hpp"

#include "image/buffer.hpp"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace tovrin_mcp::image {
namespace {

// libpng reports a failure by a longjmp back to the setjmp of the function
// that called into it. Those functions (read_header, prepare_frame,
// read_frame, read_row, write_image) and every callback libpng runs are plain C-style
// code: no local with a destructor and no exception in flight, so a jump
// skips nothing that needs cleaning up. What they work on lives in a
// trivially destructible state block owned by the caller, whose frame a jump
// never crosses.

struct Failure {
  char text[200];
};

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* failure = static_cast<Failure*>(png_get_error_ptr(png));
  std::snprintf(failure->text, sizeof failure->text, "%s", message);
  png_longjmp(png, 1);
}

// Warnings are about data libpng repairs or skips; the image still decodes.
void on_warning(png_structp /*png*/, png_const_charp /*message*/) {}

// The decoder's own memory (the png struct, row buffers, chunk data, the
// inflate state) is counted and bounded. Each block carries its size in front
// so that freeing it gives the size back.
struct Budget {
  std::size_t used;
  std::size_t limit;
};

constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

png_voidp budget_malloc(png_structp png, png_alloc_size_t size) {
  auto* budget = static_cast<Budget*>(png_get_mem_ptr(png));
  if (size > budget->limit - budget->used) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(kBlockHeader + size));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  budget->used += size;
  return block + kBlockHeader;
}

void budget_free(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  auto* budget = static_cast<Budget*>(png_get_mem_ptr(png));
  unsigned char* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
  png_alloc_size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  budget->used -= size;
  std::free(block);
}

struct Decoder {
  Failure failure;
  Budget budget;
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset;
  png_structp png;
  png_infop info;
  png_uint_32 width;
  png_uint_32 height;
  int color_type;
  int bit_depth;
  int channels;
  int passes;
  std::size_t row_bytes;
};

void read_input(png_structp png, png_bytep out, png_size_t length) {
  auto* decoder = static_cast<Decoder*>(png_get_io_ptr(png));
  if (length > decoder->size - decoder->offset) png_error(png, "unexpected end of data");
  std::memcpy(out, decoder->data + decoder->offset, length);
  decoder->offset += length;
}

// The signature and every chunk up to the image data.
bool read_header(Decoder* decoder) {
  if (setjmp(png_jmpbuf(decoder->png)) != 0) return false;
  // The pixel cap bounds the image; libpng's own per-edge limits would refuse
  // long narrow images below it.
  png_set_user_limits(decoder->png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_chunk_malloc_max(decoder->png, kDecoderMemoryLimit);
  png_read_info(decoder->png, decoder->info);
  decoder->width = png_get_image_width(decoder->png, decoder->info);
  decoder->height = png_get_image_height(decoder->png, decoder->info);
  return true;
}

// Expansion (palette to RGB or RGBA, low-bit gray to 8 bits, a transparency
// chunk to alpha) and 16-bit samples cut to their high byte.
bool prepare_frame(Decoder* decoder) {
  if (setjmp(png_jmpbuf(decoder->png)) != 0) return false;
  png_set_expand(decoder->png);
  png_set_strip_16(decoder->png);
  decoder->passes = png_set_interlace_handling(decoder->png);
  png_read_update_info(decoder->png, decoder->info);
  decoder->color_type = png_get_color_type(decoder->png, decoder->info);
  decoder->bit_depth = png_get_bit_depth(decoder->png, decoder->info);
  decoder->channels = png_get_channels(decoder->png, decoder->info);
  decoder->row_bytes = png_get_rowbytes(decoder->png, decoder->info);
  return true;
}

// An interlaced image: every pass over the whole frame.
bool read_frame(Decoder* decoder, std::uint8_t* frame) {
  if (setjmp(png_jmpbuf(decoder->png)) != 0) return false;
  for (int pass = 0; pass < decoder->passes; ++pass) {
    for (png_uint_32 y = 0; y < decoder->height; ++y) {
      png_read_row(decoder->png, frame + std::size_t{y} * decoder->row_bytes, nullptr);
    }
  }
  return true;
}

// The next row of an image that is not interlaced.
bool read_row(Decoder* decoder, std::uint8_t* row) {
  if (setjmp(png_jmpbuf(decoder->png)) != 0) return false;
  png_read_row(decoder->png, row, nullptr);
  return true;
}

int channels_of(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 0;
  }
}

// Widens `count` pixels of `Channels` bytes to RGBA. `target` may lie before
// `source` in the same buffer as long as each pixel's four bytes end before
// the next source pixel begins: each pixel is read whole before it is
// written.
template <int Channels>
void widen(const std::uint8_t* source, std::uint8_t* target, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i, source += Channels, target += 4) {
    if constexpr (Channels == 1) {
      const std::uint8_t v = source[0];
      target[0] = v, target[1] = v, target[2] = v, target[3] = 255;
    } else if constexpr (Channels == 2) {
      const std::uint8_t v = source[0], a = source[1];
      target[0] = v, target[1] = v, target[2] = v, target[3] = a;
    } else if constexpr (Channels == 3) {
      const std::uint8_t r = source[0], g = source[1], b = source[2];
      target[0] = r, target[1] = g, target[2] = b, target[3] = 255;
    } else {
      std::memcpy(target, source, 4);
    }
  }
}

void widen(int channels, const std::uint8_t* source, std::uint8_t* target, std::size_t count) {
  switch (channels) {
    case 1:
      widen<1>(source, target, count);
      break;
    case 2:
      widen<2>(source, target, count);
      break;
    case 3:
      widen<3>(source, target, count);
      break;
    default:
      widen<4>(source, target, count);
      break;
  }
}

// Appends one decoded row as RGBA to `pixels`, whose capacity is reserved:
// through a block that stays in cache, so that each byte of the image is
// written to memory once.
void append_row(std::vector<std::uint8_t>& pixels, const std::uint8_t* row, std::size_t width, int channels) {
  if (channels == 4) {
    pixels.insert(pixels.end(), row, row + 4 * width);
    return;
  }
  constexpr std::size_t kBlockPixels = 1024;
  std::array<std::uint8_t, 4 * kBlockPixels> block;
  for (std::size_t done = 0; done < width;) {
    const std::size_t n = std::min(kBlockPixels, width - done);
    widen(channels, row + done * static_cast<std::size_t>(channels), block.data(), n);
    pixels.insert(pixels.end(), block.data(), block.data() + 4 * n);
    done += n;
  }
}

struct Encoder {
  Failure failure;
  std::vector<std::uint8_t>* out;
  const std::uint8_t* pixels;
  png_uint_32 width;
  png_uint_32 height;
  png_structp png;
  png_infop info;
};

// Keeps an allocation failure from unwinding through libpng.
bool append(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t length) noexcept {
  try {
    out.insert(out.end(), data, data + length);
    return true;
  } catch (...) {
    return false;
  }
}

void write_output(png_structp png, png_bytep data, png_size_t length) {
  auto* encoder = static_cast<Encoder*>(png_get_io_ptr(png));
  if (!append(*encoder->out, data, length)) png_error(png, "out of memory");
}

void flush_output(png_structp /*png*/) {}

bool write_image(Encoder* encoder) {
  if (setjmp(png_jmpbuf(encoder->png)) != 0) return false;
  png_set_write_fn(encoder->png, encoder, write_output, flush_output);
  png_set_IHDR(encoder->png, encoder->info, encoder->width, encoder->height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_set_compression_level(encoder->png, Z_BEST_SPEED);
  png_set_filter(encoder->png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(encoder->png, encoder->info);
  for (png_uint_32 y = 0; y < encoder->height; ++y) {
    png_write_row(encoder->png, encoder->pixels + std::size_t{y} * encoder->width * 4);
  }
  png_write_end(encoder->png, nullptr);
  return true;
}

std::unexpected<std::string> invalid(const Failure& failure) {
  return std::unexpected("invalid PNG: " + std::string(failure.text));
}

}  // namespace

std::expected<Rgba, std::string> decode_png(std::span<const std::uint8_t> png) {
  Decoder decoder{};
  decoder.budget.limit = kDecoderMemoryLimit;
  decoder.data = png.data();
  decoder.size = png.size();
  decoder.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &decoder.failure, on_error, on_warning,
                                         &decoder.budget, budget_malloc, budget_free);
  if (decoder.png == nullptr) return std::unexpected("invalid PNG: out of memory");
  struct Release {
    Decoder& decoder;
    ~Release() { png_destroy_read_struct(&decoder.png, &decoder.info, nullptr); }
  } release{decoder};
  decoder.info = png_create_info_struct(decoder.png);
  if (decoder.info == nullptr) return std::unexpected("invalid PNG: out of memory");
  png_set_read_fn(decoder.png, &decoder, read_input);

  if (!read_header(&decoder)) return invalid(decoder.failure);
  // The header alone sizes the frame: refuse before anything is allocated.
  const std::uint64_t count = std::uint64_t{decoder.width} * decoder.height;
  if (count > kMaxPixels) return std::unexpected("PNG is too large");
  if (!prepare_frame(&decoder)) return invalid(decoder.failure);
  if (decoder.color_type == PNG_COLOR_TYPE_PALETTE) return std::unexpected("indexed PNG was not expanded");
  const int channels = channels_of(decoder.color_type);
  if (channels == 0 || decoder.channels != channels || decoder.bit_depth != 8 ||
      decoder.row_bytes != std::size_t{decoder.width} * static_cast<std::size_t>(channels)) {
    return std::unexpected("invalid PNG: unexpected decoded pixel layout");
  }

  const auto pixel_count = static_cast<std::size_t>(count);
  std::vector<std::uint8_t> pixels;
  std::vector<std::uint8_t> row;
  try {
    pixels = pixel_buffer_with_capacity(4 * pixel_count);
    if (decoder.passes == 1) {
      row.resize(decoder.row_bytes);
    } else {
      pixels.resize(4 * pixel_count);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected("PNG is too large");
  }
  if (decoder.passes == 1) {
    for (png_uint_32 y = 0; y < decoder.height; ++y) {
      if (!read_row(&decoder, row.data())) return invalid(decoder.failure);
      append_row(pixels, row.data(), decoder.width, channels);
    }
  } else {
    // The passes need the whole frame: it goes to the end of the RGBA
    // buffer and is widened in place, from the front.
    std::uint8_t* frame = pixels.data() + static_cast<std::size_t>(4 - channels) * pixel_count;
    if (!read_frame(&decoder, frame)) return invalid(decoder.failure);
    if (channels != 4) widen(channels, frame, pixels.data(), pixel_count);
  }
  return Rgba{std::move(pixels), decoder.width, decoder.height};
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Rgba& image) {
  // libpng reads 4 × width bytes a row for every row, whatever the buffer holds.
  const std::uint64_t count = std::uint64_t{image.width} * image.height;
  if (count > std::numeric_limits<std::uint64_t>::max() / 4 || image.pixels.size() != 4 * count) {
    return std::unexpected("PNG encoding failed: " + std::to_string(image.pixels.size()) +
                           " bytes of pixels for a " + std::to_string(image.width) + "x" +
                           std::to_string(image.height) + " image");
  }
  std::vector<std::uint8_t> out;
  Encoder encoder{};
  encoder.out = &out;
  encoder.pixels = image.pixels.data();
  encoder.width = image.width;
  encoder.height = image.height;
  encoder.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &encoder.failure, on_error, on_warning);
  if (encoder.png == nullptr) return std::unexpected("PNG encoding failed: out of memory");
  struct Release {
    Encoder& encoder;
    ~Release() { png_destroy_write_struct(&encoder.png, &encoder.info); }
  } release{encoder};
  encoder.info = png_create_info_struct(encoder.png);
  if (encoder.info == nullptr) return std::unexpected("PNG encoding failed: out of memory");
  if (!write_image(&encoder)) {
    return std::unexpected("PNG encoding failed: " + std::string(encoder.failure.text));
  }
  return out;
}

}  // namespace tovrin_mcp::image
