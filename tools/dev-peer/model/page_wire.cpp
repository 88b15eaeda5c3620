/*
 * Encodes and decodes the fixed binary layouts of the page-level operations. Each parse_* function
 * reads request metadata through Reader and returns nothing unless the reserved bytes are zero,
 * the metadata is consumed exactly, the body rules hold and the field ranges check out. Each
 * *_answer function writes reply metadata with Writer and hands it, with any body, to ops::answer.
 * Most answers clip text to the protocol limits at a character boundary before writing its length,
 * so length fields match the bytes that follow. Evaluate results use a tagged value encoding built
 * by put, bounded in depth, node count and size.
 */
#include "model/page_wire.hpp"

#include "domain/sha256.hpp"
#include "model/ops.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace tovrin_mcp::dev_peer::model::page_wire {

namespace {

using ops::answer;
using ops::clip;
using ops::kTitleLimit;
using ops::kUrlLimit;
using ops::read_tab;
using ops::write_tab;

// Tab lists and tab queries carry at most this many records, and further ones are dropped.
constexpr std::size_t kMaxTabRecords = 256;
constexpr std::size_t kPageTextLimit = 40960;
constexpr std::size_t kSelectorLimit = 4096;
constexpr std::size_t kHeaderLimit = 16384;
constexpr std::size_t kContentLimit = 16777216;
constexpr std::uint32_t kMaxConsoleItems = 10000;
constexpr std::uint32_t kMaxWaitMs = 30000;
constexpr std::uint32_t kMaxSide = 4096;
// A cap on width times height, applied on top of the per-side limit kMaxSide.
constexpr std::uint64_t kMaxPixels = 8388608;
constexpr std::size_t kMaxUploadFiles = 16;
constexpr std::uint64_t kMaxUploadBytes = 33554432;
// The size of the fixed part of act metadata. parse_act requires the metadata to equal exactly
// this plus the text length.
constexpr std::size_t kActHeadSize = 112;
constexpr std::size_t kMaxEvalDepth = 32;
constexpr std::size_t kMaxEvalNodes = 65536;
constexpr std::size_t kMaxEvalBody = 2097152;
constexpr std::size_t kMaxEvalMessage = 4096;

// The tab followed by a u32 generation: the common head of the page requests.
PageHead read_head(Reader& in) {
  PageHead head;
  head.tab = read_tab(in);
  head.generation = in.u32();
  return head;
}

// Each side must be within 1..kMaxSide and the pixel count within kMaxPixels. The product is taken
// in 64 bits. Example: 4096x4096 fails the pixel cap, while 4096x2048 passes.
bool image_size_ok(std::uint32_t width, std::uint32_t height) {
  return width >= 1 && width <= kMaxSide && height >= 1 && height <= kMaxSide &&
         std::uint64_t{width} * height <= kMaxPixels;
}

// Reinterprets eight bytes as an IEEE double with bit_cast. NaN and infinity pass through
// unchanged.
double f64(Reader& in) {
  return std::bit_cast<double>(in.u64());
}

// Depth and node count (object keys count as nodes) of a value.
void measure(const Json& value, std::size_t depth, std::size_t& max_depth, std::size_t& nodes) {
  max_depth = std::max(max_depth, depth);
  ++nodes;
  if (value.is_array()) {
    for (const auto& element : value) measure(element, depth + 1, max_depth, nodes);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      ++nodes;
      measure(member, depth + 1, max_depth, nodes);
    }
  }
}

// A u32 byte length followed by the bytes, with no terminator.
void put_string(Writer& out, std::string_view text) {
  out.u32(text.size()).text(text);
}

// Tags: 1 false, 2 true, 3 a number as the bits of a double, 4 a string, 5 an array as a count
// then its elements, 6 an object as a count then key and value pairs, and 0 for null and any other
// type. Integers are converted to double.
void put(Writer& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      out.u8(value.get<bool>() ? 2 : 1);
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      double number = value.get<double>();
      // -0.0 compares equal to 0, so this assignment replaces it with +0.0.
      if (number == 0) number = 0;  // no negative zero on the wire
      out.u8(3).u64(std::bit_cast<std::uint64_t>(number));
      break;
    }
    case Json::value_t::string:
      out.u8(4);
      put_string(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::array:
      out.u8(5).u32(value.size());
      for (const auto& element : value) put(out, element);
      break;
    case Json::value_t::object:
      // The library keeps object keys in byte order, as the encoding wants.
      out.u8(6).u32(value.size());
      for (const auto& [key, member] : value.items()) {
        put_string(out, key);
        put(out, member);
      }
      break;
    default:
      out.u8(0);
      break;
  }
}

}  // namespace

