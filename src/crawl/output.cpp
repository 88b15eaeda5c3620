#include "crawl/output.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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

bool holds_crawl(const std::filesystem::path& dir) {
  struct stat meta {};
  if (::stat((dir / kPagesFile).c_str(), &meta) == 0 && meta.st_size > 0) return true;
  return ::stat((dir / kStateFile).c_str(), &meta) == 0;
}

}  // namespace

std::error_code AppendFile::append(std::string_view bytes) const {
  return domain::write_all(fd_.get(),
                           std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::error_code AppendFile::append_whole(std::string_view bytes) const {
  const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
  if (end < 0) return last_error();
  const std::error_code error = append(bytes);
  if (error) (void)::ftruncate(fd_.get(), end);
  return error;
}

std::expected<void, std::string> private_dir(const std::filesystem::path& path) {
  if (const std::error_code error = domain::make_private_directories(path)) {
    return std::unexpected(failure("cannot create", path, error));
  }
  return {};
}

std::expected<AppendFile, std::string> open_append(const std::filesystem::path& path, Records records) {
  constexpr int kFlags = O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  if (records != Records::Any) {
    // Reading the tail needs read access; a file we may only write to is
    // appended to as it is.
    fd = ::open(path.c_str(), O_RDWR | kFlags, 0600);
    if (fd >= 0) cut_torn_tail(fd, records);
  }
  if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | kFlags, 0600);
  if (fd < 0) return std::unexpected(failure("cannot open", path, last_error()));
  return AppendFile(domain::UniqueFd(fd));
}

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  std::filesystem::path temporary = path;
  temporary.replace_extension("tmp-" + std::to_string(::getpid()));
  return temporary;
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path temporary = temporary_sibling(path);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(failure("cannot write", path, last_error()));
  domain::UniqueFd file(fd);
  if (const auto error =
          domain::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))) {
    return std::unexpected(failure("cannot write", path, error));
  }
  if (::close(file.release()) != 0) return std::unexpected(failure("cannot write", path, last_error()));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return std::unexpected(failure("cannot write", path, last_error()));
  }
  return {};
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  const domain::UniqueFd file(fd);
  struct stat meta {};
  if (::fstat(fd, &meta) != 0) return std::unexpected(last_error());
  if (S_ISDIR(meta.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  std::string text;
  if (meta.st_size > 0) text.reserve(static_cast<std::size_t>(meta.st_size));
  std::array<char, 1 << 16> block{};
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    text.append(block.data(), static_cast<std::size_t>(got));
  }
  return text;
}

std::expected<void, std::string> prepare_output(const std::filesystem::path& dir, const CrawlConfig& config) {
  if (auto created = private_dir(dir); !created) return created;
  if (config.resume) {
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
  if (!holds_crawl(dir)) return {};
  if (!config.overwrite) {
    return std::unexpected(dir.string() +
                           " already holds a crawl; pass resume: true to continue it or overwrite: true to replace it");
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  const domain::UniqueFd held(fd);
  for (const std::string_view name :
       {kPagesFile, kSkippedFile, kStatsFile, kStateFile, kDebugFile, kQueueFile, kDoneFile, kSeenFile}) {
    (void)::unlinkat(fd, std::string(name).c_str(), 0);
  }
  remove_tree_at(fd, std::string(kScreenshotsDir).c_str());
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
