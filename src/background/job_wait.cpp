/*
 * Turns a JSON "timeoutMs" into a wait of 0..kMostJobWaitMs milliseconds, or into an error naming
 * `what`.
 */
#include "background/job_wait.hpp"

#include <cmath>
#include <cstdint>

namespace tovrin_mcp::background {

std::expected<std::chrono::milliseconds, std::string> job_wait(const nlohmann::json& timeout_ms,
                                                               std::chrono::milliseconds fallback,
                                                               std::string_view what) {
  // Absence, null, strings and booleans all take the fallback; only numbers are range-checked.
  if (!timeout_ms.is_number()) return fallback;
  const double ms = timeout_ms.get<double>();
  if (!std::isfinite(ms) || ms < 0 || ms > kMostJobWaitMs) {
    return std::unexpected(std::string(what) + " timeoutMs must be 0..115000");
  }
  // Fractions are cut toward zero, so 2500.9 waits 2500 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::trunc(ms)));
}

}  // namespace tovrin_mcp::background
