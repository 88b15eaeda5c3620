#pragma once

// The search engines family (id 3): the engine list, custom engines, the default engine and bang shortcuts.

#include "families/engine.hpp"

#include <string_view>

namespace tovrin_mcp::families::search_engines {

extern const engine::Table table;

}  // namespace tovrin_mcp::families::search_engines
