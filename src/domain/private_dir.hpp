#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "domain/unique_fd.hpp"

// Private directories and files in shared places such as the temporary
// directory: every directory opened without following a link, created 0700
// when missing, owned by the effective user and reset to 0700 on every use.
// Every call is synchronous and blocking.
namespace tovrin_mcp::domain {

enum class PrivateFileError : std::uint8_t {
  NulPath = 1,        // "NUL path"
  InvalidDirectory,   // "invalid private output directory"
  NameExhausted,      // "unable to allocate private output name"
  InvalidFile,        // "invalid private output file"
  FileReplaced,       // "private output file was replaced"
  DirectoryReplaced,  // "private output directory was replaced"
  InvalidPdfRoot,     // "invalid PDF root"
};

[[nodiscard]] const std::error_category& private_file_category();
[[nodiscard]] std::error_code make_error_code(PrivateFileError error);

template <typename T>
using FileResult = std::expected<T, std::error_code>;

// Opens a directory without following a link in its last component
// (O_DIRECTORY, O_NOFOLLOW, O_CLOEXEC).
[[nodiscard]] FileResult<UniqueFd> open_directory(const std::filesystem::path& path);

// The directory `name` below the open directory `parent`: opened without
// following a link, created 0700 when missing, refused (InvalidDirectory)
// unless it is a directory of the effective user, and its mode reset to 0700.
[[nodiscard]] FileResult<UniqueFd> open_private_directory(int parent, std::string_view name);

// `root` (which must exist; opened without following a link, never created),
// then each of `names` below the one before it as open_private_directory
// does. The last directory opened.
[[nodiscard]] FileResult<UniqueFd> open_private_path(const std::filesystem::path& root,
                                                     std::span<const std::string_view> names);

// A regular file owned by the effective user, permission bits exactly 0600,
// one link. Set-id and sticky bits are not looked at.
[[nodiscard]] std::error_code verify_private_file_metadata(const struct stat& meta);

// Creates `path` and every missing parent as directories of mode 0700,
// whatever the umask; directories that exist are accepted as they are. A
// component in the way that is no directory fails with ENOTDIR.
[[nodiscard]] std::error_code make_private_directories(const std::filesystem::path& path);

// A file made to be renamed over another one: created new (exclusively, so
// never an existing entry and never through a link), mode 0600 whatever the
// umask, at the path `name_of` makes of a tag of 12 random hexadecimal
// digits; a name already taken gets a fresh tag, up to 16 times (then
// EEXIST).
struct NewFile {
  UniqueFd fd;
  std::filesystem::path path;
};
[[nodiscard]] FileResult<NewFile> create_new_file(
    const std::function<std::filesystem::path(std::string_view tag)>& name_of);

// Writes all of `data` to `fd`, retrying after EINTR and short writes.
[[nodiscard]] std::error_code write_all(int fd, std::span<const std::uint8_t> data);

}  // namespace tovrin_mcp::domain

template <>
struct std::is_error_code_enum<tovrin_mcp::domain::PrivateFileError> : std::true_type {};