// ---- Tabs ---------------------------------------------------------------------

std::optional<NavigateTabRequest> parse_navigate_tab(const Request& request) {
  Reader in(request.metadata);
  NavigateTabRequest out;
  out.tab = read_tab(in);
  out.url = in.text(in.u32());
  if (!in.done() || !request.body.empty()) return std::nullopt;
  return out;
}

// Metadata must be exactly one tab, with an empty body.
std::optional<TabId> parse_tab_only(const Request& request) {
  Reader in(request.metadata);
  const TabId tab = read_tab(in);
  if (!in.done() || !request.body.empty()) return std::nullopt;
  return tab;
}

// The page text goes in the body, clipped to kPageTextLimit. The metadata is a zero byte, three
// zero bytes, the URL and title lengths, and then both texts.
Reply read_page_answer(std::string_view url, std::string_view title, std::string_view text) {
  const std::string shown = clip(url, kUrlLimit);
  const std::string named = clip(title, kTitleLimit);
  const std::string body = clip(text, kPageTextLimit);
  Writer out;
  out.u8(0).zeros(3).u32(shown.size()).u32(named.size()).text(shown).text(named);
  return answer(out.take(), Bytes(body.begin(), body.end()));
}

Reply tab_answer(const TabId& tab) {
  Writer out;
  write_tab(out, tab);
  return answer(out.take());
}

// The header holds the record count, the per-record size 24 and four zero bytes; the body is the
// tab records back to back. The count written is the clipped one.
Reply tab_list_answer(const std::vector<TabId>& tabs) {
  Writer body;
  const std::size_t count = std::min(tabs.size(), kMaxTabRecords);
  for (std::size_t i = 0; i < count; ++i) write_tab(body, tabs[i]);
  Writer out;
  out.u16(count).u16(24).zeros(4);
  return answer(out.take(), body.take());
}

// The scope byte must be 1 or 2.
std::optional<std::uint8_t> parse_tabs_query(const Request& request) {
  Reader in(request.metadata);
  const std::uint8_t scope = in.u8();
  if (!in.zeros(3) || !in.done() || !request.body.empty() || (scope != 1 && scope != 2)) return std::nullopt;
  return scope;
}

// Each record starts with its own length: 44 plus the URL and title bytes; for example, a 10-byte
// URL and a 5-byte title give 59. A first pass sums these sizes so the body is allocated once.
// Only the low three bits of state are written.
Reply tabs_query_answer(std::uint8_t scope, const std::vector<TabRecord>& records) {
  const std::size_t count = std::min(records.size(), kMaxTabRecords);
  // Clips to a view into the record, so nothing is copied, and cuts at the UTF-8 boundary that
  // utf8_floor finds.
  const auto clipped = [](std::string_view text, std::size_t limit) {
    return text.substr(0, domain::utf8_floor(text, limit));
  };
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) {
    size += 44 + clipped(records[i].url, kUrlLimit).size() + clipped(records[i].title, kTitleLimit).size();
  }
  Writer body;
  body.reserve(size);
  for (std::size_t i = 0; i < count; ++i) {
    const TabRecord& record = records[i];
    const std::string_view url = clipped(record.url, kUrlLimit);
    const std::string_view title = clipped(record.title, kTitleLimit);
    body.u32(44 + url.size() + title.size());
    write_tab(body, record.id);
    body.u32(record.generation).u8(record.ownership).u8(record.state & 7).zeros(2);
    body.u32(url.size()).u32(title.size()).text(url).text(title);
  }
  Writer out;
  out.u16(count).u16(1).u8(scope).zeros(3);
  return answer(out.take(), body.take());
}

// Any nonzero first byte means open in the background. The URL may be empty at this stage.
std::optional<CreateTabRequest> parse_create_tab(const Request& request) {
  Reader in(request.metadata);
  CreateTabRequest out;
  out.background = in.u8() != 0;
  const bool reserved_zero = in.zeros(3);
  out.url = in.text(in.u32());
  // The reserved check is read first but tested only after the URL is read, so done() covers the
  // whole layout in one test.
  if (!reserved_zero || !in.done() || !request.body.empty()) return std::nullopt;
  return out;
}

