#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tovrin_mcp::domain {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256 on libcrypto (which uses the CPU's SHA extensions).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  // Finishes the digest; the object starts over afterwards.
  [[nodiscard]] Sha256Digest finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

[[nodiscard]] Sha256Digest sha256(std::span<const std::uint8_t> bytes);
[[nodiscard]] Sha256Digest sha256(std::string_view text);

}  // namespace tovrin_mcp::domain
