#pragma once

// The records of tabs: query scopes, tab records and a new tab.

#include "domain/ids.hpp"

#include <cstdint>
#include <string>

namespace tovrin_mcp::browser {

// Query scopes of query_tabs.
inline constexpr std::uint8_t kTabScopeAll = 1;
inline constexpr std::uint8_t kTabScopeActive = 2;

// Ownership of a tab record.
inline constexpr std::uint8_t kTabOwnershipMine = 1;
inline constexpr std::uint8_t kTabOwnershipUser = 2;
inline constexpr std::uint8_t kTabOwnershipUnrestricted = 3;

struct TabRecord {
  std::string url;    // at most 16384 bytes
  std::string title;  // at most 4096 bytes
  domain::TabRef tab;
  std::uint32_t generation = 0;  // never 0
  // Bits 0 to 2 of the record's state byte, carried for the browser.
  bool state_bit0 = false;
  bool state_bit1 = false;
  bool state_bit2 = false;
  std::uint8_t ownership = 0;  // 1 mine, 2 user, 3 unrestricted
  friend bool operator==(const TabRecord&, const TabRecord&) = default;
};

struct TabCreateSuccess {
  std::string url;
  std::string title;
  domain::TabRef tab;
  std::uint32_t generation = 0;  // always 1: a new tab's first page
  bool state_bit0 = false;
  friend bool operator==(const TabCreateSuccess&, const TabCreateSuccess&) = default;
};

}  // namespace tovrin_mcp::browser
