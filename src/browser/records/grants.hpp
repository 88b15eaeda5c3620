#pragma once

// The records of grants: capability sets, requests, status and the active list.

#include "domain/ids.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tovrin_mcp::browser {

using GrantId = domain::Bytes16;

// 1 to 8 valid capability codes (operation codes), strictly increasing.
struct CapabilitySet {
  std::vector<std::uint16_t> codes;

  // The set held by eight answer slots of which the first `count` are used:
  // count 1 to 8, those slots valid codes each above the one before, every
  // later slot 0. Defined with the grant codecs.
  [[nodiscard]] static std::optional<CapabilitySet> decode_slots(const std::array<std::uint32_t, 8>& slots,
                                                                 std::uint8_t count);
  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;
};

struct GrantRequest {
  domain::Bytes16 subject{};
  std::uint8_t kind = 0;
  std::vector<std::uint16_t> capabilities;  // at most 8
  std::uint32_t parameter = 0;
  std::optional<domain::Bytes16> extra;
};

struct GrantStatus {
  GrantId grant_id{};
  std::uint8_t state = 0;          // 1 to 4
  std::uint8_t resource_kind = 0;  // 1 to 3
  CapabilitySet capabilities;
  std::optional<std::uint64_t> stamp;     // exactly in states 1 and 4
  std::optional<domain::Bytes16> detail;  // exactly in state 4
  std::optional<domain::TabRef> tab;      // exactly in state 4 with resource kind 2
  friend bool operator==(const GrantStatus&, const GrantStatus&) = default;
};

struct ActiveGrantRecord {
  GrantId grant_id{};
  std::uint8_t resource_kind = 0;
  CapabilitySet capabilities;
  std::uint64_t stamp = 0;
  std::optional<domain::TabRef> tab;  // exactly for resource kind 2
  friend bool operator==(const ActiveGrantRecord&, const ActiveGrantRecord&) = default;
};

}  // namespace tovrin_mcp::browser
