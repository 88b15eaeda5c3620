#pragma once

// The payloads of the tab and page operations as the browser reads and
// writes them: each request decoded strictly into a plain value (nothing when
// it does not hold together), and each answer encoded from the values it
// reports. Both browsers of the stand-in (the in-memory model and the one
// backed by a real engine) speak through these, so their answers agree byte
// for byte.

#include "dev_peer.hpp"
#include "model/state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_mcp::dev_peer::model::page_wire {

// ---- Tabs ---------------------------------------------------------------------

// The texts are views of the caller's tab, which outlives the answer's encoding.
struct TabRecord {
  TabId id;
  std::uint32_t generation = 1;
  std::uint8_t ownership = 1;
  std::uint8_t state = 0;
  std::string_view url;
  std::string_view title;
};

// 0x002: the tab and the URL (not limited here).
struct NavigateTabRequest {
  TabId tab;
  std::string url;
};
[[nodiscard]] std::optional<NavigateTabRequest> parse_navigate_tab(const Request& request);
// 0x003 and every request that is only a tab.
[[nodiscard]] std::optional<TabId> parse_tab_only(const Request& request);
[[nodiscard]] Reply read_page_answer(std::string_view url, std::string_view title, std::string_view text);
[[nodiscard]] Reply tab_answer(const TabId& tab);
// 0x200: the tabs in increasing order (at most 256 are listed).
[[nodiscard]] Reply tab_list_answer(const std::vector<TabId>& tabs);
// 0x201: the scope, 1 (every tab) or 2 (the foreground tab).
[[nodiscard]] std::optional<std::uint8_t> parse_tabs_query(const Request& request);
// Records in increasing tab order; at most 256 are listed.
[[nodiscard]] Reply tabs_query_answer(std::uint8_t scope, const std::vector<TabRecord>& records);
// 0x202.
struct CreateTabRequest {
  bool background = false;
  std::string url;
};
[[nodiscard]] std::optional<CreateTabRequest> parse_create_tab(const Request& request);
[[nodiscard]] Reply create_tab_answer(const TabId& tab, std::string_view url, std::string_view title);

// ---- Page reading and navigation ----------------------------------------------

// The tab and generation that begin every page request.
struct PageHead {
  TabId tab;
  std::uint32_t generation = 0;
};

// 0x210: kind 1 url, 2 back, 3 forward, 4 reload; level 1 to 3.
struct NavigationRequest {
  PageHead head;
  std::uint8_t kind = 0;
  std::uint8_t level = 0;
  std::string url;
};
[[nodiscard]] std::optional<NavigationRequest> parse_navigation(const Request& request);
[[nodiscard]] Reply navigation_answer(std::uint32_t generation, std::uint8_t level, std::string_view url,
                                      std::string_view title);

// 0x211: condition 1 time, 2 text, 3 selector.
struct WaitRequest {
  PageHead head;
  std::uint8_t condition = 0;
  std::uint32_t timeout_ms = 0;
  std::uint32_t duration_ms = 0;
  std::string needle;
};
[[nodiscard]] std::optional<WaitRequest> parse_wait(const Request& request);
[[nodiscard]] Reply wait_answer(bool satisfied, std::uint8_t condition, std::uint32_t elapsed_ms,
                                std::uint32_t generation);

// 0x300: mode 1 full, 2 interactive; depth up to 100.
struct SnapshotRequest {
  PageHead head;
  std::uint8_t mode = 0;
  std::uint8_t depth = 0;
};
[[nodiscard]] std::optional<SnapshotRequest> parse_snapshot(const Request& request);
struct SnapshotAnswer {
  Id16 id{};
  std::uint32_t generation = 0;
  std::uint8_t mode = 0;
  std::uint8_t depth = 0;
  bool truncated = false;
  std::size_t references = 0;
  std::string url;
  std::string title;
  std::uint64_t total_length = 0;
  std::string text;
};
[[nodiscard]] Reply snapshot_answer(SnapshotAnswer answer);

// 0x400: kind 1 markdown, 2 text, 3 links, 4 console; option bit 0 says a
// selector is given, bits 1 to 3 (markdown only) ask for more.
struct ContentRequest {
  PageHead head;
  std::uint8_t kind = 0;
  std::uint8_t options = 0;
  std::string selector;
};
[[nodiscard]] std::optional<ContentRequest> parse_content(const Request& request);
// The content is cut to what one answer carries; `items` counts console entries.
[[nodiscard]] Reply content_answer(std::uint8_t kind, std::uint32_t generation, std::string_view header,
                                   std::string_view content, std::uint32_t items);

// ---- Captures -------------------------------------------------------------------

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The source fitted into the maximum, keeping its aspect, rounded down.
[[nodiscard]] ImageSize fit(ImageSize source, std::uint32_t max_width, std::uint32_t max_height);

// 0x223: format 1 PNG, 2 JPEG, 3 WEBP; flags bit 0 full page, bit 1 annotate.
struct ScreenshotRequest {
  TabId tab;
  std::uint32_t generation = 0;
  std::uint8_t format = 0;
  std::uint8_t quality = 0;
  std::uint8_t flags = 0;
  ImageSize max;
};
[[nodiscard]] std::optional<ScreenshotRequest> parse_screenshot(const Request& request);
[[nodiscard]] Reply screenshot_answer(const ScreenshotRequest& request, ImageSize source, ImageSize output,
                                      const Id16& snapshot_id, std::uint32_t annotations, Bytes image);

