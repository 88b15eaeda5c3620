/*
 * The capture operations of the browser port, each an awaitable that yields either the captured
 * bytes or a BrowserError. Every method names a tab and the page generation it expects. The plain
 * screenshot, PDF and download captures differ only in their options; the development screenshot
 * takes a single request record instead.
 */
#pragma once

// The captures family of BrowserPort: screenshots, PDFs and downloads.

#include "browser/port/result.hpp"
#include "browser/records/captures.hpp"
#include "browser/records/common.hpp"
#include "domain/ids.hpp"

#include <cstdint>

namespace tovrin_mcp::browser {

class CapturesPort {
 public:
  virtual ~CapturesPort() = default;

  // max_width and max_height bound the output image. ScreenshotCapture reports both the source
  // size and the output size.
  virtual BrowserTask<ScreenshotCapture> screenshot_capture(const CallContext& ctx, domain::TabRef tab,
                                                            std::uint32_t generation, std::uint32_t max_width,
                                                            std::uint32_t max_height) = 0;
  virtual BrowserTask<PdfCapture> pdf_capture(const CallContext& ctx, domain::TabRef tab,
                                              std::uint32_t generation, bool landscape, bool print_background,
                                              bool prefer_css_page_size) = 0;
  // snapshot_id and reference name an element handle from the accessibility snapshot that
  // snapshot_ax returned.
  virtual BrowserTask<DownloadCapture> download_capture(const CallContext& ctx, domain::TabRef tab,
                                                        std::uint32_t generation, SnapshotId snapshot_id,
                                                        std::uint32_t reference) = 0;
  // Development configurations only; the tab is the request's.
  virtual BrowserTask<DevelopmentScreenshotSuccess> development_screenshot(
      const CallContext& ctx, DevelopmentScreenshotRequest request) = 0;
};

}  // namespace tovrin_mcp::browser
