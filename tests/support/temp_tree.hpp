#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

namespace tovrin_mcp::test {

// Owns one descriptor; closes it when destroyed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

// A scratch directory directly in /tmp, removed with everything in it when the
// object goes. Paths given to the methods are relative to it. Every helper
// throws std::runtime_error when its system call fails.
class TempTree {
 public:
  // Keep the prefix short: socket paths below it must fit in 107 bytes.
  explicit TempTree(std::string_view prefix = "td");
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  [[nodiscard]] const std::string& base() const { return base_; }
  [[nodiscard]] std::string path(std::string_view relative) const;

  void dir(std::string_view relative, mode_t mode = 0700) const;
  void file(std::string_view relative, std::string_view content, mode_t mode = 0600) const;
  // A listening Unix stream socket at `relative` with the given mode.
  [[nodiscard]] Fd listener(std::string_view relative, mode_t mode = 0600, int backlog = 16) const;
  // A socket file nobody listens on.
  void dead_socket(std::string_view relative, mode_t mode = 0600) const;
  void symlink(std::string_view target, std::string_view relative) const;
  void hardlink(std::string_view existing, std::string_view relative) const;
  void fifo(std::string_view relative, mode_t mode = 0600) const;
  void chmod(std::string_view relative, mode_t mode) const;
  // Changes the owner of the entry itself (not what a link points to).
  void chown(std::string_view relative, uid_t uid, gid_t gid) const;
  // Changes the owner of the entry and everything below it.
  void chown_all(std::string_view relative, uid_t uid, gid_t gid) const;
  void remove(std::string_view relative) const;

 private:
  std::string base_;
};

[[nodiscard]] bool running_as_root();
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

// Whether a listening socket has a connection waiting to be accepted.
[[nodiscard]] bool has_pending_connection(int listener);

// The number of open descriptors of this process.
[[nodiscard]] int open_descriptor_count();

}  // namespace tovrin_mcp::test
