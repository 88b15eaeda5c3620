#pragma once

#include <expected>
#include <optional>

namespace tovrin_mcp::test {

// The error of a result, or nothing when it holds a value.
template <typename T, typename E>
[[nodiscard]] std::optional<E> error_of(const std::expected<T, E>& result) {
  if (result) return std::nullopt;
  return result.error();
}

}  // namespace tovrin_mcp::test
