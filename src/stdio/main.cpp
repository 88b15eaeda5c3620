#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include "stdio/startup.hpp"

int main(int argc, char** argv) {
  // Writing to a closed pipe or socket must fail with an error, not end the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string_view> args(argv, argv + argc);
  const auto served = tovrin_mcp::stdio::run_server(args);
  if (!served) {
    const std::string report = tovrin_mcp::stdio::format_error_report(served.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  return 0;
}
