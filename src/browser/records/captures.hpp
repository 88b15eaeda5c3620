#pragma once

// The records of captures: screenshots, PDFs and downloads.

#include "browser/records/common.hpp"
#include "domain/ids.hpp"

#include <cstdint>
#include <string>

namespace tovrin_mcp::browser {

inline constexpr std::uint8_t kImagePng = 1;
inline constexpr std::uint8_t kImageJpeg = 2;
inline constexpr std::uint8_t kImageWebp = 3;

struct DevelopmentScreenshotRequest {
  domain::TabRef tab;
  std::uint32_t generation = 0;
  std::uint32_t width = 0;  // the largest output size the caller accepts
  std::uint32_t height = 0;
  std::uint8_t quality = 0;
  std::uint8_t format = kImagePng;
  bool full_page = false;
  bool annotate = false;
};

struct DevelopmentScreenshotSuccess {
  Bytes image;
  SnapshotId snapshot_id{};  // not all zero exactly when annotate was asked
  std::uint32_t generation = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint32_t annotation_count = 0;
  bool full_page = false;
  bool annotate = false;
  std::uint8_t format = 0;
  std::uint8_t quality = 0;
};

struct PdfCapture {
  Bytes pdf;
  std::uint32_t generation = 0;
  bool landscape = false;
  bool print_background = false;
  bool prefer_css_page_size = false;
};

struct DownloadCapture {
  std::string file_name;  // a single safe path component
  std::string mime_type;  // printable ASCII, may be empty
  Bytes data;
  std::uint32_t generation = 0;
};

struct ScreenshotCapture {
  Bytes image;
  std::uint32_t generation = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint8_t format = kImagePng;
};

}  // namespace tovrin_mcp::browser