Reply create_tab_answer(const TabId& tab, std::string_view url, std::string_view title) {
  const std::string shown = clip(url, kUrlLimit);
  const std::string named = clip(title, kTitleLimit);
  Writer out;
  write_tab(out, tab);
  out.u32(1).u8(0).zeros(3).u32(shown.size()).u32(named.size()).text(shown).text(named);
  return answer(out.take());
}

// ---- Page reading and navigation ----------------------------------------------

std::optional<NavigationRequest> parse_navigation(const Request& request) {
  Reader in(request.metadata);
  NavigationRequest out;
  out.head = read_head(in);
  out.kind = in.u8();
  out.level = in.u8();
  const bool reserved_zero = in.zeros(2);
  out.url = in.text(in.u32());
  if (!reserved_zero || !in.done() || !request.body.empty() || out.kind < 1 || out.kind > 4 || out.level < 1 ||
      out.level > 3 || (out.kind == 1) == out.url.empty() || out.url.size() > kUrlLimit) {
    return std::nullopt;
  }
  return out;
}

Reply navigation_answer(std::uint32_t generation, std::uint8_t level, std::string_view url,
                        std::string_view title) {
  const std::string shown = clip(url, kUrlLimit);
  const std::string named = clip(title, kTitleLimit);
  Writer out;
  out.u32(generation).u8(level).u8(0).zeros(2).u32(shown.size()).u32(named.size()).text(shown).text(named);
  return answer(out.take());
}

// The timeout is always 1..30000 ms. Condition 1 needs a duration of at most 30000 and no needle.
// Conditions 2 and 3 need a duration of 0 and a needle of 1..4096 bytes. Any other condition
// fails.
std::optional<WaitRequest> parse_wait(const Request& request) {
  Reader in(request.metadata);
  WaitRequest out;
  out.head = read_head(in);
  out.condition = in.u8();
  const bool reserved_zero = in.zeros(3);
  out.timeout_ms = in.u32();
  out.duration_ms = in.u32();
  out.needle = in.text(in.u32());
  const bool valid = reserved_zero && in.done() && request.body.empty() && out.timeout_ms >= 1 &&
                     out.timeout_ms <= kMaxWaitMs &&
                     ((out.condition == 1 && out.duration_ms <= kMaxWaitMs && out.needle.empty()) ||
                      ((out.condition == 2 || out.condition == 3) && out.duration_ms == 0 &&
                       !out.needle.empty() && out.needle.size() <= kSelectorLimit));
  if (!valid) return std::nullopt;
  return out;
}

Reply wait_answer(bool satisfied, std::uint8_t condition, std::uint32_t elapsed_ms, std::uint32_t generation) {
  Writer out;
  out.u8(satisfied ? 1 : 0).u8(condition).zeros(2).u32(elapsed_ms).u32(generation);
  return answer(out.take());
}

// Mode must be 1 or 2 and depth at most 100. A depth of 0 means the whole tree in render_snapshot.
std::optional<SnapshotRequest> parse_snapshot(const Request& request) {
  Reader in(request.metadata);
  SnapshotRequest out;
  out.head = read_head(in);
  out.mode = in.u8();
  out.depth = in.u8();
  if (!in.zeros(2) || !in.done() || !request.body.empty() || (out.mode != 1 && out.mode != 2) ||
      out.depth > 100) {
    return std::nullopt;
  }
  return out;
}

// The 16-byte snapshot id comes first. The text body is not clipped here, since render_snapshot
// already bounded it by the page's snapshot_limit.
Reply snapshot_answer(SnapshotAnswer a) {
  const std::string url = clip(a.url, kUrlLimit);
  const std::string title = clip(a.title, kTitleLimit);
  Writer out;
  out.bytes(a.id).u32(a.generation).u8(a.mode).u8(a.depth).u8(a.truncated ? 1 : 0).u8(0);
  out.u32(a.references).u32(url.size()).u32(title.size()).u64(a.total_length).text(url).text(title);
  return answer(out.take(), Bytes(a.text.begin(), a.text.end()));
}

