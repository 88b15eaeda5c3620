#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// The next line (without its line feed) from `fd`, whose bytes read past the
// last line are kept in `pending`; nullopt at the end of the stream, or, as a
// test failure, when nothing comes within `timeout` or the stream ends inside
// a line. `who` names the writer in those failures.
std::optional<std::string> read_line_from(int fd, std::string& pending, std::chrono::milliseconds timeout,
                                          std::string_view who);

// A program that a test talks to line by line: standard input is written as
// the test goes, standard output read a line at a time, and standard error
// collected on a thread of its own until the program ends.
class ChildProcess {
 public:
  // Starts `argv` (program path first); `options.input` is ignored.
  explicit ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  // Kills the program if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write(std::string_view bytes);
  // Ends the program's standard input.
  void close_input();
  // The next line of standard output without its line feed; nullopt at its
  // end. Fails the test (and returns nullopt) when nothing comes within
  // `timeout`, which only catches a program that hangs.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits for the program to end (killing it after `timeout`, which fails
  // the test) and returns its exit status, standard output not yet read and
  // standard error.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  std::string err_;
  std::thread err_reader_;
  bool waited_ = false;
};

}  // namespace tovrin_mcp::test
