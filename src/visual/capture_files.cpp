/*
 * Creates one capture folder for each process under the temp directory, as
 * tovrin-mcp/captures/<pid>-<12 hex digits>. Every level is opened without following a link, and
 * the shared levels are checked to be owned by this user and not writable by group or others. The
 * folder's path and open descriptor are kept in `VisualState` through `with_capture_folder`, so it
 * is created once and reused. `save_capture` writes each file to a hidden temporary name, syncs it
 * and renames it into place. Before writing and again after, it checks that the folder's path
 * still leads to the held folder.
 */
#include "visual/capture_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "domain/ids.hpp"
#include "visual/capture_args.hpp"

namespace tovrin_mcp::visual {
namespace {

using ipc::UniqueFd;

// The system's text for an errno value.
std::string reason(int error) {
  return std::system_category().message(error);
}

// Draws again while every byte is zero.
domain::Bytes16 nonzero_uuid() {
  auto bytes = domain::random_uuid_v4();
  while (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) {
    bytes = domain::random_uuid_v4();
  }
  return bytes;
}

// Two digits per byte, high half first; for example 0x3A gives "3a", or "3A" when `upper` is set.
std::string hex(std::span<const std::uint8_t> bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Opens (creating 0700 when missing) the directory `name` in `parent`
// without following a link; an existing one must be ours and closed to
// group and others.
std::expected<UniqueFd, std::string> shared_parent(int parent, const char* name) {
  const auto fail = [](const std::string& why) {
    return std::unexpected("cannot create capture directory: " + why);
  };
  // EEXIST is accepted so that a directory already present is reused. The ownership and mode
  // checks below go through the opened descriptor, so the directory that is checked is the one
  // that is held.
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return fail(reason(errno));
  UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(reason(errno));
  struct stat meta {};
  if (::fstat(fd.get(), &meta) != 0) return fail(reason(errno));
  if (meta.st_uid != ::geteuid()) return fail(std::string(name) + " is owned by another user");
  // Only write access for group and others is refused; read and search bits are allowed.
  if ((meta.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(std::string(name) + " is writable by group or others");
  }
  return fd;
}

// Keeps writing after short writes and retries on EINTR. It returns an empty error code once every
// byte is written.
std::error_code write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t wrote = ::write(fd, data.data(), data.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    data = data.subspan(static_cast<std::size_t>(wrote));
  }
  return {};
}

// The answer names a capture by the folder's path, which must therefore
// still lead to the folder held open, not to one moved or linked in its place.
std::expected<void, std::string> check_folder_path(const CaptureFolder& folder) {
  struct stat seen {};
  struct stat held {};
  // `lstat` does not follow a final symlink, so a link left at the path shows a different inode
  // from the held folder.
  if (::lstat(folder.path.c_str(), &seen) != 0 || ::fstat(folder.fd.get(), &held) != 0) {
    return std::unexpected("cannot write capture: " + reason(errno));
  }
  if (seen.st_dev != held.st_dev || seen.st_ino != held.st_ino) {
    return std::unexpected(std::string("cannot write capture: the capture folder was moved or replaced"));
  }
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> capture_dir_in(VisualState& state,
                                                                 const std::filesystem::path& temp_root) {
  return state.with_capture_folder(
      [&](std::optional<CaptureFolder>& folder) -> std::expected<std::filesystem::path, std::string> {
        // Once a folder exists, later calls return its path without touching the filesystem.
        if (folder) return folder->path;
        const auto fail = [](const std::string& why) {
          return std::unexpected("cannot create capture directory: " + why);
        };
        UniqueFd root(::open(temp_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) return fail(reason(errno));
        auto server = shared_parent(root.get(), "tovrin-mcp");
        if (!server) return std::unexpected(std::move(server.error()));
        auto captures = shared_parent(server->get(), "captures");
        if (!captures) return std::unexpected(std::move(captures.error()));
        const auto uuid = nonzero_uuid();
        // The name joins the process id and the first 6 UUID bytes as 12 hex digits. The `mkdirat`
        // below does not accept EEXIST, so a name already in use fails.
        const std::string name =
            std::to_string(::getpid()) + "-" + hex(std::span<const std::uint8_t>(uuid.data(), 6), false);
        if (::mkdirat(captures->get(), name.c_str(), 0700) != 0) return fail(reason(errno));
        UniqueFd own(
            ::openat(captures->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!own) return fail(reason(errno));
        std::error_code error;
        // Resolving the path makes it absolute and free of links. This resolved path is what
        // `check_folder_path` later compares against the held descriptor.
        auto canonical = std::filesystem::canonical(temp_root / "tovrin-mcp" / "captures" / name, error);
        if (error) return std::unexpected("cannot resolve capture directory: " + error.message());
        folder = CaptureFolder{std::move(canonical), std::move(own)};
        return folder->path;
      });
}

std::expected<std::filesystem::path, std::string> capture_dir(VisualState& state) {
  std::error_code error;
  auto temp = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected("cannot create capture directory: " + error.message());
  return capture_dir_in(state, temp);
}

std::expected<std::filesystem::path, std::string> save_capture(VisualState& state,
                                                               const std::optional<std::string>& name,
                                                               std::string_view extension,
                                                               std::span<const std::uint8_t> bytes) {
  auto folder_path = capture_dir(state);
  if (!folder_path) return std::unexpected(std::move(folder_path.error()));
  std::string file_name;
  if (name) {
    if (!valid_file_name(*name)) {
      return std::unexpected(
          std::string("saveTo must be a file name of letters, digits, '.', '_' or '-' (no directories)"));
    }
    file_name = *name;
  } else {
    // Numbers are zero-padded to five digits, so 7 gives "capture-00007.png"; longer numbers are
    // kept whole.
    std::string number = std::to_string(state.next_capture_number());
    if (number.size() < 5) number.insert(0, 5 - number.size(), '0');
    file_name = "capture-" + number + "." + std::string(extension);
    // Fails when `extension` contains a character that file names do not allow.
    if (!valid_file_name(file_name)) return std::unexpected("cannot write capture: invalid extension");
  }
  const auto uuid = nonzero_uuid();
  // The temporary name starts with ".", which `valid_file_name` refuses, so a caller's name can
  // never equal a temporary. The 32 uppercase hex digits keep concurrent saves apart.
  const std::string temporary = "." + file_name + "." + hex(uuid, true) + ".tmp";
  return state.with_capture_folder(
      [&](std::optional<CaptureFolder>& folder) -> std::expected<std::filesystem::path, std::string> {
        const auto fail = [](int error) { return std::unexpected("cannot write capture: " + reason(error)); };
        // `capture_dir` has already stored the folder, so it is present here.
        if (auto checked = check_folder_path(*folder); !checked) return std::unexpected(std::move(checked.error()));
        const int dir = folder->fd.get();
        UniqueFd file(
            ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) return fail(errno);
        int error = 0;
        // A non-empty error code from `write_all` counts as true. The file is synced before the
        // rename so that the final name only ever shows complete data.
        if (const auto written = write_all(file.get(), bytes)) {
          error = written.value();
        } else if (::fdatasync(file.get()) != 0) {
          error = errno;
        } else if (::renameat(dir, temporary.c_str(), dir, file_name.c_str()) != 0) {
          error = errno;
        }
        // On any failure the temporary file is removed. On success, `renameat` has already
        // replaced any earlier file of the same name.
        if (error != 0) {
          (void)::unlinkat(dir, temporary.c_str(), 0);
          return fail(error);
        }
        // Moved while the file was written: it is not where the answer would
        // say, so it goes (unless another save has replaced it since).
        if (auto checked = check_folder_path(*folder); !checked) {
          struct stat written {};
          struct stat named {};
          // The name is unlinked only when it still refers to the inode that was just written.
          if (::fstat(file.get(), &written) == 0 &&
              ::fstatat(dir, file_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
              written.st_dev == named.st_dev && written.st_ino == named.st_ino) {
            (void)::unlinkat(dir, file_name.c_str(), 0);
          }
          return std::unexpected(std::move(checked.error()));
        }
        return folder->path / file_name;
      });
}

}  // namespace tovrin_mcp::visual
