#pragma once

#include <filesystem>

namespace tovrin_mcp::domain {

// The process's temporary directory: $TMPDIR when set and not empty,
// otherwise "/tmp". Read anew on every call.
[[nodiscard]] std::filesystem::path temporary_directory();

// The process's current directory, or "." when it cannot be determined (for
// instance because it was removed).
[[nodiscard]] std::filesystem::path current_directory_or_dot();

}  // namespace tovrin_mcp::domain
