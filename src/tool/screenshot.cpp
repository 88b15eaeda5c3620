/*
 * Implements the screenshot tool. screenshot_tool checks the arguments, then takes one of two
 * paths. Selector, clip or scale requests (unrestricted mode only) go through the visual capture
 * module and advanced_screenshot_success. All other requests build a Plain request for the
 * broker's development screenshot in plain_screenshot, which falls back to devtools_screenshot's
 * raw-CDP capture in a fresh scope when capture is unavailable and no annotation was asked for.
 * Both paths answer an image with the same structured fields, or a saved file and its path when
 * saveTo asks for one. Strict base64 coding, the schemas and the table row live here as well.
 */
#include "tool/screenshot.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <expected>
#include <limits>
#include <utility>

#include "domain/json.hpp"

#include "boundary/page_generation.hpp"
#include "browser/records/captures.hpp"
#include "domain/ids.hpp"
#include "tool/tool_results.hpp"
#include "tool/tool_table.hpp"
#include "visual/capture.hpp"
#include "visual/capture_args.hpp"
#include "visual/capture_files.hpp"
#include "visual/window.hpp"

namespace tovrin_mcp::tool {

using Json = nlohmann::json;

namespace {

// Failure texts the body answers as tool results for arguments that pass the reader but not the
// body's own checks, and for capture failures.
constexpr std::string_view kBadSaveTo =
    "saveTo must be true or a file name of letters, digits, '.', '_' or '-' (no directories)";
constexpr std::string_view kBadFormat = "screenshot format must be jpeg, png, or webp";
constexpr std::string_view kPngQuality = "PNG screenshots do not accept quality";
constexpr std::string_view kBadQuality = "screenshot quality must be 0..100";
constexpr std::string_view kBadDimensions =
    "screenshot dimensions must be 1..4096 and at most 8,388,608 pixels";
constexpr std::string_view kUnavailable =
    "screenshot capture is unavailable for this page; retry after the page finishes loading";
constexpr std::string_view kStalePage =
    "page id is stale or unknown; call tabs list and use a current page id";
// The pixel budget named in kBadDimensions, equal to 4096 × 2048; it also derives the missing side
// when size gives only width or height.
constexpr std::uint64_t kMaxPixels = 8388608;

// Standard base64 alphabet: a character's position is its 6-bit value, which base64_encode indexes
// and base64_decode looks up.
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// code is the browser's image code, name the argument word and schema enum value, mime the content
// type of the inline image.
struct Format {
  std::uint8_t code;
  std::string_view name;
  std::string_view mime;
};
// In the order the schemas list them.
constexpr std::array<Format, 3> kFormats{{{browser::kImageJpeg, "jpeg", "image/jpeg"},
                                          {browser::kImagePng, "png", "image/png"},
                                          {browser::kImageWebp, "webp", "image/webp"}}};
// Built from kFormats so the schema enum, the output schema and format_named always agree on the
// words.
constexpr std::array<std::string_view, kFormats.size()> kFormatWords{kFormats[0].name, kFormats[1].name,
                                                                     kFormats[2].name};

// Exact, case-sensitive match: "PNG" is unknown and gives nullptr, which callers turn into
// kBadFormat.
const Format* format_named(std::string_view name) {
  for (const auto& format : kFormats) {
    if (format.name == name) return &format;
  }
  return nullptr;
}

// Maps a browser image code back to its entry; an unknown code falls back to the png entry.
const Format& format_of(std::uint8_t code) {
  for (const auto& format : kFormats) {
    if (format.code == code) return format;
  }
  return kFormats[1];  // png
}

// The save request: none, a generated name, or the given name.
struct SaveRequest {
  bool save = false;
  std::optional<std::string> name;
};

// Absent, null and false all mean no save; true asks for a generated name; a string passing
// visual::valid_file_name is used as the name. Any other value, such as 5, an object or "a/b.png",
// gives nullopt and the caller's kBadSaveTo.
std::optional<SaveRequest> save_request(const std::optional<Json>& save_to) {
  if (!save_to || save_to->is_null()) return SaveRequest{};
  if (save_to->is_boolean()) return SaveRequest{save_to->get<bool>(), std::nullopt};
  if (save_to->is_string() && visual::valid_file_name(save_to->get_ref<const std::string&>())) {
    return SaveRequest{true, save_to->get<std::string>()};
  }
  return std::nullopt;
}

// A quality given as a non-negative integer up to 100.
std::optional<std::uint8_t> quality_of(const Json& value) {
  // Only unsigned JSON integers pass: -1 and 80.5 are refused, and 101 fails the range check,
  // while 0 and 100 are accepted.
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto quality = value.get<std::uint64_t>();
  if (quality > 100) return std::nullopt;
  return static_cast<std::uint8_t>(quality);
}

// NaN and values up to 0 give 0, values at or past the uint32 maximum clamp to it, and everything
// else truncates, so 1279.9 becomes 1279.
std::uint32_t saturate(double value) {
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(value);
}

// A missing key, a non-numeric member or a non-object reads as 0.
double number_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  const auto found = object.find(key);
  return found != object.end() && found->is_number() ? found->get<double>() : 0;
}

struct Area {
  double x = 0, y = 0, width = 0, height = 0;
};

// A full page uses the CSS content size; otherwise the visual viewport's page offset and client
// size in document coordinates. Missing members read as 0, which sends the caller into the metrics
// override.
Area area_of(const Json& metrics, bool full_page) {
  const Json empty = Json::object();
  const auto member = [&](std::string_view key) -> const Json& {
    if (!metrics.is_object()) return empty;
    const auto found = metrics.find(key);
    return found != metrics.end() ? *found : empty;
  };
  if (full_page) {
    const Json& size = member("cssContentSize");
    return {number_at(size, "x"), number_at(size, "y"), number_at(size, "width"), number_at(size, "height")};
  }
  const Json& viewport = member("cssVisualViewport");
  return {number_at(viewport, "pageX"), number_at(viewport, "pageY"), number_at(viewport, "clientWidth"),
          number_at(viewport, "clientHeight")};
}

// The checked request of the plain path. width and height bound the output size, and format points
// into kFormats and is never null once screenshot_tool has built it.
struct Plain {
  std::uint32_t page = 0;
  const Format* format = nullptr;
  std::uint8_t quality = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool full_page = false;
  bool annotate = false;
};

mcp::ToolResult image_result(std::string data, std::string_view mime, Json structured) {
  mcp::ToolResult result;
  result.content.emplace_back(mcp::ImageContent{std::move(data), std::string(mime)});
  result.structured = std::move(structured);
  result.is_error = false;
  return result;
}

// One page command of the raw-CDP capture: a protocol error is the
// unavailable text, a broker or browser failure the text of its kind.
asio::awaitable<std::expected<browser::CdpSuccess, std::string>> page_command(
    const TovrinMcpService& service, const browser::CallContext& ctx, domain::Bytes16 scope,
    domain::TabRef tab, std::string method, Json params) {
  // Every command carries the caller's scope id, so the whole capture, override included, runs in
  // one raw-CDP scope that the caller closes.
  browser::CdpRequest request{std::move(method), browser::cdp_target::Page{tab}, std::move(params), scope};
  auto sent = co_await boundary::raw_cdp(*service.broker(), service.tool_context(), ctx, std::move(request));
  // A request the browser client cannot build fails as Operation.
  if (!sent && sent.error() == broker::BrokerError::Operation)
    co_return std::unexpected(std::string(kUnavailable));
  // Other broker failures keep their own texts, such as a stale page or a cancellation.
  if (!sent) co_return std::unexpected(std::string(tool_failure_message(sent.error())));
  // A CDP protocol error from any step is reported as the generic unavailable text.
  if (std::holds_alternative<browser::CdpProtocolError>(sent->result))
    co_return std::unexpected(std::string(kUnavailable));
  co_return std::move(*sent);
}

// Depends on page_command having already turned CdpProtocolError replies into failures; std::get
// throws if the result holds any other alternative.
const Json& value_of(const browser::CdpSuccess& success) {
  return std::get<browser::CdpCommandResult>(success.result).value;
}

// The capture commands in `scope`; the caller closes the scope.
asio::awaitable<std::expected<mcp::ToolResult, std::string>> devtools_capture(const TovrinMcpService& service,
                                                                              const browser::CallContext& ctx,
                                                                              domain::Bytes16 scope,
                                                                              domain::TabRef tab,
                                                                              Plain plain) {
  auto metrics = co_await page_command(service, ctx, scope, tab, "Page.getLayoutMetrics", Json::object());
  if (!metrics) co_return std::unexpected(std::move(metrics.error()));
  Area area = area_of(value_of(*metrics), plain.full_page);
  bool overridden = false;
  // A width below 1, for instance when no metrics came back, triggers a fixed device-metrics
  // override followed by a second read of the metrics.
  if (area.width < 1) {
    Json metrics_override{{"width", 1280}, {"height", 800}, {"deviceScaleFactor", 0}, {"mobile", false}};
    auto set = co_await page_command(service, ctx, scope, tab, "Emulation.setDeviceMetricsOverride",
                                     std::move(metrics_override));
    if (!set) co_return std::unexpected(std::move(set.error()));
    overridden = true;
    auto again = co_await page_command(service, ctx, scope, tab, "Page.getLayoutMetrics", Json::object());
    if (!again) co_return std::unexpected(std::move(again.error()));
    area = area_of(value_of(*again), plain.full_page);
  }
  // If the metrics are still empty after the override, the capture is refused instead of asking
  // for a zero-size clip.
  if (area.width < 1 || area.height < 1) co_return std::unexpected(std::string(kUnavailable));
  // The capture shrinks to fit inside the output bounds and is never enlarged: a 2560×1600 area
  // with bounds 1024×768 gives min(1, 0.4, 0.48) = 0.4, so the output is 1024×640.
  const double scale = std::min({1.0, plain.width / area.width, plain.height / area.height});
  Json capture{
      {"format", std::string(plain.format->name)},
      {"fromSurface", true},
      {"captureBeyondViewport", plain.full_page},
      {"clip",
       Json{{"x", area.x}, {"y", area.y}, {"width", area.width}, {"height", area.height}, {"scale", scale}}}};
  // PNG takes no quality; screenshot_tool has already refused a quality for PNG.
  if (plain.format->code != browser::kImagePng) capture["quality"] = plain.quality;
  auto captured =
      co_await page_command(service, ctx, scope, tab, "Page.captureScreenshot", std::move(capture));
  // The override is cleared whether or not the capture succeeded, before any capture failure is
  // reported; the outcome of clearing it is ignored.
  if (overridden) {
    (void)co_await page_command(service, ctx, scope, tab, "Emulation.clearDeviceMetricsOverride",
                                Json::object());
  }
  if (!captured) co_return std::unexpected(std::move(captured.error()));
  const Json& reply = value_of(*captured);
  const auto data = reply.is_object() ? reply.find("data") : reply.end();
  // The reply must be an object whose data member is a string.
  if (!reply.is_object() || data == reply.end() || !data->is_string()) {
    co_return std::unexpected(std::string(kUnavailable));
  }
  // A reply whose data is not an image is the browser's fault, not a capture.
  const auto decoded = base64_decode(data->get_ref<const std::string&>());
  if (!decoded) co_return std::unexpected(std::string("browser returned invalid screenshot data"));
  // Source sizes round up and output sizes round down to at least 1: a 1000.5 px wide area at
  // scale 0.4 gives sourceWidth 1001 and outputWidth 400. This path never annotates.
  Json structured{{"page", plain.page},
                  {"format", std::string(plain.format->name)},
                  {"generation", captured->generation},
                  {"sourceWidth", saturate(std::ceil(area.width))},
                  {"sourceHeight", saturate(std::ceil(area.height))},
                  {"outputWidth", std::max<std::uint32_t>(saturate(std::floor(area.width * scale)), 1)},
                  {"outputHeight", std::max<std::uint32_t>(saturate(std::floor(area.height * scale)), 1)},
                  {"encodedLength", decoded->size()},
                  {"fullPage", plain.full_page},
                  {"annotate", false}};
  co_return image_result(data->get<std::string>(), plain.format->mime, std::move(structured));
}

// Takes the session lock only to resolve the page to its tab and releases it before any browser
// call. It takes no publication gate.
asio::awaitable<ToolOutcome> devtools_screenshot(const TovrinMcpService& service,
                                                 const browser::CallContext& ctx, Plain plain) {
  std::optional<domain::TabRef> tab;
  {
    auto session = co_await service.tool_context().compatibility(ctx);
    if (!session) co_return tool_failure(session.error());
    tab = (*session)->registry().resolve(plain.page);
  }
  // A page the registry cannot resolve is refused before any scope is opened.
  if (!tab) co_return failure_message(kStalePage);
  domain::Bytes16 scope = domain::random_uuid_v4();
  // Draws a new id while every byte of the UUID is zero, so the scope id always has a non-zero
  // byte.
  while (std::all_of(scope.begin(), scope.end(), [](std::uint8_t b) { return b == 0; })) {
    scope = domain::random_uuid_v4();
  }
  auto captured = co_await devtools_capture(service, ctx, scope, *tab, plain);
  // The scope is closed after the capture whether it succeeded or failed, and before any failure
  // is answered.
  co_await visual::close_scope(visual_context(service, ctx), scope);
  if (!captured) co_return failure_message_owned(std::move(captured.error()));
  co_return std::move(*captured);
}

// Holds the publication gate across the browser capture. The session lock is taken once before the
// call to read the tab, generation and epoch, and again after the call only for annotation. The
// devtools fallback starts after the gate's block has closed.
asio::awaitable<ToolOutcome> plain_screenshot(const TovrinMcpService& service,
                                              const browser::CallContext& ctx, Plain plain) {
  auto& tools = service.tool_context();
  std::optional<browser::DevelopmentScreenshotSuccess> shot;
  std::optional<broker::BrokerError> failed;
  {
    auto gate = co_await tools.publication_gate(ctx);
    if (!gate) co_return tool_failure(gate.error());
    browser::DevelopmentScreenshotRequest request;
    std::optional<std::uint64_t> epoch;
    {
      auto session = co_await tools.compatibility(ctx);
      if (!session) co_return tool_failure(session.error());
      const auto& registry = (*session)->registry();
      const auto tab = registry.resolve(plain.page);
      const auto generation = registry.generation(plain.page);
      epoch = registry.epoch(plain.page);
      // If any of tab, generation or epoch is missing, the page is treated as unknown and nothing
      // is sent to the browser.
      if (!tab || !generation || !epoch) co_return tool_failure(broker::BrokerError::UnknownPage);
      request = {*tab,          *generation,        plain.width,     plain.height,
                 plain.quality, plain.format->code, plain.full_page, plain.annotate};
    }
    auto answer = co_await service.broker()->development_screenshot_agent_page(ctx, tools.client_id(),
                                                                               tools.session(), request);
    if (!answer) {
      failed = answer.error();
    } else if (plain.annotate) {
      auto session = co_await tools.compatibility(ctx);
      if (!session) co_return tool_failure(session.error());
      auto& registry = (*session)->registry();
      // Compares the tab, generation and epoch read before the call with their current values; any
      // change means the page moved while the capture ran, so no snapshot is recorded.
      const bool unchanged = registry.resolve(plain.page) == request.tab &&
                             registry.generation(plain.page) == request.generation &&
                             registry.epoch(plain.page) == epoch;
      // The browser must confirm the annotation and report a non-zero snapshot id, the requested
      // generation and at most 4096 annotations; otherwise the capture is refused as Operation.
      const bool annotated = answer->annotate &&
                             std::any_of(answer->snapshot_id.begin(), answer->snapshot_id.end(),
                                         [](std::uint8_t b) { return b != 0; }) &&
                             answer->generation == request.generation && answer->annotation_count <= 4096;
      if (!unchanged) {
        failed = broker::BrokerError::DocumentChanged;
      } else if (!annotated) {
        failed = broker::BrokerError::Operation;
      } else {
        // Records the annotated capture as the page's latest snapshot only when both checks hold,
        // while the session lock is still held.
        registry.set_latest_snapshot(boundary::LatestSnapshot{plain.page, request.tab, answer->generation,
                                                              answer->snapshot_id, answer->annotation_count});
        shot = std::move(*answer);
      }
    } else {
      shot = std::move(*answer);
    }
  }
  if (failed) {
    // Only an unavailable capture without annotation falls back to raw CDP, because annotations
    // and their snapshot come only from the broker path.
    if (*failed == broker::BrokerError::CaptureUnavailable && !plain.annotate) {
      co_return co_await devtools_screenshot(service, ctx, plain);
    }
    co_return tool_failure(*failed);
  }
  // The format comes from the browser's answer and not from the request, so an unexpected code is
  // reported as png.
  const Format& format = format_of(shot->format);
  Json structured{{"page", plain.page},
                  {"format", std::string(format.name)},
                  {"generation", shot->generation},
                  {"sourceWidth", shot->source_width},
                  {"sourceHeight", shot->source_height},
                  {"outputWidth", shot->output_width},
                  {"outputHeight", shot->output_height},
                  {"encodedLength", shot->image.size()},
                  {"fullPage", shot->full_page},
                  {"annotate", shot->annotate}};
  co_return image_result(base64_encode(shot->image), format.mime, std::move(structured));
}

// An error result holding only the given text, with no structured content.
mcp::ToolResult text_failure(std::string text) {
  mcp::ToolResult result;
  result.content.emplace_back(mcp::TextContent{std::move(text)});
  result.is_error = true;
  return result;
}

// Saves the image of an ordinary screenshot and points the result at the file.
mcp::ToolResult save_screenshot_result(const TovrinMcpService& service, mcp::ToolResult result,
                                       const std::optional<std::string>& save_to) {
  // Error results and results without content pass through unchanged, so a failed capture is never
  // saved.
  if (result.is_error.value_or(false) || result.content.empty()) return result;
  const auto image = std::find_if(result.content.begin(), result.content.end(), [](const auto& item) {
    return std::holds_alternative<mcp::ImageContent>(item);
  });
  if (image == result.content.end()) return result;
  const auto bytes = base64_decode(std::get<mcp::ImageContent>(*image).data);
  // The image is decoded so the file holds the raw bytes, not base64 text.
  if (!bytes) return failure_message("browser returned invalid screenshot data");
  // The file extension is the structured format word, or jpeg when the result reports none.
  std::string extension = "jpeg";
  if (result.structured && result.structured->is_object()) {
    const auto format = result.structured->find("format");
    if (format != result.structured->end() && format->is_string()) extension = format->get<std::string>();
  }
  auto saved = visual::save_capture(service.visual(), save_to, extension, *bytes);
  if (!saved) return text_failure(std::move(saved.error()));
  // The inline image is replaced by a single text line, and the structured result gains the
  // absolute path.
  result.content.clear();
  result.content.emplace_back(mcp::TextContent{"saved screenshot to " + saved->string()});
  if (result.structured && result.structured->is_object()) (*result.structured)["path"] = saved->string();
  return result;
}

// Source sizes and encodedLength are held to at least 1 so the output schema's minimum of 1 holds.
// scale is rounded to three decimals, so 1.33333 is reported as 1.333.
mcp::ToolResult advanced_screenshot_success(const TovrinMcpService& service, std::uint32_t page,
                                            const visual::Capture& capture, bool full_page,
                                            const SaveRequest& save) {
  Json structured{{"page", page},
                  {"format", std::string(capture.format)},
                  {"generation", capture.generation},
                  {"sourceWidth", std::max<std::uint32_t>(saturate(std::ceil(capture.region.width)), 1)},
                  {"sourceHeight", std::max<std::uint32_t>(saturate(std::ceil(capture.region.height)), 1)},
                  {"outputWidth", capture.output_width},
                  {"outputHeight", capture.output_height},
                  {"encodedLength", std::max<std::size_t>(capture.bytes.size(), 1)},
                  {"fullPage", full_page},
                  {"annotate", false},
                  {"scale", std::round(capture.scale * 1000) / 1000}};
  // Saving answers a text line such as "saved 2048x1536 png to …" in place of the inline image.
  if (save.save) {
    auto saved = visual::save_capture(service.visual(), save.name, capture.format, capture.bytes);
    if (!saved) return text_failure(std::move(saved.error()));
    structured["path"] = saved->string();
    mcp::ToolResult result;
    result.content.emplace_back(mcp::TextContent{"saved " + std::to_string(capture.output_width) + "x" +
                                                 std::to_string(capture.output_height) + " " +
                                                 std::string(capture.format) + " to " + saved->string()});
    result.structured = std::move(structured);
    result.is_error = false;
    return result;
  }
  // A capture format that is not in kFormats is sent as image/jpeg.
  const Format* format = format_named(capture.format);
  return image_result(base64_encode(capture.bytes), format != nullptr ? format->mime : "image/jpeg",
                      std::move(structured));
}

}  // namespace