// Options bit 0 says a selector is present and must agree with a non-empty selector. Kind 1 allows
// bits 0 to 3, kinds 2 and 3 allow only bit 0, and kind 4 allows none. So kind 4 can never carry a
// selector: with options 0, a non-empty selector fails the agreement test.
std::optional<ContentRequest> parse_content(const Request& request) {
  Reader in(request.metadata);
  ContentRequest out;
  out.head = read_head(in);
  out.kind = in.u8();
  out.options = in.u8();
  const bool reserved_zero = in.zeros(2);
  out.selector = in.text(in.u32());
  const std::uint8_t allowed = out.kind == 1 ? 0x0F : (out.kind == 2 || out.kind == 3) ? 0x01 : 0x00;
  if (!reserved_zero || !in.done() || !request.body.empty() || out.kind < 1 || out.kind > 4 ||
      (out.options & ~allowed) != 0 || ((out.options & 1) != 0) == out.selector.empty() ||
      out.selector.size() > kSelectorLimit) {
    return std::nullopt;
  }
  return out;
}

// total is the unclipped length, and the truncated byte is 1 when the clipped body is shorter. The
// items field is the console count capped at kMaxConsoleItems for kind 4; other kinds write all
// ones.
Reply content_answer(std::uint8_t kind, std::uint32_t generation, std::string_view header,
                     std::string_view content, std::uint32_t items) {
  const std::uint64_t total = content.size();
  const std::string body = clip(content, kContentLimit);
  const std::string head_text = clip(header, kHeaderLimit);
  Writer out;
  out.u8(kind).u8(body.size() < total ? 1 : 0).zeros(2).u32(generation).u64(total);
  out.u32(kind == 4 ? std::min(items, kMaxConsoleItems) : 0xFFFFFFFFu);
  out.u32(head_text.size()).text(head_text);
  return answer(out.take(), Bytes(body.begin(), body.end()));
}

// ---- Captures -------------------------------------------------------------------

ImageSize fit(ImageSize source, std::uint32_t max_width, std::uint32_t max_height) {
  if (source.width <= max_width && source.height <= max_height) return source;
  if (std::uint64_t{source.width} * max_height > std::uint64_t{source.height} * max_width) {
    return {max_width, static_cast<std::uint32_t>(std::uint64_t{source.height} * max_width / source.width)};
  }
  return {static_cast<std::uint32_t>(std::uint64_t{source.width} * max_height / source.height), max_height};
}

// Format must be 1..3. Format 1 requires quality 0, and the others allow quality up to 100. Flags
// must be at most 3, the generation nonzero, and the size must pass image_size_ok.
std::optional<ScreenshotRequest> parse_screenshot(const Request& request) {
  Reader in(request.metadata);
  ScreenshotRequest out;
  out.tab = read_tab(in);
  out.generation = in.u32();
  out.format = in.u8();
  out.quality = in.u8();
  out.flags = in.u8();
  const bool reserved_zero = in.zeros(1);
  out.max.width = in.u32();
  out.max.height = in.u32();
  if (!reserved_zero || !in.done() || !request.body.empty() || out.format < 1 || out.format > 3 ||
      (out.format == 1 ? out.quality != 0 : out.quality > 100) || out.flags > 3 ||
      !image_size_ok(out.max.width, out.max.height) || out.generation == 0) {
    return std::nullopt;
  }
  return out;
}

// Echoes the request's format, quality, flags and generation ahead of the source and output sizes,
// the snapshot id, the annotation count and the image length.
Reply screenshot_answer(const ScreenshotRequest& request, ImageSize source, ImageSize output,
                        const Id16& snapshot_id, std::uint32_t annotations, Bytes image) {
  Writer out;
  out.u8(request.format).u8(request.quality).u8(request.flags).u8(0).u32(request.generation);
  out.u32(source.width).u32(source.height).u32(output.width).u32(output.height);
  out.bytes(snapshot_id).u32(annotations).u32(0).u64(image.size());
  return answer(out.take(), std::move(image));
}

