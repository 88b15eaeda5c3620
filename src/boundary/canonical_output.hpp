#pragma once

#include <string>

#include "domain/json.hpp"

namespace tovrin_mcp::boundary {

// What one tool produces: the text the agent reads and the structured value
// that travels beside it in the tool result.
struct CanonicalOutput {
  std::string text;
  nlohmann::json structured;
};

}  // namespace tovrin_mcp::boundary
