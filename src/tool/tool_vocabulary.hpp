#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "domain/json.hpp"

#include "browser/records/pages.hpp"
#include "browser/records/tab_groups.hpp"
#include "browser/wire/act.hpp"
#include "mcp/jsonrpc.hpp"
#include "tool/arg_reader.hpp"

// The fixed option words of the tools. Words are compared exactly (case
// matters); a word outside a tool's vocabulary is the JSON-RPC error -32602
// "invalid tool arguments", not a tool failure. Numeric values are the codes
// the browser receives.
namespace tovrin_mcp::tool {

enum class TabsAction : std::uint8_t { List, Active, New, Close };
[[nodiscard]] std::expected<TabsAction, mcp::RpcError> tabs_action(std::string_view word);

enum class TabGroupsAction : std::uint8_t { List = 0, Create = 1, Update = 2, Ungroup = 3, Close = 4 };
[[nodiscard]] std::expected<TabGroupsAction, mcp::RpcError> tab_groups_action(std::string_view word);

// The browser client's tab-group colors, by their lower-case names.
using browser::TabGroupColor;
[[nodiscard]] std::expected<TabGroupColor, mcp::RpcError> tab_group_color(std::string_view word);
[[nodiscard]] std::string_view to_word(TabGroupColor color);

// Not the tab_groups numbering.
enum class WindowsAction : std::uint8_t { List = 1, Create = 2, Close = 3 };
[[nodiscard]] std::expected<WindowsAction, mcp::RpcError> windows_action(std::string_view word);

enum class NavigationKind : std::uint8_t {
  Url = browser::kNavigateUrl,
  Back = browser::kNavigateBack,
  Forward = browser::kNavigateForward,
  Reload = browser::kNavigateReload,
};
// "url" whatever the URL; "back", "forward" and "reload" only without a
// non-empty URL.
[[nodiscard]] std::expected<NavigationKind, mcp::RpcError> canonical_navigation_action(
    std::string_view action, bool has_url);

enum class SnapshotMode : std::uint8_t {
  Full = browser::kSnapshotModeFull,
  Interactive = browser::kSnapshotModeInteractive,
};
[[nodiscard]] std::expected<SnapshotMode, mcp::RpcError> snapshot_mode(std::string_view word);
[[nodiscard]] std::string_view to_word(SnapshotMode mode);

enum class ReadFormat : std::uint8_t {
  Markdown = browser::kContentMarkdown,
  Text = browser::kContentText,
  Links = browser::kContentLinks,
  Console = browser::kContentConsole,
};
[[nodiscard]] std::expected<ReadFormat, mcp::RpcError> read_format(std::string_view word);

enum class GrepOver : std::uint8_t { Ax, Content };
[[nodiscard]] std::expected<GrepOver, mcp::RpcError> grep_over(std::string_view word);
[[nodiscard]] std::string_view to_word(GrepOver over);

using browser::WaitCondition;
// "time", "text" or "selector".
[[nodiscard]] std::string_view to_word(WaitCondition condition);

// What the wait tool asks the browser to wait for.
struct WaitTarget {
  WaitCondition condition = WaitCondition::Time;
  std::string text;           // the text or selector; empty for a time wait
  std::uint32_t time_ms = 0;  // the pause of a time wait; 0 otherwise

  friend bool operator==(const WaitTarget&, const WaitTarget&) = default;
};

inline constexpr std::uint32_t kDefaultWaitTimeMs = 2000;
inline constexpr std::uint32_t kMaxWaitTimeMs = 30000;

// From the wait tool's `for` word and `value`. A time wait pauses for `value`
// when it is a non-negative JSON integer (at most kMaxWaitTimeMs) and for
// kDefaultWaitTimeMs otherwise; text and selector waits need a non-empty
// string value.
[[nodiscard]] std::expected<WaitTarget, mcp::RpcError> wait_target(
    std::string_view for_word, const std::optional<nlohmann::json>& value);

// The words of each vocabulary with their values, in the order the tools
// advertise them.
inline constexpr std::array<std::pair<std::string_view, TabsAction>, 4> kTabsActions{{
    {"list", TabsAction::List},
    {"active", TabsAction::Active},
    {"new", TabsAction::New},
    {"close", TabsAction::Close},
}};

inline constexpr std::array<std::pair<std::string_view, TabGroupsAction>, 5> kTabGroupsActions{{
    {"list", TabGroupsAction::List},
    {"create", TabGroupsAction::Create},
    {"update", TabGroupsAction::Update},
    {"ungroup", TabGroupsAction::Ungroup},
    {"close", TabGroupsAction::Close},
}};

inline constexpr std::array<std::pair<std::string_view, TabGroupColor>, 9> kTabGroupColors{{
    {"grey", TabGroupColor::Grey},
    {"blue", TabGroupColor::Blue},
    {"red", TabGroupColor::Red},
    {"yellow", TabGroupColor::Yellow},
    {"green", TabGroupColor::Green},
    {"pink", TabGroupColor::Pink},
    {"purple", TabGroupColor::Purple},
    {"cyan", TabGroupColor::Cyan},
    {"orange", TabGroupColor::Orange},
}};

inline constexpr std::array<std::pair<std::string_view, WindowsAction>, 3> kWindowsActions{{
    {"list", WindowsAction::List},
    {"create", WindowsAction::Create},
    {"close", WindowsAction::Close},
}};

inline constexpr std::array<std::pair<std::string_view, NavigationKind>, 4> kNavigationKinds{{
    {"url", NavigationKind::Url},
    {"back", NavigationKind::Back},
    {"forward", NavigationKind::Forward},
    {"reload", NavigationKind::Reload},
}};

inline constexpr std::array<std::pair<std::string_view, SnapshotMode>, 2> kSnapshotModes{{
    {"full", SnapshotMode::Full},
    {"interactive", SnapshotMode::Interactive},
}};

inline constexpr std::array<std::pair<std::string_view, ReadFormat>, 4> kReadFormats{{
    {"markdown", ReadFormat::Markdown},
    {"text", ReadFormat::Text},
    {"links", ReadFormat::Links},
    {"console", ReadFormat::Console},
}};

inline constexpr std::array<std::pair<std::string_view, GrepOver>, 2> kGrepOver{{
    {"ax", GrepOver::Ax},
    {"content", GrepOver::Content},
}};

inline constexpr std::array<std::pair<std::string_view, WaitCondition>, 3> kWaitConditions{{
    {"text", WaitCondition::Text},
    {"selector", WaitCondition::Selector},
    {"time", WaitCondition::Time},
}};

// The words alone of a vocabulary table, in its order; a tool's argument rows
// advertise them.
template <const auto& Table>
inline constexpr auto kWordsOf = [] {
  std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(Table)>>> words{};
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = Table[i].first;
  return words;
}();

// The act kinds whose malformed arguments are the JSON-RPC error -32602 (the
// strict ones of browser::kActKinds, by their exact name). Malformed
// arguments of any other kind, or without a kind, get the structured
// "unsupported act shape" failure instead.
[[nodiscard]] bool is_supported_act_kind(const std::optional<std::string>& kind);

}  // namespace tovrin_mcp::tool
