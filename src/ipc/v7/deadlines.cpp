#include "ipc/v7/deadlines.hpp"

#include "domain/operation_codes.hpp"

#include <algorithm>

namespace tovrin_mcp::ipc::v7 {

std::uint32_t operation_deadline_ms(std::uint16_t operation, std::uint16_t version,
                                    std::uint32_t requested_ms) {
  const domain::op::Deadline rule = domain::op::deadline(operation, version);
  return requested_ms == 0 ? rule.default_ms : std::min(requested_ms, rule.cap_ms);
}

}  // namespace tovrin_mcp::ipc::v7
