#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/sha256.hpp"

// Turns the --profile argument into what the browser client needs: the
// profile's locator (which running profile to look for) and the profile
// binding (a digest of the profile directory's canonical path that the browser
// announces and the client compares).
namespace tovrin_mcp::stdio::profile_selection {

// A start-up failure: the top message and the causes below it, outermost first.
struct ProfileError {
  std::string message;
  std::vector<std::string> causes;

  friend bool operator==(const ProfileError&, const ProfileError&) = default;
};

// Where the profile argument led. At least one of the two is present.
struct Resolution {
  std::optional<std::string> locator;      // 26 lower-case base32 characters
  std::optional<std::string> profile_dir;  // the user-data directory joined with the directory name

  friend bool operator==(const Resolution&, const Resolution&) = default;
};

inline constexpr std::string_view kLocalStateFile = "Local State";
inline constexpr std::string_view kLocatorFile = ".tovrin-mcp-private-peer-locator-v7";
inline constexpr std::size_t kLocalStateMaxBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kLocatorLength = 26;
// Domain separation of the profile binding; the browser hashes the same label.
inline constexpr std::string_view kProfileBindingLabel = "tovrin-mcp-profile-binding-v7";
static_assert(kProfileBindingLabel.size() == 29);

// $HOME/Library/Application Support/com.quelmark.tovrin, or "HOME is not set".
// HOME is used as it stands, even when empty or relative.
[[nodiscard]] std::expected<std::string, ProfileError> default_user_data_dir();

// Looks the argument up as a directory name, then as a locator, then as a
// display name in "Local State". Only reads files.
[[nodiscard]] std::expected<Resolution, ProfileError> resolve(std::string_view user_data_dir,
                                                              std::string_view profile);

// SHA-256 of the label, a zero byte, the canonical path's length (32-bit
// big-endian) and the canonical path of `profile_dir`. Never all zero.
[[nodiscard]] std::expected<domain::Sha256Digest, ProfileError> profile_binding(std::string_view profile_dir);

// Not empty, not "." or "..", and free of NUL, "/" and "\".
[[nodiscard]] bool is_safe_basename(std::string_view text);
// Exactly 26 characters of "a"-"z" and "2"-"7". Whether they decode to 16 bytes
// is left to the browser client.
[[nodiscard]] bool is_canonical_locator(std::string_view text);

// The text in double quotes with \" \\ \t \n \r \0 escapes and \u{hex} for
// other control and non-printable characters, as start-up messages show it.
[[nodiscard]] std::string quote(std::string_view text);
// A path as shown in messages: its bytes, with invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string display_path(std::string_view path);

}  // namespace tovrin_mcp::stdio::profile_selection
