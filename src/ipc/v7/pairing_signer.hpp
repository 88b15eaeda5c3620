#pragma once

#include "ipc/pairing_id.hpp"
#include "ipc/v7/frame.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovrin_mcp::ipc::v7 {

// The domain-separation label at the front of every pairing transcript: 27
// ASCII characters, followed on the wire by one zero byte. The browser (and
// any stand-in peer) verifies proofs against exactly this text.
inline constexpr std::string_view kPairingTranscriptLabel = "tovrin-mcp pairing proof v7";
static_assert(kPairingTranscriptLabel.size() == 27);

inline constexpr std::size_t kPairingTranscriptLen = 174;
using PairingTranscript = std::array<std::uint8_t, kPairingTranscriptLen>;
using PairingSeed = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;

// The bytes a pairing proof signs: label and zero byte, protocol version 7,
// the Hello's hello_id, profile_binding and challenge, the signer's pairing id
// and public key, and the client nonce.
[[nodiscard]] PairingTranscript pairing_transcript(const Id16& hello_id, const Bytes32& profile_binding,
                                                   const Bytes32& challenge, const PairingId& pairing_id,
                                                   const PublicKey& public_key, const Id16& client_nonce);

// The agent's ed25519 pairing key. Built from a 32-byte seed (RFC 8032 key
// expansion); the secret never leaves this object and is overwritten with
// zeros when the object is destroyed or moved from.
class PairingSigner {
 public:
  [[nodiscard]] static PairingSigner from_seed_ref(const PairingSeed& seed);

  PairingSigner(PairingSigner&& other) noexcept;
  PairingSigner& operator=(PairingSigner&& other) noexcept;
  PairingSigner(const PairingSigner&) = delete;
  PairingSigner& operator=(const PairingSigner&) = delete;
  ~PairingSigner();

  [[nodiscard]] const PublicKey& public_key() const { return public_key_; }
  [[nodiscard]] PairingId pairing_id() const { return ipc::pairing_id(public_key_); }

  // Signs the transcript of one handshake and returns the ClientProof frame
  // body: pairing id, public key, the given nonce and the signature.
  [[nodiscard]] ClientProof client_proof(const Id16& hello_id, const Bytes32& profile_binding,
                                         const Bytes32& challenge, const Id16& client_nonce) const;

 private:
  PairingSigner() = default;
  void wipe() noexcept;

  std::array<std::uint8_t, 64> secret_key_{};  // libsodium form: seed followed by public key
  PublicKey public_key_{};
};

}  // namespace tovrin_mcp::ipc::v7
