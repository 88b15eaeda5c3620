#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "domain/json.hpp"

#include "browser/cancellation.hpp"
#include "tool/arg_reader.hpp"
#include "tool/service.hpp"
#include "tool/tool_call.hpp"
#include "visual/raw.hpp"

namespace tovrin_mcp::tool {

namespace canonical_screenshot {
// The value of screenshot's `size`: width, height; {} is a valid size.
struct Size {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;

  [[nodiscard]] static std::expected<Size, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Size&, const Size&) = default;
};

// screenshot: page, format, quality, size, fullPage, annotate, scale, clip,
// selector, saveTo. quality, clip and saveTo stay raw for the body to judge.
struct Args {
  // `size` is read as a record of its own (key, array position).
  static constexpr std::array<std::pair<std::string_view, std::size_t>, 1> kNestedRecords{{{"size", 3}}};

  std::uint32_t page = 0;
  std::optional<std::string> format;
  std::optional<nlohmann::json> quality;
  std::optional<Size> size;
  std::optional<bool> full_page;
  std::optional<bool> annotate;
  std::optional<double> scale;
  std::optional<nlohmann::json> clip;
  std::optional<std::string> selector;
  std::optional<nlohmann::json> save_to;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_screenshot

// The visual tooling's context for one call of this service.
[[nodiscard]] visual::VisualContext visual_context(const TovrinMcpService& service,
                                                   const browser::CallContext& ctx);

// Standard padded base64 (RFC 4648) and its strict reading.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// The screenshot tool. Every argument is checked before any browser traffic
// except the capturable-window check of the plain capture. The plain capture
// is the browser's development screenshot, with a raw-CDP capture in a scope
// of its own when the browser reports capture unavailable (and no annotation
// was asked for).
[[nodiscard]] asio::awaitable<ToolOutcome> screenshot_tool(const TovrinMcpService& service,
                                                           canonical_screenshot::Args args,
                                                           const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool
