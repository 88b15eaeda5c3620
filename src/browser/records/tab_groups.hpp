#pragma once

// The records of tab groups and windows.

#include "domain/ids.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_mcp::browser {

// 16 stored bytes, never all zero; written as 32 upper-case hex digits.
class TabGroupId {
 public:
  TabGroupId() = default;
  explicit TabGroupId(const domain::Bytes16& stored) : stored_(stored) {}

  // Exactly 32 hex digits of either case; all zeros are refused.
  [[nodiscard]] static std::optional<TabGroupId> from_str(std::string_view text);
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] const domain::Bytes16& stored() const { return stored_; }

  // The wire carries the id as two 64-bit halves, high first; the stored
  // bytes are each half in little-endian byte order, high half first.
  [[nodiscard]] static TabGroupId from_halves(std::uint64_t high, std::uint64_t low);
  [[nodiscard]] std::uint64_t high() const;
  [[nodiscard]] std::uint64_t low() const;
  [[nodiscard]] bool is_zero() const { return stored_ == domain::Bytes16{}; }
  friend auto operator<=>(const TabGroupId&, const TabGroupId&) = default;

 private:
  domain::Bytes16 stored_{};
};

enum class TabGroupColor : std::uint8_t {
  Grey = 0,
  Blue = 1,
  Red = 2,
  Yellow = 3,
  Green = 4,
  Pink = 5,
  Purple = 6,
  Cyan = 7,
  Orange = 8,
};

[[nodiscard]] std::string_view debug_name(TabGroupColor color);

enum class TabGroupRequestKind : std::uint8_t { List = 0, Create = 1, Update = 2, Ungroup = 3, Close = 4 };

struct TabGroupRequest {
  TabGroupRequestKind kind = TabGroupRequestKind::List;
  std::vector<domain::TabRef> pages;
  std::optional<std::string> title;
  std::optional<TabGroupId> group_id;
  std::optional<TabGroupColor> color;
  std::optional<bool> collapsed;
};

struct TabGroupRecord {
  TabGroupId id;
  std::string title;
  TabGroupColor color = TabGroupColor::Grey;
  bool collapsed = false;
  std::vector<domain::TabRef> tabs;
  friend bool operator==(const TabGroupRecord&, const TabGroupRecord&) = default;
};

struct TabGroupsSuccess {
  std::vector<TabGroupRecord> groups;
  std::vector<domain::TabRef> affected_tabs;
  std::uint8_t kind = 0;
  friend bool operator==(const TabGroupsSuccess&, const TabGroupsSuccess&) = default;
};

enum class WindowsRequestKind : std::uint8_t { List = 1, Create = 2, Close = 3 };

struct WindowRecord {
  std::int64_t window_id = 0;
  bool active = false;
  bool visible = false;
  std::vector<domain::TabRef> tabs;
  friend bool operator==(const WindowRecord&, const WindowRecord&) = default;
};

struct WindowsSuccess {
  std::vector<WindowRecord> windows;
  std::uint8_t kind = 0;
  friend bool operator==(const WindowsSuccess&, const WindowsSuccess&) = default;
};

}  // namespace tovrin_mcp::browser