// The format byte must be 1 and is not stored. The generation must be nonzero, and the maximum
// size must pass image_size_ok.
std::optional<CaptureRequest> parse_capture(const Request& request) {
  Reader in(request.metadata);
  CaptureRequest out;
  out.tab = read_tab(in);
  out.generation = in.u32();
  const std::uint8_t format = in.u8();
  const bool reserved_zero = in.zeros(3);
  out.max.width = in.u32();
  out.max.height = in.u32();
  if (!reserved_zero || !in.done() || !request.body.empty() || format != 1 || out.generation == 0 ||
      !image_size_ok(out.max.width, out.max.height)) {
    return std::nullopt;
  }
  return out;
}

Reply capture_answer(std::uint32_t generation, ImageSize source, ImageSize output, Bytes image) {
  Writer out;
  out.u8(1).zeros(3).u32(generation).u32(output.width).u32(output.height).u32(source.width).u32(source.height);
  out.u64(image.size());
  return answer(out.take(), std::move(image));
}

// Flags must be at most 7 and the generation nonzero, followed by three zero bytes.
std::optional<PdfRequest> parse_pdf(const Request& request) {
  Reader in(request.metadata);
  PdfRequest out;
  out.tab = read_tab(in);
  out.generation = in.u32();
  out.flags = in.u8();
  if (!in.zeros(3) || !in.done() || !request.body.empty() || out.flags > 7 || out.generation == 0) {
    return std::nullopt;
  }
  return out;
}

Reply pdf_answer(const PdfRequest& request, Bytes document) {
  Writer out;
  out.u32(request.generation).u8(request.flags).zeros(3).u64(document.size());
  return answer(out.take(), std::move(document));
}

// Layout: the tab, the generation, a 16-byte snapshot id and a u32 reference, with no reserved
// bytes. Both the generation and the reference must be nonzero.
std::optional<DownloadRequest> parse_download(const Request& request) {
  Reader in(request.metadata);
  DownloadRequest out;
  out.tab = read_tab(in);
  out.generation = in.u32();
  out.snapshot_id = in.id16();
  out.reference = in.u32();
  if (!in.done() || !request.body.empty() || out.generation == 0 || out.reference == 0) return std::nullopt;
  return out;
}

// The file name and MIME type lengths are written as u16 ahead of the texts, and the data length
// as u64.
Reply download_answer(std::uint32_t generation, std::string_view file_name, std::string_view mime_type,
                      Bytes data) {
  Writer out;
  out.u32(generation).u64(data.size()).u16(file_name.size()).u16(mime_type.size());
  out.text(file_name).text(mime_type);
  return answer(out.take(), std::move(data));
}

// A name must be 1..255 bytes, not "." or "..", and valid UTF-8. It may not contain control bytes
// below 0x20, 0x7F, '/' or '\\'.
bool safe_file_name(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." && valid_utf8(name) &&
         std::none_of(name.begin(), name.end(), [](char c) {
           const auto b = static_cast<unsigned char>(c);
           return b < 0x20 || b == 0x7F || c == '/' || c == '\\';
         });
}

// After the fixed head come count file records: size, modification time (read and discarded), name
// length, two zero bytes, a 32-byte SHA-256 digest, and the name. The loop stops at the first bad
// record. The sizes must add up to total, and the body length must equal total.
std::optional<UploadRequest> parse_upload(const Request& request) {
  Reader in(request.metadata);
  UploadRequest out;
  out.tab = read_tab(in);
  out.generation = in.u32();
  out.snapshot_id = in.id16();
  out.reference = in.u32();
  const std::uint16_t count = in.u16();
  const bool reserved_zero = in.zeros(2);
  out.total = in.u64();
  std::uint64_t sum = 0;
  bool valid =
      reserved_zero && count >= 1 && count <= kMaxUploadFiles && out.generation != 0 && out.reference != 0;
  for (std::uint16_t i = 0; valid && i < count; ++i) {
    UploadFile file;
    file.size = in.u64();
    [[maybe_unused]] const std::uint64_t modified_ms = in.u64();
    const std::uint16_t name_length = in.u16();
    // Overwrites valid for this record. Reaching this line already required the earlier checks to
    // hold.
    valid = in.zeros(2);
    const auto digest = in.bytes(32);
    if (digest.size() == 32) std::copy(digest.begin(), digest.end(), file.digest.begin());
    file.name = in.text(name_length);
    valid = valid && in.ok() && safe_file_name(file.name) && file.size <= kMaxUploadBytes;
    // A failing record still adds to sum, but valid is then false, so the request is rejected
    // whatever sum holds.
    sum += file.size;
    out.files.push_back(std::move(file));
  }
  if (!valid || !in.done() || sum != out.total || out.total > kMaxUploadBytes ||
      request.body.size() != out.total) {
    return std::nullopt;
  }
  return out;
}

