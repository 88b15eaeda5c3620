#pragma once

// The reading list family (id 7): the reading list and its entries.

#include "families/engine.hpp"

#include <string_view>

namespace tovrin_mcp::families::reading_list {

extern const engine::Table table;

}  // namespace tovrin_mcp::families::reading_list
