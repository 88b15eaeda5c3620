#pragma once

#include "domain/json.hpp"

#include <utility>

namespace tovrin_mcp::test {

// `innermost` wrapped in `levels` arrays of one element each.
[[nodiscard]] inline nlohmann::json nested_arrays(int levels, nlohmann::json innermost) {
  nlohmann::json value = std::move(innermost);
  for (int i = 0; i < levels; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

}  // namespace tovrin_mcp::test
