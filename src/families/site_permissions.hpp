#pragma once

// The site permissions family (id 0): default settings of each permission type and per-site exceptions.

#include "families/engine.hpp"

#include <string_view>

namespace tovrin_mcp::families::site_permissions {

extern const engine::Table table;

// A site pattern: 1 to 512 bytes without white space or control characters.
// Its syntax is the browser's to judge.
[[nodiscard]] bool valid_pattern(std::string_view pattern);

}  // namespace tovrin_mcp::families::site_permissions
