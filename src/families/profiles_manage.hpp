#pragma once

// The profiles management family (id 11): the browser profiles and their names and avatars.

#include "families/engine.hpp"

#include <string_view>

namespace tovrin_mcp::families::profiles_manage {

extern const engine::Table table;

}  // namespace tovrin_mcp::families::profiles_manage
