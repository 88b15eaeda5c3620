/*
 * Formats instants as UTC text. Every overload reduces its input to whole Unix seconds plus
 * nanoseconds and hands them to the two-argument utc_timestamp. That function splits the seconds
 * into days and a second of the day, turns the days into a calendar date with civil_from_days, and
 * prints the date, the time and the milliseconds.
 */
#include "domain/timestamp.hpp"

#include <cstdio>

namespace tovrin_mcp::domain {
namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// The proleptic Gregorian date of a count of days since 1970-01-01 (H.
// Hinnant's civil_from_days, for days that are never negative here).
CivilDate civil_from_days(std::int64_t days) {
  // Counts from 0000-03-01 instead of 1970-01-01, so each computed year starts in March and a leap
  // day falls at its end. Example: 86400 seconds is day 1, which becomes 719469; era 4 leaves
  // day_of_era 135081, year_of_era 369 and day_of_year 307.
  days += 719468;
  const std::int64_t era = days / 146097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // March is 0 and February is 11. Day 307 gives (1537 / 153) = 10, which is January.
  const std::uint64_t shifted_month = (5 * day_of_year + 2) / 153;
  // Day 307 minus (1532 / 5 = 306), plus 1, is day 2.
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  // January and February are the tail of the March-based year, so they belong to the next calendar
  // year: 369 + 1600 + 1 = 1970, giving 1970-01-02.
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string utc_timestamp(std::uint64_t unix_seconds, std::uint32_t nanoseconds) {
  const std::uint64_t days = unix_seconds / 86400;
  const std::uint64_t second_of_day = unix_seconds % 86400;
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(days));
  char text[64];
  // The buffer of 64 bytes holds even a many-digit year, and the length snprintf reports sets the
  // size of the result.
  const int length = std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ",
                                   static_cast<long long>(date.year), date.month, date.day,
                                   static_cast<unsigned>(second_of_day / 3600),
                                   static_cast<unsigned>(second_of_day / 60 % 60),
                                   static_cast<unsigned>(second_of_day % 60), nanoseconds / 1'000'000 % 1000);
  return std::string(text, static_cast<std::size_t>(length));
}

std::string utc_timestamp(std::chrono::system_clock::time_point instant) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
  // Zero and any negative count both print the epoch.
  if (since <= 0) return utc_timestamp(0, 0);
  const auto nanos = static_cast<std::uint64_t>(since);
  return utc_timestamp(nanos / 1'000'000'000, static_cast<std::uint32_t>(nanos % 1'000'000'000));
}

std::string utc_timestamp_from_unix_ms(std::uint64_t milliseconds) {
  // The remainder times 1'000'000 is at most 999'000'000, so it fits a uint32.
  return utc_timestamp(milliseconds / 1000, static_cast<std::uint32_t>(milliseconds % 1000) * 1'000'000);
}

std::string utc_timestamp_now() { return utc_timestamp(std::chrono::system_clock::now()); }

}  // namespace tovrin_mcp::domain
