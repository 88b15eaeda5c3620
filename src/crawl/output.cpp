#include "crawl/output.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <span>

#include "crawl/journal.hpp"
#include "domain/private_dir.hpp"
#include "domain/temp_dir.hpp"

namespace tovrin_mcp::crawl {

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::string failure(std::string_view what, const std::filesystem::path& path, const std::error_code& error) {
  std::string text(what);
  text += ' ';
  text += path.string();
  text += ": ";
  text += error.message();
  return text;
}

// "{what} {path}: it is a {kind}, not {wanted}".
std::string wrong_kind(std::string_view what, const std::filesystem::path& path, mode_t mode,
                       std::string_view wanted = "a regular file") {
  std::string text(what);
  text += ' ';
  text += path.string();
  text += ": it is a ";
  text += kind_of_entry(mode);
  text += ", not ";
  text += wanted;
  return text;
}

// The mode of the entry `name` below `dir` itself (a link not followed);
// nothing when it is missing or cannot be examined.
std::optional<mode_t> entry_mode(int dir, const char* name) {
  struct stat meta {};
  if (::fstatat(dir, name, &meta, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return meta.st_mode;
}

// Why a file of the crawl could not be opened: a system error, or an entry
// of another kind in its place (its mode).
struct OpenFault {
  std::error_code error;
  std::optional<mode_t> kind;

  // "{what} {path}: {system error}", or wrong_kind's text.
  [[nodiscard]] std::string text(std::string_view what, const std::filesystem::path& path) const {
    return kind ? wrong_kind(what, path, *kind) : failure(what, path, error);
  }
};

// Opens the file `name` below `dir` (AT_FDCWD: a path as it is) with `flags`,
// never through a link and never waiting on a FIFO or a device; an entry
// that is no regular file is refused. The descriptor is left blocking, and
// `meta` describes the file.
std::expected<domain::UniqueFd, OpenFault> open_regular(int dir, const char* name, int flags, struct stat& meta) {
  const int fd = ::openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    const std::error_code error = last_error();
    if (const auto mode = entry_mode(dir, name); mode && !S_ISREG(*mode)) return std::unexpected(OpenFault{error, mode});
    return std::unexpected(OpenFault{error, std::nullopt});
  }
  domain::UniqueFd file(fd);
  if (::fstat(fd, &meta) != 0) return std::unexpected(OpenFault{last_error(), std::nullopt});
  if (!S_ISREG(meta.st_mode)) return std::unexpected(OpenFault{{}, meta.st_mode});
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(OpenFault{last_error(), std::nullopt});
  }
  return file;
}

// The output directory itself, its path followed as the user gave it.
std::expected<domain::UniqueFd, std::error_code> open_output_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return domain::UniqueFd(fd);
}

// Cuts a torn last record off an open journal. Failures leave it as it is.
void cut_torn_tail(int fd, Records records) {
  struct stat meta {};
  if (::fstat(fd, &meta) != 0 || !S_ISREG(meta.st_mode) || meta.st_size == 0) return;
  const off_t size = meta.st_size;
  if (records == Records::Bytes16) {
    if (size % 16 != 0) (void)::ftruncate(fd, size - size % 16);
    return;
  }
  // Back to the last line feed, a block at a time.
  std::array<char, 4096> block{};
  off_t end = size;
  bool last = true;
  while (end > 0) {
    const off_t start = end > static_cast<off_t>(block.size()) ? end - static_cast<off_t>(block.size()) : 0;
    const auto length = static_cast<std::size_t>(end - start);
    const ssize_t got = ::pread(fd, block.data(), length, start);
    if (got != static_cast<ssize_t>(length)) return;
    for (std::size_t i = length; i > 0; --i) {
      if (block[i - 1] == '\n') {
        if (!last || i != length) (void)::ftruncate(fd, start + static_cast<off_t>(i));
        return;
      }
      last = false;
    }
    end = start;
  }
  (void)::ftruncate(fd, 0);
}

// Removes `name` below `parent`: a directory with everything in it, anything
// else (a link included) by itself. Links are never followed. Failures are
// ignored.
void remove_tree_at(int parent, const char* name) {
  if (::unlinkat(parent, name, 0) == 0) return;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    remove_tree_at(::dirfd(dir), entry->d_name);
  }
  ::closedir(dir);
  (void)::unlinkat(parent, name, AT_REMOVEDIR);
}

// The crawler's files in its output directory, then its directory.
constexpr std::string_view kCrawlFiles[] = {kPagesFile, kSkippedFile, kStatsFile, kStateFile,
                                            kDebugFile, kQueueFile,   kDoneFile,  kSeenFile};

