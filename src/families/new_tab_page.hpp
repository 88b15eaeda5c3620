#pragma once

// The new tab page family (id 15): its state and its shortcuts.

#include "families/engine.hpp"

#include <string_view>

namespace tovrin_mcp::families::new_tab_page {

extern const engine::Table table;

}  // namespace tovrin_mcp::families::new_tab_page
