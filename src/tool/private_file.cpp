/*
 * Writes a new file relative to a directory descriptor from open_private_path, so no later path
 * lookup can redirect the creation. A name is tried until an exclusive create succeeds.
 * fill_and_prove then sets mode 0600, checks the metadata, writes and fsyncs the data. Next it
 * proves that the directory entry, and a fresh open of it, are the same file, and that the visible
 * path still reaches the same directory. Any failure after creation unlinks the name.
 * materialize_pdf maps a PDF directory onto a root plus one or two sub-directories.
 */
#include "tool/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "domain/utf8.hpp"

namespace tovrin_mcp::tool {

namespace {

// Only EEXIST uses up an attempt. Any other open failure ends the call at once.
constexpr int kNameAttempts = 16;

// Must be called straight after the failing system call, before anything else can overwrite errno.
std::error_code last_error() {
  return {errno, std::system_category()};
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Size is compared too, so an entry with the same inode but a different length counts as another
// file.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size;
}

// The name must still be the open file, looked up without following links
// and opened once more.
std::error_code verify_visible_file(int dir, const std::string& name, int file) {
  struct stat held {};
  if (::fstat(file, &held) != 0) return last_error();
  if (auto error = verify_private_file_metadata(held)) return error;
  struct stat entry {};
  // AT_SYMLINK_NOFOLLOW reads the entry itself, so a link placed at the name is checked as a link
  // and not as its target.
  if (::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return make_error_code(PrivateFileError::FileReplaced);
  }
  if (verify_private_file_metadata(entry) || !same_file(entry, held)) {
    return make_error_code(PrivateFileError::FileReplaced);
  }
  // O_NOFOLLOW fails on a link. O_NONBLOCK keeps a FIFO swapped in at the name from blocking the
  // open.
  const int again = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (again < 0) return make_error_code(PrivateFileError::FileReplaced);
  // UniqueFd closes the second descriptor on every return below.
  const domain::UniqueFd reopened(again);
  struct stat seen {};
  if (::fstat(reopened.get(), &seen) != 0) return last_error();
  if (verify_private_file_metadata(seen) || !same_file(seen, held)) {
    return make_error_code(PrivateFileError::FileReplaced);
  }
  return {};
}

// The visible path must still lead to the directory the file was made in.
std::error_code verify_visible_directory(const std::filesystem::path& visible, int dir) {
  // open_directory walks the visible path again from the start.
  auto reopened = open_directory(visible);
  if (!reopened) return make_error_code(PrivateFileError::DirectoryReplaced);
  struct stat seen {};
  struct stat held {};
  if (::fstat(reopened->get(), &seen) != 0 || ::fstat(dir, &held) != 0) return last_error();
  // Only device and inode are compared, because a directory's size changes as entries are added.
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
  // The metadata is read after the fchmod, so the check sees the final mode.
  struct stat meta {};
  if (::fstat(file, &meta) != 0) return last_error();
  if (auto error = verify_private_file_metadata(meta)) return error;
  // The data is written only after the metadata has passed, and fsync follows before any proof is
  // attempted.
  if (auto error = write_all(file, data)) return error;
  if (::fsync(file) != 0) return last_error();
  if (hooks.after_sync) hooks.after_sync(dir, name);
  if (auto error = verify_visible_file(dir, name, file)) return error;
  return verify_visible_directory(visible, dir);
}

}  // namespace

// Each byte becomes two hex digits, high nibble first, and a hyphen goes before bytes 4, 6, 8 and
// 10. Sixteen bytes therefore give 32 digits plus 4 hyphens, which is the 36 reserved.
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

FileResult<std::filesystem::path> materialize_private_file_at(const std::filesystem::path& root,
                                                              std::span<const std::string_view> subdirs,
                                                              std::span<const std::uint8_t> data,
                                                              std::string_view extension) {
  // Empty hooks, so every attempt draws a fresh random UUID.
  return materialize_private_file_at(root, subdirs, data, extension, PrivateFileHooks{});
}

FileResult<std::filesystem::path> materialize_private_file_at(const std::filesystem::path& root,
                                                              std::span<const std::string_view> subdirs,
                                                              std::span<const std::uint8_t> data,
                                                              std::string_view extension,
                                                              const PrivateFileHooks& hooks) {
  // Every later create and check is made relative to this descriptor.
  auto dir = domain::open_private_path(root, subdirs);
  if (!dir) return std::unexpected(dir.error());
  // The path that is returned, and that verify_visible_directory walks again.
  std::filesystem::path visible = root;
  for (const std::string_view name : subdirs) visible /= name;

  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // A test stem that always returns the same name ends in NameExhausted after 16 EEXIST results.
    std::string name = hooks.name_stem ? hooks.name_stem() : uuid_text(domain::random_uuid_v4());
    name += '.';
    name += extension;
    // A NUL would cut the name short at c_str(), so the call fails before anything is created.
    if (has_nul(name)) return std::unexpected(make_error_code(PrivateFileError::NulPath));
    // O_EXCL never reuses an existing name, and O_NOFOLLOW refuses a link.
    const int fd =
        ::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(last_error());
    }
    const domain::UniqueFd file(fd);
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
  // For example, "/tmp/tovrin-mcp/pdf" gives parent "/tmp/tovrin-mcp" and last "pdf". A trailing
  // slash, as in "/tmp/x/", gives an empty last name and fails.
  const std::filesystem::path parent = pdf_dir.parent_path();
  const std::string last = pdf_dir.filename().native();
  if (parent.empty() || last.empty() || last == "." || last == ".." || !domain::valid_utf8(last)) {
    return std::unexpected(make_error_code(PrivateFileError::InvalidPdfRoot));
  }
  // "tovrin-mcp" is private like "pdf": created here when no other tool has
  // made it yet.
  const std::string middle = parent.filename().native();
  // Continuing the example, middle is "tovrin-mcp" and above is "/tmp", so the root is "/tmp" with
  // sub-directories {"tovrin-mcp", "pdf"}.
  const std::filesystem::path above = parent.parent_path();
  // Falls back to one sub-directory when the parent has no usable name or nothing above it. For
  // example, "tovrin-mcp/pdf" becomes root "tovrin-mcp" with {"pdf"}, and "/pdf" becomes root "/"
  // with {"pdf"}.
  if (middle.empty() || middle == "." || middle == ".." || above.empty() || above == parent) {
    const std::string_view subdirs[] = {last};
    return materialize_private_file_at(parent, subdirs, data, "pdf");
  }
  const std::string_view subdirs[] = {middle, last};
  return materialize_private_file_at(above, subdirs, data, "pdf");
}

}  // namespace tovrin_mcp::tool
