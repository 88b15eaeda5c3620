// Captures: development screenshots (0x223) and the older screenshot
// capture (0x600) as real PNG images of the page's background colour with a
// darker band where its heading would be; JPEG and WebP answers carry only a
// minimal blob that starts with their signature. PDF captures (0x610) are a
// small valid one-page document showing the title; download captures (0x620)
// give the file an element of the last snapshot downloads; uploads (0x630)
// check every streamed file against its declared digest and assign it to a
// file input.

#include "domain/sha256.hpp"
#include "model/ops.hpp"

#include <png.h>

#include <algorithm>
#include <cstdio>

namespace tovrin_mcp::dev_peer::model::ops {

namespace {

constexpr std::uint32_t kMaxSide = 4096;
constexpr std::uint64_t kMaxPixels = 8388608;
constexpr std::uint32_t kCaptureUnavailable = 20;
constexpr std::size_t kMaxUploadFiles = 16;
constexpr std::uint64_t kMaxUploadBytes = 33554432;

bool image_size_ok(std::uint32_t width, std::uint32_t height) {
  return width >= 1 && width <= kMaxSide && height >= 1 && height <= kMaxSide &&
         std::uint64_t{width} * height <= kMaxPixels;
}

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The source fitted into the maximum, keeping its aspect, rounded down.
Size fit(Size source, std::uint32_t max_width, std::uint32_t max_height) {
  if (source.width <= max_width && source.height <= max_height) return source;
  if (std::uint64_t{source.width} * max_height > std::uint64_t{source.height} * max_width) {
    return {max_width, static_cast<std::uint32_t>(std::uint64_t{source.height} * max_width / source.width)};
  }
  return {static_cast<std::uint32_t>(std::uint64_t{source.width} * max_height / source.height), max_height};
}

Size source_size(const Page& page, bool full_page) {
  const std::uint32_t full = page.full_height == 0 ? page.height : std::max(page.full_height, page.height);
  return {page.width, full_page ? full : page.height};
}

Bytes minimal_jpeg() {
  // Start of image, a JFIF application segment, end of image.
  return {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00,
          0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xD9};
}

Bytes minimal_webp() {
  Writer w;
  w.text("RIFF").u32le(12).text("WEBP").text("VP8L").u32le(0);
  return w.take();
}

std::string pdf_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    // The standard font has no glyphs beyond ASCII; others show as "?".
    out.push_back(byte < 0x20 || byte > 0x7E ? '?' : c);
  }
  return out;
}

