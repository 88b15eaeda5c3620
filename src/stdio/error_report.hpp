#pragma once

#include <string>
#include <vector>

namespace tovrin_mcp::stdio {

// A start-up failure: the top message and the causes below it, outermost first.
struct StartupError {
  std::string message;
  std::vector<std::string> causes;
};

// The report written to standard error: "Error: " and the top message; then,
// with causes, an empty line, "Caused by:" and each cause on its own line,
// indented by four spaces, or numbered from 0 when there are two or more.
// Ends with a line feed.
[[nodiscard]] std::string format_error_report(const StartupError& error);

}  // namespace tovrin_mcp::stdio
