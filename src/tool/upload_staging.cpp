/*
 * Copies upload sources into a private temporary directory and keeps only open, unnamed
 * descriptors to the copies. stage_uploads creates the directory, checks that the process owns it,
 * and forces its mode. It then calls StagingRun::stage_one for each source in order, using one
 * shared 64 KiB buffer. stage_one validates the name and size, copies while hashing, and checks
 * that the source did not change or get replaced during the copy. StagedUploads owns the directory
 * path and the copies, and removes the directory on destruction or in into_body, which turns the
 * copies into a DescriptorBodySource.
 */
#include "tool/upload_staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>

#include "domain/ids.hpp"
#include "domain/sha256.hpp"
#include "domain/temp_dir.hpp"
#include "domain/utf8.hpp"
#include "tool/private_file.hpp"

namespace tovrin_mcp::tool {

namespace {

constexpr std::size_t kCopyChunk = 65'536;

class UploadStagingCategory final : public std::error_category {
 public:
  // Names the category for messages built from these error codes.
  [[nodiscard]] const char* name() const noexcept override { return "upload staging"; }
  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<UploadStagingError>(value)) {
      case UploadStagingError::FileCount:
        return "upload file count";
      case UploadStagingError::UnsafeName:
        return "unsafe upload name";
      case UploadStagingError::SourceChanged:
        return "upload source changed while staging";
      case UploadStagingError::PathTooLong:
        return "upload path too long";
      case UploadStagingError::InvalidSource:
        return "invalid upload source";
      case UploadStagingError::SizeOverflow:
        return "upload size overflow";
      case UploadStagingError::NulPath:
        return "NUL path";
      case UploadStagingError::NulStagingRoot:
        return "NUL staging root";
    }
    // Reached only for values outside the enumeration.
    return "upload staging error";
  }
};

// Must be called straight after the failing system call, before anything else can change errno.
std::error_code last_error() {
  return {errno, std::system_category()};
}

// The name the page sees: one UTF-8 component of 1 to 255 bytes without
// control characters or separators.
bool safe_upload_name(const std::string& name) {
  // 255 bytes is the usual single-component limit; "." and ".." are refused because they are not
  // names of files.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (!domain::valid_utf8(name)) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Refuses control bytes below 0x20, DEL and both separators; bytes of 0x80 and above pass when
    // they form valid UTF-8.
    if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

// Converts a timespec to milliseconds, clamping instead of wrapping. For example, 1 s and
// 500000000 ns give 1500. A valid tv_nsec adds only 0 to 999, so the sum can overflow only upward.
std::int64_t saturating_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms)) return seconds < 0 ? kMin : kMax;
  std::int64_t sum = 0;
  if (__builtin_add_overflow(ms, nanoseconds / 1'000'000, &sum)) return kMax;
  return sum;
}

