#pragma once

// The largest response body, in bytes, that the browser can return over raw
// CDP, from the "maxResponseBodyBytes" of its "TovrinMcp.limits" answer. Used
// by HAR recording and by the crawler wherever they fetch bodies.

#include <cstdint>
#include <optional>

#include "domain/json.hpp"

namespace tovrin_mcp::background {

// The limit before the browser has answered, and the floor after.
inline constexpr std::uint64_t kDefaultResponseBodyLimit = 1'400'000;

// max(x - 1 MiB, 0) x 0.74, truncated (saturating at the top of the range),
// but at least kDefaultResponseBodyLimit.
[[nodiscard]] std::uint64_t response_body_limit(double max_response_body_bytes);

// The limit the browser's limits result gives: nothing when its
// "maxResponseBodyBytes" is missing or not a number (the caller keeps the
// limit it had).
[[nodiscard]] std::optional<std::uint64_t> response_body_limit(const nlohmann::json& limits_result);

}  // namespace tovrin_mcp::background
