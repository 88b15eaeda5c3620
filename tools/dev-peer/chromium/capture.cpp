// Captures on Chromium: screenshots (scaled into the requested size, of the
// viewport or the whole page), PDFs, downloads started by clicking a
// snapshot's element into the profile's download folder, and uploads that
// hand the received files to a file input.

#include "chromium/impl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tovrin_mcp::dev_peer::chromium {

namespace {

namespace wire = model::page_wire;
using namespace std::chrono_literals;

// The largest decoded screenshot accepted; a bigger image is answered as CaptureUnavailable.
constexpr std::size_t kMaxImageBytes = 16777216;
// The largest downloaded file handed back; a bigger one is deleted and refused.
constexpr std::uint64_t kMaxDownloadBytes = 33554432;
// One deadline covers both waiting for the download to begin and waiting for it to finish, counted
// from just after the click.
constexpr auto kDownloadLimit = 25s;

// The width and height a PNG's header declares.
std::optional<wire::ImageSize> png_size(const Bytes& png) {
  // In the PNG format, bytes 12 to 15 hold the IHDR chunk type and bytes 16 to 23 hold its width
  // and height as big-endian 32-bit numbers. Fewer than 24 bytes, or another chunk type, gives
  // nothing.
  if (png.size() < 24 || png[12] != 'I' || png[13] != 'H' || png[14] != 'D' || png[15] != 'R') return std::nullopt;
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) | (std::uint32_t{png[at + 2]} << 8) |
           std::uint32_t{png[at + 3]};
  };
  return wire::ImageSize{be32(16), be32(20)};
}

// Writes a new file that only the owner can read. O_EXCL fails on an existing name and O_NOFOLLOW
// fails on a symbolic link, so an upload never overwrites or writes through something already in
// the folder. Returns false on any open, write or close failure.
bool write_private(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t written = 0;
  // write may store fewer bytes than asked, so the loop resumes at the offset reached; a zero or
  // negative return ends it as a failure.
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

}  // namespace

namespace {

// source is the area measured on the page in CSS pixels; output is the size of the image returned.
struct Shot {
  wire::ImageSize source;
  wire::ImageSize output;
  Bytes image;
};

}  // namespace

