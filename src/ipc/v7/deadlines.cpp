#include "ipc/v7/deadlines.hpp"

#include <algorithm>
#include <array>

namespace tovrin_mcp::ipc::v7 {
namespace {

struct DeadlineRule {
  std::uint16_t first;  // operation range, both ends included
  std::uint16_t last;
  std::uint32_t default_ms;
  std::uint32_t cap_ms;
};

constexpr DeadlineRule kFallback{0, 0, 3000, 3000};

// Operation version 1.
constexpr std::array<DeadlineRule, 23> kVersion1 = {{
    {0x201, 0x201, 3000, 3000},    {0x202, 0x202, 30000, 30000},  {0x203, 0x203, 3000, 3000},
    {0x210, 0x210, 30000, 30000},  {0x211, 0x211, 35000, 35000},  {0x220, 0x220, 5000, 5000},
    {0x221, 0x222, 30000, 30000},  {0x223, 0x223, 15000, 30000},  {0x300, 0x300, 10000, 30000},
    {0x400, 0x400, 30000, 30000},  {0x600, 0x600, 10000, 30000},  {0x610, 0x610, 15000, 30000},
    {0x620, 0x620, 30000, 120000}, {0x630, 0x630, 30000, 120000}, {0x700, 0x700, 30000, 30000},
    {0x710, 0x710, 30000, 30000},  {0x800, 0x800, 3000, 3000},    {0x820, 0x820, 3000, 3000},
    {0x830, 0x830, 3000, 3000},    {0x810, 0x812, 5000, 5000},    {0x813, 0x813, 30000, 30000},
    {0x821, 0x825, 30000, 30000},  {0x840, 0x846, 5000, 5000},
}};

constexpr DeadlineRule kFamilies{0x850, 0x86F, 30000, 30000};

// Operation version 2.
constexpr DeadlineRule kVersion2Act{0x500, 0x500, 10000, 15000};

DeadlineRule rule_for(std::uint16_t operation, std::uint16_t version) {
  const auto covers = [operation](const DeadlineRule& r) {
    return operation >= r.first && operation <= r.last;
  };
  if (version == 1) {
    if (covers(kFamilies)) return kFamilies;
    const auto it = std::ranges::find_if(kVersion1, covers);
    return it == kVersion1.end() ? kFallback : *it;
  }
  if (version == 2 && covers(kVersion2Act)) return kVersion2Act;
  return kFallback;
}

}  // namespace

std::uint32_t operation_deadline_ms(std::uint16_t operation, std::uint16_t version,
                                    std::uint32_t requested_ms) {
  const DeadlineRule rule = rule_for(operation, version);
  return requested_ms == 0 ? rule.default_ms : std::min(requested_ms, rule.cap_ms);
}

}  // namespace tovrin_mcp::ipc::v7
