#pragma once

#include <string>
#include <vector>

namespace tovrin_mcp::test {

// Result of running a program to completion with its standard streams captured.
struct ProcessResult {
  int exit_status = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` (program path first) with empty standard input and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv);

}  // namespace tovrin_mcp::test
