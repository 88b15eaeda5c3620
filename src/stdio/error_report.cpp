/*
 * Renders a StartupError as the standard-error report; one cause gets a plain indent, several get
 * numbered lines.
 */
#include "stdio/error_report.hpp"

#include <cstdio>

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
    char number[24];
    // The index is right-aligned in five columns: cause 2 becomes "    2: ".
    std::snprintf(number, sizeof number, "%5zu: ", i);
    out += number + error.causes[i] + "\n";
  }
  return out;
}

}  // namespace tovrin_mcp::stdio
