#pragma once

// The records of page reading and navigation: snapshots, content reads, navigation and waits.

#include "browser/records/common.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin_mcp::browser {

inline constexpr std::uint8_t kSnapshotModeFull = 1;
inline constexpr std::uint8_t kSnapshotModeInteractive = 2;

struct AxSnapshotSuccess {
  std::string url;
  std::string title;
  std::string text;  // the snapshot, its [ref=eN] handles numbered e1, e2, ... in order
  SnapshotId snapshot_id{};
  std::uint64_t total_length = 0;  // length of the complete text
  std::uint32_t generation = 0;
  std::uint32_t reference_count = 0;
  std::uint8_t mode = 0;
  bool truncated = false;
  bool state_bit1 = false;
  bool state_bit2 = false;
  std::uint8_t depth = 0;
  friend bool operator==(const AxSnapshotSuccess&, const AxSnapshotSuccess&) = default;
};

// Content kinds of read_content.
inline constexpr std::uint8_t kContentMarkdown = 1;
inline constexpr std::uint8_t kContentText = 2;
inline constexpr std::uint8_t kContentLinks = 3;
inline constexpr std::uint8_t kContentConsole = 4;
// Content option bit 0 is set exactly when a selector is given. Markdown
// allows bits 0 to 3, text and links bit 0 only, console entries none.
inline constexpr std::uint8_t kContentOptionSelector = 1;

struct ContentReadSuccess {
  std::string header_text;
  std::string content;
  std::optional<std::uint32_t> item_count;  // console entries only
  std::uint64_t total_length = 0;
  std::uint32_t generation = 0;
  bool truncated = false;
  bool state_bit1 = false;
  std::uint8_t kind = 0;
  friend bool operator==(const ContentReadSuccess&, const ContentReadSuccess&) = default;
};

// Navigation kinds and levels of commit_navigation.
inline constexpr std::uint8_t kNavigateUrl = 1;
inline constexpr std::uint8_t kNavigateBack = 2;
inline constexpr std::uint8_t kNavigateForward = 3;
inline constexpr std::uint8_t kNavigateReload = 4;
inline constexpr std::uint8_t kNavigationLevelComplete = 3;

struct NavigationSuccess {
  std::string url;
  std::string title;
  std::uint32_t generation = 0;  // the request's generation + 1
  bool state_bit0 = false;
  bool state_bit1 = false;
  bool state_bit2 = false;
  std::uint8_t level = 0;
  friend bool operator==(const NavigationSuccess&, const NavigationSuccess&) = default;
};

enum class WaitCondition : std::uint8_t { Time = 1, Text = 2, Selector = 3 };

[[nodiscard]] std::string_view debug_name(WaitCondition condition);

struct WaitOutcome {
  std::uint32_t elapsed_ms = 0;
  std::uint32_t generation = 0;
  WaitCondition condition = WaitCondition::Time;
  bool satisfied = false;  // a wait that ran out is a success with false
  friend bool operator==(const WaitOutcome&, const WaitOutcome&) = default;
};

struct PageRead {
  std::string url;
  std::string title;
  std::string text;
  bool flag = false;
  friend bool operator==(const PageRead&, const PageRead&) = default;
};

}  // namespace tovrin_mcp::browser
