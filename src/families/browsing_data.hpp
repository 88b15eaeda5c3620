#pragma once

// The browsing data family (id 2): what can be cleared, and clearing it for a time range and optional origins.

#include "families/engine.hpp"

#include <string_view>

namespace tovrin_mcp::families::browsing_data {

extern const engine::Table table;

}  // namespace tovrin_mcp::families::browsing_data
