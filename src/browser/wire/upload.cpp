#include "browser/wire/upload.hpp"

#include "browser/wire/captures.hpp"
#include "domain/sha256.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <span>

namespace tovrin_mcp::browser::upload {
namespace {

using tranche::Bytes;
using tranche::ByteView;
using tranche::Decoded;
using tranche::refuse;

constexpr std::size_t kHeadSize = 60;
constexpr std::size_t kEntryHead = 52;
constexpr std::size_t kAnswerSize = 16;

std::error_code last_os_error() {
  return {errno, std::system_category()};
}

}  // namespace

std::optional<std::uint64_t> declared_total(const UploadRequest& request) {
  std::uint64_t total = 0;
  for (const UploadFile& file : request.files) {
    if (__builtin_add_overflow(total, file.size, &total)) return std::nullopt;
  }
  return total;
}

std::uint64_t modified_ms(const std::timespec& time) {
  if (time.tv_sec < 0) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto seconds = static_cast<std::uint64_t>(time.tv_sec);
  const auto millis = static_cast<std::uint64_t>(time.tv_nsec < 0 ? 0 : time.tv_nsec / 1000000);
  if (seconds > (kMax - millis) / 1000) return kMax;
  return seconds * 1000 + millis;
}

std::expected<UploadFile, std::error_code> describe_file(int fd, std::string name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxTotalBytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));

  domain::Sha256 digest;
  std::array<std::uint8_t, 65536> buffer;
  std::uint64_t offset = 0;
  while (offset < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (got == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    digest.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
    offset += static_cast<std::uint64_t>(got);
  }

  UploadFile out;
  out.name = std::move(name);
  out.size = size;
  out.modified_ms = modified_ms(st.st_mtim);
  out.sha256 = digest.finish();
  return out;
}

Decoded<Bytes> encode_request(const UploadRequest& request) {
  if (request.files.empty() || request.files.size() > kMaxFiles) return refuse();
  if (request.generation == 0 || tranche::all_zero(request.snapshot_id) || request.reference == 0) {
    return refuse();
  }
  const std::optional<std::uint64_t> total = declared_total(request);
  if (!total || *total > kMaxTotalBytes) return refuse();
  std::size_t size = kHeadSize;
  for (const UploadFile& file : request.files) {
    if (file.size > kMaxTotalBytes || !tranche::valid_file_name(file.name)) return refuse();
    size += kEntryHead + file.name.size();
  }
  // Sixteen entries with the longest names come to exactly this.
  if (size > kMaxMetadata) return refuse();

  tranche::Writer w(size);
  w.tab(request.tab)
      .u32(request.generation)
      .bytes16(request.snapshot_id)
      .u32(request.reference)
      .u16(static_cast<std::uint16_t>(request.files.size()))
      .zeros(2)
      .u64(*total);
  for (const UploadFile& file : request.files) {
    w.u64(file.size)
        .u64(file.modified_ms)
        .u16(static_cast<std::uint16_t>(file.name.size()))
        .zeros(2)
        .bytes(file.sha256)
        .text(file.name);
  }
  return std::move(w).take();
}

Decoded<UploadAssignment> decode_success(ByteView metadata, ByteView body, const UploadRequest& request) {
  if (!body.empty() || metadata.size() != kAnswerSize) return refuse();
  const tranche::Fields f(metadata);
  UploadAssignment out;
  out.page_generation = f.u32(0);
  out.file_count = f.u16(4);
  out.total_bytes = f.u64(8);
  if (out.page_generation == 0 || !f.zero(6, 2)) return refuse();
  if (out.file_count != request.files.size() || declared_total(request) != out.total_bytes) return refuse();
  return out;
}

}  // namespace tovrin_mcp::browser::upload