// Captures the viewport (or the whole page) fitted into `max`; the failure to answer otherwise.
static asio::awaitable<std::expected<Shot, Reply>> capture(ChromiumBrowser::Impl& impl, const TabId& id,
                                                           std::uint8_t format, std::uint8_t quality, bool full_page,
                                                           wire::ImageSize max) {
  const ChromeTab* tab = impl.find(id);
  if (tab == nullptr) co_return std::unexpected(fail(failure::TargetClosed));
  // Copied because the tab may close while the coroutine waits, and the pointer is not used after
  // the await.
  const std::string session = tab->session;
  const CdpReply metrics = co_await impl.call("Page.getLayoutMetrics", Json::object(), session);
  if (metrics.error) co_return std::unexpected(fail(failure::CaptureUnavailable));
  const Json& viewport = metrics.body.value("cssLayoutViewport", Json::object());
  const Json& visual = metrics.body.value("cssVisualViewport", Json::object());
  const Json& content = metrics.body.value("cssContentSize", Json::object());
  Shot shot;
  // A missing or zero viewport size becomes 1, which keeps the scale division below from dividing
  // by zero.
  shot.source.width = static_cast<std::uint32_t>(std::max(1.0, viewport.value("clientWidth", 1.0)));
  shot.source.height = static_cast<std::uint32_t>(std::max(1.0, viewport.value("clientHeight", 1.0)));
  if (full_page) {
    // A full page spans the larger of the viewport and the rounded-up content size in each
    // direction.
    shot.source.width = std::max(shot.source.width, static_cast<std::uint32_t>(std::ceil(content.value("width", 0.0))));
    shot.source.height =
        std::max(shot.source.height, static_cast<std::uint32_t>(std::ceil(content.value("height", 0.0))));
  }
  shot.output = wire::fit(shot.source, max.width, max.height);
  // A zero side from fit, for example from a zero maximum, means nothing can be captured.
  if (shot.output.width == 0 || shot.output.height == 0)
    co_return std::unexpected(fail(failure::CaptureUnavailable));
  // Format 1 is PNG, 2 is JPEG and any other value is WebP; quality is sent only for the two lossy
  // formats.
  Json params{{"format", format == 1 ? "png" : format == 2 ? "jpeg" : "webp"}};
  if (format != 1) params["quality"] = quality;
  // Example: a 1280-wide source fitted to 640 gives scale 0.5. The clip is then 1279.998 wide,
  // which Chromium scales and rounds up to exactly 640.
  const double scale = static_cast<double>(shot.output.width) / shot.source.width;
  // An unscaled viewport shot needs no clip. Otherwise the clip starts at the visual viewport's
  // scroll position, or at the page origin for a full page.
  if (full_page || shot.output.width != shot.source.width || shot.output.height != shot.source.height) {
    params["captureBeyondViewport"] = full_page;
    // Chromium rounds a scaled clip up to whole pixels: a clip a hair under
    // the output size divided by the scale gives exactly the output size.
    params["clip"] = Json{{"x", full_page ? 0.0 : visual.value("pageX", 0.0)},
                          {"y", full_page ? 0.0 : visual.value("pageY", 0.0)},
                          {"width", (shot.output.width - 0.001) / scale},
                          {"height", (shot.output.height - 0.001) / scale},
                          {"scale", scale}};
  }
  const CdpReply captured = co_await impl.call("Page.captureScreenshot", std::move(params), session);
  // The tab is looked up again because it may have closed during the capture.
  if (impl.find(id) == nullptr) co_return std::unexpected(fail(failure::TargetClosed));
  // An error answer, missing data or undecodable base64 all end as CaptureUnavailable.
  auto image = captured.error ? std::nullopt : from_base64(captured.body.value("data", std::string{}));
  if (!image || image->empty() || image->size() > kMaxImageBytes) {
    co_return std::unexpected(fail(failure::CaptureUnavailable));
  }
  // The engine rounds scaled sizes its own way: a PNG says what it holds.
  if (format == 1) {
    const auto size = png_size(*image);
    // Besides being readable, the size the header declares must be nonzero and must not exceed the
    // requested maximum.
    if (!size || size->width == 0 || size->height == 0 || size->width > max.width || size->height > max.height) {
      co_return std::unexpected(fail(failure::CaptureUnavailable));
    }
    // For JPEG and WebP the computed output size stands.
    shot.output = *size;
  }
  shot.image = std::move(*image);
  co_return shot;
}

asio::awaitable<Reply> ChromiumBrowser::Impl::development_screenshot(const Request& request) {
  const auto parsed = wire::parse_screenshot(request);
  if (!parsed) co_return fail(failure::BadRequest);
  auto found = tab_at(parsed->tab, parsed->generation, true);
  if (!found) co_return std::move(found.error());
  const TabId id = parsed->tab;
  Id16 snapshot_id{};
  std::uint32_t annotations = 0;
  if ((parsed->flags & 2) != 0) {
    // The annotations number the page's interactive elements as an
    // interactive snapshot would, so later acts can name them.
    auto rendered = co_await render(**found, 2, 100);
    if (!rendered) co_return std::move(rendered.error());
    annotations = static_cast<std::uint32_t>(rendered->nodes.size());
    // The snapshot is stored under a fresh random id before the capture so the answer can name it.
    // It stays stored even if the capture then fails.
    NodeSnapshot snapshot{model::random_id(), id, parsed->generation, std::move(rendered->nodes)};
    snapshot_id = snapshot.id;
    remember(std::move(snapshot));
  }
  // Bit 1 of the flags asks for the whole page, bit 2 for the annotations above.
  auto shot = co_await capture(*this, id, parsed->format, parsed->quality, (parsed->flags & 1) != 0, parsed->max);
  if (!shot) co_return std::move(shot.error());
  co_return wire::screenshot_answer(*parsed, shot->source, shot->output, snapshot_id, annotations,
                                    std::move(shot->image));
}

