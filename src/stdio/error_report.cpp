#include "stdio/error_report.hpp"

#include <format>

namespace tovrin_mcp::stdio {

std::string format_error_report(const StartupError& error) {
  std::string out = "Error: " + error.message + "\n";
  if (error.causes.empty()) return out;
  out += "\nCaused by:\n";
  if (error.causes.size() == 1) {
    out += "    " + error.causes.front() + "\n";
    return out;
  }
  for (std::size_t i = 0; i < error.causes.size(); ++i) {
    out += std::format("{:>5}: {}\n", i, error.causes[i]);
  }
  return out;
}

}  // namespace tovrin_mcp::stdio
