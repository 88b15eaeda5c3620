#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tovrin_mcp::domain {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256 on libcrypto (which uses the CPU's SHA extensions).
class Sha256 {
 public:
  static constexpr std::size_t kStateSize = 128;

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
  alignas(std::max_align_t) unsigned char state_[kStateSize];  // the digest's running state
};

[[nodiscard]] Sha256Digest sha256(std::span<const std::uint8_t> bytes);
[[nodiscard]] Sha256Digest sha256(std::string_view text);

}  // namespace tovrin_mcp::domain
