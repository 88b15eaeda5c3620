#pragma once

// The themes family (id 13): the theme state, the user colour and its variant, the colour mode.

#include "families/engine.hpp"

#include <string_view>

namespace tovrin_mcp::families::themes {

extern const engine::Table table;

// "#" and six hexadecimal digits of either case.
[[nodiscard]] bool valid_color(std::string_view color);

}  // namespace tovrin_mcp::families::themes
