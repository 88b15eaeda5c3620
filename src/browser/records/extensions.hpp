/*
 * Plain data records for the extension and profile operations: the sorted extension list, the
 * enable or disable request, packed and unpacked install requests with optional expected values,
 * the install result and a profile record. The answer records get defaulted member-wise equality,
 * so two answers compare equal only when every field, including list order, matches.
 */
#pragma once

// The records of extensions and profiles.

#include "domain/ids.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovrin_mcp::browser {

// Numbered from 0 with no gaps, the shape the name lookups in names.hpp need to index a table by
// value.
enum class ExtensionState : std::uint8_t {
  Enabled = 0,
  Disabled = 1,
  Terminated = 2,
  Blocklisted = 3,
  Blocked = 4
};

struct ExtensionRecord {
  std::string id;  // 32 letters a..p
  bool user_modifiable = false;
  ExtensionState state = ExtensionState::Enabled;
  friend bool operator==(const ExtensionRecord&, const ExtensionRecord&) = default;
};

struct ExtensionsSuccess {
  std::vector<ExtensionRecord> extensions;  // ascending by id
  friend bool operator==(const ExtensionsSuccess&, const ExtensionsSuccess&) = default;
};

struct ExtensionStateRequest {
  std::string id;
  bool enabled = false;
};

struct InstallPackedRequest {
  std::string file;
  std::optional<std::string> expected_sha256;
  std::optional<std::string> expected_id;
};

struct LoadUnpackedRequest {
  std::string folder;
  std::optional<std::string> expected_id;
};

struct InstallResult {
  std::string id;
  bool unpacked = false;
  bool changed = false;
  ExtensionState state = ExtensionState::Enabled;
  friend bool operator==(const InstallResult&, const InstallResult&) = default;
};

struct ProfileRecord {
  bool loaded = false;
  bool bound = false;
  domain::Bytes16 id{};
  friend bool operator==(const ProfileRecord&, const ProfileRecord&) = default;
};

}  // namespace tovrin_mcp::browser
