/*
 * Four capture operations share one pattern: encode the request's metadata, build a decoder that
 * takes the response body by move together with the values the request was made with, and run both
 * through run_encoded for the operation's slot. An encoder's refusal therefore fails before any
 * connection is looked up, and a refused answer is turned into the slot's error by finish.
 */
#include "browser/ipc_browser.hpp"

#include "browser/ipc_browser/run.hpp"
#include "browser/wire/captures.hpp"
#include "browser/wire/development_screenshot.hpp"

#include <utility>

// The operations of IpcBrowser for captures: the screenshot tool's capture, screenshots, PDFs and downloads.

namespace tovrin_mcp::browser {

using namespace ipc_browser_detail;

BrowserTask<DevelopmentScreenshotSuccess> IpcBrowser::development_screenshot(
    const CallContext& ctx, DevelopmentScreenshotRequest request) {
  constexpr PortOperation slot = PortOperation::DevelopmentScreenshot;
  auto metadata = development_screenshot::encode_request(request);
  // The decoder holds request by reference, which stays alive in this frame because the run is
  // awaited before returning; the body is moved out of the response into the result, so r.body is
  // not read after this.
  auto decode = [&request](OperationResponse& r) {
    return development_screenshot::decode_success(r.metadata, std::move(r.body), request);
  };
  auto running = run_encoded<DevelopmentScreenshotSuccess>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<ScreenshotCapture> IpcBrowser::screenshot_capture(const CallContext& ctx, domain::TabRef tab,
                                                              std::uint32_t generation,
                                                              std::uint32_t max_width,
                                                              std::uint32_t max_height) {
  constexpr PortOperation slot = PortOperation::ScreenshotCapture;
  auto metadata = tranche::encode_screenshot_capture(tab, generation, max_width, max_height);
  // Captured by value: the same generation and size limits the request was encoded with are handed
  // to the decoder, so the answer is decoded with the bounds that were sent.
  auto decode = [generation, max_width, max_height](OperationResponse& r) {
    return tranche::decode_screenshot_capture(r.metadata, std::move(r.body), generation, max_width,
                                              max_height);
  };
  auto running = run_encoded<ScreenshotCapture>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<PdfCapture> IpcBrowser::pdf_capture(const CallContext& ctx, domain::TabRef tab,
                                                std::uint32_t generation, bool landscape,
                                                bool print_background, bool prefer_css_page_size) {
  constexpr PortOperation slot = PortOperation::PdfCapture;
  auto metadata =
      tranche::encode_pdf_capture(tab, generation, landscape, print_background, prefer_css_page_size);
  // All three page options reach the decoder as well as the encoder, so the answer is decoded with
  // the options that were requested.
  auto decode = [generation, landscape, print_background, prefer_css_page_size](OperationResponse& r) {
    return tranche::decode_pdf_capture(r.metadata, std::move(r.body), generation, landscape, print_background,
                                       prefer_css_page_size);
  };
  auto running = run_encoded<PdfCapture>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<DownloadCapture> IpcBrowser::download_capture(const CallContext& ctx, domain::TabRef tab,
                                                          std::uint32_t generation, SnapshotId snapshot_id,
                                                          std::uint32_t reference) {
  constexpr PortOperation slot = PortOperation::DownloadCapture;
  auto metadata = tranche::encode_download_capture(tab, generation, snapshot_id, reference);
  // Only generation reaches the decoder; snapshot_id and reference are used solely to build the
  // request.
  auto decode = [generation](OperationResponse& r) {
    return tranche::decode_download_capture(r.metadata, std::move(r.body), generation);
  };
  auto running = run_encoded<DownloadCapture>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

}  // namespace tovrin_mcp::browser
