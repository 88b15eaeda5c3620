/*
 * Reads one request body from a list of open files in order, taking a declared byte count from
 * each, and supplies the error category for its two failures that are not operating-system errors.
 * `create` checks the summed length and rewinds every file before the source takes ownership of
 * them. `read_chunk` then walks the descriptors using `index_` and `remaining_` as a cursor, so
 * each call continues exactly where the previous one stopped.
 */
#include "ipc/v7/actor/descriptor_body_source.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace tovrin_mcp::ipc::v7::actor {
namespace {

class DescriptorBodyCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "descriptor body"; }
  std::string message(int value) const override {
    switch (static_cast<DescriptorBodyError>(value)) {
      case DescriptorBodyError::LengthOverflow:
        return "descriptor body length overflow";
      case DescriptorBodyError::Short:
        return "staged descriptor body is short";
    }
    return "descriptor body error";
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    // Only LengthOverflow maps to the generic invalid_argument condition; Short stays comparable
    // only within this category.
    if (static_cast<DescriptorBodyError>(value) == DescriptorBodyError::LengthOverflow) {
      return std::errc::invalid_argument;
    }
    return {value, *this};
  }
};

// Reads errno as it stands, so it is called directly after the failing `lseek` or `read`.
std::error_code last_os_error() {
  return {errno, std::system_category()};
}

}  // namespace

const std::error_category& descriptor_body_category() {
  static const DescriptorBodyCategory category;
  return category;
}

std::error_code make_error_code(DescriptorBodyError error) {
  return {static_cast<int>(error), descriptor_body_category()};
}

DescriptorBodySource::DescriptorBodySource(std::vector<UniqueFd> descriptors,
                                           std::vector<std::uint64_t> lengths, std::uint64_t total)
    : descriptors_(std::move(descriptors)),
      lengths_(std::move(lengths)),
      remaining_(lengths_.empty() ? 0 : lengths_.front()),
      total_len_(total) {}

std::expected<DescriptorBodySource, std::error_code> DescriptorBodySource::create(std::vector<File> files) {
  // `files` owns every descriptor: any early return closes them all.
  std::uint64_t total = 0;
  for (const auto& [fd, length] : files) {
    // Lengths 2^64-1 and 1 wrap, so this returns LengthOverflow.
    if (__builtin_add_overflow(total, length, &total))
      return std::unexpected(DescriptorBodyError::LengthOverflow);
  }
  for (const auto& [fd, length] : files) {
    // A file is always read from offset 0, whatever was done with it before; a descriptor that
    // cannot seek fails here with its OS error.
    if (::lseek(fd.get(), 0, SEEK_SET) < 0) return std::unexpected(last_os_error());
  }
  std::vector<UniqueFd> descriptors;
  std::vector<std::uint64_t> lengths;
  descriptors.reserve(files.size());
  lengths.reserve(files.size());
  for (auto& [fd, length] : files) {
    descriptors.push_back(std::move(fd));
    lengths.push_back(length);
  }
  return DescriptorBodySource(std::move(descriptors), std::move(lengths), total);
}

std::expected<std::vector<std::uint8_t>, std::error_code> DescriptorBodySource::read_chunk(std::size_t n) {
  std::vector<std::uint8_t> chunk;
  if (n == 0) return chunk;
  chunk.resize(n);
  std::size_t held = 0;
  while (held < n && index_ < descriptors_.size()) {
    // A zero-length file is skipped without a read.
    if (remaining_ == 0) {
      ++index_;
      remaining_ = index_ < lengths_.size() ? lengths_[index_] : 0;
      continue;
    }
    // With n=10 and lengths 4 and 8, this reads 4, then 6, leaving `remaining_` at 2 for the next
    // call.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - held));
    const ssize_t got = ::read(descriptors_[index_].get(), chunk.data() + held, want);
    if (got < 0) return std::unexpected(last_os_error());
    if (got == 0) return std::unexpected(DescriptorBodyError::Short);
    held += static_cast<std::size_t>(got);
    remaining_ -= static_cast<std::uint64_t>(got);
  }
  // Smaller than `n` only once every file has been consumed.
  chunk.resize(held);
  return chunk;
}

}  // namespace tovrin_mcp::ipc::v7::actor