// Bundles the broker, tool context, visual store and call context for the visual module; broker
// error kinds map to their tool failure texts.
visual::VisualContext visual_context(const TovrinMcpService& service, const browser::CallContext& ctx) {
  return visual::VisualContext{*service.broker(), service.tool_context(), service.visual(), ctx,
                               [](broker::BrokerError error) { return tool_failure_message(error); }};
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Reserves ceil(n / 3) × 4 characters, the exact encoded length including padding.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full group of three bytes forms one 24-bit number that is split into four 6-bit indexes.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
    out += kBase64Alphabet[n & 63];
  }
  // A tail of one byte gives two characters and "=="; a tail of two bytes gives three characters
  // and "=". For example, the single byte 0x4D gives indexes 19 and 16, which is "TQ==".
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (two ? std::uint32_t{bytes[i + 1]} << 8 : 0u);
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += two ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Only lengths that are a multiple of 4 are accepted, so unpadded base64 is refused. Empty text
  // decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t n = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // "=" is accepted only in the last group, at position 3, or at position 2 when position 3 is
      // "=" as well; "=" anywhere else fails the alphabet lookup.
      if (c == '=' && last && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        ++padding;
        n <<= 6;
        continue;
      }
      const auto at = kBase64Alphabet.find(c);
      // A non-alphabet character, or any data character after padding, refuses the whole text.
      if (at == std::string_view::npos || padding > 0) return std::nullopt;
      n = (n << 6) | static_cast<std::uint32_t>(at);
    }
    // Bits under the padding must be zero in the strict form.
    if ((padding == 1 && (n & 0xFF) != 0) || (padding == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    // With two padding characters one byte is written, with one padding character two bytes:
    // "TQ==" gives 0x4D, while "TR==" leaves bits set under the padding and is refused.
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

// The save request is checked first, so a bad saveTo is refused before any mode or format check. A
// JSON-null quality counts as absent.
asio::awaitable<ToolOutcome> screenshot_tool(const TovrinMcpService& service, canonical_screenshot::Args args,
                                             const browser::CallContext& ctx) {
  const auto save = save_request(args.save_to);
  if (!save) co_return failure_message(kBadSaveTo);
  const bool annotate = args.annotate.value_or(false);
  const bool full_page = args.full_page.value_or(false);
  const std::optional<Json> quality =
      args.quality && !args.quality->is_null() ? args.quality : std::optional<Json>{};

  // Any of scale, clip or selector selects the visual path, which requires unrestricted mode and
  // accepts neither annotate nor size.
  if (args.scale || args.clip || args.selector) {
    if (!service.unrestricted())
      co_return failure_message("selector, clip and scale captures require unrestricted mode");
    if (annotate || args.size) {
      co_return failure_message("selector, clip and scale captures do not accept annotate or size");
    }
    // This path defaults to png, while the plain path defaults to jpeg.
    const Format* format = format_named(args.format.value_or("png"));
    if (format == nullptr) co_return failure_message(kBadFormat);
    if (format->code == browser::kImagePng && quality) co_return failure_message(kPngQuality);
    if (quality && !quality_of(*quality)) co_return failure_message(kBadQuality);
    // The range is checked here as well as in the schema; a non-finite scale such as NaN fails it
    // too.
    if (args.scale && !(std::isfinite(*args.scale) && *args.scale >= 0.25 && *args.scale <= 4)) {
      co_return failure_message("screenshot scale must be 0.25..4");
    }
    visual::CaptureOptions options;
    options.scale = args.scale;
    options.format = std::string(format->name);
    options.selector = args.selector;
    if (quality) options.quality = quality_of(*quality);
    options.full_page = full_page;
    if (args.clip) {
      // visual::parse_rect judges the clip object, and its refusal text is answered as it stands.
      auto rect = visual::parse_rect(*args.clip);
      if (!rect) co_return failure_message_owned(std::move(rect.error()));
      options.clip = *rect;
    }
    const auto visual = visual_context(service, ctx);
    // The page is made capturable first; only then is capture_unchecked called.
    auto capturable = co_await visual::ensure_capturable(visual, args.page);
    if (!capturable) co_return failure_message_owned(std::move(capturable.error()));
    auto capture = co_await visual::capture_unchecked(visual, args.page, options);
    if (!capture) co_return failure_message_owned(std::move(capture.error()));
    co_return advanced_screenshot_success(service, args.page, *capture, full_page, *save);
  }

  // In unrestricted mode the plain path also makes the page capturable before the broker is asked.
  if (service.unrestricted()) {
    auto capturable = co_await visual::ensure_capturable(visual_context(service, ctx), args.page);
    if (!capturable) co_return failure_message_owned(std::move(capturable.error()));
  }
  const Format* format = format_named(args.format.value_or("jpeg"));
  if (format == nullptr) co_return failure_message(kBadFormat);
  // Starts from 1024×768 bounds. Quality 0 stays only for PNG, which sends none.
  Plain plain{args.page, format, 0, 1024, 768, full_page, annotate};
  if (format->code == browser::kImagePng) {
    if (quality) co_return failure_message(kPngQuality);
  } else if (quality) {
    const auto given = quality_of(*quality);
    if (!given) co_return failure_message(kBadQuality);
    plain.quality = *given;
  } else {
    // JPEG and WebP default to quality 80.
    plain.quality = 80;
  }
  // Both sides given are used as they are. With one side, the other is min(kMaxPixels / side,
  // 4096): width 3000 gives height 2796, while width 1000 gives 4096. A side of 0 is divided as 1
  // and then fails the range check below.
  if (args.size) {
    const auto& size = *args.size;
    if (size.width && size.height) {
      plain.width = *size.width;
      plain.height = *size.height;
    } else if (size.width) {
      plain.width = *size.width;
      plain.height = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(kMaxPixels / std::max<std::uint32_t>(*size.width, 1), 4096));
    } else if (size.height) {
      plain.height = *size.height;
      plain.width = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(kMaxPixels / std::max<std::uint32_t>(*size.height, 1), 4096));
    }
  }
  // The bounds are checked after the missing side is derived: each side must be within 1..4096 and
  // the product within kMaxPixels, so both 4096 and 4096 fail the product check.
  if (plain.width < 1 || plain.width > 4096 || plain.height < 1 || plain.height > 4096 ||
      static_cast<std::uint64_t>(plain.width) * plain.height > kMaxPixels) {
    co_return failure_message(kBadDimensions);
  }
  auto shot = co_await plain_screenshot(service, ctx, plain);
  // Protocol errors and unsaved results pass through; save_screenshot_result itself skips error
  // results.
  if (!shot || !save->save) co_return shot;
  co_return save_screenshot_result(service, std::move(*shot), save->name);
}

