#pragma once

// One headless Chromium owned by this process: started with a private
// profile directory (mode 0700, removed when the object goes) and the
// DevTools protocol on a pair of pipes (Chromium reads commands on its
// descriptor 3 and writes answers and events on its descriptor 4).
//
// Chromium runs in a process group of its own, which the destructor kills
// whole. It also gets SIGKILL from the kernel when the thread that started
// it ends (so when this process dies, however it dies): start it from a
// thread that lives as long as the browser should.

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace tovrin_mcp::dev_peer::chromium {

class ChromiumProcess {
 public:
  // Starts `program` (a path, or a name looked up in PATH; empty means
  // "chromium"). The message of a failure says what to do about it.
  [[nodiscard]] static std::expected<std::unique_ptr<ChromiumProcess>, std::string> start(
      const std::string& program);

  ~ChromiumProcess();
  ChromiumProcess(const ChromiumProcess&) = delete;
  ChromiumProcess& operator=(const ChromiumProcess&) = delete;

  // Our ends of the two pipes; the caller takes them over (each once).
  [[nodiscard]] int take_command_fd();
  [[nodiscard]] int take_event_fd();

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const std::string& profile_dir() const { return profile_dir_; }
  // The last lines Chromium wrote to its log (for failure messages).
  [[nodiscard]] std::string log_tail() const;

 private:
  ChromiumProcess() = default;

  pid_t pid_ = -1;
  int command_fd_ = -1;
  int event_fd_ = -1;
  std::string profile_dir_;
};

// Whether a process of the group `group` still runs (zombies waiting to be
// reaped do not count).
[[nodiscard]] bool group_running(pid_t group);

// The flags every start uses, before the profile directory.
[[nodiscard]] std::vector<std::string> chromium_flags();

}  // namespace tovrin_mcp::dev_peer::chromium
