/*
 * Opens and creates owner-only directories and files with POSIX calls, and reports failures as
 * std::error_code values. Those are either errno in the system category or PrivateFileError in
 * this file's own category. open_private_path opens an existing root and walks down one name at a
 * time through open_private_directory, each step relative to the previous directory's descriptor
 * rather than a path string. make_private_directories instead works on growing path prefixes.
 * create_new_file tries random names until an exclusive create succeeds, and write_all then fills
 * the file.
 */
#include "domain/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "domain/encoding.hpp"
#include "domain/ids.hpp"

namespace tovrin_mcp::domain {

namespace {

// Gives each PrivateFileError its text; a value outside the enumeration falls out of the switch to
// the general text at the end.
class PrivateFileCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "private output file"; }
  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<PrivateFileError>(value)) {
      case PrivateFileError::NulPath:
        return "NUL path";
      case PrivateFileError::InvalidDirectory:
        return "invalid private output directory";
      case PrivateFileError::NameExhausted:
        return "unable to allocate private output name";
      case PrivateFileError::InvalidFile:
        return "invalid private output file";
      case PrivateFileError::FileReplaced:
        return "private output file was replaced";
      case PrivateFileError::DirectoryReplaced:
        return "private output directory was replaced";
      case PrivateFileError::InvalidPdfRoot:
        return "invalid PDF root";
    }
    return "private output file error";
  }
  // NulPath then compares equal to std::errc::invalid_argument and NameExhausted to
  // std::errc::file_exists; every other value is its own condition in this category.
  [[nodiscard]] std::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<PrivateFileError>(value)) {
      case PrivateFileError::NulPath:
        return std::errc::invalid_argument;
      case PrivateFileError::NameExhausted:
        return std::errc::file_exists;
      default:
        return {value, *this};
    }
  }
};

// Must run right after the failing call, before anything else can change errno.
std::error_code last_error() {
  return {errno, std::system_category()};
}

// Paths reach the system as C strings, where an embedded NUL would cut them short, so such a path
// is refused before any system call.
bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace

// A single function-local object, since error categories compare by address.
const std::error_category& private_file_category() {
  static const PrivateFileCategory category;
  return category;
}

std::error_code make_error_code(PrivateFileError error) {
  return {static_cast<int>(error), private_file_category()};
}

FileResult<UniqueFd> open_directory(const std::filesystem::path& path) {
  if (has_nul(path.native())) return std::unexpected(make_error_code(PrivateFileError::NulPath));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

FileResult<UniqueFd> open_private_directory(int parent, std::string_view name_view) {
  if (has_nul(name_view)) return std::unexpected(make_error_code(PrivateFileError::NulPath));
  const std::string name(name_view);
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW;
  int fd = ::openat(parent, name.c_str(), kFlags);
  // Only a missing entry is created; EEXIST from mkdirat means the entry appeared in between, and
  // the second openat then checks whatever is there.
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
    fd = ::openat(parent, name.c_str(), kFlags);
  }
  if (fd < 0) return std::unexpected(last_error());
  // From here the descriptor is owned, so each early return below closes it.
  UniqueFd dir(fd);
  struct stat meta {};
  if (::fstat(dir.get(), &meta) != 0) return std::unexpected(last_error());
  // The checks run on the open descriptor, not the name, so they hold for the very directory
  // returned.
  if (!S_ISDIR(meta.st_mode) || meta.st_uid != ::geteuid()) {
    return std::unexpected(make_error_code(PrivateFileError::InvalidDirectory));
  }
  // Also applies to an existing directory of the user, dropping any group or other bits it had.
  if (::fchmod(dir.get(), 0700) != 0) return std::unexpected(last_error());
  return dir;
}

FileResult<UniqueFd> open_private_path(const std::filesystem::path& root, std::span<const std::string_view> names) {
  auto dir = open_directory(root);
  if (!dir) return std::unexpected(dir.error());
  for (const std::string_view name : names) {
    // Each name is opened relative to the directory before it; the first failing step ends the
    // walk with its error.
    auto next = open_private_directory(dir->get(), name);
    if (!next) return std::unexpected(next.error());
    *dir = std::move(*next);
  }
  return dir;
}

// A second hard link would reach the same file under another name, so only st_nlink of 1 passes.
std::error_code verify_private_file_metadata(const struct stat& meta) {
  if (!S_ISREG(meta.st_mode) || meta.st_uid != ::geteuid() || (meta.st_mode & 0777) != 0600 ||
      meta.st_nlink != 1) {
    return make_error_code(PrivateFileError::InvalidFile);
  }
  return {};
}

std::error_code make_private_directories(const std::filesystem::path& path) {
  if (has_nul(path.native())) return make_error_code(PrivateFileError::NulPath);
  std::filesystem::path prefix;
  // Iterating a path yields the root "/" and then each name, so prefix grows one element per step:
  // "/a/b" tries "/a" and then "/a/b".
  for (const auto& part : path) {
    prefix /= part;
    // Root, ".", ".." and the empty element of a trailing slash only extend the prefix.
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have taken bits away: the new directory gets exactly 0700.
      const UniqueFd made(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // The mode is set on the opened descriptor; if the open or fchmod fails, its errno is the
      // result.
      if (!made || ::fchmod(made.get(), 0700) != 0) return last_error();
      continue;
    }
    // Saved before stat, which may overwrite errno.
    const std::error_code error = last_error();
    struct stat meta {};
    // stat follows links, so here an existing link to a directory is accepted; if stat itself
    // fails, the original error is returned.
    if (error.value() == EEXIST && ::stat(prefix.c_str(), &meta) == 0) {
      if (S_ISDIR(meta.st_mode)) continue;
      return std::make_error_code(std::errc::not_a_directory);
    }
    return error;
  }
  return {};
}

FileResult<NewFile> create_new_file(const std::function<std::filesystem::path(std::string_view tag)>& name_of) {
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const Bytes16 random = random_uuid_v4();
    const std::string tag = to_hex(std::span(random.data(), 6));
    std::filesystem::path path = name_of(tag);
    // Checked on each produced path, whatever name_of builds from the tag.
    if (has_nul(path.native())) return std::unexpected(make_error_code(PrivateFileError::NulPath));
    int fd = -1;
    // O_CREAT with O_EXCL fails with EEXIST on any existing entry, links included, so a returned
    // file is always new; an interrupted open retries the same path.
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // A taken name costs one attempt and a fresh tag; any other error ends the search at once.
      if (errno == EEXIST) continue;
      return std::unexpected(last_error());
    }
    UniqueFd file(fd);
    // The explicit mode gives exactly 0600 whatever the umask removed; on failure the new entry is
    // unlinked, ignoring that unlink's own result.
    if (::fchmod(file.get(), 0600) != 0) {
      const std::error_code error = last_error();
      (void)::unlink(path.c_str());
      return std::unexpected(error);
    }
    return NewFile{std::move(file), std::move(path)};
  }
  // After 16 taken names the result is the generic file_exists code.
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::error_code write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // write may take fewer bytes than asked; the loop moves past what was written and asks again
    // for the rest.
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A zero-byte write of a non-empty buffer would otherwise loop forever.
    if (written == 0) return std::make_error_code(std::errc::io_error);
    data = data.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace tovrin_mcp::domain
