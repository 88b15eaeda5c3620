// Captures: development screenshots (0x223) and the older screenshot
// capture (0x600) as real PNG images of the page's background colour with a
// darker band where its heading would be; JPEG and WebP answers carry only a
// minimal blob that starts with their signature. PDF captures (0x610) are a
// small valid one-page document showing the title; download captures (0x620)
// give the file an element of the last snapshot downloads; uploads (0x630)
// check every streamed file against its declared digest and assign it to a
// file input.

#include "model/ops.hpp"
#include "model/page_wire.hpp"

#include <png.h>

#include <algorithm>
#include <cstdio>

namespace tovrin_mcp::dev_peer::model::ops {

namespace {

using page_wire::fit;
using Size = page_wire::ImageSize;

// Turns a tab's page model into capture replies: each handler parses its request, resolves the tab
// at the requested generation through tab_at, and builds the payload from the page's fields.
// encode_png is a libpng writer that fills every row with the page's background colour and darkens
// the top tenth. JPEG and WebP answers are fixed signature-only blobs. PDFs are assembled by hand
// as five numbered objects with a byte-offset cross-reference table. Download and upload requests
// name an element by a snapshot id plus a one-based reference, which must match the same tab and
// generation before the element is looked up on the current page.
Size source_size(const Page& page, bool full_page) {
  // A full_height of zero counts as unknown and falls back to the viewport height; otherwise the
  // full height is never below the viewport. With height 800, a full_height of 3000 gives 3000 for
  // full-page captures, and 500 gives 800.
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
  // Only the RIFF container's tags and a chunk header with zero length, with no image data after
  // it.
  w.text("RIFF").u32le(12).text("WEBP").text("VP8L").u32le(0);
  return w.take();
}

std::string pdf_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Parentheses and backslashes would end or escape the PDF string literal, so each gets a
    // backslash first: "(a)" becomes "\(a\)".
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    // The standard font has no glyphs beyond ASCII; others show as "?".
    out.push_back(byte < 0x20 || byte > 0x7E ? '?' : c);
  }
  return out;
}

