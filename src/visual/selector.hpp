#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "visual/raw.hpp"

// Finding one element by a CSS selector that may cross shadow roots (">>>"
// enters the first shadow root of the element matched so far, open or
// closed), and running a page-side function on it.
namespace tovrin_mcp::visual {

// The selector's pieces between ">>>" separators, untrimmed, none dropped.
[[nodiscard]] std::vector<std::string_view> split_selector(std::string_view selector);
// A piece without the Unicode White_Space characters at both ends.
[[nodiscard]] std::string_view trim_white_space(std::string_view piece);

// The remote object id of the element in `object_group`.
[[nodiscard]] asio::awaitable<VisualResult<std::string>> resolve_selector(const VisualContext& ctx,
                                                                          domain::TabRef tab,
                                                                          domain::Bytes16 scope,
                                                                          std::string_view selector,
                                                                          std::string_view object_group);

// Runs `function_declaration` (a plain function; `this` is the element) with
// `arguments` on the element and returns its result by value. The element is
// resolved in an object group of this call's own, released afterwards.
[[nodiscard]] asio::awaitable<VisualResult<nlohmann::json>> call_on_selector(
    const VisualContext& ctx, std::uint32_t page, std::string_view selector,
    std::string_view function_declaration, const nlohmann::json& arguments);

// The element's layout box: viewport and document coordinates, size, the
// viewport's size and whether the element is connected.
[[nodiscard]] asio::awaitable<VisualResult<nlohmann::json>> visual_box(const VisualContext& ctx,
                                                                       std::uint32_t page,
                                                                       std::string_view selector);

}  // namespace tovrin_mcp::visual
