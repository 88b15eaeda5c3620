/*
 * Builds the screenshot tool's request as a metadata block (tab, generation, format, quality, flag
 * byte, width, height) and checks the 56-byte answer field by field against the request that
 * produced it. encode_request and decode_success share valid_quality and flags_of, so an answer
 * passes only if it repeats the requested format, quality and flags exactly. The image comes as
 * the body and is moved into the result only after its announced length, size limit and leading
 * signature all agree.
 */
#include "browser/wire/development_screenshot.hpp"

#include "browser/wire/captures.hpp"

#include <algorithm>
#include <array>

namespace tovrin_mcp::browser::development_screenshot {
namespace {

using tranche::Bytes;
using tranche::ByteView;
using tranche::Decoded;
using tranche::Fields;
using tranche::refuse;

// The last field read is the 8-byte body length at offset 48, which ends at 56.
constexpr std::size_t kAnswerSize = 56;
constexpr std::uint8_t kMaxQuality = 100;

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::array<std::uint8_t, 3> kJpegSignature{0xFF, 0xD8, 0xFF};
constexpr std::array<std::uint8_t, 4> kRiff{'R', 'I', 'F', 'F'};
constexpr std::array<std::uint8_t, 4> kWebp{'W', 'E', 'B', 'P'};

// False when the image is too short to hold the signature at that offset, so a truncated body is
// refused rather than read past its end; the WEBP check at offset 8 needs at least 12 bytes.
template <std::size_t N>
bool has_at(ByteView bytes, std::size_t at, const std::array<std::uint8_t, N>& expected) {
  if (bytes.size() < at + N) return false;
  const ByteView window = bytes.subspan(at, N);
  return std::equal(expected.begin(), expected.end(), window.begin());
}

// PNG takes no quality, so only 0 passes; the other formats accept 0 to 100.
bool valid_quality(std::uint8_t format, std::uint8_t quality) {
  return format == kImagePng ? quality == 0 : quality <= kMaxQuality;
}

// Bit 0 is the full page and bit 1 the annotations, so the byte is 0 to 3, which is why
// decode_success refuses anything above 3.
std::uint8_t flags_of(const DevelopmentScreenshotRequest& request) {
  return static_cast<std::uint8_t>((request.full_page ? 1 : 0) | (request.annotate ? 2 : 0));
}

}  // namespace

Decoded<Bytes> encode_request(const DevelopmentScreenshotRequest& request) {
  if (request.generation == 0 || !tranche::valid_image_size(request.width, request.height)) return refuse();
  if (!valid_quality(request.format, request.quality)) return refuse();
  tranche::Writer w(40);
  w.tab(request.tab)
      .u32(request.generation)
      .u8(request.format)
      .u8(request.quality)
      .u8(flags_of(request))
      .u8(0)
      .u32(request.width)
      .u32(request.height);
  return std::move(w).take();
}

bool valid_magic(std::uint8_t format, ByteView image) {
  switch (format) {
    case kImagePng:
      return has_at(image, 0, kPngSignature);
    case kImageJpeg:
      return has_at(image, 0, kJpegSignature);
    case kImageWebp:
      return has_at(image, 0, kRiff) && has_at(image, 8, kWebp);
    default:
      return false;
  }
}

Decoded<DevelopmentScreenshotSuccess> decode_success(ByteView metadata, Bytes body,
                                                     const DevelopmentScreenshotRequest& request) {
  if (metadata.size() != kAnswerSize) return refuse();
  const Fields f(metadata);
  DevelopmentScreenshotSuccess out;
  out.format = f.u8(0);
  out.quality = f.u8(1);
  const std::uint8_t flags = f.u8(2);
  out.generation = f.u32(4);
  out.source_width = f.u32(8);
  out.source_height = f.u32(12);
  out.output_width = f.u32(16);
  out.output_height = f.u32(20);
  out.snapshot_id = f.bytes16(24);
  out.annotation_count = f.u32(40);

  // The format must lie in the known range and also equal the requested one.
  if (out.format < kImagePng || out.format > kImageWebp || out.format != request.format) return refuse();
  if (out.quality != request.quality || !valid_quality(out.format, out.quality)) return refuse();
  if (flags > 3 || flags != flags_of(request) || f.u8(3) != 0 || !f.zero(44, 4)) return refuse();
  if (out.generation != request.generation) return refuse();
  // The source size is only required to be nonzero; the output size is held to the image limits
  // and to what the caller accepted.
  if (out.source_width == 0 || out.source_height == 0) return refuse();
  if (!tranche::valid_image_size(out.output_width, out.output_height)) return refuse();
  if (out.output_width > request.width || out.output_height > request.height) return refuse();
  out.full_page = (flags & 1) != 0;
  out.annotate = (flags & 2) != 0;
  // Annotations belong to a snapshot of their own; without them there is none.
  if (out.annotate == tranche::all_zero(out.snapshot_id)) return refuse();
  // Without annotations the count must be 0 as well as the snapshot id all zero.
  if (!out.annotate && out.annotation_count != 0) return refuse();

  // The length at offset 48 must equal the body, which must be nonempty and within the image byte
  // limit.
  if (f.u64(48) != body.size() || body.empty() || body.size() > tranche::kImageBytesMax) return refuse();
  if (!valid_magic(out.format, body)) return refuse();
  out.image = std::move(body);
  return out;
}

}  // namespace tovrin_mcp::browser::development_screenshot