Bytes pdf_document(std::string_view title, bool landscape) {
  const std::string width = landscape ? "792" : "612";
  const std::string height = landscape ? "612" : "792";
  // The text starts 72 points from the left and 72 below the top edge: 792 - 72 = 720 in portrait,
  // 612 - 72 = 540 in landscape. An empty title prints as "Untitled".
  const std::string stream = "BT /F1 18 Tf 72 " + std::to_string((landscape ? 612 : 792) - 72) + " Td (" +
                             pdf_escape(title.empty() ? "Untitled" : title) + ") Tj ET\n";
  // Objects are numbered by position from 1: catalog 1, pages 2, page 3, content stream 4, font 5.
  // The "N 0 R" references inside them depend on this order.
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
    // The offset is taken before the object is appended, so it is the byte where "N 0 obj" starts,
    // as the cross-reference table needs.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The table covers object 0, the free-list head, plus the five objects, so its count and the
  // trailer's /Size are 6.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const auto offset : offsets) {
    char line[21];
    // Each entry is exactly 20 bytes: a ten-digit zero-padded offset, generation 00000, the in-use
    // marker and a space-newline ending. The buffer has room for 21 to fit the terminating zero.
    std::snprintf(line, sizeof(line), "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return Bytes(pdf.begin(), pdf.end());
}

void append_png(png_structp png, png_bytep data, png_size_t length) {
  // libpng hands back the Bytes pointer registered with png_set_write_fn, and each compressed
  // chunk is appended to it in order.
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

}  // namespace

Bytes encode_png(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 3> colour) {
  Bytes out;
  // Only two rows are built, each width * 3 bytes of RGB, and every image row reuses one of them.
  // The band row scales each channel by 3/4, so 200 becomes 150.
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
  // A null png also leaves info null, so this one check covers both allocation failures. An empty
  // result tells callers no image could be made.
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
  // The darker band covers the top tenth of the rows and at least one: 480 rows give 48 band rows,
  // 5 rows give 1.
  const std::uint32_t band_end = std::max<std::uint32_t>(1, height / 10);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, y < band_end ? band.data() : plain.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Reply development_screenshot(State& state, const Request& request) {
  const auto parsed = page_wire::parse_screenshot(request);
  if (!parsed) return bad_request();
  auto found = tab_at(state, parsed->tab, parsed->generation);
  if (!found) return std::move(found.error());
  Tab* tab = *found;
  // Bit 0 of the flags asks for the full page height, bit 1 for annotations.
  const bool full_page = (parsed->flags & 1) != 0;
  const bool annotate = (parsed->flags & 2) != 0;
  const Size source = source_size(tab->page, full_page);
  Size output = fit(source, parsed->max.width, parsed->max.height);
  // If fit yields a zero side, clamping to 1 still gives a one-pixel image, where
  // screenshot_capture refuses instead.
  output.width = std::max<std::uint32_t>(output.width, 1);
  output.height = std::max<std::uint32_t>(output.height, 1);
  Id16 snapshot_id{};
  std::uint32_t annotations = 0;
  if (annotate) {
    // The annotations number the page's interactive elements as an
    // interactive snapshot would, so later acts can name them.
    Rendered rendered = render_snapshot(tab->page, 2, 100, elapsed_ms(*tab));
    annotations = static_cast<std::uint32_t>(rendered.refs.size());
    // The answer reports the snapshot's id and reference count. Later download or upload requests
    // quote that id with a one-based reference.
    snapshot_id = remember_snapshot(state, tab->id, tab->generation, std::move(rendered.refs)).id;
  }
  // Format 1 is PNG, 2 JPEG and any other value WebP. Only PNG follows the requested size and
  // colour, and only it can come back empty.
  Bytes image = parsed->format == 1   ? encode_png(output.width, output.height, tab->page.background)
                : parsed->format == 2 ? minimal_jpeg()
                                      : minimal_webp();
  if (image.empty()) return fail(failure::CaptureUnavailable);
  return page_wire::screenshot_answer(*parsed, source, output, snapshot_id, annotations, std::move(image));
}

Reply screenshot_capture(State& state, const Request& request) {
  const auto parsed = page_wire::parse_capture(request);
  if (!parsed) return bad_request();
  auto found = tab_at(state, parsed->tab, parsed->generation);
  if (!found) return std::move(found.error());
  Tab* tab = *found;
  // Always the viewport alone, with no full-page option.
  const Size source = source_size(tab->page, false);
  const Size output = fit(source, parsed->max.width, parsed->max.height);
  if (output.width == 0 || output.height == 0) return fail(failure::CaptureUnavailable);
  Bytes image = encode_png(output.width, output.height, tab->page.background);
  if (image.empty()) return fail(failure::CaptureUnavailable);
  return page_wire::capture_answer(parsed->generation, source, output, std::move(image));
}

Reply pdf_capture(State& state, const Request& request) {
  const auto parsed = page_wire::parse_pdf(request);
  if (!parsed) return bad_request();
  auto found = tab_at(state, parsed->tab, parsed->generation);
  if (!found) return std::move(found.error());
  Tab* tab = *found;
  // Bit 0 of the flags selects landscape, 792 by 612 points; otherwise the page is portrait, 612
  // by 792.
  return page_wire::pdf_answer(*parsed, pdf_document(tab->page.title, (parsed->flags & 1) != 0));
}

Reply download_capture(State& state, const Request& request) {
  const auto parsed = page_wire::parse_download(request);
  if (!parsed) return bad_request();
  auto found = tab_at(state, parsed->tab, parsed->generation);
  if (!found) return std::move(found.error());
  Tab* tab = *found;
  // An open dialog blocks downloads before any reference is resolved.
  if (tab->dialog) return fail(failure::DialogPending);
  const Snapshot* snapshot = find_snapshot(state, parsed->snapshot_id);
  // A snapshot from another tab or an earlier generation no longer describes this page. The
  // reference is one-based: with three refs, 3 reads refs[2] and 4 is refused.
  if (snapshot == nullptr || snapshot->tab != parsed->tab || snapshot->generation != parsed->generation ||
      parsed->reference > snapshot->refs.size()) {
    return fail(failure::StaleReference);
  }
  // The stored ref, a list of indices, is resolved by element_at against the current page; null
  // means it no longer leads to an element.
  const Element* element = element_at(tab->page, snapshot->refs[parsed->reference - 1]);
  if (element == nullptr) return fail(failure::StaleReference);
  if (!element->download) return fail(failure::Refused);
  const Download& download = *element->download;
  // An element marked unsafe gets its own failure code, distinct from the plain refusal for
  // elements without a download.
  if (download.unsafe) return fail(failure::UnsafeDownload);
  return page_wire::download_answer(parsed->generation, download.file_name, download.mime_type, download.data);
}

Reply upload_assign(State& state, const Request& request) {
  const auto parsed = page_wire::parse_upload(request);
  if (!parsed) return bad_request();
  auto found = tab_at(state, parsed->tab, parsed->generation);
  if (!found) return std::move(found.error());
  Tab* tab = *found;
  const Snapshot* snapshot = find_snapshot(state, parsed->snapshot_id);
  if (snapshot == nullptr || snapshot->tab != parsed->tab || snapshot->generation != parsed->generation ||
      parsed->reference > snapshot->refs.size()) {
    return fail(failure::StaleReference);
  }
  Element* element = element_at(tab->page, snapshot->refs[parsed->reference - 1]);
  if (element == nullptr) return fail(failure::StaleReference);
  // A pending dialog does not block uploads here; the target must be an enabled file input.
  if (!element->file_input || element->disabled) return fail(failure::Refused);
  // The body is the files back to back; each must be what its digest says.
  if (!page_wire::upload_digests_match(*parsed, request.body)) return fail(failure::Refused);
  // Digests are checked before the value changes, so a rejected upload leaves the input as it was.
  // The value is the file names joined by ", ", for example "a.txt, b.png".
  std::string names;
  for (const auto& file : parsed->files) names += (names.empty() ? "" : ", ") + file.name;
  element->value = names;
  // After tab_at, tab->generation equals the requested one, and assigning a value does not bump
  // it.
  return page_wire::upload_answer(tab->generation, *parsed);
}

}  // namespace tovrin_mcp::dev_peer::model::ops
