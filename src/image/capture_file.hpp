#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// Reading a saved capture back, for a comparison.
namespace tovrin_mcp::image {

inline constexpr std::uint64_t kCaptureFileMaxBytes = std::uint64_t{96} << 20;

// Reads the entry `file_name` (one path component) of the directory
// `folder_fd` whole. The entry is opened relative to the directory, without
// following a symbolic link and without waiting (a FIFO cannot stall the
// read), and must be a regular file of at most `kCaptureFileMaxBytes` bytes.
// Failure: "cannot read {reference}: {reason}".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_capture_file(
    int folder_fd, std::string_view file_name, std::string_view reference);

}  // namespace tovrin_mcp::image
