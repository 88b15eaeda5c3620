/*
 * Turns the browser's reported body size into the limit used for fetched bodies, with a floor of
 * kDefaultResponseBodyLimit.
 */
#include "background/body_limit.hpp"

#include <algorithm>
#include <cmath>

namespace tovrin_mcp::background {

std::uint64_t response_body_limit(double max_response_body_bytes) {
  // Example: 10 MiB (10485760) minus 1 MiB is 9437184, and times 0.74 that is 6983516.16, which
  // truncates to 6983516. 2 MiB gives 775946, which is raised to the floor.
  const double scaled = std::max(max_response_body_bytes - 1'048'576.0, 0.0) * 0.74;
  std::uint64_t limit = 0;
  // 2^64 as a double: anything at or above it saturates (NaN gives 0).
  if (scaled >= 18446744073709551616.0) {
    limit = UINT64_MAX;
  } else if (scaled > 0) {
    limit = static_cast<std::uint64_t>(scaled);
  }
  return limit > kDefaultResponseBodyLimit ? limit : kDefaultResponseBodyLimit;
}

std::optional<std::uint64_t> response_body_limit(const nlohmann::json& limits_result) {
  if (!limits_result.is_object()) return std::nullopt;
  const auto found = limits_result.find("maxResponseBodyBytes");
  // Any JSON number, integer or float, is accepted and read as a double.
  if (found == limits_result.end() || !found->is_number()) return std::nullopt;
  return response_body_limit(found->get<double>());
}

}  // namespace tovrin_mcp::background
