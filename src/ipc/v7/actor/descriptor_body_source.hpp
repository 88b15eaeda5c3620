#pragma once

#include "ipc/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <system_error>
#include <utility>
#include <vector>

namespace tovrin_mcp::ipc::v7::actor {

// The two failures of a descriptor body that are not operating-system errors.
// Their messages are "descriptor body length overflow" and "staged descriptor
// body is short"; the first compares equal to std::errc::invalid_argument.
enum class DescriptorBodyError { LengthOverflow = 1, Short = 2 };

[[nodiscard]] const std::error_category& descriptor_body_category();
[[nodiscard]] std::error_code make_error_code(DescriptorBodyError error);

// A request body read from open files, in order, taking a declared number of
// bytes from each. Owns the descriptors and closes every one of them when
// destroyed, whether or not the body was read.
class DescriptorBodySource {
 public:
  using File = std::pair<UniqueFd, std::uint64_t>;  // open file and the bytes to take from it

  // Sums the lengths (refusing an overflow) and rewinds every file to offset
  // 0. On failure every given descriptor is closed before returning.
  [[nodiscard]] static std::expected<DescriptorBodySource, std::error_code> create(std::vector<File> files);

  DescriptorBodySource(DescriptorBodySource&&) noexcept = default;
  DescriptorBodySource& operator=(DescriptorBodySource&&) noexcept = default;

  // The next at most `n` bytes of the body: exactly `n` unless the body ends
  // first, empty once it has ended. A file that ends before its declared
  // length fails with DescriptorBodyError::Short; read errors are returned as
  // they came, without retrying.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::error_code> read_chunk(std::size_t n);

  // The body length the request announces: the sum of the declared lengths.
  [[nodiscard]] std::uint64_t total_len() const { return total_len_; }

 private:
  DescriptorBodySource(std::vector<UniqueFd> descriptors, std::vector<std::uint64_t> lengths,
                       std::uint64_t total);

  std::vector<UniqueFd> descriptors_;
  std::vector<std::uint64_t> lengths_;
  std::size_t index_ = 0;
  std::uint64_t remaining_ = 0;  // bytes still to read from descriptors_[index_]
  std::uint64_t total_len_ = 0;
};

}  // namespace tovrin_mcp::ipc::v7::actor

template <>
struct std::is_error_code_enum<tovrin_mcp::ipc::v7::actor::DescriptorBodyError> : std::true_type {};
