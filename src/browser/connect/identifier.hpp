#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin_mcp::browser {

using Identifier16 = std::array<std::uint8_t, 16>;

// Length of an identifier's text form: 16 bytes in lower-case base32.
inline constexpr std::size_t kIdentifierTextLength = 26;

// The 16 bytes of an identifier's text form: exactly 26 lower-case letters and
// digits that decode as unpadded lower-case base32 to 16 bytes, in canonical
// form (encoding them again gives the same text), not all zero.
[[nodiscard]] std::optional<Identifier16> decode_identifier(std::string_view text);

// The text form of 16 bytes.
[[nodiscard]] std::string encode_identifier(const Identifier16& bytes);

namespace detail {

template <typename Tag>
class DiscoveryIdentifier {
 public:
  [[nodiscard]] static std::optional<DiscoveryIdentifier> parse(std::string_view text) {
    const auto bytes = decode_identifier(text);
    if (!bytes) return std::nullopt;
    return DiscoveryIdentifier(*bytes);
  }
  // Nothing for the all-zero value.
  [[nodiscard]] static std::optional<DiscoveryIdentifier> from_bytes(const Identifier16& bytes) {
    if (bytes == Identifier16{}) return std::nullopt;
    return DiscoveryIdentifier(bytes);
  }

  [[nodiscard]] const Identifier16& bytes() const { return bytes_; }
  [[nodiscard]] std::string to_string() const { return encode_identifier(bytes_); }

  friend bool operator==(const DiscoveryIdentifier&, const DiscoveryIdentifier&) = default;

 private:
  explicit DiscoveryIdentifier(const Identifier16& bytes) : bytes_(bytes) {}
  Identifier16 bytes_;
};

}  // namespace detail

// One browser profile, as its discovery directory names it.
using ProfileLocator = detail::DiscoveryIdentifier<struct ProfileLocatorTag>;
// One run of the browser, as its run directory names it.
using RunId = detail::DiscoveryIdentifier<struct RunIdTag>;

}  // namespace tovrin_mcp::browser
