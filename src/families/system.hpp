#pragma once

// The system family (id 14): default browser, proxy mode, background mode and hardware acceleration.

#include "families/engine.hpp"

#include <string_view>

namespace tovrin_mcp::families::system {

extern const engine::Table table;

}  // namespace tovrin_mcp::families::system
