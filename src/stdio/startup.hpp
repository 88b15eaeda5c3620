#pragma once

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "stdio/error_report.hpp"

namespace tovrin_mcp::stdio {

// The whole life of the server process: parse the command line, choose and
// (for the automatic endpoints) connect to the browser, then serve MCP on
// standard input and output until the client goes away. Returns when serving
// ended normally; every failure comes back as the error to report.
[[nodiscard]] std::expected<void, StartupError> run_server(std::span<const std::string_view> args);

}  // namespace tovrin_mcp::stdio
