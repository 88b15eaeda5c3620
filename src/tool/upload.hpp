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

namespace tovrin_mcp::tool {

namespace canonical_upload {
// upload: page, ref, file, files.
struct Args {
  std::uint32_t page = 0;
  std::string ref;
  std::optional<std::string> file;
  std::optional<std::vector<std::string>> files;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_upload

// The upload tool: stages the named files privately (before any lock is
// taken), then, under the publication gate, checks the element reference
// against the page's latest snapshot and streams the staged copies to the
// browser as the upload's body. `files` wins over `file`.
[[nodiscard]] asio::awaitable<ToolOutcome> upload_tool(const TovrinMcpService& service,
                                                       canonical_upload::Args args,
                                                       const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool
