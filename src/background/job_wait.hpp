#pragma once

// How long one call may wait for a background job (a HAR recording's stop,
// a crawl's wait): at most 115 seconds, inside the two minutes a tool call
// may take.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "domain/json.hpp"

namespace tovrin_mcp::background {

inline constexpr double kMostJobWaitMs = 115000;

// The wait a "timeoutMs" value asks for: `fallback` unless it is a number,
// which must be finite and 0..115000 (fractions cut off); else "{what}
// timeoutMs must be 0..115000".
[[nodiscard]] std::expected<std::chrono::milliseconds, std::string> job_wait(const nlohmann::json& timeout_ms,
                                                                             std::chrono::milliseconds fallback,
                                                                             std::string_view what);

}  // namespace tovrin_mcp::background
