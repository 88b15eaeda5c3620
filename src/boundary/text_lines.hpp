#pragma once

#include "domain/utf8.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tovrin_mcp::boundary {

// Walks the lines of a text: split at each "\n", a "\r" right before the
// "\n" dropped, no empty last line after a final "\n", none for an empty text.
// A lone "\r" at the very end stays part of the last line.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : rest_(text) {}

  [[nodiscard]] bool next(std::string_view& line) {
    if (rest_.empty()) return false;
    const auto newline = rest_.find('\n');
    if (newline == std::string_view::npos) {
      line = rest_;
      rest_ = {};
      return true;
    }
    line = rest_.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest_.remove_prefix(newline + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

// "…" (U+2026), which marks a shortened line.
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// A line longer than kLongLine is shortened to kShortenedHead bytes and the
// ellipsis; a reference handle in a line starts with kRefMarkerOpen.
inline constexpr std::size_t kLongLine = 500;
inline constexpr std::size_t kShortenedHead = 497;
inline constexpr std::string_view kRefMarkerOpen = "[ref=e";

using domain::utf8_floor;

}  // namespace tovrin_mcp::boundary