// Files lie back to back in the body in record order, and each slice's SHA-256 is compared with
// its digest. The slicing relies on parse_upload having checked that the body length equals the
// sum of the sizes.
bool upload_digests_match(const UploadRequest& request, const Bytes& body) {
  std::size_t offset = 0;
  for (const auto& file : request.files) {
    const ByteView content(body.data() + offset, static_cast<std::size_t>(file.size));
    if (domain::sha256(content) != file.digest) return false;
    offset += static_cast<std::size_t>(file.size);
  }
  return true;
}

Reply upload_answer(std::uint32_t generation, const UploadRequest& request) {
  Writer out;
  out.u32(generation).u16(request.files.size()).zeros(2).u64(request.total);
  return answer(out.take());
}

// ---- Act ------------------------------------------------------------------------

bool ActRequest::names_elements() const {
  return kind >= kClick && kind <= kDrag && !(kind == kScroll && reference == 0);
}

// A fill targets each of its fields, and every other kind targets one.
std::size_t ActRequest::target_count() const {
  return kind == kFill ? fields.size() : 1;
}

// For a fill, the text section holds field_count records, each a u32 reference, a u32 length and
// the value. The section must be consumed exactly and must yield at least one field.
std::optional<ActRequest> parse_act(const Request& request) {
  Reader in(request.metadata);
  ActRequest out;
  out.tab = read_tab(in);
  out.generation = in.u32();
  out.snapshot_id = in.id16();
  out.kind = in.u8();
  out.text_flags = in.u8();
  out.button = in.u8();
  out.direction = in.u8();
  out.click_count = in.u32();
  out.modifiers = in.u16();
  const std::uint16_t field_count = in.u16();
  out.reference = in.u32();
  out.target_reference = in.u32();
  out.x = f64(in);
  out.y = f64(in);
  out.end_x = f64(in);
  out.end_y = f64(in);
  out.amount = f64(in);
  const std::uint32_t text_length = in.u32();
  const bool reserved_zero = in.zeros(4);
  out.text = in.text(text_length);
  // The size test ties text_length to the bytes actually present, on top of done().
  if (!reserved_zero || !in.done() || !request.body.empty() || out.kind < kClick || out.kind > kDialogDismiss ||
      request.metadata.size() != kActHeadSize + text_length || out.generation == 0) {
    return std::nullopt;
  }
  if (out.kind == kFill) {
    Reader section(view(out.text));
    for (std::uint16_t i = 0; i < field_count; ++i) {
      FillField field;
      field.reference = section.u32();
      field.value = section.text(section.u32());
      out.fields.push_back(std::move(field));
    }
    if (!section.done() || out.fields.empty()) return std::nullopt;
  }
  return out;
}

// settled_ms is capped at 15000. The target count comes from target_count(), so a fill reports its
// field count.
Reply act_answer(const ActRequest& request, std::uint8_t effects, std::uint32_t generation,
                 std::uint32_t settled_ms) {
  Writer out;
  out.u8(request.kind).u8(effects).zeros(2).u32(generation).u32(std::min<std::uint32_t>(settled_ms, 15000));
  out.u8(0).u8(0).u16(request.target_count()).u16(0xFFFF).u32(0).u16(0);
  return answer(out.take());
}

// ---- Evaluate ---------------------------------------------------------------------

std::optional<EvaluateRequest> parse_evaluate(const Request& request) {
  Reader in(request.metadata);
  const std::uint8_t fixed = in.u8();
  const bool reserved_zero = in.zeros(3);
  EvaluateRequest out;
  out.generation = in.u32();
  out.tab = read_tab(in);
  if (fixed != 1 || !reserved_zero || !in.done() || out.generation == 0 || all_zero(out.tab.token) ||
      out.tab.number == 0) {
    return std::nullopt;
  }
  return out;
}

Bytes encode_tagged(const Json& value) {
  Writer out;
  put(out, value);
  return out.take();
}

