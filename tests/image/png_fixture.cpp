/*
 * Produces PNG bytes for the image tests. make_png derives the packed row size and checks that the
 * supplied rows fill either one row or the whole image. It then hands a Writer holding the spec,
 * the output vector, the row pointers and the libpng structs to write_file. write_file configures
 * libpng inside a setjmp frame and streams the file into the vector through append. png_header
 * frames a signature, an IHDR and a short IDAT by hand via put_chunk, and chunk_types walks a
 * file's chunk framing back into type names.
 */
#include "png_fixture.hpp"

#include <zlib.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tovrin_mcp::image::test {
namespace {

// Everything libpng touches, trivially destructible: its error jump crosses
// only write_file's frame.
struct Writer {
  const PngSpec* spec;
  Bytes* out;
  png_bytepp rows;
  png_structp png;
  png_infop info;
};

// The io pointer is the Writer, so each block libpng emits is appended to the output in the order
// written.
void append(png_structp png, png_bytep data, png_size_t length) {
  auto* writer = static_cast<Writer*>(png_get_io_ptr(png));
  writer->out->insert(writer->out->end(), data, data + length);
}

void flush(png_structp /*png*/) {}

bool write_file(Writer* writer) {
  // A libpng error in any call below jumps back here with a nonzero value, which makes write_file
  // return false.
  if (setjmp(png_jmpbuf(writer->png)) != 0) return false;
  const PngSpec& spec = *writer->spec;
  png_set_write_fn(writer->png, writer, append, flush);
  // Lifts libpng's default size limits so fixtures as wide as the 2^23-pixel rows in the decoder
  // memory test can be written.
  png_set_user_limits(writer->png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_compression_level(writer->png, Z_BEST_SPEED);
  png_set_filter(writer->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(writer->png, writer->info, spec.width, spec.height, spec.bit_depth, spec.color_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  if (!spec.palette.empty()) {
    png_set_PLTE(writer->png, writer->info, spec.palette.data(), static_cast<int>(spec.palette.size()));
  }
  // Alpha covers only the first palette_alpha.size() entries; in the palette test {0, 128} covers
  // indices 0 and 1, and index 2 decodes opaque.
  if (!spec.palette_alpha.empty()) {
    png_set_tRNS(writer->png, writer->info, spec.palette_alpha.data(),
                 static_cast<int>(spec.palette_alpha.size()), nullptr);
  }
  if (spec.transparent) png_set_tRNS(writer->png, writer->info, nullptr, 0, &*spec.transparent);
  png_write_info(writer->png, writer->info);
  // png_write_image runs the interlace passes itself, so the same full-image row pointers serve
  // both modes.
  png_write_image(writer->png, writer->rows);
  png_write_end(writer->png, nullptr);
  return true;
}

void put_u32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_chunk(Bytes& out, const char* type, const Bytes& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  // The CRC covers type and data but not the length; a 13-byte IHDR becomes 4 + 4 + 13 + 4 = 25
  // bytes.
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_u32(out,
          static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

}  // namespace

Bytes make_png(const PngSpec& spec) {
  const int channels = spec.color_type == PNG_COLOR_TYPE_GRAY         ? 1
                       : spec.color_type == PNG_COLOR_TYPE_PALETTE    ? 1
                       : spec.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                       : spec.color_type == PNG_COLOR_TYPE_RGB        ? 3
                                                                      : 4;
  // Bits per row rounded up to whole bytes: 10 pixels of 1-bit gray is 10 bits, so 2 bytes; 2
  // pixels of 16-bit RGB is 96 bits, so 12 bytes.
  const std::size_t row_bytes =
      (std::size_t{spec.width} * static_cast<std::size_t>(channels * spec.bit_depth) + 7) / 8;
  // A buffer of exactly one row's bytes is reused for every row.
  const bool one_row = spec.rows.size() == row_bytes;
  if (!one_row && spec.rows.size() != row_bytes * spec.height)
    throw std::runtime_error("rows do not fit the size");
  std::vector<png_bytep> rows(spec.height);
  for (std::uint32_t y = 0; y < spec.height; ++y) {
    // libpng only reads the rows it is given.
    rows[y] = const_cast<png_bytep>(spec.rows.data() + (one_row ? 0 : y * row_bytes));
  }
  Bytes out;
  Writer writer{&spec, &out, rows.data(), nullptr, nullptr};
  writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  writer.info = writer.png != nullptr ? png_create_info_struct(writer.png) : nullptr;
  const bool written = writer.info != nullptr && write_file(&writer);
  // Runs before the possible throw, so the libpng structs are released on both outcomes.
  png_destroy_write_struct(&writer.png, &writer.info);
  if (!written) throw std::runtime_error("libpng refused the test image");
  return out;
}

Bytes png_header(std::uint32_t width, std::uint32_t height) {
  Bytes out(std::begin(kSignature), std::end(kSignature));
  Bytes header;
  put_u32(header, width);
  put_u32(header, height);
  header.insert(header.end(), {8, PNG_COLOR_TYPE_RGB_ALPHA, 0, 0, 0});
  put_chunk(out, "IHDR", header);
  put_chunk(out, "IDAT", Bytes{0x78, 0x01, 0x00, 0x00, 0x00});
  return out;
}

std::vector<std::string> chunk_types(const Bytes& png) {
  std::vector<std::string> types;
  // A file holding only the signature also yields an empty list, as the loop never runs.
  if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0) return {};
  std::size_t at = 8;
  while (at < png.size()) {
    if (png.size() - at < 12) return {};
    const std::uint32_t length = (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
                                 (std::uint32_t{png[at + 2]} << 8) | std::uint32_t{png[at + 3]};
    if (png.size() - at - 12 < length) return {};
    types.emplace_back(reinterpret_cast<const char*>(png.data() + at + 4), 4);
    at += 12 + std::size_t{length};
  }
  return types;
}

}  // namespace tovrin_mcp::image::test
