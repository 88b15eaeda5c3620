/*
 * Builds the fixed 174-byte transcript that a pairing proof signs, and the ed25519 signer that
 * signs it. from_seed_ref starts libsodium and derives the key pair from a seed. client_proof then
 * derives the pairing id from the public key, lays out the transcript with pairing_transcript, and
 * signs it detached with the secret key. Moves copy the secret and zero the source, and
 * destruction zeroes it.
 */
#include "ipc/v7/pairing_signer.hpp"

#include "domain/invariant.hpp"

#include <sodium.h>

#include <algorithm>

namespace tovrin_mcp::ipc::v7 {
namespace {

// Every libsodium use in from_seed_ref comes after this call; a negative result is reported
// through invariant_failure.
void ensure_sodium() {
  // Thread-safe and idempotent; fails only when the library cannot start at all.
  if (sodium_init() < 0) domain::invariant_failure("libsodium initialisation failed");
}

}  // namespace

PairingTranscript pairing_transcript(const Id16& hello_id, const Bytes32& profile_binding,
                                     const Bytes32& challenge, const PairingId& pairing_id,
                                     const PublicKey& public_key, const Id16& client_nonce) {
  PairingTranscript t{};
  auto out = t.begin();
  // Fields are written back to back with no lengths, so this order is the byte order a verifier
  // must rebuild; the version goes high byte first, so 7 becomes 0x00 0x07.
  out = std::copy(kPairingTranscriptLabel.begin(), kPairingTranscriptLabel.end(), out);
  *out++ = 0;
  *out++ = static_cast<std::uint8_t>(kProtocolVersion >> 8);
  *out++ = static_cast<std::uint8_t>(kProtocolVersion);
  out = std::ranges::copy(hello_id, out).out;
  out = std::ranges::copy(profile_binding, out).out;
  out = std::ranges::copy(challenge, out).out;
  out = std::ranges::copy(pairing_id, out).out;
  out = std::ranges::copy(public_key, out).out;
  out = std::ranges::copy(client_nonce, out).out;
  // Ending anywhere but the array's end means the fields did not fill the 174 bytes exactly.
  if (out != t.end()) domain::invariant_failure("pairing transcript layout");
  return t;
}

PairingSigner PairingSigner::from_seed_ref(const PairingSeed& seed) {
  ensure_sodium();
  PairingSigner signer;
  // The same seed always yields the same key pair, and so the same pairing id.
  if (crypto_sign_seed_keypair(signer.public_key_.data(), signer.secret_key_.data(), seed.data()) != 0) {
    domain::invariant_failure("key derivation failed");
  }
  return signer;
}

PairingSigner::PairingSigner(PairingSigner&& other) noexcept
    : secret_key_(other.secret_key_), public_key_(other.public_key_) {
  // Only the secret is zeroed; the moved-from object keeps its public key.
  other.wipe();
}

PairingSigner& PairingSigner::operator=(PairingSigner&& other) noexcept {
  // Without this guard a self-move would zero the object's own secret.
  if (this != &other) {
    secret_key_ = other.secret_key_;
    public_key_ = other.public_key_;
    other.wipe();
  }
  return *this;
}

PairingSigner::~PairingSigner() {
  wipe();
}

void PairingSigner::wipe() noexcept {
  sodium_memzero(secret_key_.data(), secret_key_.size());
}

ClientProof PairingSigner::client_proof(const Id16& hello_id, const Bytes32& profile_binding,
                                        const Bytes32& challenge, const Id16& client_nonce) const {
  ClientProof proof;
  // The pairing id and public key go both into the proof and into the transcript, so the peer can
  // rebuild the signed bytes from the proof and its own Hello values.
  proof.pairing_id = pairing_id();
  proof.public_key = public_key_;
  proof.client_nonce = client_nonce;
  const PairingTranscript transcript =
      pairing_transcript(hello_id, profile_binding, challenge, proof.pairing_id, public_key_, client_nonce);
  // The null length pointer is accepted because a detached ed25519 signature has a fixed size.
  if (crypto_sign_detached(proof.signature.data(), nullptr, transcript.data(), transcript.size(),
                           secret_key_.data()) != 0) {
    domain::invariant_failure("signature operation failed");
  }
  return proof;
}

}  // namespace tovrin_mcp::ipc::v7
