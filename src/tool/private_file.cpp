#include "tool/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "domain/utf8.hpp"

namespace tovrin_mcp::tool {

namespace {

constexpr int kNameAttempts = 16;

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

std::error_code last_error() {
  return {errno, std::system_category()};
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size;
}

// The directory `name` below `parent`, created 0700 when missing, owned by us
// and reset to 0700.
FileResult<ipc::UniqueFd> open_private_directory(int parent, std::string_view name_view) {
  if (has_nul(name_view)) return std::unexpected(make_error_code(PrivateFileError::NulPath));
  const std::string name(name_view);
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW;
  int fd = ::openat(parent, name.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
    fd = ::openat(parent, name.c_str(), kFlags);
  }
  if (fd < 0) return std::unexpected(last_error());
  ipc::UniqueFd dir(fd);
  struct stat meta {};
  if (::fstat(dir.get(), &meta) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(meta.st_mode) || meta.st_uid != ::geteuid()) {
    return std::unexpected(make_error_code(PrivateFileError::InvalidDirectory));
  }
  if (::fchmod(dir.get(), 0700) != 0) return std::unexpected(last_error());
  return dir;
}

// The name must still be the open file, looked up without following links
// and opened once more.
std::error_code verify_visible_file(int dir, const std::string& name, int file) {
  struct stat held {};
  if (::fstat(file, &held) != 0) return last_error();
  if (auto error = verify_private_file_metadata(held)) return error;
  struct stat entry {};
  if (::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return make_error_code(PrivateFileError::FileReplaced);
  }
  if (verify_private_file_metadata(entry) || !same_file(entry, held)) {
    return make_error_code(PrivateFileError::FileReplaced);
  }
  const int again = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (again < 0) return make_error_code(PrivateFileError::FileReplaced);
  const ipc::UniqueFd reopened(again);
  struct stat seen {};
  if (::fstat(reopened.get(), &seen) != 0) return last_error();
  if (verify_private_file_metadata(seen) || !same_file(seen, held)) {
    return make_error_code(PrivateFileError::FileReplaced);
  }
  return {};
}

// The visible path must still lead to the directory the file was made in.
std::error_code verify_visible_directory(const std::filesystem::path& visible, int dir) {
  auto reopened = open_directory(visible);
  if (!reopened) return make_error_code(PrivateFileError::DirectoryReplaced);
  struct stat seen {};
  struct stat held {};
  if (::fstat(reopened->get(), &seen) != 0 || ::fstat(dir, &held) != 0) return last_error();
  if (seen.st_dev != held.st_dev || seen.st_ino != held.st_ino) {
    return make_error_code(PrivateFileError::DirectoryReplaced);
  }
  return {};
}

// Steps after creation; the caller unlinks the name when one fails.
std::error_code fill_and_prove(int dir, const std::string& name, int file, std::span<const std::uint8_t> data,
                               const std::filesystem::path& visible, const PrivateFileHooks& hooks) {
  // The creation mode went through the umask.
  if (::fchmod(file, 0600) != 0) return last_error();
  struct stat meta {};
  if (::fstat(file, &meta) != 0) return last_error();
  if (auto error = verify_private_file_metadata(meta)) return error;
  if (auto error = write_all(file, data)) return error;
  if (::fsync(file) != 0) return last_error();
  if (hooks.after_sync) hooks.after_sync(dir, name);
  if (auto error = verify_visible_file(dir, name, file)) return error;
  return verify_visible_directory(visible, dir);
}

}  // namespace

const std::error_category& private_file_category() {
  static const PrivateFileCategory category;
  return category;
}

std::error_code make_error_code(PrivateFileError error) {
  return {static_cast<int>(error), private_file_category()};
}

std::string uuid_text(const domain::Bytes16& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

FileResult<ipc::UniqueFd> open_directory(const std::filesystem::path& path) {
  if (has_nul(path.native())) return std::unexpected(make_error_code(PrivateFileError::NulPath));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return ipc::UniqueFd(fd);
}

std::error_code verify_private_file_metadata(const struct stat& meta) {
  if (!S_ISREG(meta.st_mode) || meta.st_uid != ::geteuid() || (meta.st_mode & 0777) != 0600 ||
      meta.st_nlink != 1) {
    return make_error_code(PrivateFileError::InvalidFile);
  }
  return {};
}

std::error_code write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (written == 0) return std::make_error_code(std::errc::io_error);
    data = data.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

FileResult<std::filesystem::path> materialize_private_file_at(const std::filesystem::path& root,
                                                              std::span<const std::string_view> subdirs,
                                                              std::span<const std::uint8_t> data,
                                                              std::string_view extension) {
  return materialize_private_file_at(root, subdirs, data, extension, PrivateFileHooks{});
}

FileResult<std::filesystem::path> materialize_private_file_at(const std::filesystem::path& root,
                                                              std::span<const std::string_view> subdirs,
                                                              std::span<const std::uint8_t> data,
                                                              std::string_view extension,
                                                              const PrivateFileHooks& hooks) {
  auto dir = open_directory(root);
  if (!dir) return std::unexpected(dir.error());
  std::filesystem::path visible = root;
  for (const std::string_view name : subdirs) {
    auto next = open_private_directory(dir->get(), name);
    if (!next) return std::unexpected(next.error());
    *dir = std::move(*next);
    visible /= name;
  }

  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = hooks.name_stem ? hooks.name_stem() : uuid_text(domain::random_uuid_v4());
    name += '.';
    name += extension;
    if (has_nul(name)) return std::unexpected(make_error_code(PrivateFileError::NulPath));
    const int fd =
        ::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(last_error());
    }
    const ipc::UniqueFd file(fd);
    if (auto error = fill_and_prove(dir->get(), name, file.get(), data, visible, hooks)) {
      ::unlinkat(dir->get(), name.c_str(), 0);
      return std::unexpected(error);
    }
    return visible / name;
  }
  return std::unexpected(make_error_code(PrivateFileError::NameExhausted));
}

FileResult<std::filesystem::path> materialize_pdf(const std::filesystem::path& pdf_dir,
                                                  std::span<const std::uint8_t> data) {
  const std::filesystem::path parent = pdf_dir.parent_path();
  const std::string last = pdf_dir.filename().native();
  if (parent.empty() || last.empty() || last == "." || last == ".." || !domain::valid_utf8(last)) {
    return std::unexpected(make_error_code(PrivateFileError::InvalidPdfRoot));
  }
  // "tovrin-mcp" is private like "pdf": created here when no other tool has
  // made it yet.
  const std::string middle = parent.filename().native();
  const std::filesystem::path above = parent.parent_path();
  if (middle.empty() || middle == "." || middle == ".." || above.empty() || above == parent) {
    const std::string_view subdirs[] = {last};
    return materialize_private_file_at(parent, subdirs, data, "pdf");
  }
  const std::string_view subdirs[] = {middle, last};
  return materialize_private_file_at(above, subdirs, data, "pdf");
}

}  // namespace tovrin_mcp::tool
