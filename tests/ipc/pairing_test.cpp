/*
 * Pins the pairing signer to fixed vectors. A known Ed25519 seed must give a known public key,
 * pairing id, transcript digest and signature, and libsodium's verifier checks each proof
 * independently of the signer. Further tests spell out the transcript byte layout and show that
 * changing any transcript input or the key changes the signature. They also show that a moved
 * signer signs exactly like a fresh one from the same seed. The last test checks which byte arrays
 * ProfileBinding::create accepts.
 */
#include "bytes.hpp"
#include "domain/encoding.hpp"
#include "domain/sha256.hpp"
#include "ipc/pairing_id.hpp"
#include "ipc/profile_binding.hpp"
#include "ipc/v7/frame.hpp"
#include "ipc/v7/pairing_signer.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

namespace tovrin_mcp::ipc::v7 {
namespace {

using test::hex;
using test::seq;

// The seed of RFC 8032's first test vector. The expected public key is the
// RFC's; the pairing id, transcript digest and signature were computed with
// Python's hashlib and the RFC's reference ed25519 code, independently of this
// implementation.
PairingSeed rfc8032_seed() {
  const auto bytes = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // Value-initialised, so any seed byte the copy does not reach stays zero.
  PairingSeed seed{};
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  return seed;
}

// These are the same byte runs as the golden Hello frame's id, binding and challenge, and kNonce
// matches the golden ClientProof nonce, so the transcripts built here line up with those frames.
const Id16 kHelloId = seq<16>(0x00);
const Bytes32 kBinding = seq<32>(0xa0);
const Bytes32 kChallenge = seq<32>(0xc0);
const Id16 kNonce = seq<16>(0x40);

// crypto_sign_verify_detached returns 0 only for a valid signature over the whole transcript, so
// this check relies on libsodium alone and on nothing the signer supplies.
bool verifies(const ClientProof& proof, const PairingTranscript& transcript) {
  return crypto_sign_verify_detached(proof.signature.data(), transcript.data(), transcript.size(),
                                     proof.public_key.data()) == 0;
}

TEST(PairingSigner, KnownSeedGivesKnownKeyIdAndSignature) {
  const auto signer = PairingSigner::from_seed_ref(rfc8032_seed());
  EXPECT_EQ(domain::to_hex(signer.public_key()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(domain::to_hex(signer.pairing_id()), "21fe31dfa154a261626bf854046fd227");
  // The free function derives the same id from the public key as the signer holds, so anyone who
  // has only the key reaches the same pairing id.
  EXPECT_EQ(ipc::pairing_id(signer.public_key()), signer.pairing_id());

  const ClientProof proof = signer.client_proof(kHelloId, kBinding, kChallenge, kNonce);
  EXPECT_EQ(proof.public_key, signer.public_key());
  EXPECT_EQ(proof.pairing_id, signer.pairing_id());
  EXPECT_EQ(proof.client_nonce, kNonce);
  EXPECT_EQ(domain::to_hex(proof.signature),
            "fc84626a0cd014dd2caf61b2f1c3293ab10a35dfc5ed1cac799070b680f43752"
            "5efdac4e1f9ada87eb0cad91c94ca96d1ed0080f307c5f6a4d85bdef1fb95b07");

  const auto transcript =
      pairing_transcript(kHelloId, kBinding, kChallenge, proof.pairing_id, proof.public_key, kNonce);
  EXPECT_EQ(domain::to_hex(domain::sha256(transcript)),
            "65a153c85ad414121c4fe8eaa7e787b0709db0cccf90cbfc6a6c0d4f4b01dee9");
  EXPECT_TRUE(verifies(proof, transcript));
  // The proof is the ClientProof frame body as it goes on the wire.
  EXPECT_EQ(Frame(proof).encode()->size(), kHeaderLen + 128);
}

TEST(PairingSigner, TranscriptLayout) {
  const auto t = pairing_transcript(kHelloId, kBinding, kChallenge, seq<16>(0x10), seq<32>(0x20), kNonce);
  // 174 = 27-byte label + 1 zero byte + the 2 bytes 0007 + 16 hello id + 32 binding + 32 challenge
  // + 16 pairing id + 32 public key + 16 nonce, in that order.
  EXPECT_EQ(t.size(), 174u);
  EXPECT_EQ(std::string(t.begin(), t.begin() + 27), "tovrin-mcp pairing proof v7");
  EXPECT_EQ(domain::to_hex(std::span(t).subspan(27)),
            "00"
            "0007"
            "000102030405060708090a0b0c0d0e0f"
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
            "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
            "101112131415161718191a1b1c1d1e1f"
            "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
            "404142434445464748494a4b4c4d4e4f");
}

TEST(PairingSigner, SignatureChangesWithEveryTranscriptInput) {
  const auto signer = PairingSigner::from_seed_ref(rfc8032_seed());
  const auto base = signer.client_proof(kHelloId, kBinding, kChallenge, kNonce);
  // Flip one byte of each input at several positions.
  for (std::size_t at : {0u, 7u, 15u}) {
    Id16 hello = kHelloId, nonce = kNonce;
    hello[at] ^= 1;
    nonce[at] ^= 0x80;
    // Each call differs from base in exactly one input. hello and nonce are both flipped above,
    // but they are passed one at a time.
    EXPECT_NE(signer.client_proof(hello, kBinding, kChallenge, kNonce).signature, base.signature) << at;
    EXPECT_NE(signer.client_proof(kHelloId, kBinding, kChallenge, nonce).signature, base.signature) << at;
  }
  for (std::size_t at : {0u, 16u, 31u}) {
    Bytes32 binding = kBinding, challenge = kChallenge;
    binding[at] ^= 1;
    challenge[at] ^= 1;
    const auto with_binding = signer.client_proof(kHelloId, binding, kChallenge, kNonce);
    EXPECT_NE(with_binding.signature, base.signature) << at;
    EXPECT_NE(signer.client_proof(kHelloId, kBinding, challenge, kNonce).signature, base.signature) << at;
    // A proof made for one Hello does not verify against another.
    EXPECT_FALSE(verifies(
        base, pairing_transcript(kHelloId, binding, kChallenge, base.pairing_id, base.public_key, kNonce)));
    // with_binding verifies against the same transcript that base fails on, so base's failure
    // comes from the changed binding and not from a malformed transcript.
    EXPECT_TRUE(verifies(with_binding, pairing_transcript(kHelloId, binding, kChallenge, base.pairing_id,
                                                          base.public_key, kNonce)));
  }
  // Another key signs differently and its proof fails under the first key.
  PairingSeed other = rfc8032_seed();
  // One flipped seed byte gives a different key pair, and with it a different pairing id.
  other[0] ^= 1;
  const auto stranger =
      PairingSigner::from_seed_ref(other).client_proof(kHelloId, kBinding, kChallenge, kNonce);
  EXPECT_NE(stranger.public_key, base.public_key);
  EXPECT_NE(stranger.pairing_id, base.pairing_id);
  ClientProof forged = stranger;
  // The stranger's signature, presented under the first key, must not verify, so a proof stays
  // tied to the key that made it.
  forged.public_key = base.public_key;
  EXPECT_FALSE(verifies(
      forged, pairing_transcript(kHelloId, kBinding, kChallenge, base.pairing_id, base.public_key, kNonce)));
}

TEST(PairingSigner, SameSeedSameKeyAndMovesKeepTheKey) {
  auto a = PairingSigner::from_seed_ref(rfc8032_seed());
  const auto b = PairingSigner::from_seed_ref(rfc8032_seed());
  EXPECT_EQ(a.public_key(), b.public_key());
  const PairingSigner moved = std::move(a);
  // Ed25519 signing is deterministic, so equal proofs show that the moved signer kept the same
  // key.
  EXPECT_EQ(moved.client_proof(kHelloId, kBinding, kChallenge, kNonce),
            b.client_proof(kHelloId, kBinding, kChallenge, kNonce));
}

TEST(ProfileBinding, RefusesOnlyAllZero) {
  // create gives no value for a value-initialised Bytes. A single set byte at either end is
  // accepted, and bindings that differ in a byte compare unequal.
  EXPECT_FALSE(ProfileBinding::create(ProfileBinding::Bytes{}).has_value());
  ProfileBinding::Bytes last_one{};
  last_one[31] = 1;
  const auto binding = ProfileBinding::create(last_one);
  ASSERT_TRUE(binding.has_value());
  EXPECT_EQ(binding->bytes(), last_one);
  ProfileBinding::Bytes first_one{};
  first_one[0] = 1;
  EXPECT_TRUE(ProfileBinding::create(first_one).has_value());
  EXPECT_NE(*ProfileBinding::create(first_one), *binding);
}

}  // namespace
}  // namespace tovrin_mcp::ipc::v7