// A crawl is there when "pages.jsonl" is a file that is not empty, or when
// anything is at "state.json".
bool holds_crawl(int dir) {
  struct stat meta {};
  if (::fstatat(dir, std::string(kPagesFile).c_str(), &meta, AT_SYMLINK_NOFOLLOW) == 0 && meta.st_size > 0 &&
      S_ISREG(meta.st_mode)) {
    return true;
  }
  return entry_mode(dir, std::string(kStateFile).c_str()).has_value();
}

// The first of the crawler's names held by an entry of another kind than
// it uses (a file, or the screenshots directory), refused in wrong_kind's
// words.
std::optional<std::string> foreign_entry(int dir, const std::filesystem::path& path) {
  for (const std::string_view name : kCrawlFiles) {
    const std::string text(name);
    if (const auto mode = entry_mode(dir, text.c_str()); mode && !S_ISREG(*mode)) {
      return wrong_kind("cannot use", path / name, *mode);
    }
  }
  const std::string shots(kScreenshotsDir);
  if (const auto mode = entry_mode(dir, shots.c_str()); mode && !S_ISDIR(*mode)) {
    return wrong_kind("cannot use", path / kScreenshotsDir, *mode, "a directory");
  }
  return std::nullopt;
}

// write_atomic's steps in the open directory `dir` (AT_FDCWD: the names are
// paths); `path` names the file in failures.
std::expected<void, std::string> replace_file(int dir, const std::filesystem::path& path, const std::string& name,
                                              const std::string& temporary, std::string_view bytes) {
  struct stat meta {};
  auto opened = open_regular(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, meta);
  if (!opened) {
    if (opened.error().kind) {
      // The failure names the file being written and the one in the way.
      return std::unexpected("cannot write " + path.string() + ": " +
                             (path.parent_path() / std::filesystem::path(temporary).filename()).string() + " is a " +
                             std::string(kind_of_entry(*opened.error().kind)) + ", not a regular file");
    }
    return std::unexpected(failure("cannot write", path, opened.error().error));
  }
  domain::UniqueFd file = std::move(*opened);
  if (const auto error = domain::write_all(
          file.get(), std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))) {
    return std::unexpected(failure("cannot write", path, error));
  }
  if (::close(file.release()) != 0) return std::unexpected(failure("cannot write", path, last_error()));
  if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
    return std::unexpected(failure("cannot write", path, last_error()));
  }
  return {};
}

}  // namespace

std::string_view kind_of_entry(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISREG(mode)) return "regular file";
  return "special file";
}

std::error_code AppendFile::append(std::string_view bytes) {
  if (broken_) return broken_;
  const std::error_code error =
      domain::write_all(fd_.get(), std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!error) {
    size_ += bytes.size();
    return {};
  }
  // Appends land at the end, one writer at a time: whatever part of these
  // bytes was written lies past size_.
  if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) broken_ = error;
  return error;
}

std::expected<void, std::string> private_dir(const std::filesystem::path& path) {
  if (const std::error_code error = domain::make_private_directories(path)) {
    return std::unexpected(failure("cannot create", path, error));
  }
  return {};
}

std::expected<AppendFile, std::string> open_append(const std::filesystem::path& path, Records records) {
  constexpr int kFlags = O_APPEND | O_CREAT;
  struct stat meta {};
  std::expected<domain::UniqueFd, OpenFault> file = std::unexpected(OpenFault{});
  if (records != Records::Any) {
    // Reading the tail needs read access; a file we may only write to is
    // appended to as it is.
    file = open_regular(AT_FDCWD, path.c_str(), O_RDWR | kFlags, meta);
    if (file) {
      cut_torn_tail(file->get(), records);
    } else if (file.error().kind || file.error().error != std::errc::permission_denied) {
      return std::unexpected(file.error().text("cannot open", path));
    }
  }
  if (!file) file = open_regular(AT_FDCWD, path.c_str(), O_WRONLY | kFlags, meta);
  if (!file) return std::unexpected(file.error().text("cannot open", path));
  if (::fstat(file->get(), &meta) != 0) return std::unexpected(failure("cannot open", path, last_error()));
  return AppendFile(std::move(*file), static_cast<std::uint64_t>(meta.st_size));
}

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  std::filesystem::path temporary = path;
  temporary.replace_extension("tmp-" + std::to_string(::getpid()));
  return temporary;
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return replace_file(AT_FDCWD, path, path.string(), temporary_sibling(path).string(), bytes);
}

