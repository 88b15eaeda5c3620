#include "ipc/pairing_id.hpp"

#include "domain/sha256.hpp"

#include <algorithm>

namespace tovrin_mcp::ipc {

PairingId pairing_id(const std::array<std::uint8_t, 32>& public_key) {
  const domain::Sha256Digest digest = domain::sha256(public_key);
  PairingId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

}  // namespace tovrin_mcp::ipc
