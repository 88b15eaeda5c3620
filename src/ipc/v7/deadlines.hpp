#pragma once

#include <cstdint>

namespace tovrin_mcp::ipc::v7 {

// The effective deadline of an operation in milliseconds: the operation's
// default when `requested_ms` is 0, otherwise `requested_ms` capped at the
// operation's maximum. Unknown operations and versions get 3000/3000.
[[nodiscard]] std::uint32_t operation_deadline_ms(std::uint16_t operation, std::uint16_t version,
                                                  std::uint32_t requested_ms);

}  // namespace tovrin_mcp::ipc::v7
