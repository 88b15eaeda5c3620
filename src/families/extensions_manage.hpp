#pragma once

// The extensions management family (id 10): one installed extension at a time, its access, pinning and shortcuts.

#include "families/engine.hpp"

#include <string_view>

namespace tovrin_mcp::families::extensions_manage {

extern const engine::Table table;

// 32 bytes, each a lower-case letter from "a" to "p".
[[nodiscard]] bool valid_id(std::string_view id);

}  // namespace tovrin_mcp::families::extensions_manage