// 0x600: always PNG.
struct CaptureRequest {
  TabId tab;
  std::uint32_t generation = 0;
  ImageSize max;
};
[[nodiscard]] std::optional<CaptureRequest> parse_capture(const Request& request);
[[nodiscard]] Reply capture_answer(std::uint32_t generation, ImageSize source, ImageSize output, Bytes image);

// 0x610: flags bit 0 landscape, bit 1 print background, bit 2 prefer the CSS page size.
struct PdfRequest {
  TabId tab;
  std::uint32_t generation = 0;
  std::uint8_t flags = 0;
};
[[nodiscard]] std::optional<PdfRequest> parse_pdf(const Request& request);
[[nodiscard]] Reply pdf_answer(const PdfRequest& request, Bytes document);

// 0x620.
struct DownloadRequest {
  TabId tab;
  std::uint32_t generation = 0;
  Id16 snapshot_id{};
  std::uint32_t reference = 0;
};
[[nodiscard]] std::optional<DownloadRequest> parse_download(const Request& request);
[[nodiscard]] Reply download_answer(std::uint32_t generation, std::string_view file_name,
                                    std::string_view mime_type, Bytes data);
// A name the client takes as one safe path component.
[[nodiscard]] bool safe_file_name(std::string_view name);

// 0x630: the files' bytes are the body, back to back in list order.
struct UploadFile {
  std::uint64_t size = 0;
  std::string name;
  std::array<std::uint8_t, 32> digest{};
};
struct UploadRequest {
  TabId tab;
  std::uint32_t generation = 0;
  Id16 snapshot_id{};
  std::uint32_t reference = 0;
  std::vector<UploadFile> files;
  std::uint64_t total = 0;
};
[[nodiscard]] std::optional<UploadRequest> parse_upload(const Request& request);
// Whether every file's bytes in `body` are what its digest says.
[[nodiscard]] bool upload_digests_match(const UploadRequest& request, const Bytes& body);
[[nodiscard]] Reply upload_answer(std::uint32_t generation, const UploadRequest& request);

// ---- Act ------------------------------------------------------------------------

enum ActKind : std::uint8_t {
  kClick = 1,
  kType,
  kFill,
  kPress,
  kHover,
  kFocus,
  kCheck,
  kUncheck,
  kSelect,
  kScroll,
  kDrag,
  kClickAt,
  kTypeAt,
  kHoverAt,
  kDragAt,
  kDialogAccept,
  kDialogDismiss,
};

enum ActEffect : std::uint8_t {
  kNavigated = 1,
  kDialogOpened = 2,
  kFocusChanged = 4,
  kScrolledIntoView = 8,
};

struct FillField {
  std::uint32_t reference = 0;
  std::string value;
};

// 0x500 version 2.
struct ActRequest {
  TabId tab;
  std::uint32_t generation = 0;
  Id16 snapshot_id{};
  std::uint8_t kind = 0;
  std::uint8_t text_flags = 0;
  std::uint8_t button = 0;     // 1 left, 2 middle, 3 right
  std::uint8_t direction = 0;  // 1 up, 2 down, 3 left, 4 right
  std::uint32_t click_count = 0;
  std::uint16_t modifiers = 0;  // 1 Shift, 2 Control, 4 Alt, 8 Meta
  std::uint32_t reference = 0;
  std::uint32_t target_reference = 0;
  double x = 0;
  double y = 0;
  double end_x = 0;
  double end_y = 0;
  double amount = 0;
  std::string text;
  std::vector<FillField> fields;

  // Whether the act names elements of a snapshot.
  [[nodiscard]] bool names_elements() const;
  // The number of targets the act reports as completed.
  [[nodiscard]] std::size_t target_count() const;
};
[[nodiscard]] std::optional<ActRequest> parse_act(const Request& request);
[[nodiscard]] Reply act_answer(const ActRequest& request, std::uint8_t effects, std::uint32_t generation,
                               std::uint32_t settled_ms);

// ---- Evaluate ---------------------------------------------------------------------

// 0x700: the script is the body.
struct EvaluateRequest {
  TabId tab;
  std::uint32_t generation = 0;
};
[[nodiscard]] std::optional<EvaluateRequest> parse_evaluate(const Request& request);
// A value the encoding cannot carry is answered as not serializable.
[[nodiscard]] Reply evaluate_answer(std::uint32_t generation, EvalResult result);
[[nodiscard]] Bytes encode_tagged(const Json& value);

// ---- Raw CDP ----------------------------------------------------------------------

enum CdpTarget : std::uint8_t { kBrowser = 1, kPage = 2, kSession = 3, kCloseScope = 4 };

// The largest response body the browser hands out over raw CDP ("TovrinMcp.limits").
inline constexpr std::uint64_t kMaxResponseBodyBytes = 16777216;

// 0x710: the params are a JSON object (null for closing the scope).
struct CdpRequest {
  std::uint8_t target = 0;
  Id16 scope_id{};
  TabId tab;
  Id16 session_id{};
  std::string method;
  Json params;
};
[[nodiscard]] std::optional<CdpRequest> parse_cdp(const Request& request);
// A result (or a protocol error), reported for `tab` at `generation` when
// the command ran in a tab.
[[nodiscard]] Reply cdp_answer(bool protocol_error, const Json& body, const std::optional<TabId>& tab,
                               std::uint32_t generation);
// The same with the body already written as JSON text.
[[nodiscard]] Reply cdp_text_answer(bool protocol_error, const std::string& text, const std::optional<TabId>& tab,
                                    std::uint32_t generation);
// The answer to closing a scope.
[[nodiscard]] Reply cdp_closed_answer();
// Chromium's protocol error for a command on a session it does not know.
[[nodiscard]] Json stale_session_error();

}  // namespace tovrin_mcp::dev_peer::model::page_wire
