#pragma once

// Wall-clock instants as UTC text, "2024-05-01T12:34:56.789Z": what HAR
// recordings, crawl records and their status objects write for a moment.

#include <chrono>
#include <cstdint>
#include <string>

namespace tovrin_mcp::domain {

// "{year:04}-{month:02}-{day:02}T{hour:02}:{minute:02}:{second:02}.{millis:03}Z"
// on the proleptic Gregorian calendar; the nanoseconds are cut to whole
// milliseconds (never rounded up). A year past 9999 prints with more digits.
[[nodiscard]] std::string utc_timestamp(std::uint64_t unix_seconds, std::uint32_t nanoseconds);

// The same for a clock reading; an instant before the Unix epoch counts as
// the epoch itself.
[[nodiscard]] std::string utc_timestamp(std::chrono::system_clock::time_point instant);

// The Unix epoch plus `milliseconds`.
[[nodiscard]] std::string utc_timestamp_from_unix_ms(std::uint64_t milliseconds);

// utc_timestamp of the system clock's now.
[[nodiscard]] std::string utc_timestamp_now();

}  // namespace tovrin_mcp::domain
