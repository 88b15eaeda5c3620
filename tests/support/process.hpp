#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tovrin_mcp::test {

// Result of running a program to completion with its standard streams captured.
struct ProcessResult {
  int exit_status = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string input;                                     // written to standard input, which then ends
  std::vector<std::pair<std::string, std::string>> env;  // set (or replaced) in the child's environment
  std::vector<std::string> unset_env;                    // removed from the child's environment
};

// Runs `argv` (program path first) and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace tovrin_mcp::test
