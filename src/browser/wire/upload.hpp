#pragma once

// Upload assignment (operation 0x630): the description of staged files sent
// as request metadata, whose contents follow as the request body straight
// from their descriptors, and the check of the browser's short answer.

#include "browser/records/upload.hpp"
#include "browser/wire/tranche.hpp"

#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

namespace tovrin_mcp::browser::upload {

inline constexpr std::size_t kMaxFiles = 16;
// Each file and all of them together.
inline constexpr std::uint64_t kMaxTotalBytes = 33554432;
inline constexpr std::size_t kMaxMetadata = 4972;

// The sum of the declared sizes, or nothing when it overflows 64 bits. The
// body source's total length must equal it.
[[nodiscard]] std::optional<std::uint64_t> declared_total(const UploadRequest& request);

// A modification time in milliseconds since the Unix epoch: seconds × 1000 +
// nanoseconds / 1000000, saturating; a time before the epoch is 0.
[[nodiscard]] std::uint64_t modified_ms(const std::timespec& time);

// Describes the open regular file `fd` under `name`: its size, modification
// time and SHA-256 digest, read with pread from offset 0 (the descriptor's
// own offset does not move). A file over 32 MiB is refused with
// std::errc::file_too_large before any byte is read, one that is not a
// regular file with std::errc::invalid_argument, and one that ends before its
// size with std::errc::io_error.
[[nodiscard]] std::expected<UploadFile, std::error_code> describe_file(int fd, std::string name);

// The request metadata, or a refusal unless: 1 to 16 files; generation,
// reference and snapshot id not 0; each size and the sum at most 32 MiB;
// every name a safe file name (tranche::valid_file_name).
[[nodiscard]] tranche::Decoded<tranche::Bytes> encode_request(const UploadRequest& request);

// Strict check of the answer: no body, and 16 bytes of metadata repeating the
// number of files and the total sent, with a page generation that is not 0.
[[nodiscard]] tranche::Decoded<UploadAssignment> decode_success(tranche::ByteView metadata,
                                                                tranche::ByteView body,
                                                                const UploadRequest& request);

}  // namespace tovrin_mcp::browser::upload
