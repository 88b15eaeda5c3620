#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace tovrin_mcp::ipc {

// The 32-byte digest that ties a connection to one browser profile. The
// all-zero value is never a binding.
class ProfileBinding {
 public:
  using Bytes = std::array<std::uint8_t, 32>;

  // Nothing when all 32 bytes are zero.
  [[nodiscard]] static std::optional<ProfileBinding> create(const Bytes& bytes);

  [[nodiscard]] const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const ProfileBinding&, const ProfileBinding&) = default;

 private:
  explicit ProfileBinding(const Bytes& bytes) : bytes_(bytes) {}
  Bytes bytes_;
};

}  // namespace tovrin_mcp::ipc
