/*
 * Reads one entry of an already open directory into a byte vector, or returns a message with
 * `reference` and the reason. The name is checked as a single component before openat. FdCloser
 * closes the descriptor on every return once it is open. fstat turns away entries that are not
 * regular files or are too large, and the read loop grows the buffer up to the limit plus one
 * byte.
 */
#include "image/capture_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <new>
#include <system_error>

namespace tovrin_mcp::image {
namespace {

// Closes the descriptor when the scope ends, so each early return below releases it.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() { ::close(fd_); }

 private:
  int fd_;
};

// Refuses empty names, "." and "..", any slash and any NUL, since c_str would cut the name at its
// first NUL.
bool is_one_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_capture_file(int folder_fd,
                                                                        std::string_view file_name,
                                                                        std::string_view reference) {
  const auto fail = [&](const std::string& reason) {
    return std::unexpected("cannot read " + std::string(reference) + ": " + reason);
  };
  const auto fail_errno = [&](int error) { return fail(std::system_category().message(error)); };
  if (!is_one_component(file_name)) return fail_errno(EINVAL);

  const std::string name(file_name);
  const int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail_errno(errno);
  const FdCloser closer(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail_errno(errno);
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  const std::string too_large = "larger than " + std::to_string(kCaptureFileMaxBytes >> 20) + " MiB";
  if (static_cast<std::uint64_t>(status.st_size) > kCaptureFileMaxBytes) return fail(too_large);

  // Sized by the status, one byte more to see the end; a file that grows
  // meanwhile is followed up to the limit.
  constexpr auto kLimit = static_cast<std::size_t>(kCaptureFileMaxBytes);
  std::vector<std::uint8_t> bytes;
  std::size_t filled = 0;
  try {
    bytes.resize(static_cast<std::size_t>(status.st_size) + 1);
    for (;;) {
      // When the buffer is full and already holds kLimit + 1 bytes, the file is over the limit;
      // otherwise the buffer doubles, capped at kLimit + 1. For example, st_size 0 gives size 1,
      // and once that byte fills it grows to 2.
      if (filled == bytes.size()) {
        if (filled > kLimit) return fail(too_large);
        bytes.resize(std::min(kLimit + 1, 2 * filled));
      }
      const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail_errno(errno);
      }
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
  } catch (const std::bad_alloc&) {
    return fail_errno(ENOMEM);
  }
  // Drops the spare bytes past what was read.
  bytes.resize(filled);
  return bytes;
}

}  // namespace tovrin_mcp::image
