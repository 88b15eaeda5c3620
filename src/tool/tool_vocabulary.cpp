/*
 * Maps argument words to enums and enums back to words, using the pair tables from the header.
 * lookup_word scans a table for an exact byte-for-byte match, and an unknown word becomes
 * invalid_tool_arguments. word_of does the reverse, giving an empty view for a value missing from
 * the table. On top of these sit the wait-target reader, which also parses the pause length, the
 * navigation check that allows a URL only with the Url kind, and the act-kind test.
 */
#include "tool/tool_vocabulary.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tovrin_mcp::tool {

namespace {

template <class Enum, std::size_t N>
std::expected<Enum, mcp::RpcError> lookup_word(
    std::string_view word, const std::array<std::pair<std::string_view, Enum>, N>& words) {
  for (const auto& [name, value] : words) {
    if (name == word) return value;
  }
  return std::unexpected(invalid_tool_arguments());
}

template <class Enum, std::size_t N>
std::string_view word_of(Enum value, const std::array<std::pair<std::string_view, Enum>, N>& words) {
  // The first matching pair wins, so when two words share a value, the earlier word is the one
  // returned.
  for (const auto& [name, candidate] : words) {
    if (candidate == value) return name;
  }
  return {};
}

// A time wait's pause: only a JSON integer that is not negative counts;
// 1500.0, 1.5e3, fractions, negatives and texts all give the default.
std::uint32_t wait_time_ms(const std::optional<nlohmann::json>& value) {
  // is_number_integer is true for signed and unsigned JSON integers alike, and false for 1500.0.
  if (!value || !value->is_number_integer()) return kDefaultWaitTimeMs;
  // The count is clamped before narrowing to 32 bits, so a very large count gives kMaxWaitTimeMs
  // rather than wrapping.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    return n > kMaxWaitTimeMs ? kMaxWaitTimeMs : static_cast<std::uint32_t>(n);
  }
  const auto n = value->get<std::int64_t>();
  // A negative count gives the default pause, not zero.
  if (n < 0) return kDefaultWaitTimeMs;
  return n > kMaxWaitTimeMs ? kMaxWaitTimeMs : static_cast<std::uint32_t>(n);
}

}  // namespace

std::expected<TabsAction, mcp::RpcError> tabs_action(std::string_view word) {
  return lookup_word(word, kTabsActions);
}

std::expected<TabGroupsAction, mcp::RpcError> tab_groups_action(std::string_view word) {
  return lookup_word(word, kTabGroupsActions);
}

std::expected<TabGroupColor, mcp::RpcError> tab_group_color(std::string_view word) {
  return lookup_word(word, kTabGroupColors);
}

std::string_view to_word(TabGroupColor color) {
  return word_of(color, kTabGroupColors);
}

std::expected<WindowsAction, mcp::RpcError> windows_action(std::string_view word) {
  return lookup_word(word, kWindowsActions);
}

std::expected<NavigationKind, mcp::RpcError> canonical_navigation_action(std::string_view action,
                                                                         bool has_url) {
  auto kind = lookup_word(action, kNavigationKinds);
  // A URL is accepted only with the Url kind; any other known action given with a URL is refused.
  // An unknown action passes through the lookup's own error.
  if (kind && *kind != NavigationKind::Url && has_url) return std::unexpected(invalid_tool_arguments());
  return kind;
}

std::expected<SnapshotMode, mcp::RpcError> snapshot_mode(std::string_view word) {
  return lookup_word(word, kSnapshotModes);
}

std::string_view to_word(SnapshotMode mode) {
  return word_of(mode, kSnapshotModes);
}

std::expected<ReadFormat, mcp::RpcError> read_format(std::string_view word) {
  return lookup_word(word, kReadFormats);
}

std::expected<GrepOver, mcp::RpcError> grep_over(std::string_view word) {
  return lookup_word(word, kGrepOver);
}

std::string_view to_word(GrepOver over) {
  return word_of(over, kGrepOver);
}

std::string_view to_word(WaitCondition condition) {
  return word_of(condition, kWaitConditions);
}

std::expected<WaitTarget, mcp::RpcError> wait_target(std::string_view for_word,
                                                     const std::optional<nlohmann::json>& value) {
  auto condition = lookup_word(for_word, kWaitConditions);
  if (!condition) return std::unexpected(condition.error());
  // Time never requires a string; its pause comes from wait_time_ms.
  if (*condition == WaitCondition::Time) return WaitTarget{WaitCondition::Time, {}, wait_time_ms(value)};
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return std::unexpected(invalid_tool_arguments());
  }
  // Every other condition needs a non-empty string, and its pause field is 0.
  return WaitTarget{*condition, value->get<std::string>(), 0};
}

bool is_supported_act_kind(const std::optional<std::string>& kind) {
  if (!kind) return false;
  // The kind must be in the act-kind table and marked strict; an absent kind is unsupported.
  const auto index = browser::act_kind_named(*kind);
  return index && browser::kActKinds[*index].strict;
}

}  // namespace tovrin_mcp::tool
