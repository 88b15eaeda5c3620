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

namespace tovrin_mcp::tool {

namespace name_session {
// name_session: name.
struct Args {
  std::string name;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace name_session

}  // namespace tovrin_mcp::tool

namespace tovrin_mcp::tool::name_session {

// The session label made of `name`: lower-cased, split at every character
// that is not an ASCII letter or digit, the first three non-empty pieces
// joined with "-", cut to 32 bytes and stripped of "-" at both ends. May be
// empty.
[[nodiscard]] std::string normalize_session_name(std::string_view name);

// The name_session tool: stores the normalised label of `name` under the
// session lock and reports the new full name and the previous one. A name
// of more than 64 characters, or one that leaves no label, is refused with
// a tool failure and changes nothing.
[[nodiscard]] asio::awaitable<ToolOutcome> run(const TovrinMcpService& service, Args args,
                                               const browser::CallContext& ctx);

}  // namespace tovrin_mcp::tool::name_session
