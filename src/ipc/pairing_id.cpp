#include "ipc/pairing_id.hpp"

#include <sodium.h>

#include <algorithm>

namespace tovrin_mcp::ipc {

PairingId pairing_id(const std::array<std::uint8_t, 32>& public_key) {
  // libsodium, which the pairing signs with anyway: a connect then leaves
  // libcrypto's configuration and algorithm tables unloaded until a caller
  // hashes something large.
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), public_key.data(), public_key.size());
  PairingId id{};
  static_assert(std::tuple_size_v<PairingId> <= crypto_hash_sha256_BYTES);
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

}  // namespace tovrin_mcp::ipc
