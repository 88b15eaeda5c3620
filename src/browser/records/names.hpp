#pragma once

// Lookups both ways between the values of an enumeration numbered 0, 1, 2, ...
// and the table of their names.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tovrin_mcp::browser {

// The name of `value`; empty for a value past the end of the table.
template <typename Enum, std::size_t N>
[[nodiscard]] constexpr std::string_view name_in(const std::array<std::string_view, N>& names, Enum value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view{};
}

// The value named `name`, looked for from position `first` on; nothing for a
// name the table does not hold there.
template <typename Enum, std::size_t N>
[[nodiscard]] constexpr std::optional<Enum> value_named(const std::array<std::string_view, N>& names,
                                                        std::string_view name, std::size_t first = 0) {
  for (std::size_t i = first; i < N; ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace tovrin_mcp::browser
