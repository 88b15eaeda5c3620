#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include "stdio/startup.hpp"

int main(int argc, char** argv) {
  // Writing to a closed pipe or socket must fail with an error, not end the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  // A long answer (a 256-tab list is about 40 KB, built in several buffers)
  // frees more than the default 128 KiB at the top of the loop thread's heap;
  // handing that back to the kernel after every call and faulting it in again
  // on the next costs more than keeping it. At most this much stays resident
  // unused.
  mallopt(M_TRIM_THRESHOLD, 1 << 20);

  const std::vector<std::string_view> args(argv, argv + argc);
  const auto served = tovrin_mcp::stdio::run_server(args);
  if (!served) {
    const std::string report = tovrin_mcp::stdio::format_error_report(served.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  return 0;
}
