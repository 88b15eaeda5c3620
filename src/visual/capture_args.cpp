/*
 * Reads clip rectangles from JSON and checks capture file names against a fixed character set.
 */
#include "visual/capture_args.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "visual/emulation.hpp"

namespace tovrin_mcp::visual {

std::expected<Rect, std::string> parse_rect(const nlohmann::json& value) {
  static constexpr std::array<const char*, 4> kKeys{"x", "y", "width", "height"};
  std::array<double, 4> read{};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto got = number(value, kKeys[i]);
    // Each key is read in turn, so the first one that is invalid or missing is the one reported.
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::unexpected(std::string("clip.") + kKeys[i] + " is required");
    read[i] = **got;
  }
  const Rect rect{read[0], read[1], read[2], read[3]};
  if (rect.x < 0 || rect.y < 0 || rect.width <= 0 || rect.height <= 0) {
    return std::unexpected(std::string("clip needs x, y >= 0 and positive width and height"));
  }
  return rect;
}

bool valid_file_name(std::string_view name) {
  // Names beginning with "." are refused, and so are hidden files, "." and "..". Since "/" is not
  // allowed, a name can never point into a directory.
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

}  // namespace tovrin_mcp::visual
