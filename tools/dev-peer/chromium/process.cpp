#include "chromium/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace tovrin_mcp::dev_peer::chromium {

namespace {

constexpr const char* kLogName = "chromium.log";

// `program` as an executable path: a name without a slash is looked up in PATH.
std::expected<std::string, std::string> resolve(const std::string& program) {
  const std::string name = program.empty() ? "chromium" : program;
  const auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return std::unexpected("Chromium not found at " + name + " (no executable file there)");
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
  }
  return std::unexpected("Chromium not found: no \"" + name +
                         "\" in PATH; install Debian's chromium package (scripts/deps.sh does) or name the "
                         "program with --chromium=PATH");
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves `fd` to a number of at least 10 so that placing the pipes at 3
// and 4 in the child never overwrites one with the other.
int high(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

}  // namespace

bool group_running(pid_t group) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // After "pid (comm) ": the state, the parent, the process group.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    char state = 0;
    long parent = 0;
    long process_group = 0;
    if (fields >> state >> parent >> process_group && process_group == group && state != 'Z') return true;
  }
  return false;
}

std::vector<std::string> chromium_flags() {
  return {
      "--headless=new",
      "--no-sandbox",  // this machine runs everything as root, where the sandbox refuses to start
      "--disable-gpu",
      "--no-first-run",
      "--no-default-browser-check",
      // Chromium's own connections (updates, sync, field trials) would only
      // be refused by a closed network and slow everything down.
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-breakpad",
      "--disable-dev-shm-usage",
      "--mute-audio",
      "--password-store=basic",
      "--use-mock-keychain",
      "--remote-debugging-pipe",
  };
}

std::expected<std::unique_ptr<ChromiumProcess>, std::string> ChromiumProcess::start(const std::string& program) {
  auto path = resolve(program);
  if (!path) return std::unexpected(path.error());

  std::unique_ptr<ChromiumProcess> process(new ChromiumProcess());
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tovrin-chromium-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    return std::unexpected("cannot create a profile directory: " + std::string(std::strerror(errno)));
  }
  process->profile_dir_ = templ;  // mkdtemp gives mode 0700

  int commands[2];
  int events[2];
  if (::pipe2(commands, O_CLOEXEC) != 0) return std::unexpected("pipe: " + std::string(std::strerror(errno)));
  if (::pipe2(events, O_CLOEXEC) != 0) {
    ::close(commands[0]);
    ::close(commands[1]);
    return std::unexpected("pipe: " + std::string(std::strerror(errno)));
  }
  int child_in = high(commands[0]);
  int child_out = high(events[1]);
  process->command_fd_ = high(commands[1]);
  process->event_fd_ = high(events[0]);
  const std::string log_path = process->profile_dir_ + "/" + kLogName;
  int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Reported by the child when exec fails; closed by a successful exec.
  int report[2];
  if (child_in < 0 || child_out < 0 || process->command_fd_ < 0 || process->event_fd_ < 0 || log < 0 ||
      null_in < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    close_fd(child_in);
    close_fd(child_out);
    close_fd(log);
    close_fd(null_in);
    return std::unexpected("cannot prepare Chromium's descriptors: " + std::string(std::strerror(errno)));
  }

  // Everything the child needs is built before fork: after it, only calls
  // that are safe in the child of a threaded process run.
  std::vector<std::string> args{*path};
  for (auto& flag : chromium_flags()) args.push_back(std::move(flag));
  args.push_back("--user-data-dir=" + process->profile_dir_);
  args.push_back("about:blank");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(null_in, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::dup2(child_in, 3);
    ::dup2(child_out, 4);
    const int error_fd = ::fcntl(report[1], F_DUPFD_CLOEXEC, 5);
    ::syscall(SYS_close_range, 5u, error_fd > 5 ? static_cast<unsigned>(error_fd - 1) : 4u, 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(error_fd + 1), ~0u, 0u);
    ::execve(argv[0], argv.data(), environ);
    const int error = errno;
    [[maybe_unused]] const auto n = ::write(error_fd, &error, sizeof(error));
    ::_exit(127);
  }
  const int fork_errno = errno;
  close_fd(child_in);
  close_fd(child_out);
  close_fd(log);
  close_fd(null_in);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected("cannot start Chromium: " + std::string(std::strerror(fork_errno)));
  }
  process->pid_ = pid;
  // Also set from here, so that the group exists whichever side runs first.
  ::setpgid(pid, pid);
  int exec_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &exec_error, sizeof(exec_error));
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == sizeof(exec_error)) {
    return std::unexpected("cannot run Chromium " + *path + ": " + std::strerror(exec_error));
  }
  return process;
}

ChromiumProcess::~ChromiumProcess() {
  close_fd(command_fd_);
  close_fd(event_fd_);
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Chromium's helpers (now orphans) share its group and may still write
    // to the profile for a moment: it goes once the group is empty.
    for (int i = 0; i < 200 && group_running(pid_); ++i) {
      ::kill(-pid_, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (!profile_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(profile_dir_, ignored);
  }
}

int ChromiumProcess::take_command_fd() {
  return std::exchange(command_fd_, -1);
}

int ChromiumProcess::take_event_fd() {
  return std::exchange(event_fd_, -1);
}

std::string ChromiumProcess::log_tail() const {
  std::ifstream in(profile_dir_ + "/" + kLogName);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) {
    lines.push_back(line);
    if (lines.size() > 5) lines.erase(lines.begin());
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace tovrin_mcp::dev_peer::chromium
