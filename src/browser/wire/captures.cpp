#include "browser/wire/captures.hpp"

#include <algorithm>
#include <array>

namespace tovrin_mcp::browser::tranche {
namespace {

constexpr std::size_t kScreenshotAnswerSize = 32;
constexpr std::size_t kPdfAnswerSize = 16;
constexpr std::size_t kDownloadAnswerHead = 16;
constexpr std::array<std::uint8_t, 5> kPdfSignature{0x25, 0x50, 0x44, 0x46, 0x2D};  // "%PDF-"

std::uint8_t pdf_flags(bool landscape, bool print_background, bool prefer_css_page_size) {
  return static_cast<std::uint8_t>((landscape ? 1 : 0) | (print_background ? 2 : 0) |
                                   (prefer_css_page_size ? 4 : 0));
}

bool printable_ascii(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x20 && b <= 0x7E; });
}

}  // namespace

bool valid_image_size(std::uint32_t width, std::uint32_t height) {
  return width >= 1 && width <= kImageSideMax && height >= 1 && height <= kImageSideMax &&
         std::uint64_t{width} * height <= kImagePixelsMax;
}

bool valid_file_name(std::string_view name) {
  if (name.empty() || name.size() > kFileNameMax || name == "." || name == "..") return false;
  const bool clean = std::all_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<std::uint8_t>(c);
    return b >= 0x20 && b != 0x7F && c != '/' && c != '\\';
  });
  return clean && valid_utf8(name);
}

ImageSize fitted_size(ImageSize source, ImageSize maximum) {
  if (source.width <= maximum.width && source.height <= maximum.height) return source;
  const std::uint64_t sw = source.width;
  const std::uint64_t sh = source.height;
  const std::uint64_t mw = maximum.width;
  const std::uint64_t mh = maximum.height;
  // Whichever side overshoots more is pinned to the maximum; the quotients
  // are below the other maximum, so they fit in 32 bits.
  if (sw * mh > sh * mw) return {maximum.width, static_cast<std::uint32_t>(sh * mw / sw)};
  return {static_cast<std::uint32_t>(sw * mh / sh), maximum.height};
}

Decoded<Bytes> encode_screenshot_capture(const domain::TabRef& tab, std::uint32_t generation,
                                         std::uint32_t max_width, std::uint32_t max_height) {
  if (generation == 0 || !valid_image_size(max_width, max_height)) return refuse();
  Writer w = page_head(40, tab, generation);
  w.u8(kImagePng).zeros(3).u32(max_width).u32(max_height);
  return std::move(w).take();
}

Decoded<ScreenshotCapture> decode_screenshot_capture(ByteView metadata, Bytes body, std::uint32_t generation,
                                                     std::uint32_t max_width, std::uint32_t max_height) {
  if (metadata.size() != kScreenshotAnswerSize) return refuse();
  const Fields f(metadata);
  ScreenshotCapture out;
  out.format = f.u8(0);
  out.generation = f.u32(4);
  out.output_width = f.u32(8);
  out.output_height = f.u32(12);
  out.source_width = f.u32(16);
  out.source_height = f.u32(20);
  if (out.format != kImagePng || !f.zero(1, 3)) return refuse();
  if (out.generation == 0 || out.generation != generation) return refuse();
  if (!valid_image_size(out.output_width, out.output_height)) return refuse();
  if (out.source_width == 0 || out.source_height == 0) return refuse();
  const ImageSize expected = fitted_size({out.source_width, out.source_height}, {max_width, max_height});
  if (expected != ImageSize{out.output_width, out.output_height}) return refuse();
  if (f.u64(24) != body.size() || body.empty() || body.size() > kImageBytesMax) return refuse();
  out.image = std::move(body);
  return out;
}

Decoded<Bytes> encode_pdf_capture(const domain::TabRef& tab, std::uint32_t generation, bool landscape,
                                  bool print_background, bool prefer_css_page_size) {
  if (generation == 0) return refuse();
  Writer w = page_head(32, tab, generation);
  w.u8(pdf_flags(landscape, print_background, prefer_css_page_size)).zeros(3);
  return std::move(w).take();
}

Decoded<PdfCapture> decode_pdf_capture(ByteView metadata, Bytes body, std::uint32_t generation,
                                       bool landscape, bool print_background, bool prefer_css_page_size) {
  if (metadata.size() != kPdfAnswerSize) return refuse();
  const Fields f(metadata);
  if (f.u32(0) != generation) return refuse();
  if (f.u8(4) != pdf_flags(landscape, print_background, prefer_css_page_size) || !f.zero(5, 3)) {
    return refuse();
  }
  if (f.u64(8) != body.size() || body.size() < kPdfBytesMin || body.size() > kPdfBytesMax) return refuse();
  if (!std::equal(kPdfSignature.begin(), kPdfSignature.end(), body.begin())) return refuse();
  PdfCapture out;
  out.generation = generation;
  out.landscape = landscape;
  out.print_background = print_background;
  out.prefer_css_page_size = prefer_css_page_size;
  out.pdf = std::move(body);
  return out;
}

Decoded<Bytes> encode_download_capture(const domain::TabRef& tab, std::uint32_t generation,
                                       const SnapshotId& snapshot_id, std::uint32_t reference) {
  if (generation == 0 || all_zero(snapshot_id) || reference < 1 || reference > kMaxReference) {
    return refuse();
  }
  Writer w = page_head(48, tab, generation);
  w.bytes16(snapshot_id).u32(reference);
  return std::move(w).take();
}

Decoded<DownloadCapture> decode_download_capture(ByteView metadata, Bytes body, std::uint32_t generation) {
  if (metadata.size() < kDownloadAnswerHead) return refuse();
  const Fields f(metadata);
  if (f.u32(0) != generation) return refuse();
  if (f.u64(4) != body.size() || body.size() > kDownloadBytesMax) return refuse();
  const std::size_t name_length = f.u16(12);
  const std::size_t mime_length = f.u16(14);
  if (name_length < 1 || name_length > kFileNameMax || mime_length > kMimeTypeMax) return refuse();
  if (metadata.size() != kDownloadAnswerHead + name_length + mime_length) return refuse();
  const std::string_view name = as_text(f.slice(kDownloadAnswerHead, name_length));
  const ByteView mime = f.slice(kDownloadAnswerHead + name_length, mime_length);
  if (!valid_file_name(name) || !printable_ascii(mime)) return refuse();
  DownloadCapture out;
  out.file_name = std::string(name);
  out.mime_type = std::string(as_text(mime));
  out.generation = generation;
  out.data = std::move(body);
  return out;
}

}  // namespace tovrin_mcp::browser::tranche
