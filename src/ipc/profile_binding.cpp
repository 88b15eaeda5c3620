/*
 * Wraps 32 bytes as a ProfileBinding, refusing a value whose bytes are all zero.
 */
#include "ipc/profile_binding.hpp"

#include <algorithm>

namespace tovrin_mcp::ipc {

std::optional<ProfileBinding> ProfileBinding::create(const Bytes& bytes) {
  if (std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return ProfileBinding(bytes);
}

}  // namespace tovrin_mcp::ipc
