#pragma once

// The startup family (id 4): what the browser opens at start-up, the home page and the home button.

#include "families/engine.hpp"

#include <string_view>

namespace tovrin_mcp::families::startup {

extern const engine::Table table;

// 1 to 2048 bytes without white space or control characters; no scheme or
// syntax check, the browser judges the URL.
[[nodiscard]] bool valid_url(std::string_view url);

}  // namespace tovrin_mcp::families::startup
