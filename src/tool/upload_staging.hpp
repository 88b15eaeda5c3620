#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "browser/records/upload.hpp"
#include "ipc/unique_fd.hpp"
#include "ipc/v7/actor/descriptor_body_source.hpp"

// Upload staging: every source is copied (never linked) into a private
// directory of its own in the temporary directory, where each copy loses its
// name at once. Only open descriptors remain, and the browser receives their
// bytes, so a source changed or swapped after staging cannot reach it.
namespace tovrin_mcp::tool {

enum class UploadStagingError : std::uint8_t {
  FileCount = 1,   // "upload file count"
  UnsafeName,      // "unsafe upload name"
  SourceChanged,   // "upload source changed while staging"
  PathTooLong,     // "upload path too long"
  InvalidSource,   // "invalid upload source"
  SizeOverflow,    // "upload size overflow"
  NulPath,         // "NUL path"
  NulStagingRoot,  // "NUL staging root"
};

[[nodiscard]] const std::error_category& upload_staging_category();
[[nodiscard]] std::error_code make_error_code(UploadStagingError error);

inline constexpr std::size_t kMaxUploadFiles = 16;
inline constexpr std::size_t kMaxUploadPathBytes = 4096;
inline constexpr std::uint64_t kMaxUploadBytes = 33'554'432;  // alone and together

using UploadBodySource = ipc::v7::actor::DescriptorBodySource;

class StagedUploads {
 public:
  StagedUploads(StagedUploads&& other) noexcept;
  StagedUploads& operator=(StagedUploads&&) = delete;
  StagedUploads(const StagedUploads&) = delete;
  StagedUploads& operator=(const StagedUploads&) = delete;
  // Removes the staging directory (a failure is ignored) and closes every
  // staged copy still held.
  ~StagedUploads();

  [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }
  [[nodiscard]] const std::vector<browser::UploadFile>& files() const { return files_; }

  // The file records and a body that streams the copies in order. The staging
  // directory is gone afterwards whatever the outcome.
  [[nodiscard]] std::expected<std::pair<std::vector<browser::UploadFile>, UploadBodySource>, std::error_code>
  into_body() &&;

 private:
  friend struct StagingRun;
  friend std::expected<StagedUploads, std::error_code> stage_uploads(const std::filesystem::path&,
                                                                     std::span<const std::string>,
                                                                     const struct StagingHooks&);
  explicit StagedUploads(std::filesystem::path directory) : directory_(std::move(directory)) {}
  void remove_directory();

  std::filesystem::path directory_;  // empty once removed
  std::vector<UploadBodySource::File> copies_;
  std::vector<browser::UploadFile> files_;
};

// Stages 1 to 16 sources, each resolved against `working_dir` when relative,
// into "tovrin-mcp-upload-<uuid>" in the temporary directory. Each must be a
// regular file (a link as its last component is refused) of at most 32 MiB,
// and all of them together at most 32 MiB; a source that changes while it is
// copied is refused. On failure nothing staged is left behind.
[[nodiscard]] std::expected<StagedUploads, std::error_code> stage_uploads(
    const std::filesystem::path& working_dir, std::span<const std::string> sources);

// A seam for tests: runs after a source was opened and its metadata read,
// before it is copied.
struct StagingHooks {
  std::function<void(std::size_t index, const std::filesystem::path& source)> after_open;
};
[[nodiscard]] std::expected<StagedUploads, std::error_code> stage_uploads(
    const std::filesystem::path& working_dir, std::span<const std::string> sources,
    const StagingHooks& hooks);

}  // namespace tovrin_mcp::tool

template <>
struct std::is_error_code_enum<tovrin_mcp::tool::UploadStagingError> : std::true_type {};
