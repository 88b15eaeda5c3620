#pragma once

// The preferences family (id 12): browser preferences by name; the browser knows which exist.

#include "families/engine.hpp"

#include <string_view>

namespace tovrin_mcp::families::prefs {

extern const engine::Table table;

// 1 to 64 bytes: an ASCII letter, then ASCII letters, digits and dots.
[[nodiscard]] bool valid_name(std::string_view name);
// A value a script may set: a boolean, a finite number, a string of at most
// 1024 bytes, or an array of at most 64 such strings.
[[nodiscard]] bool check_value(const nlohmann::json& value);

}  // namespace tovrin_mcp::families::prefs
