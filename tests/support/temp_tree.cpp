/*
 * Builds scratch filesystem trees for tests: one mkdtemp directory under /tmp, and helpers that
 * make directories, files, Unix sockets, links and fifos inside it. Each helper turns a failing
 * system call into std::runtime_error carrying errno's text, and the creating helpers set the mode
 * again with chmod afterwards, because the mode given at creation is narrowed by the process
 * umask. Fd owns the descriptors that socket and open return, so an exception thrown midway still
 * closes them.
 */
#include "support/temp_tree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tovrin_mcp::test {
namespace {

// Reads errno, so callers call it straight after the failing system call.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

Fd bound_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zero-initialized and memcpy copies no terminator, so the strict check keeps at
  // least one zero byte after the path.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) fail("socket", path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("bind", path);
  return fd;
}

}  // namespace

// Setting -1 makes a second reset, or destruction after a move, close nothing.
void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

TempTree::TempTree(std::string_view prefix) {
  // With the default prefix the pattern is "/tmp/tdXXXXXX"; mkdtemp rewrites the six X's in place,
  // hence the mutable, null-terminated copy.
  std::string pattern = "/tmp/" + std::string(prefix) + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) fail("mkdtemp", pattern);
  base_ = buffer.data();
}

// The error_code overload keeps the destructor from throwing.
TempTree::~TempTree() {
  std::error_code ignored;
  std::filesystem::remove_all(base_, ignored);
}

std::string TempTree::path(std::string_view relative) const {
  // An empty path names the base itself, so chown_all("") covers the whole tree.
  if (relative.empty()) return base_;
  return base_ + "/" + std::string(relative);
}

void TempTree::dir(std::string_view relative, mode_t mode) const {
  const std::string p = path(relative);
  if (::mkdir(p.c_str(), mode) != 0) fail("mkdir", p);
  chmod(relative, mode);
}

void TempTree::file(std::string_view relative, std::string_view content, mode_t mode) const {
  const std::string p = path(relative);
  // O_TRUNC makes a second call replace the content; the mode only applies when the file is
  // created, which is why chmod follows. A short write counts as a failure.
  const Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) fail("open", p);
  if (::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    fail("write", p);
  chmod(relative, mode);
}

Fd TempTree::listener(std::string_view relative, mode_t mode, int backlog) const {
  const std::string p = path(relative);
  Fd fd = bound_socket(p);
  if (::listen(fd.get(), backlog) != 0) fail("listen", p);
  chmod(relative, mode);
  return fd;
}

void TempTree::dead_socket(std::string_view relative, mode_t mode) const {
  // The descriptor is closed at once, leaving the bound socket file with nothing listening behind
  // it.
  static_cast<void>(bound_socket(path(relative)));
  chmod(relative, mode);
}

void TempTree::symlink(std::string_view target, std::string_view relative) const {
  const std::string p = path(relative);
  // The target is stored as given, not joined to the base, so a relative target resolves from the
  // link's own directory.
  if (::symlink(std::string(target).c_str(), p.c_str()) != 0) fail("symlink", p);
}

void TempTree::hardlink(std::string_view existing, std::string_view relative) const {
  const std::string p = path(relative);
  if (::link(path(existing).c_str(), p.c_str()) != 0) fail("link", p);
}

void TempTree::fifo(std::string_view relative, mode_t mode) const {
  const std::string p = path(relative);
  if (::mkfifo(p.c_str(), mode) != 0) fail("mkfifo", p);
  chmod(relative, mode);
}

void TempTree::chmod(std::string_view relative, mode_t mode) const {
  const std::string p = path(relative);
  if (::chmod(p.c_str(), mode) != 0) fail("chmod", p);
}

void TempTree::chown(std::string_view relative, uid_t uid, gid_t gid) const {
  const std::string p = path(relative);
  if (::lchown(p.c_str(), uid, gid) != 0) fail("lchown", p);
}

void TempTree::chown_all(std::string_view relative, uid_t uid, gid_t gid) const {
  chown(relative, uid, gid);
  const std::string top = path(relative);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    if (::lchown(entry.path().c_str(), uid, gid) != 0) fail("lchown", entry.path().string());
  }
}

void TempTree::remove(std::string_view relative) const {
  const std::string p = path(relative);
  if (::unlink(p.c_str()) != 0) fail("unlink", p);
}

bool running_as_root() {
  return ::geteuid() == 0;
}

bool has_pending_connection(int listener) {
  pollfd entry{.fd = listener, .events = POLLIN, .revents = 0};
  // A zero timeout makes poll only look, never wait.
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

int open_descriptor_count() {
  int count = 0;
  // The directory iterator's own descriptor is counted too.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

}  // namespace tovrin_mcp::test
