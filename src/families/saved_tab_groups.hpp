#pragma once

// The saved tab groups family (id 8): saved groups, opening, pinning, retitling, recolouring and deleting them.

#include "families/engine.hpp"

#include <string_view>

namespace tovrin_mcp::families::saved_tab_groups {

extern const engine::Table table;

}  // namespace tovrin_mcp::families::saved_tab_groups
