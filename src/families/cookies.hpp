#pragma once

// The cookies family (id 6): the cookies of the profile and its cookie blocking settings.

#include "families/engine.hpp"

#include <string_view>

namespace tovrin_mcp::families::cookies {

extern const engine::Table table;

}  // namespace tovrin_mcp::families::cookies