std::expected<std::filesystem::path, std::string> write_atomic_below(const std::filesystem::path& dir,
                                                                     std::string_view subdir, std::string_view name,
                                                                     std::string_view bytes) {
  const std::filesystem::path below = dir / subdir;
  auto parent = open_output_dir(dir);
  if (!parent) return std::unexpected(failure("cannot create", below, parent.error()));
  const std::string sub(subdir);
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(parent->get(), sub.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(parent->get(), sub.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(failure("cannot create", below, last_error()));
    }
    fd = ::openat(parent->get(), sub.c_str(), kFlags);
    // The umask may have taken bits away.
    if (fd >= 0) (void)::fchmod(fd, 0700);
  }
  if (fd < 0) {
    const std::error_code error = last_error();
    if (const auto mode = entry_mode(parent->get(), sub.c_str()); mode && !S_ISDIR(*mode)) {
      return std::unexpected(wrong_kind("cannot create", below, *mode, "a directory"));
    }
    return std::unexpected(failure("cannot create", below, error));
  }
  const domain::UniqueFd held(fd);
  std::filesystem::path path = below / name;
  const std::string temporary = temporary_sibling(std::filesystem::path(name)).string();
  if (auto written = replace_file(held.get(), path, std::string(name), temporary, bytes); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return path;
}

namespace {

// The whole of a regular file, or why it could not be had.
std::expected<std::string, OpenFault> read_regular(const std::filesystem::path& path) {
  struct stat meta {};
  auto opened = open_regular(AT_FDCWD, path.c_str(), O_RDONLY, meta);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = opened->get();
  std::string text;
  if (meta.st_size > 0) text.reserve(static_cast<std::size_t>(meta.st_size));
  std::array<char, 1 << 16> block{};
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OpenFault{last_error(), std::nullopt});
    }
    if (got == 0) break;
    text.append(block.data(), static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  auto text = read_regular(path);
  if (text) return std::move(*text);
  const OpenFault& fault = text.error();
  if (!fault.kind) return std::unexpected(fault.error.message());
  return std::unexpected("it is a " + std::string(kind_of_entry(*fault.kind)) + ", not a regular file");
}

std::expected<std::optional<std::string>, std::string> read_file_if_present(const std::filesystem::path& path) {
  auto text = read_regular(path);
  if (text) return std::move(*text);
  const OpenFault& fault = text.error();
  if (!fault.kind && fault.error == std::errc::no_such_file_or_directory) return std::nullopt;
  return std::unexpected(fault.text("cannot read", path));
}

std::expected<void, std::string> prepare_output(const std::filesystem::path& dir, const CrawlConfig& config) {
  if (auto created = private_dir(dir); !created) return created;
  auto opened = open_output_dir(dir);
  if (!opened) return std::unexpected(failure("cannot create", dir, opened.error()));
  const domain::UniqueFd held = std::move(*opened);
  const int fd = held.get();
  if (config.resume) {
    if (auto foreign = foreign_entry(fd, dir)) return std::unexpected(std::move(*foreign));
    const auto text = read_file(dir / kStateFile);
    if (!text) return std::unexpected("nothing to resume in " + dir.string());
    const auto state = read_saved_state(*text);
    if (!state) return std::unexpected("unreadable crawl state: " + state.error());
    if (state->digest != config.digest()) {
      return std::unexpected(std::string(
          "the saved crawl used different settings; resume with the same config (maxPages and maxDurationMs may "
          "change)"));
    }
    return {};
  }
  if (!config.overwrite) {
    if (auto foreign = foreign_entry(fd, dir)) return std::unexpected(std::move(*foreign));
    if (!holds_crawl(fd)) return {};
    return std::unexpected(dir.string() +
                           " already holds a crawl; pass resume: true to continue it or overwrite: true to replace it");
  }
  if (holds_crawl(fd)) {
    for (const std::string_view name : kCrawlFiles) (void)::unlinkat(fd, std::string(name).c_str(), 0);
    remove_tree_at(fd, std::string(kScreenshotsDir).c_str());
  } else {
    // No crawl to replace: only what cannot be the crawler's goes (a link,
    // a FIFO, a file at "screenshots"), never a directory.
    for (const std::string_view name : kCrawlFiles) {
      const std::string text(name);
      if (const auto mode = entry_mode(fd, text.c_str()); mode && !S_ISREG(*mode) && !S_ISDIR(*mode)) {
        (void)::unlinkat(fd, text.c_str(), 0);
      }
    }
    const std::string shots(kScreenshotsDir);
    if (const auto mode = entry_mode(fd, shots.c_str()); mode && !S_ISDIR(*mode)) (void)::unlinkat(fd, shots.c_str(), 0);
  }
  // A directory at a file's name is left to its owner.
  if (auto foreign = foreign_entry(fd, dir)) return std::unexpected(std::move(*foreign));
  return {};
}

std::expected<void, std::string> ensure_crawl_root() {
  const std::filesystem::path temp = domain::temporary_directory();
  constexpr std::string_view kNames[] = {"tovrin-mcp", "crawls"};
  if (auto opened = domain::open_private_path(temp, kNames); !opened) {
    return std::unexpected(failure("cannot create", temp / "tovrin-mcp" / "crawls", opened.error()));
  }
  return {};
}

}  // namespace tovrin_mcp::crawl
