#pragma once

#include <array>
#include <cstdint>

namespace tovrin_mcp::ipc {

using PairingId = std::array<std::uint8_t, 16>;

// The short identifier of a pairing key: the first 16 bytes of the SHA-256
// digest of the 32-byte ed25519 public key.
[[nodiscard]] PairingId pairing_id(const std::array<std::uint8_t, 32>& public_key);

}  // namespace tovrin_mcp::ipc
