#pragma once

#include <cstdint>
#include <string_view>

#include <asio/awaitable.hpp>

#include "visual/raw.hpp"

// The guard every capture runs first: a page whose window is minimized is
// not painted, so capturing it is refused. Best effort otherwise.
namespace tovrin_mcp::visual {

inline constexpr std::string_view kMinimizedWindow =
    "the page's window is minimized, and macOS does not paint minimized windows; restore it (it may stay "
    "behind "
    "other windows) or use an agent-browser instance";

// Fails only when the browser reports the page's window as minimized, or
// when the persistent scope cannot be had.
[[nodiscard]] asio::awaitable<VisualResult<void>> ensure_capturable(const VisualContext& ctx,
                                                                    std::uint32_t page);

}  // namespace tovrin_mcp::visual
