#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "domain/json.hpp"

#include "browser/cancellation.hpp"
#include "tool/arg_reader.hpp"
#include "tool/service.hpp"
#include "tool/tool_call.hpp"
#include "tool/tool_vocabulary.hpp"

namespace tovrin_mcp::tool {

namespace canonical_read {
// read: page, format, selector, viewportOnly, includeLinks, includeImages.
struct Args {
  std::uint32_t page = 0;
  std::string format = "markdown";
  std::optional<std::string> selector;
  std::optional<bool> viewport_only;
  std::optional<bool> include_links;
  std::optional<bool> include_images;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_read

// The content options byte the browser receives: bit 0 exactly when a
// selector is sent; for markdown also bit 1 includeLinks, bit 2
// includeImages and bit 3 viewportOnly. Text and links take no other bit and
// console entries none at all (they are not read below a selector either).
[[nodiscard]] std::uint8_t read_options(ReadFormat format, const canonical_read::Args& args);

// The read tool: the page's content as markdown, plain text, links or console
// entries, optionally below a selector. It publishes nothing and takes no
// publication gate; it stores the generation the browser reports. One retry
// after DocumentChanged when the browser's tab list shows the page has moved
// to a new generation.
[[nodiscard]] asio::awaitable<ToolOutcome> read_tool(const TovrinMcpService& service,
                                                     canonical_read::Args args,
                                                     const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool
