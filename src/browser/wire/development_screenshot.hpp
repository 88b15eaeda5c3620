#pragma once

// The screenshot tool's capture (operation 0x223): PNG, JPEG or WEBP at most
// the size the caller accepts, optionally the full page, optionally with
// element annotations that belong to a fresh snapshot.

#include "browser/records/captures.hpp"
#include "browser/wire/tranche.hpp"

#include <cstdint>

namespace tovrin_mcp::browser::development_screenshot {

// Refuses generation 0, a width or height outside the image size limits, and
// a quality other than 0 for PNG or above 100 for any other format. The format
// itself passes unchecked.
[[nodiscard]] tranche::Decoded<tranche::Bytes> encode_request(const DevelopmentScreenshotRequest& request);

// Whether `image` begins with the signature of `format` (1 PNG, 2 JPEG, 3 WEBP).
[[nodiscard]] bool valid_magic(std::uint8_t format, tranche::ByteView image);

// Strict check of the answer to `request`; the image is the body, moved in.
[[nodiscard]] tranche::Decoded<DevelopmentScreenshotSuccess> decode_success(
    tranche::ByteView metadata, tranche::Bytes body, const DevelopmentScreenshotRequest& request);

}  // namespace tovrin_mcp::browser::development_screenshot