asio::awaitable<Reply> ChromiumBrowser::Impl::screenshot_capture(const Request& request) {
  const auto parsed = wire::parse_capture(request);
  if (!parsed) co_return fail(failure::BadRequest);
  auto found = tab_at(parsed->tab, parsed->generation, true);
  if (!found) co_return std::move(found.error());
  // Always a PNG of the viewport, so the output is the size its PNG header declares.
  auto shot = co_await capture(*this, parsed->tab, 1, 0, false, parsed->max);
  if (!shot) co_return std::move(shot.error());
  // This answer must be the exact fit of the source.
  const auto expected = wire::fit(shot->source, parsed->max.width, parsed->max.height);
  // A PNG whose header size differs from the computed fit, through the engine's rounding, is
  // refused rather than answered.
  if (shot->output.width != expected.width || shot->output.height != expected.height) {
    co_return fail(failure::CaptureUnavailable);
  }
  co_return wire::capture_answer(parsed->generation, shot->source, shot->output, std::move(shot->image));
}

asio::awaitable<Reply> ChromiumBrowser::Impl::pdf_capture(const Request& request) {
  const auto parsed = wire::parse_pdf(request);
  if (!parsed) co_return fail(failure::BadRequest);
  auto found = tab_at(parsed->tab, parsed->generation, true);
  if (!found) co_return std::move(found.error());
  // Flag bits 1, 2 and 4 map to landscape, background printing and the page's CSS page size.
  Json params{{"landscape", (parsed->flags & 1) != 0},
                                              {"printBackground", (parsed->flags & 2) != 0},
                                              {"preferCSSPageSize", (parsed->flags & 4) != 0}};
  const CdpReply printed = co_await call("Page.printToPDF", std::move(params),
                                         (*found)->session);
  // Looked up again because the tab may close while Chromium prints.
  if (find(parsed->tab) == nullptr) co_return fail(failure::TargetClosed);
  auto document = printed.error ? std::nullopt : from_base64(printed.body.value("data", std::string{}));
  // A document under five bytes is taken as a failed print.
  if (!document || document->size() < 5) co_return fail(failure::CaptureUnavailable);
  co_return wire::pdf_answer(*parsed, std::move(*document));
}

