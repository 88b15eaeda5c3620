#include "domain/sha256.hpp"

// The direct SHA-256 functions of libcrypto: they use the CPU's SHA
// extensions like the EVP interface, but need no allocation, no lookup of an
// implementation and no start-up of libcrypto's provider machinery, which on
// its own costs more than hashing a short message and several MiB of
// resident memory.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace tovrin_mcp::domain {
namespace {

static_assert(sizeof(SHA256_CTX) <= Sha256::kStateSize);
static_assert(alignof(SHA256_CTX) <= alignof(std::max_align_t));

SHA256_CTX* as_ctx(unsigned char* state) {
  return std::launder(reinterpret_cast<SHA256_CTX*>(state));
}

// A failing digest primitive is a broken invariant of the program.
void require(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

Sha256::Sha256() {
  new (state_) SHA256_CTX{};
  require(SHA256_Init(as_ctx(state_)));
}

Sha256::~Sha256() = default;

Sha256::Sha256(Sha256&& other) noexcept {
  std::memcpy(state_, other.state_, sizeof state_);
}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  std::memcpy(state_, other.state_, sizeof state_);
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  require(SHA256_Update(as_ctx(state_), bytes.data(), bytes.size()));
}

void Sha256::update(std::string_view text) {
  require(SHA256_Update(as_ctx(state_), text.data(), text.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  require(SHA256_Final(out.data(), as_ctx(state_)));
  require(SHA256_Init(as_ctx(state_)));
  return out;
}

// Not libcrypto's one-shot SHA256(): that one goes through the EVP interface,
// starting the provider machinery this file avoids, and linking it alone
// pulls most of libcrypto into a static executable.
Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  SHA256_CTX context{};
  Sha256Digest out{};
  require(SHA256_Init(&context));
  require(SHA256_Update(&context, bytes.data(), bytes.size()));
  require(SHA256_Final(out.data(), &context));
  return out;
}

Sha256Digest sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace tovrin_mcp::domain
