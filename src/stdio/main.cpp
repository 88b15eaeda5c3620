#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include "stdio/cli.hpp"

int main(int argc, char** argv) {
  // Writing to a closed pipe or socket must fail with an error, not end the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string_view> args(argv, argv + argc);
  auto config = tovrin_mcp::stdio::parse_config(args);
  if (!config) {
    std::fprintf(stderr, "Error: %s\n", config.error().c_str());
    return 1;
  }
  return 0;
}
