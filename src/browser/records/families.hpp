#pragma once

// The records of the settings families: the answer or the family's refusal.

#include "domain/json.hpp"

#include <string>
#include <variant>

namespace tovrin_mcp::browser {

struct FamilySuccess {
  nlohmann::json object;
};
struct FamilyError {
  std::string code;
  std::string message;
  friend bool operator==(const FamilyError&, const FamilyError&) = default;
};
// A family error is a successful operation, not a BrowserError.
using FamilyResponse = std::variant<FamilySuccess, FamilyError>;

}  // namespace tovrin_mcp::browser