namespace {

using ScreenshotArgs = canonical_screenshot::Args;

// Reduces a refusal of the nested size record to nullopt, dropping its detail.
std::optional<canonical_screenshot::Size> read_size(nlohmann::json&& value) {
  auto size = canonical_screenshot::Size::read(std::move(value));
  if (!size) return std::nullopt;
  return *size;
}

nlohmann::json bounded_integer_schema(std::optional<int> minimum, std::optional<int> maximum) {
  nlohmann::json s{{"type", "integer"}};
  if (minimum) s["minimum"] = *minimum;
  if (maximum) s["maximum"] = *maximum;
  return s;
}

// Holds both sides to 1..4096, the same bounds screenshot_tool checks.
nlohmann::json size_schema() {
  nlohmann::json size{{"type", "object"}};
  size["description"] = "Maximum output size; the aspect ratio is kept, so width or height alone is enough.";
  size["properties"] =
      nlohmann::json{{"width", bounded_integer_schema(1, 4096)}, {"height", bounded_integer_schema(1, 4096)}};
  size["additionalProperties"] = false;
  return size;
}

// The clip offsets may be 0, but its width and height must be positive, and all four members are
// required.
nlohmann::json clip_schema() {
  const nlohmann::json non_negative{{"type", "number"}, {"minimum", 0}};
  const nlohmann::json positive{{"type", "number"}, {"exclusiveMinimum", 0}};
  nlohmann::json clip{{"type", "object"}};
  clip["description"] = "Document-coordinate CSS-pixel rectangle to capture.";
  clip["properties"] =
      nlohmann::json{{"x", non_negative}, {"y", non_negative}, {"width", positive}, {"height", positive}};
  clip["required"] = nlohmann::json::array({"x", "y", "width", "height"});
  clip["additionalProperties"] = false;
  return clip;
}

// A 1..128 character name or a boolean; the characters allowed in the name are judged by
// visual::valid_file_name, not by the schema.
nlohmann::json save_to_schema() {
  nlohmann::json file_name{{"type", "string"}};
  file_name["minLength"] = 1;
  file_name["maxLength"] = 128;
  nlohmann::json save_to = nlohmann::json::object();
  save_to["description"] =
      "Save to a file instead of returning the image inline: a file name (letters, digits, . _ -) or true "
      "for an automatic name. The structured result reports the absolute path.";
  save_to["oneOf"] = nlohmann::json::array({std::move(file_name), nlohmann::json{{"type", "boolean"}}});
  return save_to;
}

// The structured result of a capture.
nlohmann::json screenshot_output_schema() {
  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  auto add = [&](std::string key, nlohmann::json schema, bool is_required) {
    if (is_required) required.push_back(key);
    properties[std::move(key)] = std::move(schema);
  };
  nlohmann::json format{{"type", "string"}};
  format["enum"] = kFormatWords;
  add("page", bounded_integer_schema(1, std::nullopt), true);
  add("format", std::move(format), true);
  for (const char* key :
       {"generation", "sourceWidth", "sourceHeight", "outputWidth", "outputHeight", "encodedLength"}) {
    add(key, bounded_integer_schema(1, std::nullopt), true);
  }
  add("fullPage", nlohmann::json{{"type", "boolean"}}, true);
  add("annotate", nlohmann::json{{"type", "boolean"}}, true);
  add("scale", nlohmann::json{{"type", "number"}}, false);
  add("path", nlohmann::json{{"type", "string"}}, false);
  nlohmann::json root = nlohmann::json::object();
  root["$schema"] = kJsonSchemaDraft202012;
  root["type"] = "object";
  root["properties"] = std::move(properties);
  root["required"] = std::move(required);
  root["additionalProperties"] = false;
  return root;
}

// Tool text shown to clients; its defaults must stay in step with the 1024×768 and jpeg defaults
// of screenshot_tool.
constexpr std::string_view kScreenshotDescription =
    "Capture a screenshot of the page, returned inline. Defaults to JPEG at 1024x768; prefer snapshot for "
    "structure/actions. Unrestricted mode also accepts `selector` (CSS, `>>>` pierces shadow roots), `clip`, "
    "`scale` (crisp 2x/3x) and `saveTo` (write a file and return its path instead of inline data, for pixel "
    "comparison with browser.compare in `run`).";

// quality and saveTo are read with read_any so the body can tell null apart from wrong types and
// ranges. The array size must match the count of rows.
constexpr std::array<FieldRule<ScreenshotArgs>, 10> kScreenshotFields{{
    {"page",
     Presence::Required,
     &assign_field<&ScreenshotArgs::page, &read_u32>,
     {.type = SchemaType::Integer, .minimum = 1, .bounds = Bounds::Body}},
    {"format",
     Presence::Optional,
     &assign_field<&ScreenshotArgs::format, &read_string>,
     {.type = SchemaType::Words, .words = kFormatWords, .default_value = R"("jpeg")"}},
    {"quality",
     Presence::Optional,
     &assign_field<&ScreenshotArgs::quality, &read_any>,
     {.type = SchemaType::Integer, .minimum = 0, .maximum = 100, .bounds = Bounds::Body}},
    {"size",
     Presence::Optional,
     &assign_field<&ScreenshotArgs::size, &read_size>,
     {.type = SchemaType::Custom, .custom = &size_schema}},
    {"fullPage",
     Presence::Optional,
     &assign_field<&ScreenshotArgs::full_page, &read_bool>,
     {.type = SchemaType::Bool, .default_value = "false"}},
    {"annotate",
     Presence::Optional,
     &assign_field<&ScreenshotArgs::annotate, &read_bool>,
     {.type = SchemaType::Bool, .default_value = "false"}},
    {"scale",
     Presence::Optional,
     &assign_field<&ScreenshotArgs::scale, &read_number>,
     {.type = SchemaType::Number,
      .description = "Device-pixel scale of the capture (2 = crisp 2x). Ignores size.",
      .minimum = 0.25,
      .maximum = 4,
      .bounds = Bounds::Body}},
    {"clip",
     Presence::Optional,
     &assign_field<&ScreenshotArgs::clip, &read_any>,
     {.type = SchemaType::Custom, .custom = &clip_schema}},
    {"selector",
     Presence::Optional,
     &assign_field<&ScreenshotArgs::selector, &read_string>,
     {.type = SchemaType::Text,
      .description = "CSS selector of the element to capture; use `>>>` to enter open or closed shadow roots "
                     "(e.g. `diff-view >>> .row`).",
      .min_length = 1,
      .bounds = Bounds::Body}},
    {"saveTo",
     Presence::Optional,
     &assign_field<&ScreenshotArgs::save_to, &read_any>,
     {.type = SchemaType::Custom, .custom = &save_to_schema}},
}};

}  // namespace

// width and height are each optional, so {} is a valid size that keeps the defaults of 1024×768.
std::expected<canonical_screenshot::Size, ArgsRefusal> canonical_screenshot::Size::read(nlohmann::json args) {
  using Size = canonical_screenshot::Size;
  static constexpr std::array<FieldRule<Size>, 2> kFields{{
      {"width", Presence::Optional, &assign_field<&Size::width, &read_u32>},
      {"height", Presence::Optional, &assign_field<&Size::height, &read_u32>},
  }};
  return read_record(std::move(args), kFields);
}

std::expected<ScreenshotArgs, ArgsRefusal> ScreenshotArgs::read(nlohmann::json args) {
  return read_record(std::move(args), kScreenshotFields);
}

// kReadOnly hints; the body reads the arguments, then runs screenshot_tool.
extern constinit const ToolSpec kScreenshotTool{
    .name = "screenshot",
    .description = kScreenshotDescription,
    .input_schema_fn = [] { return record_schema(kScreenshotFields, {.style = SchemaStyle::Written}); },
    .output_schema_fn = &screenshot_output_schema,
    .hints = kReadOnly,
    .body = &read_then_run<canonical_screenshot::Args, &screenshot_tool>,
};

}  // namespace tovrin_mcp::tool