asio::awaitable<Reply> ChromiumBrowser::Impl::download_capture(const Request& request) {
  const auto parsed = wire::parse_download(request);
  if (!parsed) co_return fail(failure::BadRequest);
  auto found = tab_at(parsed->tab, parsed->generation);
  if (!found) co_return std::move(found.error());
  const TabId id = parsed->tab;
  // A tab with a pending dialog refuses before any click is sent.
  if ((*found)->dialog) co_return fail(failure::DialogPending);
  const auto node = node_of(parsed->snapshot_id, id, parsed->generation, parsed->reference);
  // A reference that resolves to no node, or to node 0, counts as stale.
  if (!node || *node == 0) co_return fail(failure::StaleReference);
  const auto at = co_await node_center(id, *node);
  if (!at) co_return at.error();
  // Downloads listed before the click are skipped: the first new one lands at index `before`.
  const std::size_t before = download_order.size();
  const auto clicked = co_await click_at(id, *at, "left", 1, 0);
  if (!clicked) co_return clicked.error();
  // The first download that began after the click is the element's.
  const auto deadline = Clock::now() + kDownloadLimit;
  // Both waits are given the same deadline, so beginning and ending together get at most
  // kDownloadLimit.
  const bool began = co_await until([&] { return download_order.size() > before; }, deadline);
  if (!began) co_return fail(failure::Refused);
  const std::string guid = download_order[before];
  const bool ended = co_await until(
      [&] {
        const auto it = downloads.find(guid);
        // A download that vanished from the map also ends the wait, and is then treated as
        // interrupted below.
        return it == downloads.end() || it->second.state == "completed" || it->second.state == "canceled";
      },
      deadline);
  const auto it = downloads.find(guid);
  if (!ended || it == downloads.end() || it->second.state != "completed")
    co_return fail(failure::DownloadInterrupted);
  // Copied before the erase, which drops the entry from the map.
  const Download download = it->second;
  downloads.erase(it);
  // The downloaded bytes are read from a file named by the guid in the profile's download folder.
  const std::string path = download_dir + "/" + guid;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // An unreadable size or an oversized file is deleted and refused.
  if (ec || size > kMaxDownloadBytes) {
    std::filesystem::remove(path, ec);
    co_return fail(failure::Refused);
  }
  std::ifstream in(path, std::ios::binary);
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file is deleted once read, whatever the outcome below.
  std::filesystem::remove(path, ec);
  // The name is checked only after reading, so the file is already removed when the name is
  // refused.
  if (!wire::safe_file_name(download.name)) co_return fail(failure::UnsafeDownload);
  const ChromeTab* tab = find(id);
  if (tab == nullptr) co_return fail(failure::TargetClosed);
  co_return wire::download_answer(parsed->generation, download.name, "", std::move(data));
}

asio::awaitable<Reply> ChromiumBrowser::Impl::upload_assign(const Request& request) {
  const auto parsed = wire::parse_upload(request);
  if (!parsed) co_return fail(failure::BadRequest);
  auto found = tab_at(parsed->tab, parsed->generation);
  if (!found) co_return std::move(found.error());
  const TabId id = parsed->tab;
  const auto node = node_of(parsed->snapshot_id, id, parsed->generation, parsed->reference);
  if (!node || *node == 0) co_return fail(failure::StaleReference);
  // The body is the files back to back; each must be what its digest says.
  if (!wire::upload_digests_match(*parsed, request.body)) co_return fail(failure::Refused);
  // The page reads the files from disk: a private folder per upload, kept
  // until the browser goes (a form may send them much later).
  char folder[] = "XXXXXX";
  // mkdtemp replaces the trailing XXXXXX of upload_dir/XXXXXX in place with a unique name and
  // creates that folder.
  std::string dir = upload_dir + "/" + folder;
  if (::mkdtemp(dir.data()) == nullptr) co_return fail(failure::Refused);
  Json paths = Json::array();
  std::size_t offset = 0;
  for (const auto& file : parsed->files) {
    const std::string path = dir + "/" + file.name;
    // The files lie back to back in the body in listed order, and offset advances by each declared
    // size. A failure returns with the folder and any files already written left in place.
    if (!write_private(path, request.body.data() + offset, static_cast<std::size_t>(file.size))) {
      co_return fail(failure::Refused);
    }
    offset += static_cast<std::size_t>(file.size);
    paths.push_back(path);
  }
  // Chromium receives the written paths and the backend node id taken from the snapshot.
  Json params{{"files", std::move(paths)}, {"backendNodeId", *node}};
  const CdpReply assigned =
      co_await call("DOM.setFileInputFiles", std::move(params),
                    (*found)->session);
  const ChromeTab* tab = find(id);
  if (tab == nullptr) co_return fail(failure::TargetClosed);
  // An error naming a missing node means the reference went stale; any other error is a refusal.
  if (assigned.error) {
    co_return fail(assigned.message().find("No node") != std::string::npos ? failure::StaleReference
                                                                           : failure::Refused);
  }
  // The answer carries the tab's generation as read after the call.
  co_return wire::upload_answer(tab->generation, *parsed);
}

}  // namespace tovrin_mcp::dev_peer::chromium
