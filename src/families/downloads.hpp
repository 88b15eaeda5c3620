#pragma once

// The downloads family (id 1): the download list, actions on one download, and the download settings.

#include "families/engine.hpp"

#include <string_view>

namespace tovrin_mcp::families::downloads {

extern const engine::Table table;

// An absolute path ("/", two backslashes, or a drive letter, a colon and a
// separator) of 1 to 4096 bytes without NUL bytes or ".." components.
[[nodiscard]] bool valid_folder(std::string_view folder);

}  // namespace tovrin_mcp::families::downloads
