#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "script/host/context.hpp"

// The page facade: the page families run the server's own tools, the way an
// agent's tools/call runs them, so a script and the agent share one page
// registry per connection; `pages` lists, finds, opens, closes and describes
// pages; `evaluate` runs page code as it is.
namespace tovrin_mcp::script::host {

inline constexpr std::string_view kInvalidPageId = "invalid page id";
inline constexpr std::string_view kResolveRefRefused =
    "browser.observe.resolveRef is unsupported: Tovrin MCP cannot safely expose browser-native node or "
    "session identifiers";

// True for a JSON integer that is not negative.
[[nodiscard]] bool is_page_id(const nlohmann::json& value);

// The pages of a tabs list output (consumed): each page object with its
// "page" key renamed "pageId"; an empty array when "pages" is no array.
[[nodiscard]] nlohmann::json sdk_pages(nlohmann::json output);

// Runs the canonical tool `name` with `args`. With `text_result` the answer
// is the text of the tool's first text item (empty when none), otherwise its
// structured content (null when none); a failed tool's first text is the
// error (or "tool operation failed").
[[nodiscard]] asio::awaitable<HostOutcome> host_tool(const HostCallContext& ctx, std::string name,
                                                     nlohmann::json args, bool text_result);

// The families read, grep, wait, upload, download, capture, windows,
// tabGroups, observe, input, navigation and pdf.
[[nodiscard]] asio::awaitable<HostOutcome> host_page_family(const HostCallContext& ctx, std::string_view family,
                                                            std::string_view operation, nlohmann::json args);

[[nodiscard]] asio::awaitable<HostOutcome> host_pages(const HostCallContext& ctx, std::string_view operation,
                                                      nlohmann::json args);

// The evaluate family's checks, then the service's page evaluation.
[[nodiscard]] asio::awaitable<HostOutcome> host_evaluate(const HostCallContext& ctx, nlohmann::json args);

}  // namespace tovrin_mcp::script::host
