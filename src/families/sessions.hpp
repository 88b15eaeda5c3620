#pragma once

// The sessions family (id 9): recently closed tabs, windows and groups, and restoring them.

#include "families/engine.hpp"

#include <string_view>

namespace tovrin_mcp::families::sessions {

extern const engine::Table table;

}  // namespace tovrin_mcp::families::sessions
