#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "domain/json.hpp"

// Readers of capture arguments shared by the screenshot tool and the script
// SDK's captures: clip rectangles and capture file names.
namespace tovrin_mcp::visual {

// A rectangle in document coordinates (CSS pixels).
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

// "x", "y", "width" and "height", each required; x, y >= 0 and a positive size.
[[nodiscard]] std::expected<Rect, std::string> parse_rect(const nlohmann::json& value);

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-", not beginning with ".".
[[nodiscard]] bool valid_file_name(std::string_view name);

}  // namespace tovrin_mcp::visual
