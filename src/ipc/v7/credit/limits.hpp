#pragma once

#include <cstdint>

// Flow-control constants shared by both directions of a connection.
namespace tovrin_mcp::ipc::v7::credit {

inline constexpr std::uint32_t kInitialConnectionWindow = 0x30000;
inline constexpr std::uint32_t kInitialStreamWindow = 0x10000;
// Window plus outstanding amount never exceeds this, per stream and for the connection.
inline constexpr std::uint32_t kWindowCeiling = 0x40000;
// The largest data frame payload.
inline constexpr std::uint32_t kLargestSpend = 0xF000;
// The largest WindowUpdate increment.
inline constexpr std::uint32_t kLargestGrant = 0x10000;
// Consumed bytes owed to the browser before a grant is issued.
inline constexpr std::uint32_t kGrantThreshold = 0x8000;

// Credit returned to the peer: one WindowUpdate frame. Stream 0 is the connection.
struct Grant {
  std::uint32_t stream_id = 0;
  std::uint32_t increment = 0;
  friend bool operator==(const Grant&, const Grant&) = default;
};

}  // namespace tovrin_mcp::ipc::v7::credit
