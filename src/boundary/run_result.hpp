#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json.hpp"

namespace tovrin_mcp::boundary {

// Size limits on what a script run hands back. Byte limits are measured on
// compact JSON text and are inclusive.
struct RunEnvelopeLimits {
  std::uint64_t code_bytes = 0;
  std::uint64_t log_entries = 0;
  std::uint64_t logs_bytes = 0;
  std::uint64_t error_bytes = 0;
  std::uint64_t value_bytes = 0;
  std::uint64_t result_bytes = 0;
  std::uint64_t value_depth = 0;
  std::uint64_t value_nodes = 0;
};

// The limits every run path uses.
inline constexpr RunEnvelopeLimits kRunEnvelopeLimits{
    .code_bytes = 0x100000,
    .log_entries = 1000,
    .logs_bytes = 0x100000,
    .error_bytes = 0x200000,
    .value_bytes = 0x200000,
    .result_bytes = 0x200000,
    .value_depth = 32,
    .value_nodes = 4096,
};

enum class RunEnvelopeError : std::uint8_t {
  CodeBytesExceeded = 0,
  InvalidResultShape = 1,
  InvalidResultAlgebra = 2,
  LogEntriesExceeded = 3,
  ValueDepthExceeded = 4,
  ValueNodesExceeded = 5,
  LogsBytesExceeded = 6,
  ErrorBytesExceeded = 7,
  ValueBytesExceeded = 8,
  ResultBytesExceeded = 9,
};

// The fixed display text, e.g. "invalid result shape".
[[nodiscard]] std::string_view message(RunEnvelopeError error);
// The enumerator name, e.g. "InvalidResultShape".
[[nodiscard]] std::string_view debug_name(RunEnvelopeError error);

struct ValidatedRunResult {
  std::vector<std::string> logs;
  std::optional<nlohmann::json> value;  // present exactly when the envelope had "value"
  std::optional<std::string> error;
  bool ok = false;
};

// Checks a run result envelope {"ok", "logs", "value"?, "error"?}: its shape,
// that success carries no error and failure an error and no value, then the
// limits, cheap ones (line count, depth, nodes) before byte measures. The
// first failing check decides the error. `code_bytes` is not used here.
[[nodiscard]] std::expected<ValidatedRunResult, RunEnvelopeError> validate_run_result(
    nlohmann::json envelope, const RunEnvelopeLimits& limits);

}  // namespace tovrin_mcp::boundary