Bytes pdf_document(std::string_view title, bool landscape) {
  const std::string width = landscape ? "792" : "612";
  const std::string height = landscape ? "612" : "792";
  const std::string stream = "BT /F1 18 Tf 72 " + std::to_string((landscape ? 612 : 792) - 72) + " Td (" +
                             pdf_escape(title.empty() ? "Untitled" : title) + ") Tj ET\n";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + width + " " + height +
          "] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const auto offset : offsets) {
    char line[21];
    std::snprintf(line, sizeof(line), "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return Bytes(pdf.begin(), pdf.end());
}

void append_png(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

}  // namespace

Bytes encode_png(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 3> colour) {
  Bytes out;
  std::vector<png_byte> plain(std::size_t{width} * 3);
  std::vector<png_byte> band(plain.size());
  for (std::size_t x = 0; x < width; ++x) {
    for (std::size_t c = 0; c < 3; ++c) {
      plain[x * 3 + c] = colour[c];
      band[x * 3 + c] = static_cast<png_byte>(colour[c] * 3 / 4);
    }
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return {};
  }
  // libpng reports its failures by a jump back here; nothing with a
  // destructor is created between this point and the end of the writing.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, append_png, nullptr);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::uint32_t band_end = std::max<std::uint32_t>(1, height / 10);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, y < band_end ? band.data() : plain.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Reply development_screenshot(State& state, const Request& request) {
  Reader in(request.metadata);
  const TabId id = read_tab(in);
  const std::uint32_t generation = in.u32();
  const std::uint8_t format = in.u8();
  const std::uint8_t quality = in.u8();
  const std::uint8_t flags = in.u8();
  const bool reserved_zero = in.zeros(1);
  const std::uint32_t width = in.u32();
  const std::uint32_t height = in.u32();
  if (!reserved_zero || !in.done() || !request.body.empty() || format < 1 || format > 3 ||
      (format == 1 ? quality != 0 : quality > 100) || flags > 3 || !image_size_ok(width, height) ||
      generation == 0) {
    return bad_request();
  }
  auto found = tab_at(state, id, generation);
  if (!found) return std::move(found.error());
  Tab* tab = *found;
  const bool full_page = (flags & 1) != 0;
  const bool annotate = (flags & 2) != 0;
  const Size source = source_size(tab->page, full_page);
  Size output = fit(source, width, height);
  output.width = std::max<std::uint32_t>(output.width, 1);
  output.height = std::max<std::uint32_t>(output.height, 1);
  Id16 snapshot_id{};
  std::uint32_t annotations = 0;
  if (annotate) {
    // The annotations number the page's interactive elements as an
    // interactive snapshot would, so later acts can name them.
    Rendered rendered = render_snapshot(tab->page, 2, 100, elapsed_ms(*tab));
    annotations = static_cast<std::uint32_t>(rendered.refs.size());
    snapshot_id = remember_snapshot(state, tab->id, tab->generation, std::move(rendered.refs)).id;
  }
  Bytes image = format == 1   ? encode_png(output.width, output.height, tab->page.background)
                : format == 2 ? minimal_jpeg()
                              : minimal_webp();
  if (image.empty()) return fail(kCaptureUnavailable);
  Writer out;
  out.u8(format).u8(quality).u8(flags).u8(0).u32(generation).u32(source.width).u32(source.height);
  out.u32(output.width).u32(output.height).bytes(snapshot_id).u32(annotations).u32(0).u64(image.size());
  return answer(out.take(), std::move(image));
}

Reply screenshot_capture(State& state, const Request& request) {
  Reader in(request.metadata);
  const TabId id = read_tab(in);
  const std::uint32_t generation = in.u32();
  const std::uint8_t format = in.u8();
  const bool reserved_zero = in.zeros(3);
  const std::uint32_t max_width = in.u32();
  const std::uint32_t max_height = in.u32();
  if (!reserved_zero || !in.done() || !request.body.empty() || format != 1 || generation == 0 ||
      !image_size_ok(max_width, max_height)) {
    return bad_request();
  }
  auto found = tab_at(state, id, generation);
  if (!found) return std::move(found.error());
  Tab* tab = *found;
  const Size source = source_size(tab->page, false);
  const Size output = fit(source, max_width, max_height);
  if (output.width == 0 || output.height == 0) return fail(kCaptureUnavailable);
  Bytes image = encode_png(output.width, output.height, tab->page.background);
  if (image.empty()) return fail(kCaptureUnavailable);
  Writer out;
  out.u8(1)
      .zeros(3)
      .u32(generation)
      .u32(output.width)
      .u32(output.height)
      .u32(source.width)
      .u32(source.height);
  out.u64(image.size());
  return answer(out.take(), std::move(image));
}

Reply pdf_capture(State& state, const Request& request) {
  Reader in(request.metadata);
  const TabId id = read_tab(in);
  const std::uint32_t generation = in.u32();
  const std::uint8_t flags = in.u8();
  if (!in.zeros(3) || !in.done() || !request.body.empty() || flags > 7 || generation == 0)
    return bad_request();
  auto found = tab_at(state, id, generation);
  if (!found) return std::move(found.error());
  Tab* tab = *found;
  Bytes document = pdf_document(tab->page.title, (flags & 1) != 0);
  Writer out;
  out.u32(generation).u8(flags).zeros(3).u64(document.size());
  return answer(out.take(), std::move(document));
}

Reply download_capture(State& state, const Request& request) {
  Reader in(request.metadata);
  const TabId id = read_tab(in);
  const std::uint32_t generation = in.u32();
  const Id16 snapshot_id = in.id16();
  const std::uint32_t reference = in.u32();
  if (!in.done() || !request.body.empty() || generation == 0 || reference == 0) return bad_request();
  auto found = tab_at(state, id, generation);
  if (!found) return std::move(found.error());
  Tab* tab = *found;
  if (tab->dialog) return fail(kDialogPending);
  const Snapshot* snapshot = find_snapshot(state, snapshot_id);
  if (snapshot == nullptr || snapshot->tab != id || snapshot->generation != generation ||
      reference > snapshot->refs.size()) {
    return fail(kStaleReference);
  }
  const Element* element = element_at(tab->page, snapshot->refs[reference - 1]);
  if (element == nullptr) return fail(kStaleReference);
  if (!element->download) return fail(kRefused);
  const Download& download = *element->download;
  if (download.unsafe) return fail(kUnsafeDownload);
  Writer out;
  out.u32(generation).u64(download.data.size()).u16(download.file_name.size()).u16(download.mime_type.size());
  out.text(download.file_name).text(download.mime_type);
  return answer(out.take(), download.data);
}

Reply upload_assign(State& state, const Request& request) {
  struct File {
    std::uint64_t size = 0;
    std::string name;
    std::array<std::uint8_t, 32> digest{};
  };
  Reader in(request.metadata);
  const TabId id = read_tab(in);
  const std::uint32_t generation = in.u32();
  const Id16 snapshot_id = in.id16();
  const std::uint32_t reference = in.u32();
  const std::uint16_t count = in.u16();
  const bool reserved_zero = in.zeros(2);
  const std::uint64_t total = in.u64();
  std::vector<File> files;
  std::uint64_t sum = 0;
  bool valid = reserved_zero && count >= 1 && count <= kMaxUploadFiles && generation != 0 && reference != 0;
  for (std::uint16_t i = 0; valid && i < count; ++i) {
    File file;
    file.size = in.u64();
    [[maybe_unused]] const std::uint64_t modified_ms = in.u64();
    const std::uint16_t name_length = in.u16();
    valid = in.zeros(2);
    const auto digest = in.bytes(32);
    if (digest.size() == 32) std::copy(digest.begin(), digest.end(), file.digest.begin());
    file.name = in.text(name_length);
    const bool safe_name = !file.name.empty() && file.name != "." && file.name != ".." &&
                           std::none_of(file.name.begin(), file.name.end(), [](char c) {
                             const auto b = static_cast<unsigned char>(c);
                             return b < 0x20 || b == 0x7F || c == '/' || c == '\\';
                           });
    valid = valid && in.ok() && safe_name && file.size <= kMaxUploadBytes;
    sum += file.size;
    files.push_back(std::move(file));
  }
  if (!valid || !in.done() || sum != total || total > kMaxUploadBytes || request.body.size() != total) {
    return bad_request();
  }
  auto found = tab_at(state, id, generation);
  if (!found) return std::move(found.error());
  Tab* tab = *found;
  const Snapshot* snapshot = find_snapshot(state, snapshot_id);
  if (snapshot == nullptr || snapshot->tab != id || snapshot->generation != generation ||
      reference > snapshot->refs.size()) {
    return fail(kStaleReference);
  }
  Element* element = element_at(tab->page, snapshot->refs[reference - 1]);
  if (element == nullptr) return fail(kStaleReference);
  if (!element->file_input || element->disabled) return fail(kRefused);
  // The body is the files back to back; each must be what its digest says.
  std::size_t offset = 0;
  std::string names;
  for (const auto& file : files) {
    const ByteView content(request.body.data() + offset, static_cast<std::size_t>(file.size));
    if (domain::sha256(content) != file.digest) return fail(kRefused);
    offset += static_cast<std::size_t>(file.size);
    names += (names.empty() ? "" : ", ") + file.name;
  }
  element->value = names;
  Writer out;
  out.u32(tab->generation).u16(count).zeros(2).u64(total);
  return answer(out.take());
}

}  // namespace tovrin_mcp::dev_peer::model::ops
