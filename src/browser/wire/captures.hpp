#pragma once

// Payloads of the captures that bring bytes out of a tab: the older
// screenshot (0x600), PDF (0x610) and download (0x620). Every request starts
// with the tab value and the page generation; the captured bytes come back
// as the response body, which the decoders take over (moved in) so that a
// document of tens of megabytes is never copied.

#include "browser/records/captures.hpp"
#include "browser/wire/tranche.hpp"
#include "domain/ids.hpp"

#include <cstdint>
#include <string_view>

namespace tovrin_mcp::browser::tranche {

// Each side of an image is 1 to 4096 pixels, and the whole at most 8388608.
inline constexpr std::uint32_t kImageSideMax = 4096;
inline constexpr std::uint64_t kImagePixelsMax = 8388608;
inline constexpr std::size_t kImageBytesMax = 16777216;
inline constexpr std::size_t kPdfBytesMin = 5;
inline constexpr std::size_t kPdfBytesMax = 33554432;
inline constexpr std::size_t kDownloadBytesMax = 33554432;
inline constexpr std::size_t kMimeTypeMax = 127;

// Both sides within 1 to 4096 and the area within 8388608 pixels.
[[nodiscard]] bool valid_image_size(std::uint32_t width, std::uint32_t height);

// A file name that is one safe path component: valid UTF-8 of 1 to 255
// bytes, not "." or "..", without control bytes (below 0x20, 0x7F), "/" or
// "\\". Downloads and uploads share the rule.
[[nodiscard]] bool valid_file_name(std::string_view name);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The source size fitted into the maximum, keeping the aspect ratio and
// rounding the shorter side down (it may round to 0).
[[nodiscard]] ImageSize fitted_size(ImageSize source, ImageSize maximum);

// Refuses generation 0 and a maximum outside the image size limits.
[[nodiscard]] Decoded<Bytes> encode_screenshot_capture(const domain::TabRef& tab, std::uint32_t generation,
                                                       std::uint32_t max_width, std::uint32_t max_height);
[[nodiscard]] Decoded<ScreenshotCapture> decode_screenshot_capture(ByteView metadata, Bytes body,
                                                                   std::uint32_t generation,
                                                                   std::uint32_t max_width,
                                                                   std::uint32_t max_height);

// Refuses generation 0.
[[nodiscard]] Decoded<Bytes> encode_pdf_capture(const domain::TabRef& tab, std::uint32_t generation,
                                                bool landscape, bool print_background,
                                                bool prefer_css_page_size);
[[nodiscard]] Decoded<PdfCapture> decode_pdf_capture(ByteView metadata, Bytes body, std::uint32_t generation,
                                                     bool landscape, bool print_background,
                                                     bool prefer_css_page_size);

// Refuses generation 0, an all-zero snapshot id and a reference outside 1 to 4096.
[[nodiscard]] Decoded<Bytes> encode_download_capture(const domain::TabRef& tab, std::uint32_t generation,
                                                     const SnapshotId& snapshot_id, std::uint32_t reference);
[[nodiscard]] Decoded<DownloadCapture> decode_download_capture(ByteView metadata, Bytes body,
                                                               std::uint32_t generation);

}  // namespace tovrin_mcp::browser::tranche