// Values that exceed kMaxEvalDepth or kMaxEvalNodes, or that encode to more than kMaxEvalBody
// bytes, become Unserializable with an empty body. put always writes at least a tag byte, so an
// empty body here means the limits failed. Exception messages are clipped to kMaxEvalMessage.
Reply evaluate_answer(std::uint32_t generation, EvalResult result) {
  Bytes body;
  if (result.kind == EvalResult::Kind::Value) {
    std::size_t depth = 0;
    std::size_t nodes = 0;
    measure(result.value, 1, depth, nodes);
    if (depth <= kMaxEvalDepth && nodes <= kMaxEvalNodes) body = encode_tagged(result.value);
    // What the encoding cannot carry is not serializable for the page either.
    if (body.empty() || body.size() > kMaxEvalBody) {
      body.clear();
      result.kind = EvalResult::Kind::Unserializable;
    }
  } else if (result.kind == EvalResult::Kind::Exception) {
    const std::string message = clip(result.message, kMaxEvalMessage);
    body.assign(message.begin(), message.end());
  }
  const auto kind = static_cast<std::uint8_t>(result.kind);
  // The body kind repeats the result kind when it is 1 or 2, and is 0 otherwise.
  const std::uint8_t body_kind = kind == 1 ? 1 : kind == 2 ? 2 : 0;
  Writer out;
  out.u32(generation).u8(kind).u8(body_kind).zeros(2).u32(body.size());
  return answer(out.take(), std::move(body));
}

// ---- Raw CDP ----------------------------------------------------------------------

std::optional<CdpRequest> parse_cdp(const Request& request) {
  Reader in(request.metadata);
  CdpRequest out;
  out.target = in.u8();
  const bool reserved_zero = in.zeros(3);
  out.scope_id = in.id16();
  out.tab = read_tab(in);
  out.session_id = in.id16();
  const std::uint16_t method_length = in.u16();
  const bool reserved_zero2 = in.zeros(2);
  out.method = in.text(method_length);
  if (!reserved_zero || !reserved_zero2 || !in.done() || out.target < kBrowser || out.target > kCloseScope ||
      all_zero(out.scope_id) || (out.target != kPage && (!all_zero(out.tab.token) || out.tab.number != 0)) ||
      (out.target != kSession && !all_zero(out.session_id)) || (out.target == kCloseScope) != out.method.empty()) {
    return std::nullopt;
  }
  if (out.target == kCloseScope) {
    if (!request.body.empty()) return std::nullopt;
    return out;
  }
  const std::string_view params_text(reinterpret_cast<const char*>(request.body.data()), request.body.size());
  // Parsing with exceptions turned off yields a discarded value on malformed input instead of
  // throwing.
  out.params = Json::parse(params_text, nullptr, false);
  if (out.params.is_discarded() || !out.params.is_object()) return std::nullopt;
  return out;
}

Reply cdp_answer(bool protocol_error, const Json& body, const std::optional<TabId>& tab,
                 std::uint32_t generation) {
  // Compact output without indentation or ASCII escaping. Invalid UTF-8 in strings is replaced
  // instead of making dump throw.
  return cdp_text_answer(protocol_error, body.dump(-1, ' ', false, Json::error_handler_t::replace), tab,
                         generation);
}

// With a tab, writes the generation and the tab. Without one, writes a zero generation and 24 zero
// bytes in the tab's place, so the layout has the same length either way.
Reply cdp_text_answer(bool protocol_error, const std::string& text, const std::optional<TabId>& tab,
                      std::uint32_t generation) {
  Writer out;
  out.u8(protocol_error ? 1 : 0).zeros(3);
  if (tab) {
    out.u32(generation);
    write_tab(out, *tab);
  } else {
    out.u32(0).zeros(24);
  }
  out.u32(text.size());
  return answer(out.take(), Bytes(text.begin(), text.end()));
}

// An error object with a code and a message, which callers pass to cdp_answer with protocol_error
// set.
Json stale_session_error() {
  return Json{{"code", -32001}, {"message", "Session with given id not found."}};
}

// Matches cdp_text_answer without a tab: no protocol error and a two-byte body holding "{}".
Reply cdp_closed_answer() {
  Writer out;
  out.u8(0).zeros(3).u32(0).zeros(24).u32(2);
  return answer(out.take(), Bytes{'{', '}'});
}

}  // namespace tovrin_mcp::dev_peer::model::page_wire