bool same_times(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

const std::error_category& upload_staging_category() {
  static const UploadStagingCategory category;
  return category;
}

std::error_code make_error_code(UploadStagingError error) {
  return {static_cast<int>(error), upload_staging_category()};
}

// The source's path is swapped for an empty one, so the moved-from object's destructor removes
// nothing.
StagedUploads::StagedUploads(StagedUploads&& other) noexcept
    : directory_(std::exchange(other.directory_, {})),
      copies_(std::move(other.copies_)),
      files_(std::move(other.files_)) {}

StagedUploads::~StagedUploads() {
  remove_directory();
}

// A failed rmdir is ignored, and clearing the path makes later calls do nothing.
void StagedUploads::remove_directory() {
  if (directory_.empty()) return;
  // The copies lost their names when they were made, so the directory is
  // empty.
  ::rmdir(directory_.c_str());
  directory_.clear();
}

std::expected<std::pair<std::vector<browser::UploadFile>, UploadBodySource>, std::error_code>
StagedUploads::into_body() && {
  // The directory goes first; the copies survive as open descriptors without names.
  remove_directory();
  auto body = UploadBodySource::create(std::move(copies_));
  // Puts the moved-from vector in a known empty state, so the destructor has nothing left to
  // close.
  copies_.clear();
  if (!body) return std::unexpected(body.error());
  return std::pair{std::move(files_), std::move(*body)};
}

// One staging call: the directory and what was staged so far, which the
// StagedUploads it builds removes and closes on every failure.
struct StagingRun {
  StagedUploads staged;
  // Copies are created and unlinked relative to this descriptor, so the directory path is not
  // resolved again.
  ipc::UniqueFd directory;
  // Running byte total of the sources staged so far; raised only after a source is fully staged.
  std::uint64_t total = 0;
  // Borrowed from stage_uploads, which owns it for the whole run.
  std::array<std::uint8_t, kCopyChunk>* buffer = nullptr;

  // Stages one source or returns the first error; nothing is added to `staged` unless every check
  // passes.
  std::error_code stage_one(const std::filesystem::path& working_dir, const std::string& source,
                            std::size_t index, const StagingHooks& hooks) {
    if (source.size() > kMaxUploadPathBytes) return make_error_code(UploadStagingError::PathTooLong);
    const std::filesystem::path given(source);
    const std::filesystem::path path = given.is_absolute() ? given : working_dir / given;
    const std::string name = path.filename().native();
    // A path ending in a separator, such as "docs/", has an empty filename and is refused here.
    if (!safe_upload_name(name)) return make_error_code(UploadStagingError::UnsafeName);
    // c_str() would stop at an embedded NUL and open a different path, so such paths are refused.
    if (path.native().find('\0') != std::string::npos) return make_error_code(UploadStagingError::NulPath);

    // O_NOFOLLOW refuses a symbolic link as the final component. O_NONBLOCK keeps opening a FIFO
    // from blocking; the regular-file check then refuses it.
    const int source_fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (source_fd < 0) return last_error();
    const ipc::UniqueFd input(source_fd);
    struct stat before {};
    if (::fstat(input.get(), &before) != 0) return last_error();
    if (!S_ISREG(before.st_mode) || before.st_size < 0)
      return make_error_code(UploadStagingError::InvalidSource);
    const auto size = static_cast<std::uint64_t>(before.st_size);
    if (size > kMaxUploadBytes) return make_error_code(UploadStagingError::InvalidSource);
    std::uint64_t together = 0;
    if (__builtin_add_overflow(total, size, &together))
      return make_error_code(UploadStagingError::SizeOverflow);
    // For example, a 15 MiB source after 20 MiB already staged makes 35 MiB, which is over the 32
    // MiB joint limit, so it is refused.
    if (together > kMaxUploadBytes) return make_error_code(UploadStagingError::InvalidSource);
    if (hooks.after_open) hooks.after_open(index, path);

    // The copy loses its name at once; only the descriptor remains.
    const std::string copy_name = uuid_text(domain::random_uuid_v4());
    // O_EXCL with a random name refuses any existing entry; mode 0600 keeps the copy private.
    const int copy_fd = ::openat(directory.get(), copy_name.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (copy_fd < 0) return last_error();
    ipc::UniqueFd copy(copy_fd);
    if (::unlinkat(directory.get(), copy_name.c_str(), 0) != 0) return last_error();

    domain::Sha256 digest;
    std::uint64_t copied = 0;
    for (;;) {
      // EINTR is retried; any other read error ends staging.
      const ssize_t got = ::read(input.get(), buffer->data(), buffer->size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (got == 0) break;
      copied += static_cast<std::uint64_t>(got);
      // Stops as soon as the source has grown, before any extra bytes are written.
      if (copied > size) return make_error_code(UploadStagingError::SourceChanged);
      const std::span<const std::uint8_t> chunk(buffer->data(), static_cast<std::size_t>(got));
      if (auto error = write_all(copy.get(), chunk)) return error;
      digest.update(chunk);
    }

    // Same length, same file, untouched meanwhile, and still what the path
    // names.
    struct stat after {};
    if (::fstat(input.get(), &after) != 0) return last_error();
    struct stat named {};
    const bool still_named =
        ::lstat(path.c_str(), &named) == 0 && named.st_dev == before.st_dev && named.st_ino == before.st_ino;
    // A shrunken source shows as copied != size. A rewrite that keeps the size shows through the
    // modification or status-change times.
    if (copied != size || after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
        after.st_size != before.st_size || !same_times(after.st_mtim, before.st_mtim) ||
        !same_times(after.st_ctim, before.st_ctim) || !still_named) {
      return make_error_code(UploadStagingError::SourceChanged);
    }
    // Rewinds so the body streams each copy from its first byte.
    if (::lseek(copy.get(), 0, SEEK_SET) != 0) return last_error();

    browser::UploadFile file;
    file.name = name;
    file.size = size;
    // Kept as the signed milliseconds' bit pattern, which is what the wire carries.
    file.modified_ms =
        static_cast<std::uint64_t>(saturating_ms(before.st_mtim.tv_sec, before.st_mtim.tv_nsec));
    // The digest covers exactly the bytes written to the copy.
    file.sha256 = digest.finish();
    staged.copies_.emplace_back(std::move(copy), size);
    staged.files_.push_back(std::move(file));
    total = together;
    return {};
  }
};

std::expected<StagedUploads, std::error_code> stage_uploads(const std::filesystem::path& working_dir,
                                                            std::span<const std::string> sources) {
  // The plain overload runs without hooks.
  return stage_uploads(working_dir, sources, StagingHooks{});
}

std::expected<StagedUploads, std::error_code> stage_uploads(const std::filesystem::path& working_dir,
                                                            std::span<const std::string> sources,
                                                            const StagingHooks& hooks) {
  // Allows 1 to kMaxUploadFiles sources.
  if (sources.empty() || sources.size() > kMaxUploadFiles) {
    return std::unexpected(make_error_code(UploadStagingError::FileCount));
  }
  std::filesystem::path directory =
      domain::temporary_directory() / ("tovrin-mcp-upload-" + uuid_text(domain::random_uuid_v4()));
  if (directory.native().find('\0') != std::string::npos) {
    return std::unexpected(make_error_code(UploadStagingError::NulStagingRoot));
  }
  // Created private: never open to others, not even for a moment.
  if (::mkdir(directory.c_str(), 0700) != 0) return std::unexpected(last_error());
  // The StagedUploads takes the directory right after mkdir, so every later early return removes
  // it.
  StagingRun run{StagedUploads(directory), {}, 0, nullptr};
  auto opened = open_directory(directory);
  if (!opened) return std::unexpected(opened.error());
  run.directory = std::move(*opened);
  struct stat meta {};
  if (::fstat(run.directory.get(), &meta) != 0) return std::unexpected(last_error());
  // Refuses a directory owned by another user, checked through the opened descriptor.
  if (meta.st_uid != ::geteuid()) return std::unexpected(make_error_code(PrivateFileError::InvalidDirectory));
  // The umask may have narrowed it further.
  if (::fchmod(run.directory.get(), 0700) != 0) return std::unexpected(last_error());

  // A single heap buffer serves every source of this call rather than living on the stack.
  auto buffer = std::make_unique<std::array<std::uint8_t, kCopyChunk>>();
  run.buffer = buffer.get();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // The first failing source aborts; `run` is destroyed, which closes earlier copies and removes
    // the directory.
    if (auto error = run.stage_one(working_dir, sources[i], i, hooks)) return std::unexpected(error);
  }
  return std::move(run.staged);
}

}  // namespace tovrin_mcp::tool
