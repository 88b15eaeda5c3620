#include "domain/timestamp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

namespace tovrin_mcp::domain {
namespace {

TEST(Timestamp, FormatsUtcOnTheGregorianCalendar) {
  const std::vector<std::tuple<std::uint64_t, std::uint32_t, std::string_view>> cases = {
      {0, 0, "1970-01-01T00:00:00.000Z"},
      {951782400, 0, "2000-02-29T00:00:00.000Z"},           // a leap day of a year divisible by 400
      {1709208000, 5'000'000, "2024-02-29T12:00:00.005Z"},
      {1714566896, 789'999'999, "2024-05-01T12:34:56.789Z"},  // cut, not rounded
      {4102444800, 0, "2100-01-01T00:00:00.000Z"},            // 2100 is no leap year: Feb has 28 days
      {4107542399, 0, "2100-02-28T23:59:59.000Z"},
      {253402300799, 999'999'999, "9999-12-31T23:59:59.999Z"},
      {253402300800, 0, "10000-01-01T00:00:00.000Z"},  // more than four digits
  };
  for (const auto& [seconds, nanos, text] : cases) EXPECT_EQ(utc_timestamp(seconds, nanos), text) << seconds;
}

TEST(Timestamp, ClockReadingsAndMilliseconds) {
  using namespace std::chrono;
  EXPECT_EQ(utc_timestamp(system_clock::time_point(seconds(-5))), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(utc_timestamp(system_clock::time_point(milliseconds(1714566896789) + microseconds(999))),
            "2024-05-01T12:34:56.789Z");
  EXPECT_EQ(utc_timestamp_from_unix_ms(1714566896789), "2024-05-01T12:34:56.789Z");
  EXPECT_EQ(utc_timestamp_now().size(), 24U);
}

}  // namespace
}  // namespace tovrin_mcp::domain
