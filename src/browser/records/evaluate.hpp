#pragma once

// The records of evaluate: the outcome of one page script.

#include "domain/json.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace tovrin_mcp::browser {

struct EvaluateUndefined {};
struct EvaluateValue {
  nlohmann::json value;
};
struct EvaluateException {
  std::string message;
};
struct EvaluateUnserializable {};

// In the wire's result-kind order 0 to 3.
using EvaluateOutcome =
    std::variant<EvaluateUndefined, EvaluateValue, EvaluateException, EvaluateUnserializable>;

struct EvaluateSuccess {
  EvaluateOutcome outcome;
  std::uint32_t generation = 0;  // the generation the script ran in
};

}  // namespace tovrin_mcp::browser
