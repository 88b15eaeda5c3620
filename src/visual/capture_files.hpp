#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "visual/visual_state.hpp"

// Captures saved as files of the connection, in a private folder of its own
// under the temporary directory's "tovrin-mcp/captures".
namespace tovrin_mcp::visual {

// The connection's capture folder, made on first use. "tovrin-mcp" and
// "captures" are created 0700 when missing; an existing one must be a real
// directory owned by the effective user and not writable by group or others.
// The per-connection folder "{pid}-{12 hex digits}" is always new.
[[nodiscard]] std::expected<std::filesystem::path, std::string> capture_dir(VisualState& state);

// As `capture_dir`, below `temp_root` instead of the temporary directory.
[[nodiscard]] std::expected<std::filesystem::path, std::string> capture_dir_in(
    VisualState& state, const std::filesystem::path& temp_root);

// Writes `bytes` into the capture folder as `name` (which must pass
// `valid_file_name`) or as the next automatic "capture-{:05}.{extension}",
// through a fresh 0600 temporary file, a data sync and a rename that
// replaces a file of that name. A failed write, sync or rename removes the
// temporary file. Returns the final path.
[[nodiscard]] std::expected<std::filesystem::path, std::string> save_capture(
    VisualState& state, const std::optional<std::string>& name, std::string_view extension,
    std::span<const std::uint8_t> bytes);

}  // namespace tovrin_mcp::visual
