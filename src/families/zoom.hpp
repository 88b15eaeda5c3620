#pragma once

// The zoom family (id 5): the default zoom level and the per-site levels.

#include "families/engine.hpp"

#include <string_view>

namespace tovrin_mcp::families::zoom {

extern const engine::Table table;

// 1 to 253 bytes of lower-case ASCII letters, digits, "-", "_" and ".", in
// labels of 1 to 63 bytes between the dots.
[[nodiscard]] bool valid_host(std::string_view host);

}  // namespace tovrin_mcp::families::zoom
